"""Dask input: a lazy result whose blocks hold whole frames, each block unwrapped as
numpy input when the graph runs."""

import math
import sys

import numpy as np

from . import arguments, numpy_path


# Ctrl-Cs that have ended a dask computation in this process. Signals reach the main
# thread alone, where dask's scheduler waits; the engine runs on its worker threads,
# and each running block stops once it sees this count move.
_interrupts = [0]
_watching = []


def _note_interrupt(dsk, state, errored):
    # dask calls this from the scheduler's own clean-up, while the exception that ended
    # the computation is still on its way to the caller.
    if errored and isinstance(sys.exc_info()[1], KeyboardInterrupt):
        _interrupts[0] += 1


def _watch_interrupts():
    """Have dask's local schedulers report a Ctrl-C that ends a computation (once)."""
    if not _watching:
        from dask.callbacks import Callback

        _watching.append(Callback(finish=_note_interrupt))
        _watching[0].register()


def _stop_on_interrupt():
    """A progress callable for the engine that stops it once a Ctrl-C ended a dask
    computation after the block started."""
    seen = _interrupts[0]

    def check(stage, fraction):
        if _interrupts[0] != seen:
            raise KeyboardInterrupt

    return check


def is_dask(value):
    # dask is never imported here: an object can only be a dask array once it is loaded.
    module = sys.modules.get("dask.array")
    return module is not None and isinstance(value, module.Array)


def _unwrap_blocks(block, excluded=None, *, axes, wrap_around, seed, workers, labels):
    """One dask block of whole frames: the unwrapped phase with NaN where excluded, and
    with ``labels`` also the labels, as a pair."""
    unwrapped = numpy_path.unwrap(block, excluded, None, axes, wrap_around, seed, workers,
                                  labels, advise=False, progress=_stop_on_interrupt())
    if labels:
        return numpy_path.filled(unwrapped[0]), unwrapped[1]
    return numpy_path.filled(unwrapped)


def _pick(pair, index):
    return pair[index]


def unwrap(phase, mask, valid, axes, wrap_around, seed, workers, return_labels,
           stacklevel=2):
    """The lazy unwrapped phase (and labels) of a dask ``phase``, or of numpy ``phase``
    with a dask ``mask`` or ``valid``. Nothing is looked at before the graph runs, so
    nothing is warned about (``stacklevel`` is for the paths that do)."""
    import dask.array as da

    _watch_interrupts()
    phase = da.asarray(phase)
    arguments.check_phase_dtype(phase.dtype)
    axes = arguments.frame_axes(axes, phase.ndim)
    flags = arguments.wrap_flags(wrap_around, len(axes))
    if any(math.isnan(size) for size in phase.shape):
        raise ValueError("phase is a dask array of unknown chunk sizes; call its "
                         "compute_chunk_sizes() first")
    arguments.check_frame(phase.shape, axes)
    result_dtype = arguments.result_dtype(phase.dtype)
    # Every block holds whole frames; the other axes keep their chunks.
    phase = phase.rechunk({axis: -1 for axis in axes})

    blocks = [phase]
    excluded, what = arguments.excluded_by(mask, valid)
    if excluded is not None:
        excluded = arguments.flags_layout(excluded, phase.shape, axes, what)
        blocks.append(da.broadcast_to(da.asarray(excluded), phase.shape)
                      .rechunk(phase.chunks))

    settings = dict(axes=axes, wrap_around=flags, seed=seed, workers=workers,
                    labels=return_labels)
    meta = np.empty((0,) * phase.ndim, result_dtype)
    if not return_labels:
        return da.map_blocks(_unwrap_blocks, *blocks, dtype=result_dtype, meta=meta,
                             **settings)
    # One task per block computes both results; two light tasks pick them apart.
    pairs = da.map_blocks(_unwrap_blocks, *blocks, dtype=object,
                          meta=np.empty((0,) * phase.ndim, object), **settings)
    unwrapped = pairs.map_blocks(_pick, 0, dtype=result_dtype, meta=meta)
    labels = pairs.map_blocks(_pick, 1, dtype=np.int32,
                              meta=np.empty((0,) * phase.ndim, np.int32))
    return unwrapped, labels
