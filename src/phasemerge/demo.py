"""The built-in demonstration: a synthetic phase map with a known true surface."""

import time

import numpy as np

from . import engine
from .api import unwrap

# Fixed so that every run of the demo draws the same noise.
_SAMPLE_SEED = 20240
_NOISE_SIGMA = 0.3  # radians


def true_surface(size):
    """A smooth surface of several tens of radians: a tilted plane and three bumps.

    Defined on the unit square, so that its shape and its peak-to-valley (about
    60 rad) do not depend on ``size``; only the slope per pixel does.
    """
    y, x = np.mgrid[0:size, 0:size] / max(size - 1, 1)
    plane = 38.0 * x + 22.0 * y
    bumps = (
        22.0 * np.exp(-((x - 0.30) ** 2 + (y - 0.35) ** 2) / (2 * 0.14**2))
        - 16.0 * np.exp(-((x - 0.70) ** 2 + (y - 0.65) ** 2) / (2 * 0.12**2))
        + 10.0 * np.exp(-((x - 0.75) ** 2 + (y - 0.20) ** 2) / (2 * 0.10**2))
    )
    return plane + bumps


def sample_mask(size):
    """Excluded pixels: a disc and a notch cut in from the bottom edge."""
    y, x = np.mgrid[0:size, 0:size] / max(size - 1, 1)
    disc = (x - 0.55) ** 2 + (y - 0.45) ** 2 < 0.08**2
    notch = (np.abs(x - 0.25) < 0.03) & (y > 0.7)
    return disc | notch


def make_sample(size):
    """(truth, wrapped, mask): the true surface, its noisy wrapped float32 phase, and
    the mask of excluded pixels."""
    truth = true_surface(size)
    rng = np.random.default_rng(_SAMPLE_SEED)
    noisy = truth + rng.normal(0.0, _NOISE_SIGMA, truth.shape)
    wrapped = np.angle(np.exp(1j * noisy)).astype(np.float32)
    return truth, wrapped, sample_mask(size)


def turn_errors(result, truth):
    """Whole turns by which each clear pixel is off, after removing the common offset
    (the most frequent whole-turn difference), and that offset."""
    clear = ~np.ma.getmaskarray(result)
    diff = np.rint((np.ma.getdata(result).astype(np.float64) - truth) / (2 * np.pi))
    diff = diff.astype(np.int64)
    values, counts = np.unique(diff[clear], return_counts=True)
    offset = int(values[np.argmax(counts)])
    return np.where(clear, diff - offset, 0), offset


def draw(path, wrapped, result, truth, offset, title):
    """One PNG with three panels: wrapped input, unwrapped result, error."""
    # The figure is drawn straight onto an Agg canvas: no display and no pyplot state.
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    clear = ~np.ma.getmaskarray(result)
    error = np.ma.MaskedArray(
        np.ma.getdata(result).astype(np.float64) - truth - 2 * np.pi * offset, mask=~clear)

    fig = Figure(figsize=(13.5, 4.2), dpi=100, layout="constrained")
    FigureCanvasAgg(fig)
    axes = fig.subplots(1, 3)
    panels = [
        (np.ma.MaskedArray(wrapped, mask=~clear), "wrapped input (rad)", "twilight", None),
        (result, "unwrapped (rad)", "viridis", None),
        (error, "error against truth (rad)", "coolwarm", 2 * np.pi),
    ]
    for ax, (data, label, cmap, limit) in zip(axes, panels):
        kwargs = {} if limit is None else {"vmin": -limit, "vmax": limit}
        image = ax.imshow(data, cmap=cmap, interpolation="nearest", **kwargs)
        ax.set_title(label)
        ax.set_xticks([])
        ax.set_yticks([])
        fig.colorbar(image, ax=ax, shrink=0.85)
    fig.suptitle(title)
    fig.savefig(path, format="png")


def run(size=512, out="demo.png", log=None):
    """Unwrap the sample, draw it to ``out`` and return a dict of figures.

    ``log`` (a callable taking one line) receives progress and the results.
    """
    say = log or (lambda line: None)
    truth, wrapped, mask = make_sample(size)
    say(f"sample: {size}x{size} pixels, {int(mask.sum())} masked, "
        f"true surface spans {np.ptp(truth):.1f} rad")
    engine.load()  # loaded before the clock starts: the time is the unwrapping alone
    start = time.perf_counter()
    result = unwrap(wrapped, mask, seed=0)
    seconds = time.perf_counter() - start
    errors, offset = turn_errors(result, truth)
    clear = ~np.ma.getmaskarray(result)
    fraction = float(np.count_nonzero(errors[clear] == 0)) / int(np.count_nonzero(clear))
    say(f"unwrapped in {seconds:.3f} s")
    say(f"fraction of clear pixels on the right whole turn: {fraction:.6f} "
        f"({np.count_nonzero(errors[clear])} wrong of {np.count_nonzero(clear)})")
    draw(out, wrapped, result, truth, offset,
         f"phasemerge demo: {size}x{size}, {fraction:.2%} of clear pixels on the right turn")
    say(f"wrote {out}")
    return {"size": size, "seconds": seconds, "fraction": fraction, "offset": offset}
