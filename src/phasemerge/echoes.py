"""Multi-echo phase (MRI): echoes unwrapped together, consistent with one another, and
the field map fitted to them. The method is described in docs/mri.md.

Per voxel, echo e of a gradient echo holds ``offset + 2 pi B0 t_e`` wrapped, with B0 the
off-resonance in Hz and ``offset`` the phase at echo time zero (receive coils, the
transmit pulse). :func:`unwrap_echoes` removes the offset, unwraps one template echo in
space with the compiled engine, and gives every other echo the whole turns that put it
nearest the template's prediction; :func:`field_map` fits B0 to the result.
"""

import concurrent.futures
import dataclasses
import math
import operator
import typing
import warnings

import numpy as np

from .advice import ResidueWarning
from .api import unwrap
from .arguments import worker_count

__all__ = ["unwrap_echoes", "field_map", "EchoResult", "FieldMap", "magnitude_mask"]

_TURN = 2 * math.pi
# The offset at echo time zero varies over centimetres; the box that smooths its
# per-voxel estimate is this many voxels along each spatial axis.
OFFSET_SMOOTHING = 7
_HISTOGRAM_BINS = 256
# The magnitude histogram spans up to this percentile, so that a few bright voxels
# (vessels, fat) do not squeeze the rest into a handful of bins.
_HISTOGRAM_TOP_PERCENTILE = 99.9


class FieldMap(typing.NamedTuple):
    """B0 in Hz and its standard error in Hz, per voxel; NaN where undetermined."""

    hz: np.ndarray
    std_hz: np.ndarray


@dataclasses.dataclass
class EchoResult:
    """What :func:`unwrap_echoes` returns.

    phase
        The echoes unwrapped and consistent, in the caller's layout: each voxel's input
        plus whole turns. A MaskedArray, masked at excluded voxels (which keep their input
        value), when any voxel is excluded.
    mask
        Bool, the spatial shape: True where the voxel was excluded (the caller's mask,
        non-finite input, or the automatic magnitude mask), as ``mask=`` means in
        :func:`phasemerge.unwrap`. ``valid`` is its complement.
    offset
        The phase at echo time zero that was removed, radians in (-pi, pi], spatial
        shape; for ``bipolar=True`` shape (2, ...): odd echoes (1, 3, ...) first, then
        even ones. Zeros with ``offset=None``.
    template
        The index of the template echo, counted along ``axis``.
    field_map, field_map_std
        B0 and its standard error in Hz (spatial shape, NaN where excluded), with
        ``return_field_map=True``; None otherwise.
    """

    phase: np.ndarray
    mask: np.ndarray
    offset: np.ndarray
    template: int
    field_map: typing.Optional[np.ndarray] = None
    field_map_std: typing.Optional[np.ndarray] = None

    @property
    def valid(self):
        return ~self.mask


# --- arguments ----------------------------------------------------------------------------


def _echo_axis(axis, ndim):
    try:
        axis = operator.index(axis)
    except TypeError:
        raise TypeError(f"axis must be an integer; got {type(axis).__name__}") from None
    if not -ndim <= axis < ndim:
        raise ValueError(f"axis {axis} is out of range for an array of {ndim} dimensions")
    return axis % ndim


def _real_phase(phase, what="phase"):
    if isinstance(phase, np.ma.MaskedArray):
        raise TypeError(f"{what} must be a plain array; put excluded voxels into mask")
    phase = np.asarray(phase)
    if phase.dtype.kind not in "fiuc":
        raise TypeError(f"{what} must hold real or complex numbers, not dtype {phase.dtype}")
    return phase


def _spatial_ndim(ndim, what):
    spatial = ndim - 1
    if spatial not in (2, 3):
        raise ValueError(f"{what} must have the echo axis and 2 or 3 spatial axes (images "
                         f"or volumes); got {ndim} dimensions")
    return spatial


def _echo_times(echo_times, count):
    try:
        times = np.asarray(echo_times, dtype=np.float64)
    except (TypeError, ValueError):
        raise TypeError("echo_times must be a sequence of numbers (seconds)") from None
    times = np.atleast_1d(times)
    if times.ndim != 1:
        raise ValueError(f"echo_times must be one-dimensional; got shape {times.shape}")
    if times.size != count:
        raise ValueError(f"echo_times holds {times.size} time(s) for {count} echo(es) "
                         f"along the echo axis")
    if not np.all(np.isfinite(times)) or np.any(times <= 0):
        raise ValueError(f"echo times must be finite and positive (seconds); got "
                         f"{times.tolist()}")
    if np.any(np.diff(times) <= 0):
        raise ValueError(f"echo times must increase strictly along the echo axis; got "
                         f"{times.tolist()}")
    if times[-1] > 1.0:
        warnings.warn(f"echo times reach {times[-1]:g} s: echo times are in seconds "
                      f"(milliseconds divided by 1000)", UserWarning, stacklevel=3)
    return times


def _magnitude(magnitude, echoes_shape, axis):
    """The magnitude with its echo axis first, (E, ...) or (1, ...) for one combined
    magnitude of the spatial shape; None stays None."""
    if magnitude is None:
        return None
    magnitude = np.asarray(magnitude)
    if magnitude.dtype.kind not in "fiu":
        raise TypeError(f"magnitude must hold real numbers, not dtype {magnitude.dtype}")
    spatial = echoes_shape[1:]
    if magnitude.ndim == len(echoes_shape):
        magnitude = np.moveaxis(magnitude, axis, 0)
        if magnitude.shape != echoes_shape:
            raise ValueError(f"magnitude shape {magnitude.shape} (echo axis first) does "
                             f"not match the phase's {echoes_shape}")
        return magnitude
    if magnitude.shape == spatial:
        return magnitude[np.newaxis]
    raise ValueError(f"magnitude must have the phase's shape or its spatial shape "
                     f"{spatial}; got {magnitude.shape}")


