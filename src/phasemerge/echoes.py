"""Multi-echo phase (MRI): echoes unwrapped together, consistent with one another, and
the field map fitted to them. The method is described in docs/mri.md.

Per voxel, echo e of a gradient echo holds ``offset + 2 pi B0 t_e`` wrapped, with B0 the
off-resonance in Hz and ``offset`` the phase at echo time zero (receive coils, the
transmit pulse). :func:`unwrap_echoes` removes the offset, unwraps one template echo in
space with the compiled engine, and gives every other echo the whole turns that put it
nearest the template's prediction; :func:`field_map` fits B0 to the result.
"""

import dataclasses
import math
import operator
import typing
import warnings

import numpy as np

from .api import ResidueWarning, unwrap

__all__ = ["unwrap_echoes", "field_map", "EchoResult", "FieldMap", "magnitude_mask"]

_TURN = 2 * math.pi
# The offset at echo time zero varies over centimetres; the box that smooths its
# per-voxel estimate is this many voxels along each spatial axis.
OFFSET_SMOOTHING = 7
_HISTOGRAM_BINS = 256
# The magnitude histogram spans up to this percentile, so that a few bright voxels
# (vessels, fat) do not squeeze the rest into a handful of bins.
_HISTOGRAM_TOP_PERCENTILE = 99.9
_OFFSET_CHOICES = ("estimate", None)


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


def magnitude_mask(magnitude, axis=0):
    """True where a voxel holds only noise, by Otsu's threshold on the magnitude.

    ``magnitude`` is one volume (or image), or echoes along ``axis``, combined as the
    root mean square over the echoes. The voxels at or below the threshold that best
    separates the histogram of the combined magnitude into two classes (largest
    between-class variance, 256 bins up to the 99.9th percentile) are masked. Nothing is
    masked where the magnitude is uniform. Returns a bool array of the spatial shape.
    """
    magnitude = np.asarray(magnitude, dtype=np.float64)
    if magnitude.ndim >= 3 and axis is not None:
        combined = np.sqrt(np.mean(np.square(magnitude), axis=axis))
    else:
        combined = magnitude
    finite = np.isfinite(combined)
    if not finite.any():
        return np.ones(combined.shape, bool)
    threshold = _otsu_threshold(combined[finite])
    if threshold is None:
        return ~finite
    return ~finite | (combined <= threshold)


# --- per-voxel arithmetic -----------------------------------------------------------------------


def _wrapped(values):
    """``values`` wrapped into [-pi, pi), in float64."""
    return values - _TURN * np.floor((values + math.pi) / _TURN)


def _box_sum(values, size):
    """The sum of ``values`` over the box of ``size`` positions along every axis around
    each position, clipped at the edges."""
    half = size // 2
    for axis in range(values.ndim):
        n = values.shape[axis]
        sums = np.cumsum(values, axis=axis)
        pad = [(0, 0)] * values.ndim
        pad[axis] = (1, 0)
        sums = np.pad(sums, pad)
        index = np.arange(n)
        high = np.minimum(index + half + 1, n)
        low = np.maximum(index - half, 0)
        values = np.take(sums, high, axis=axis) - np.take(sums, low, axis=axis)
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


def _offset_from(wrapped, magnitude, times, first, second, excluded, unwrapped, work):
    """The phase at echo time zero from echoes ``first`` and ``second``: the first echo's
    phase minus the difference of the two scaled to the first echo's time, smoothed as
    a magnitude-weighted mean of phasors."""
    t1, t2 = times[first], times[second]
    ratio = t1 / (t2 - t1)
    a = wrapped[first].astype(np.float64)
    b = wrapped[second].astype(np.float64)
    difference = b - a if unwrapped else _wrapped(b - a)
    quality = None if magnitude is None else _echo_magnitude(magnitude, first)
    if unwrapped:
        difference = _centre_regions(difference, None, ~excluded)
    elif abs(ratio - round(ratio)) > 1e-6:
        # Whole turns of the difference matter only where the ratio is not a whole number.
        difference, labels = _quiet_unwrap(difference.astype(np.float32), excluded, quality,
                                           work.workers, work.seed, work.caught)
        difference = _centre_regions(difference, labels, ~excluded)
    raw = np.where(excluded, 0.0, a - difference * ratio)
    weight = np.ones(raw.shape) if quality is None else np.asarray(quality, np.float64)
    weight = np.where(excluded, 0.0, weight)
    phasor = _box_sum(weight * np.exp(1j * raw), work.smoothing)
    return np.angle(phasor)


