"""Progress bars: one over the engine's stages within a call, and the rule for where a bar
is shown. The engine reports (stage, fraction of the whole call); tqdm draws it."""

import os
import sys

# The bar counts thousandths of the call: fine enough to move on a big frame, coarse
# enough that tqdm redraws rarely.
STEPS = 1000


def _size(stream):
    try:
        return os.get_terminal_size(stream.fileno())
    except (OSError, AttributeError, ValueError):
        return os.terminal_size((0, 0))


def bar(total, unit, description, stream=None, bar_format=None):
    """A tqdm bar on ``stream`` (stderr), gone once closed."""
    from tqdm import tqdm

    stream = sys.stderr if stream is None else stream
    size = _size(stream)
    # A terminal that reports no size (a bare pseudo-terminal) would hide the bar.
    return tqdm(total=total, unit=unit, file=stream, desc=description, leave=False,
                ncols=size.columns or 80, nrows=size.lines or 24, bar_format=bar_format)


class StageBar:
    """A callable ``(stage, fraction)`` for the engine's ``progress``, drawing one bar
    from 0 to 100 % of the call, named by the stage in progress. Close it when the call
    returns (or use it as a context manager)."""

    def __init__(self, description="phasemerge", stream=None):
        self._description = description
        # The percentage and the times: counts of thousandths would say nothing.
        self._bar = bar(STEPS, "step", description, stream,
                        bar_format="{l_bar}{bar}| {elapsed}<{remaining}")
        self._stage = None

    def __call__(self, stage, fraction):
        if stage != self._stage:
            self._stage = stage
            # Drawn at once: a stage is news even where the bar has not moved.
            self._bar.set_description(f"{self._description} ({stage})")
        step = min(STEPS, int(fraction * STEPS))
        if step > self._bar.n:
            self._bar.update(step - self._bar.n)

    def close(self):
        self._bar.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