def _caller_exclusion(mask, valid, spatial):
    if mask is not None and valid is not None:
        raise ValueError("give mask or valid, not both")
    given, what = (mask, "mask") if mask is not None else (valid, "valid")
    if given is None:
        return None
    given = np.asarray(given)
    if given.dtype.kind not in "biuf":
        raise TypeError(f"{what} must hold booleans or numbers, not dtype {given.dtype}")
    if given.shape != spatial:
        raise ValueError(f"{what} must have the spatial shape {spatial}; got {given.shape}")
    if what == "mask":
        return given != 0
    return ~((given != 0) & ~np.isnan(given)) if given.dtype.kind == "f" else given == 0


def _template_index(template, times):
    if template is None:
        return 0
    try:
        index = operator.index(template)
    except TypeError:
        raise TypeError(f"template must be an echo index or None; got "
                        f"{type(template).__name__}") from None
    if not -times.size <= index < times.size:
        raise ValueError(f"template {index} is out of range for {times.size} echo(es)")
    return index % times.size


# --- the automatic mask -----------------------------------------------------------------------


def _otsu_threshold(values):
    """The threshold that splits ``values`` into two classes of the largest
    between-class variance, on a histogram of _HISTOGRAM_BINS bins; None where all
    values are alike."""
    top = np.percentile(values, _HISTOGRAM_TOP_PERCENTILE)
    bottom = values.min()
    if not top > bottom:
        return None
    counts, edges = np.histogram(values, bins=_HISTOGRAM_BINS, range=(bottom, top))
    centres = 0.5 * (edges[:-1] + edges[1:])
    weight = np.cumsum(counts, dtype=np.float64)
    total = weight[-1]
    moment = np.cumsum(counts * centres)
    below = weight[:-1]
    above = total - below
    with np.errstate(divide="ignore", invalid="ignore"):
        mean_below = moment[:-1] / below
        mean_above = (moment[-1] - moment[:-1]) / above
        between = below * above * (mean_below - mean_above) ** 2
    between[~np.isfinite(between)] = -1
    return edges[1 + int(np.argmax(between))]


def magnitude_mask(magnitude, axis=None):
    """True where a voxel holds only noise, by Otsu's threshold on the magnitude.

    ``magnitude`` is one image or volume (``axis=None``), or echoes along ``axis``,
    combined as the root mean square over the echoes. The voxels at or below the
    threshold that best separates the histogram of the combined magnitude into two
    classes (largest between-class variance, 256 bins up to the 99.9th percentile) are
    masked, and so are non-finite ones. Nothing else is masked where the magnitude is
    uniform. Returns a bool array of the spatial shape.
    """
    magnitude = np.asarray(magnitude)
    if magnitude.dtype.kind not in "fiu":
        raise TypeError(f"magnitude must hold real numbers, not dtype {magnitude.dtype}")
    if axis is None:
        combined = magnitude.astype(np.float64)
    else:
        combined = _root_mean_square(np.moveaxis(magnitude, _echo_axis(axis, magnitude.ndim),
                                                 0), 1)
    return _otsu_mask(combined)


def _otsu_mask(combined):
    finite = np.isfinite(combined)
    if not finite.any():
        return np.ones(combined.shape, bool)
    threshold = _otsu_threshold(combined[finite])
    if threshold is None:
        return ~finite
    return ~finite | (combined <= threshold)


# --- per-voxel arithmetic -----------------------------------------------------------------------


def _wrapped(values, threads=1):
    """``values`` wrapped into [-pi, pi), in float64: in pieces on ``threads`` threads,
    each element as ``values - 2 pi floor((values + pi) / 2 pi)``."""
    values = np.ascontiguousarray(values, np.float64)
    out = np.empty(values.shape)
    flat, into = values.reshape(-1), out.reshape(-1)

    def wrap(piece):
        turns = flat[piece] + math.pi
        turns /= _TURN
        np.floor(turns, out=turns)
        turns *= _TURN
        np.subtract(flat[piece], turns, out=into[piece])

    _in_pieces(flat.size, threads, wrap)
    return out


def _box_sum(values, size):
    """The sum of ``values`` over the box of ``size`` positions along every axis around
    each position, clipped at the edges: running sums along each axis in turn, each
    position taking the difference of two of them."""
    half = size // 2
    for axis in range(values.ndim):
        n = values.shape[axis]
        sums = np.moveaxis(np.cumsum(values, axis=axis), axis, 0)
        out = np.empty_like(sums)
        inner = max(n - half, 0)
        out[:inner] = sums[half:half + inner]  # the window's end, clipped at the last
        out[inner:] = sums[n - 1]
        if n > half + 1:
            out[half + 1:] -= sums[:n - half - 1]  # less the sum before its start
        values = np.moveaxis(out, 0, axis)
    return values


def _quiet_unwrap(phase, excluded, quality, workers, seed, caught):
    """``phasemerge.unwrap`` of one image or volume, with its labels; the warnings it
    gives are collected in ``caught`` for the caller to pass on once."""
    axes = tuple(range(phase.ndim))
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        out, labels = unwrap(phase, excluded, axes=axes, quality=quality, workers=workers,
                             seed=seed, return_labels=True)
    caught.extend(seen)
    return np.ma.getdata(out).astype(np.float64), labels