def _echo_magnitude(magnitude, echo):
    return magnitude[echo if magnitude.shape[0] > 1 else 0]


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
       region's mean difference is taken within half a turn of zero). The per-voxel
       estimate is smoothed as the magnitude-weighted mean phasor over a box of
       ``offset_smoothing`` voxels along each axis, and removed from every echo.
    2. **Template.** The template echo is unwrapped in space (:func:`phasemerge.unwrap`
       over all spatial axes, the magnitude as ``quality``); each connected region is
       moved by the whole turns that put its mean within half a turn of zero, i.e. its
       mean B0 within +-1 / (2 t_template).
    3. **Temporal unwrapping.** The other echoes, nearest the template first, each take
       the whole turns that put them nearest ``t_e`` times the B0 slope fitted (weighted
       by magnitude squared, through zero) to the echoes already placed: for the first
       of them that is the template scaled by ``t_e / t_template``; later ones use the
       growing fit, so that the template's noise is not multiplied by a long echo's
       time ratio.

    The result is each voxel's input plus whole turns, with the offset left in.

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
        Bipolar readouts: odd and even echoes have offsets of their own, estimated from
        echoes 1 and 3 and from echoes 2 and 4 (needs four echoes). The default assumes
        monopolar readouts (one offset for all echoes): bipolar data then gives B0 biased
        by the odd/even phase difference and may fail the temporal step.
    unwrapped : bool
        The input is already unwrapped in space, echo by echo (another tool's output,
        or a pipeline's own): the template is taken as it is (moved only by whole turns,
        as in step 2) and only the temporal step makes the echoes consistent.
    return_field_map : bool
        Also fit B0 (see :func:`field_map`, with the removed offset): needs two echoes.
    workers : int
        Threads for the spatial unwrapping, as in :func:`phasemerge.unwrap`.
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
    if return_field_map and echoes < 2:
        raise ValueError("a field map needs two or more echoes; got one")
    size = operator.index(offset_smoothing)
    if size < 1 or size % 2 == 0:
        raise ValueError(f"offset_smoothing must be a positive odd box size; got {size}")
    if bipolar and isinstance(offset, str) and echoes < 4:
        raise ValueError(f"estimating bipolar offsets needs four or more echoes (two odd, "
                         f"two even); got {echoes}")

    excluded = _caller_exclusion(mask, valid, spatial)
    if excluded is None:
        excluded = (magnitude_mask(magnitude, axis=0) if magnitude is not None
                    else np.zeros(spatial, bool))
    with np.errstate(invalid="ignore", over="ignore"):
        excluded = excluded | ~np.all(np.isfinite(values), axis=0)
    if magnitude is not None:
        bad = ~excluded & ~np.all(np.isfinite(magnitude) & (magnitude >= 0), axis=0)
        if bad.any():
            raise ValueError(f"magnitude must be finite and non-negative at included "
                             f"voxels; {int(bad.sum())} voxel(s) are not")

    work = _Work(workers, seed, size, [])
    offsets = _offsets(offset, values, magnitude, times, excluded, bipolar, unwrapped, work)
    parity = (lambda e: e % 2) if offsets.shape[0] == 2 else (lambda e: 0)

    def removed(echo):
        shifted = values[echo].astype(np.float64) - offsets[parity(echo)]
        return np.where(excluded, 0.0, shifted if unwrapped else _wrapped(shifted))

    weights = _Weights(magnitude, excluded)
    result = np.empty(moved.shape, _float_dtype(phase.dtype))
    start = removed(template)
    if unwrapped:
        start = _centre_regions(start, None, ~excluded)
    else:
        quality = None if magnitude is None else _echo_magnitude(magnitude, template)
        start, labels = _quiet_unwrap(start.astype(np.float32), excluded, quality, workers,
                                      seed, work.caught)
        start = _centre_regions(np.where(excluded, 0.0, start), labels, ~excluded)
    fit = _Sums(spatial)
    fit.add(start, weights(template), times[template])
    _store_input_plus_turns(result, template, values, start, offsets[parity(template)],
                            excluded)
    for echo in sorted(range(echoes), key=lambda e: (abs(times[e] - times[template]), e)):
        if echo == template:
            continue
        here = removed(echo)
        here += _TURN * np.rint((times[echo] * fit.slope_through_zero() - here) / _TURN)
        fit.add(here, weights(echo), times[echo])
        _store_input_plus_turns(result, echo, values, here, offsets[parity(echo)], excluded)
    if work.caught:
        _pass_on(work.caught)
    fitted = (None, None)
    if return_field_map:
        fitted = fit.field_map(through_zero=True, excluded=excluded)
    spatial_offset = offsets if offsets.shape[0] == 2 else offsets[0]
    out = np.moveaxis(result, 0, axis)
    if excluded.any():
        out = np.ma.MaskedArray(out, mask=np.broadcast_to(
            np.expand_dims(excluded, axis), out.shape).copy())
    dtype = result.dtype
    return EchoResult(out, excluded, spatial_offset.astype(dtype), template,
                      *(None if f is None else f.astype(dtype) for f in fitted))


