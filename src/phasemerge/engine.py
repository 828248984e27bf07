"""The compiled engine, loaded on first use, and its rule for "every core"."""


def load():
    """The compiled binding. Imported on first use, so that ``import phasemerge`` works,
    and reports clearly what is missing, where the package was never built."""
    try:
        from . import _core
    except ImportError as exc:
        raise ImportError(
            f"phasemerge was not built: its compiled module phasemerge._core cannot be "
            f"imported ({exc}). Build and install the package (make install, or "
            f"pip install . in the source tree) rather than importing it from the source "
            f"tree.") from exc
    return _core


def available_cores():
    """The cores this process may run on, as the engine counts them for "every core"."""
    return load().available_cores()