def _centre_regions(values, labels, included):
    """``values`` moved per connected region (``labels``) by the whole turns that put the
    region's mean within half a turn of zero."""
    if labels is None:
        labels = included.astype(np.int32)
    flat = labels.ravel()
    counts = np.bincount(flat)
    sums = np.bincount(flat, weights=values.ravel())
    with np.errstate(divide="ignore", invalid="ignore"):
        turns = np.where(counts > 0, np.rint(sums / np.maximum(counts, 1) / _TURN), 0)
    turns[0] = 0
    return values - _TURN * turns[labels]


# Whole-turn shifts of a region tried against the other echoes, on a sample of at most
# _SAMPLE voxels of each region of at least _SMALLEST_REGION voxels; _ECHOES_TRIED echoes
# are enough to tell the shifts apart.
_SHIFTS = np.arange(-3, 4)
_SAMPLE = 4096
_SMALLEST_REGION = 64
_ECHOES_TRIED = 3


def _settle_regions(values, labels, included, cost):
    """``values`` centred per region (``_centre_regions``), then each large region moved
    by the whole turns n of ``_SHIFTS`` that give the least ``cost(coordinates, shifted
    values)`` on a sample of its voxels. The centred turn stays where no shift is
    clearly better (whole echo-time ratios cannot tell them apart)."""
    values = _centre_regions(values, labels, included)
    if cost is None:
        return values
    if labels is None:
        labels = included.astype(np.int32)
    flat_labels = labels.ravel()
    flat_values = values.reshape(-1)
    counts = np.bincount(flat_labels)
    for region in np.flatnonzero(counts >= _SMALLEST_REGION):
        if region == 0:
            continue
        members = np.flatnonzero(flat_labels == region)
        sample = members[::max(1, members.size // _SAMPLE)]
        coordinates = np.unravel_index(sample, values.shape)
        base = flat_values[sample]
        costs = np.array([cost(coordinates, base + _TURN * n) for n in _SHIFTS])
        centred = costs[_SHIFTS == 0][0]
        best = int(np.argmin(costs))
        if costs[best] < centred - 1e-3 * sample.size:
            flat_values[members] += _TURN * _SHIFTS[best]
    return values


def _phasor_misfit(observed, predicted, weight):
    return float(np.sum(weight * (1 - np.cos(observed - predicted))))


def _smoothed_angle(angle, weight, excluded, size, workers=1):
    """The angle of the weighted sum of phasors over a box of ``size`` voxels a side."""
    weight = np.where(excluded, np.float32(0), np.float32(1) if weight is None else
                      np.asarray(weight, np.float32))
    angle = np.where(excluded, np.float32(0), np.asarray(angle, np.float32))
    phasor = np.empty(angle.shape, np.complex64)
    phasor.real = weight * np.cos(angle)
    phasor.imag = weight * np.sin(angle)
    box_sums(phasor, size, workers)
    return np.angle(phasor).astype(np.float64)


def _bipolar_step(values, magnitude, excluded, unwrapped, work):
    """The offset of odd echoes less that of even ones (1st, 3rd, ... against 2nd, ...):
    half of phi1 + phi3 - 2 phi2, in which B0 cancels for equally spaced echoes; twice
    the step is unwrapped in space (each region's mean within half a turn of zero), then
    halved and smoothed."""
    a, b, c = (values[e].astype(np.float64) for e in range(3))
    twice = a + c - 2 * b
    quality = None if magnitude is None else _echo_magnitude(magnitude, 1)
    if unwrapped:
        twice = _centre_regions(np.where(excluded, 0.0, twice), None, ~excluded)
    else:
        twice, labels = _quiet_unwrap(_wrapped(twice, work.threads).astype(np.float32),
                                      excluded, quality, work.workers, work.seed, work.caught)
        twice = _centre_regions(np.where(excluded, 0.0, twice), labels, ~excluded)
    return _smoothed_angle(twice / 2, quality, excluded, work.smoothing, work.workers)


def _offset_from(values, magnitude, times, first, second, excluded, unwrapped, work,
                 step=None):
    """The phase at echo time zero from echoes ``first`` and ``second``: the first echo's
    phase minus the difference of the two scaled to the first echo's time, smoothed as
    a magnitude-weighted mean of phasors. ``step``, where given, is added to the even
    echoes (2nd, 4th, ...) first, to make bipolar echoes monopolar."""
    t1, t2 = times[first], times[second]
    ratio = t1 / (t2 - t1)

    def echo_at(echo, where=Ellipsis):
        here = np.asarray(values[echo][where], np.float64)
        return here if step is None or echo % 2 == 0 else here + step[where]

    a = echo_at(first)
    b = echo_at(second)
    difference = b - a if unwrapped else _wrapped(b - a, work.threads)
    quality = None if magnitude is None else _echo_magnitude(magnitude, first)
    others = list(range(second + 1, len(times)))[:_ECHOES_TRIED]

    def cost(coordinates, shifted):
        # The offset and B0 that a shifted difference implies, against the later echoes.
        offset = a[coordinates] - shifted * ratio
        slope = shifted / (t2 - t1)
        return sum(_phasor_misfit(echo_at(e, coordinates), offset + slope * times[e],
                                  _sample_weight(magnitude, e, coordinates))
                   for e in others)

    whole = abs(ratio - round(ratio)) <= 1e-6
    if unwrapped:
        difference = _settle_regions(difference, None, ~excluded,
                                     None if whole or not others else cost)
    elif not whole:
        # Whole turns of the difference matter only where the ratio is not a whole number.
        difference, labels = _quiet_unwrap(difference.astype(np.float32), excluded, quality,
                                           work.workers, work.seed, work.caught)
        difference = _settle_regions(difference, labels, ~excluded, cost if others else None)
    return _smoothed_angle(a - difference * ratio, quality, excluded, work.smoothing,
                           work.workers)


def _echo_magnitude(magnitude, echo):
    return magnitude[echo if magnitude.shape[0] > 1 else 0]


def _sample_weight(magnitude, echo, coordinates):
    if magnitude is None:
        return 1.0
    return np.asarray(_echo_magnitude(magnitude, echo)[coordinates], np.float64) ** 2


def _template_cost(values, magnitude, times, template, offsets):
    """The misfit of a shifted template's prediction to the echoes nearest it in time,
    or None where every echo time is a whole multiple of the template's (shifts then
    change nothing)."""
    others = sorted((e for e in range(len(times)) if e != template),
                    key=lambda e: abs(times[e] - times[template]))[:_ECHOES_TRIED]
    ratios = [times[e] / times[template] for e in others]
    if all(abs(r - round(r)) <= 1e-6 for r in ratios):
        return None

    def cost(coordinates, shifted):
        return sum(_phasor_misfit(values[e][coordinates]
                                  - offsets[e % offsets.shape[0]][coordinates], shifted * r,
                                  _sample_weight(magnitude, e, coordinates))
                   for e, r in zip(others, ratios))

    return cost


# --- the public calls ------------------------------------------------------------------------


def unwrap_echoes(phase, echo_times, magnitude=None, mask=None, *, valid=None, axis=0,
                  template=None, offset="estimate", bipolar=False, unwrapped=False,
                  return_field_map=False, workers=1, seed=1,
                  offset_smoothing=OFFSET_SMOOTHING):
    """Unwrap the echoes of a multi-echo gradient echo together, consistent per voxel.

    Per voxel, echo e is modelled as ``offset + 2 pi B0 t_e`` (wrapped). The method
    (docs/mri.md):

    1. **Offset at echo time zero.** From the first two echoes (t1 < t2), the phase of
       echo 1 minus their difference scaled by t1 / (t2 - t1); the difference is
       unwrapped in space first where that ratio is not a whole number (each connected
       region's mean difference taken within half a turn of zero, unless another whole
       turn fits the later echoes clearly better). The per-voxel
       estimate is smoothed as the magnitude-weighted mean phasor over a box of
       ``offset_smoothing`` voxels along each axis, and removed from every echo.
    2. **Template.** The template echo is unwrapped in space (:func:`phasemerge.unwrap`
       over all spatial axes, the magnitude as ``quality``); each connected region is
       moved by the whole turns that put its mean within half a turn of zero, i.e. its
       mean B0 within +-1 / (2 t_template), unless other whole turns fit the echoes
       nearest in time clearly better (possible only where their times are not whole
       multiples of the template's).
    3. **Temporal unwrapping.** The other echoes, nearest the template first, each take
       the whole turns that put them nearest ``t_e`` times the B0 slope fitted (weighted
       by magnitude squared, through zero) to the echoes already placed: for the first
       of them that is the template scaled by ``t_e / t_template``; later ones use the
       growing fit, so that the template's noise is not multiplied by a long echo's
       time ratio.

    The result is each voxel's input plus whole turns, with the offset left in. With
    equally spaced echoes B0 is known only modulo 1 / spacing; the mean-B0 rule of
    steps 1 and 2 picks the alias (docs/mri.md).

    Parameters
    ----------
    phase : array_like
        Wrapped phase in radians, the echoes along ``axis`` and 2 or 3 spatial axes
        (a 4D NIfTI of x, y, z, echo: ``axis=-1``). Complex input is the complex signal:
        its angle is the phase and, without ``magnitude``, its modulus the magnitude.
    echo_times : sequence of float
        One echo time per echo in seconds, as BIDS sidecars give them, positive and
        strictly increasing.
    magnitude : array_like, optional
        The phase's shape (one magnitude per echo) or the spatial shape (combined).
        Weights the spatial unwrapping (``quality``), the offset's smoothing and the
        field-map fit, and sets the automatic mask.
    mask, valid : array_like, optional
        Spatial shape. ``mask``: True excludes a voxel; ``valid``: True includes it
        (as in :func:`phasemerge.unwrap`). Without either and with a magnitude, the
        automatic mask of :func:`magnitude_mask` (Otsu's threshold) is used; without a
        magnitude, every voxel with finite phase in all echoes is included.
    axis : int
        The echo axis (default 0).
    template : int, optional
        The echo unwrapped in space (default 0: the shortest echo time, which has the
        fewest wraps and, with T2* decay, the strongest signal).
    offset : "estimate", None or array_like
        "estimate" (default; needs two echoes, otherwise no offset is removed), None for
        data whose phase is zero at echo time zero, or the offset itself in radians
        (spatial shape, or (2, ...) odd then even echoes for ``bipolar``).
    bipolar : bool
        Bipolar readouts: odd and even echoes (1st, 3rd, ... and 2nd, 4th, ...) have
        offsets of their own. Their step is estimated first as half of phi1 + phi3 -
        2 phi2 (B0 cancels; needs three equally spaced first echoes), unwrapped in space
        and smoothed, and added to the even echoes; then the offset as in step 1. The
        default assumes monopolar readouts (one offset for all echoes): bipolar data
        then gives B0 biased by the odd-even step and may fail the temporal step.
    unwrapped : bool
        The input is already unwrapped in space, echo by echo (another tool's output,
        or a pipeline's own): the template is taken as it is (moved only by whole turns,
        as in step 2) and only the temporal step makes the echoes consistent.
    return_field_map : bool
        Also fit B0 (see :func:`field_map`, with the removed offset): needs two echoes.
    workers : int
        Threads for the spatial unwrapping and the per-voxel steps, as in
        :func:`phasemerge.unwrap` (-1: every core). The result does not depend on it.
    seed : int
        The spatial unwrapping's tie-breaking seed, as in :func:`phasemerge.unwrap`.
    offset_smoothing : int
        The odd box size, in voxels along each axis, of the offset's smoothing.

    Returns
    -------
    EchoResult
        ``phase`` (the caller's layout), ``mask`` (spatial, True = excluded),
        ``offset``, ``template`` and, with ``return_field_map``, ``field_map`` and
        ``field_map_std`` in Hz.

    Raises
    ------
    ValueError
        Echo times of the wrong count, not positive or not increasing; shapes that do
        not fit; a field map or a bipolar offset estimate with too few echoes.
    TypeError
        Non-numeric input.

    Warns
    -----
    ResidueWarning
        When the spatial unwrapping warns that its input is noisy (passed on once).
    """
    phase = _real_phase(phase)
    ndim = phase.ndim
    _spatial_ndim(ndim, "phase")
    axis = _echo_axis(axis, ndim)
    complex_input = phase.dtype.kind == "c"
    moved = np.moveaxis(phase, axis, 0)
    times = _echo_times(echo_times, moved.shape[0])
    echoes, spatial = moved.shape[0], moved.shape[1:]
    if magnitude is None and complex_input:
        magnitude = np.abs(phase)
    magnitude = _magnitude(magnitude, moved.shape, axis)
    values = np.angle(moved) if complex_input else moved
    template = _template_index(template, times)
    threads = worker_count(workers)
    if return_field_map and echoes < 2:
        raise ValueError("a field map needs two or more echoes; got one")
    size = operator.index(offset_smoothing)
    if size < 1 or size % 2 == 0:
        raise ValueError(f"offset_smoothing must be a positive odd box size; got {size}")
    if bipolar and isinstance(offset, str) and echoes < 3:
        raise ValueError(f"estimating bipolar offsets needs three or more echoes; got "
                         f"{echoes}")

    excluded = _caller_exclusion(mask, valid, spatial)
    if magnitude is not None:
        bad_magnitude, combined = survey(magnitude, threads, magnitude=True)
        if excluded is None:
            excluded = _otsu_mask(combined)
    if excluded is None:
        excluded = np.zeros(spatial, bool)
    excluded = excluded | survey(values, threads)
    if magnitude is not None:
        bad = ~excluded & bad_magnitude
        if bad.any():
            raise ValueError(f"magnitude must be finite and non-negative at included "
                             f"voxels; {int(bad.sum())} voxel(s) are not")

    work = _Work(workers, seed, size, [], threads)
    offsets = _offsets(offset, values, magnitude, times, excluded, bipolar, unwrapped, work)
    start = values[template].astype(np.float64) - offsets[template % offsets.shape[0]]
    start = np.where(excluded, 0.0, start if unwrapped else _wrapped(start, threads))
    cost = _template_cost(values, magnitude, times, template, offsets)
    if unwrapped:
        start = _settle_regions(start, None, ~excluded, cost)
    else:
        quality = None if magnitude is None else _echo_magnitude(magnitude, template)
        start, labels = _quiet_unwrap(start.astype(np.float32), excluded, quality, workers,
                                      seed, work.caught)
        start = _settle_regions(np.where(excluded, 0.0, start), labels, ~excluded, cost)
    if work.caught:
        _pass_on(work.caught)

    dtype = _float_dtype(phase.dtype)
    result = np.empty(phase.shape, dtype)
    result_table = _view_table(np.moveaxis(result, axis, 0))
    if result_table is None:
        # An echo axis between spatial axes: the echoes are placed echoes first, and the
        # caller receives a view of them in their layout.
        first = np.empty(moved.shape, dtype)
        result, result_table = np.moveaxis(first, 0, axis), first.reshape(echoes, -1)
    floor = 0.0 if magnitude is None else _weight_floor(magnitude, excluded)
    fitted = place(
        _flat(values), times, template, start.reshape(-1), _flat(offsets),
        ~excluded.reshape(-1), result_table, None if magnitude is None else _flat(magnitude),
        floor, field=return_field_map, threads=threads)
    spatial_offset = offsets if offsets.shape[0] == 2 else offsets[0]
    if excluded.any():
        result = np.ma.MaskedArray(result, mask=_every_echo(excluded, result.shape, axis,
                                                            threads), copy=False)
    maps = (None, None)
    if fitted is not None:
        maps = tuple(m.reshape(spatial).astype(dtype, copy=False) for m in fitted)
    return EchoResult(result, excluded, spatial_offset.astype(dtype), template, *maps)


# The fewest voxels per piece of the per-voxel steps.
_PIECE = 1 << 16


def _in_pieces(count, threads, work):
    """``work(piece)`` for contiguous slices ``piece`` that cover range(count), on up to
    ``threads`` threads: numpy releases the interpreter lock inside each operation."""
    # Few large pieces: each numpy call then runs long enough that the threads seldom
    # wait for the interpreter lock between calls.
    size = max(_PIECE, -(-count // (2 * threads)))
    pieces = [slice(i, min(i + size, count)) for i in range(0, count, size)]
    if threads > 1 and len(pieces) > 1:
        with concurrent.futures.ThreadPoolExecutor(min(threads, len(pieces))) as pool:
            list(pool.map(work, pieces))
    else:
        for piece in pieces:
            work(piece)


def _every_echo(excluded, shape, axis, threads):
    """``excluded`` repeated along the echo axis: a bool array of ``shape``, written in
    pieces on ``threads`` threads (most of its cost is the first touch of its pages)."""
    every = np.empty(shape, bool)
    table = _view_table(np.moveaxis(every, axis, 0))
    if table is None:
        np.copyto(every, np.expand_dims(excluded, axis))
        return every
    flat = excluded.reshape(-1)
    _in_pieces(flat.size, threads, lambda piece: np.copyto(table[:, piece], flat[piece]))
    return every


def _flat(values):
    """(echoes, voxels): a view where the layout allows."""
    return values.reshape(values.shape[0], -1)


def _survey(values, threads, magnitude=False):
    """Per voxel, in one pass over the echoes: whether any echo is non-finite and, for a
    ``magnitude``, whether any is negative and the root mean square over the echoes.
    A sum in float64 is non-finite exactly where one of its float32 terms is."""
    table = _flat(values)
    total = np.zeros(table.shape[1])
    lowest = np.full(table.shape[1], np.inf) if magnitude else None

    def add(piece):
        with np.errstate(invalid="ignore", over="ignore"):
            for echo in table:
                if magnitude:
                    total[piece] += np.square(echo[piece], dtype=np.float64)
                    np.minimum(lowest[piece], echo[piece], out=lowest[piece])
                else:
                    total[piece] += echo[piece]

    _in_pieces(table.shape[1], threads, add)
    shape = values.shape[1:]
    with np.errstate(invalid="ignore"):
        bad = ~np.isfinite(total)
        if magnitude:
            bad |= ~(lowest >= 0)
            return bad.reshape(shape), np.sqrt(total / table.shape[0]).reshape(shape)
    return bad.reshape(shape)


def _root_mean_square(values, threads):
    return survey(values, threads, magnitude=True)[1]


# --- the compiled per-voxel stages ---------------------------------------------------------
#
# The same arithmetic as the numpy stages above (_survey, place_echoes, _box_sum), which
# stay as their plain references, in engine/echoes.cpp over the voxels on ``workers``
# threads.


def _stages():
    try:
        from . import _echoes
    except ImportError as exc:
        raise ImportError(f"phasemerge was built without its echo stages: phasemerge._echoes "
                          f"cannot be imported ({exc}); reinstall the package") from exc
    return _echoes


def _view_table(moved):
    """(echoes, voxels) view of an echoes-first array with non-negative strides, or None
    where its strides allow no such view."""
    try:
        table = np.reshape(moved, (moved.shape[0], -1), copy=False)
    except ValueError:
        return None
    return table if all(stride >= 0 for stride in table.strides) else None


def _table(moved, dtype=None):
    """(echoes, voxels) float32 or float64 table of an echoes-first array: a view where
    its layout and dtype allow (either echo axis of a 4D array), otherwise a copy.
    Conversions are exact stand-ins for the numpy stages' own: other floats and integers
    become ``dtype`` (default: float32 for narrow floats, float64 otherwise)."""
    if dtype is None:
        dtype = moved.dtype if moved.dtype in (np.float32, np.float64) else _float_dtype(
            moved.dtype)
    table = _view_table(moved) if moved.dtype == dtype else None
    if table is None:
        table = np.ascontiguousarray(moved, dtype=dtype).reshape(moved.shape[0], -1)
    return table


def survey(values, threads, magnitude=False):
    """What _survey gives, compiled: per voxel (spatial shape) whether any echo is
    non-finite and, for a ``magnitude``, whether any is negative and the root mean
    square over the echoes."""
    table = _table(values)
    bad = np.empty(table.shape[1], np.uint8)
    rms = np.empty(table.shape[1]) if magnitude else None
    _stages().survey(table, bad, rms, threads)
    shape = values.shape[1:]
    bad = bad.view(bool).reshape(shape)
    return (bad, rms.reshape(shape)) if magnitude else bad


def box_sums(phasor, size, workers):
    """_box_sum of a C-contiguous complex64 array, compiled, in place."""
    _stages().box_sums(phasor, size, workers)


def place(table, times, template, start, offsets, included, out, magnitude=None, floor=0.0,
          *, field=False, threads=1):
    """place_echoes, compiled: the same arguments and results, the field map in
    ``out``'s dtype. ``out`` is an (echoes, voxels) float32 or float64 view with
    non-negative strides."""
    work = out.dtype
    order = np.array(sorted(range(table.shape[0]),
                            key=lambda e: (abs(times[e] - times[template]), e)), np.int32)
    if magnitude is not None:
        given = magnitude.dtype
        native = given.newbyteorder("=")
        magnitude = _table(magnitude, native if native in (np.float32, np.float64)
                           else np.float64)
        if given.kind == "f" and native != magnitude.dtype:
            floor = float(given.type(floor))  # the floor of the numpy stage
    hz = np.empty(table.shape[1], work) if field else None
    std = np.empty(table.shape[1], work) if field else None
    _stages().place(_table(table, work), magnitude, out, np.ascontiguousarray(times, np.float64),
                    order, np.ascontiguousarray(start, np.float64),
                    np.ascontiguousarray(offsets, np.float64),
                    np.ascontiguousarray(included, bool).view(np.uint8), float(floor), hz, std,
                    threads)
    return (hz, std) if field else None


def _weight_floor(magnitude, excluded):
    """The smallest magnitude a fit weight is made of: 1/1000 of the largest included
    magnitude of the first echo, so that no included voxel weighs nothing."""
    if not (~excluded).any():
        return 0.0
    return 1e-3 * float(np.max(magnitude[0][~excluded]))


def place_echoes(table, times, template, start, offsets, included, out, magnitude=None,
                 floor=0.0, *, field=False, threads=1):
    """The temporal step on flattened voxels: (echoes, voxels) arrays, ``included`` the
    bool voxels to place.

    ``table`` holds each echo's input, ``start`` the template's phase unwrapped in space
    with the offset removed, ``offsets`` the offset per parity ((1, n) or (2, n) odd then
    even). Each echo's input less its offset is moved by the whole turns that put it
    nearest ``t_e`` times the slope fitted through zero to the echoes placed before it
    (the template first, then by distance in time from it); ``out`` receives the input
    plus those turns (excluded voxels: the input). With ``field``, returns
    (B0, standard error) in Hz (NaN where not included), otherwise None. Pieces of the
    voxels run on ``threads`` threads; the result does not depend on their number.
    """
    order = sorted(range(table.shape[0]), key=lambda e: (abs(times[e] - times[template]), e))
    count = table.shape[1]
    hz = np.full(count, np.nan) if field else None
    std = np.full(count, np.nan) if field else None

    work = out.dtype  # float32 for float32 input: turns of tens of radians stay exact
    turn = work.type(_TURN)
    per_turn = work.type(1 / _TURN)

    def place(piece):
        chosen = included[piece]
        everywhere = bool(chosen.all())
        if not everywhere:
            np.copyto(out[:, piece], table[:, piece], casting="unsafe")
        # The included voxels of a piece, gathered: the arithmetic then runs on
        # contiguous arrays of them alone.
        where = slice(None) if everywhere else np.flatnonzero(chosen)
        size = chosen.size if everywhere else where.size
        if size == 0:
            return
        pick = (lambda row: row) if everywhere else (lambda row: row[where])
        shifts = [pick(o[piece]) for o in offsets]
        fit = _Sums(size, through_zero=True, spread=field)
        with np.errstate(all="ignore"):  # non-finite magnitudes of zero weight and the like
            for echo in order:
                source = pick(table[echo, piece])
                offset = shifts[echo % len(shifts)]
                if echo == template:
                    here = pick(start[piece]).astype(work)
                    steps = (here + offset - source) * per_turn
                    np.rint(steps, out=steps)
                    steps *= turn
                else:
                    here = np.subtract(source, offset, dtype=work)
                    steps = np.multiply(fit.slope(), times[echo], dtype=work)
                    steps -= here
                    steps *= per_turn
                    np.rint(steps, out=steps)
                    steps *= turn
                    here += steps
                rows = None if magnitude is None else magnitude[echo if magnitude.shape[0] > 1
                                                                 else 0, piece]
                fit.add(here, _weight(None if rows is None else pick(rows), floor),
                        times[echo])
                if everywhere:
                    np.add(source, steps, out=out[echo, piece], casting="unsafe")
                else:
                    out[echo, piece][where] = source + steps
            if field:
                fitted = fit.field_map(through_zero=True)
                if everywhere:
                    hz[piece], std[piece] = fitted
                else:
                    hz[piece][where], std[piece][where] = fitted

    _in_pieces(count, threads, place)
    return None if not field else (hz, std)


def _weight(magnitude, floor):
    """An echo's fit weight: its squared magnitude (the inverse of its phase-noise
    variance up to one factor), at least ``floor`` squared; 1 without a magnitude."""
    if magnitude is None:
        return 1.0
    if floor > 0:
        m = np.maximum(magnitude, magnitude.dtype.type(floor) if magnitude.dtype.kind == "f"
                       else floor)
    else:
        m = np.where(magnitude > 0, magnitude, 1)  # all-zero magnitude: equal weights
    return np.square(m, dtype=np.float32 if m.dtype == np.float32 else np.float64)


@dataclasses.dataclass
class _Work:
    workers: int
    seed: int
    smoothing: int
    caught: list
    threads: int = 1  # workers resolved, for the steps in numpy pieces


def _float_dtype(dtype):
    dtype = np.dtype(dtype)
    narrow = (dtype.kind == "f" and dtype.itemsize <= 4) or (dtype.kind == "c"
                                                             and dtype.itemsize <= 8)
    return np.dtype(np.float32 if narrow else np.float64)


def _offsets(offset, values, magnitude, times, excluded, bipolar, unwrapped, work):
    """The offsets to remove, (1, ...) for all echoes or (2, ...) odd then even."""
    spatial = values.shape[1:]
    count = 2 if bipolar else 1
    if isinstance(offset, str):
        if offset != "estimate":
            raise ValueError(f"offset must be 'estimate', None or an array; got {offset!r}")
        if values.shape[0] < 2:
            return np.zeros((1,) + spatial)
        if not bipolar:
            return _offset_from(values, magnitude, times, 0, 1, excluded, unwrapped,
                                work)[np.newaxis]
        spacing = np.diff(times[:3])
        if abs(spacing[1] - spacing[0]) > 1e-6 * times[2]:
            raise ValueError(f"estimating bipolar offsets needs equally spaced first three "
                             f"echoes; got {times[:3].tolist()} s")
        step = _bipolar_step(values, magnitude, excluded, unwrapped, work)
        odd = _offset_from(values, magnitude, times, 0, 1, excluded, unwrapped, work, step)
        return np.stack([odd, odd - step])
    if offset is None:
        return np.zeros((1,) + spatial)
    given = np.asarray(offset, dtype=np.float64)
    want = (count,) + spatial if bipolar else spatial
    if given.shape != want:
        raise ValueError(f"offset must have shape {want}; got {given.shape}")
    return given.reshape((count,) + spatial)


def _pass_on(caught):
    residue = [w for w in caught if issubclass(w.category, ResidueWarning)]
    others = [w for w in caught if not issubclass(w.category, ResidueWarning)]
    for w in residue[:1] + others:
        warnings.warn(w.message, w.category, stacklevel=3)


class _Sums:
    """Weighted sums of phase y against echo time t, per voxel, for a least-squares
    line; echoes are added one at a time, so no echo needs to be kept."""

    def __init__(self, shape, through_zero=False, spread=True):
        self.count = 0
        self.through_zero = through_zero
        self.spread = spread  # the residuals' sum, for the standard error
        self.tt, self.ty, self.yy = (np.zeros(shape) for _ in range(3))
        if not through_zero:
            self.w, self.t, self.y = (np.zeros(shape) for _ in range(3))

    def add(self, y, w, t):
        self.count += 1
        # float64 before the residuals' sum: it is a difference of large sums.
        wy = np.multiply(w, y, dtype=np.float64)
        self.tt += w * (t * t)
        self.ty += wy * t
        if self.spread:
            self.yy += wy * y
        if not self.through_zero:
            self.w += w
            self.t += w * t
            self.y += wy

    def slope(self):
        """The slope through zero."""
        return self.ty / self.tt

    def field_map(self, through_zero, excluded=None):
        """(B0, standard error) in Hz: the slope over 2 pi, and its standard error from
        the weighted residuals, NaN without residual degrees of freedom."""
        with np.errstate(divide="ignore", invalid="ignore"):
            if through_zero:
                spread = self.tt
                slope = self.ty / spread
                residual = self.yy - slope * self.ty
                free = self.count - 1
            else:
                spread = self.tt - self.t * self.t / self.w
                slope = (self.ty - self.t * self.y / self.w) / spread
                residual = (self.yy - self.y * self.y / self.w) - slope * slope * spread
                free = self.count - 2
            if free > 0:
                variance = np.maximum(residual, 0) / free / spread
            else:
                variance = np.full(slope.shape, np.nan)
            hz = slope / _TURN
            std = np.sqrt(variance) / _TURN
        bad = ~np.isfinite(hz) if excluded is None else excluded | ~np.isfinite(hz)
        hz[bad] = np.nan
        std[bad] = np.nan
        return hz, std


def field_map(unwrapped, echo_times, magnitude=None, mask=None, *, valid=None, axis=0,
              offset=None):
    """B0 in Hz, with its per-voxel standard error, from unwrapped multi-echo phase.

    The weighted least-squares line of phase against echo time, per voxel:
    ``phase_e = offset + 2 pi B0 t_e``. The weight of echo e is its squared magnitude
    (the inverse of its phase-noise variance, up to one factor; 1 without a magnitude).
    Without ``offset`` the intercept is fitted as well; with it (e.g. an
    :class:`EchoResult`'s ``offset``) the line goes through it at time zero. The standard
    error is the slope's, from the weighted residuals: ``sqrt(sum w r^2 / (E - p) /
    sum w (t - tbar)^2) / 2 pi`` with p the fitted parameters (tbar = 0 through a given
    offset); NaN when there are no residual degrees of freedom (two echoes with a fitted
    intercept).

    Parameters
    ----------
    unwrapped : array_like
        Unwrapped phase in radians, consistent across echoes, echoes along ``axis``.
    echo_times : sequence of float
        Seconds, positive and strictly increasing; two or more.
    magnitude : array_like, optional
        The phase's shape, or the spatial shape (the same weight for every echo).
    mask, valid : array_like, optional
        Spatial shape; True in ``mask`` (False in ``valid``) excludes a voxel.
    axis : int
        The echo axis.
    offset : array_like, optional
        The phase at echo time zero, spatial shape (or (2, ...) odd then even echoes).

    Returns
    -------
    FieldMap
        ``(hz, std_hz)``, spatial shape, NaN at excluded voxels and where the fit is
        undetermined; float32 for float32 input, float64 otherwise.
    """
    unwrapped = _real_phase(unwrapped, "unwrapped")
    if unwrapped.dtype.kind == "c":
        raise TypeError("unwrapped must be real phase in radians, not complex")
    if isinstance(unwrapped, np.ma.MaskedArray):
        unwrapped = unwrapped.filled(np.nan)
    axis = _echo_axis(axis, unwrapped.ndim)
    if unwrapped.ndim < 2:
        raise ValueError("unwrapped must have an echo axis and spatial axes")
    moved = np.moveaxis(unwrapped, axis, 0)
    times = _echo_times(echo_times, moved.shape[0])
    if times.size < 2:
        raise ValueError("a field map needs two or more echoes; got one")
    magnitude = _magnitude(magnitude, moved.shape, axis)
    spatial = moved.shape[1:]
    excluded = _caller_exclusion(mask, valid, spatial)
    if excluded is None:
        excluded = np.zeros(spatial, bool)
    with np.errstate(invalid="ignore"):
        excluded = excluded | ~np.all(np.isfinite(moved), axis=0)
    offsets, parity = None, False
    if offset is not None:
        given = np.asarray(offset, np.float64)
        if given.shape == spatial:
            offsets = given[np.newaxis]
        elif given.shape == (2,) + spatial:
            offsets, parity = given, True
        else:
            raise ValueError(f"offset must have the spatial shape {spatial} (or (2, ...) "
                             f"odd then even echoes); got {given.shape}")
    floor = 0.0 if magnitude is None else _weight_floor(magnitude, excluded)
    fit = _Sums(spatial, through_zero=offsets is not None)
    for echo in range(times.size):
        y = np.where(excluded, 0.0, np.asarray(moved[echo], np.float64))
        if offsets is not None:
            y = y - offsets[echo % 2 if parity else 0]
        weight = _weight(None if magnitude is None else _echo_magnitude(magnitude, echo),
                         floor)
        fit.add(y, np.where(excluded, 0.0, weight), times[echo])
    hz, std = fit.field_map(through_zero=offsets is not None, excluded=excluded)
    dtype = _float_dtype(unwrapped.dtype)
    return FieldMap(hz.astype(dtype), std.astype(dtype))