@dataclasses.dataclass
class _Work:
    workers: int
    seed: int
    smoothing: int
    caught: list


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
        pairs = [(0, 2), (1, 3)] if bipolar else [(0, 1)]
        return np.stack([_offset_from(values, magnitude, times, a, b, excluded, unwrapped,
                                      work) for a, b in pairs])
    if offset is None:
        return np.zeros((1,) + spatial)
    given = np.asarray(offset, dtype=np.float64)
    want = (count,) + spatial if bipolar else spatial
    if given.shape != want:
        raise ValueError(f"offset must have shape {want}; got {given.shape}")
    return given.reshape((count,) + spatial)


def _store_input_plus_turns(result, echo, values, placed, offset, excluded):
    """Echo ``echo`` of ``result``: its input plus the whole turns that put it at
    ``placed`` plus ``offset``; excluded voxels keep their input."""
    source = values[echo]
    turns = np.rint((placed + offset - source) / _TURN)
    turns[excluded] = 0
    result[echo] = source
    np.add(result[echo], turns * _TURN, out=result[echo], where=turns != 0,
           casting="unsafe")


def _pass_on(caught):
    residue = [w for w in caught if issubclass(w.category, ResidueWarning)]
    others = [w for w in caught if not issubclass(w.category, ResidueWarning)]
    for w in residue[:1] + others:
        warnings.warn(w.message, w.category, stacklevel=3)


class _Weights:
    """Each echo's fit weight per voxel: its squared magnitude, the inverse of its
    phase-noise variance up to one factor (1 without a magnitude). Magnitudes below
    1/1000 of the largest included one count as 1/1000 of it, so that no included voxel
    has weight zero; excluded voxels have weight zero."""

    def __init__(self, magnitude, excluded):
        self.magnitude = magnitude
        self.excluded = excluded
        self.floor = 0.0
        if magnitude is not None and (~excluded).any():
            largest = max(float(np.max(np.where(excluded, 0, m))) for m in magnitude)
            self.floor = 1e-3 * largest

    def __call__(self, echo):
        if self.magnitude is None:
            return np.where(self.excluded, 0.0, 1.0)
        m = np.maximum(np.asarray(_echo_magnitude(self.magnitude, echo), np.float64),
                       self.floor)
        if self.floor == 0:
            m = np.where(m > 0, m, 1.0)  # all-zero magnitude: equal weights
        return np.where(self.excluded, 0.0, m * m)


class _Sums:
    """Weighted sums of phase y against echo time t, per voxel, for a least-squares
    line; echoes are added one at a time, so no echo needs to be kept."""

    def __init__(self, shape):
        self.count = 0
        self.w, self.t, self.tt, self.y, self.ty, self.yy = (np.zeros(shape)
                                                              for _ in range(6))

    def add(self, y, w, t):
        self.count += 1
        wy = w * y
        self.w += w
        self.t += w * t
        self.tt += w * (t * t)
        self.y += wy
        self.ty += wy * t
        self.yy += wy * y

    def slope_through_zero(self):
        with np.errstate(divide="ignore", invalid="ignore"):
            return self.ty / self.tt

    def field_map(self, through_zero, excluded):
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
        bad = excluded | ~np.isfinite(hz)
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
    weights = _Weights(magnitude, excluded)
    fit = _Sums(spatial)
    for echo in range(times.size):
        y = np.where(excluded, 0.0, np.asarray(moved[echo], np.float64))
        if offsets is not None:
            y = y - offsets[echo % 2 if parity else 0]
        fit.add(y, weights(echo), times[echo])
    hz, std = fit.field_map(through_zero=offsets is not None, excluded=excluded)
    dtype = _float_dtype(unwrapped.dtype)
    return FieldMap(hz.astype(dtype), std.astype(dtype))
