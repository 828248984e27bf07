"""The Python API: :func:`unwrap` and :func:`residues`."""

import operator
import warnings

import numpy as np

__all__ = ["unwrap", "residues", "ResidueWarning", "RESIDUE_WARNING_DENSITY"]

# Above this many residues per 2 x 2 loop of included pixels, unwrap() warns that its
# result is likely wrong by whole turns in places. On smooth surfaces with Gaussian
# phase noise the plain method starts to lose whole patches at about 0.005 (noise of
# 0.7 rad); at 0.0024 (0.65 rad) it still puts 99.99 % of the pixels on the right turn.
RESIDUE_WARNING_DENSITY = 0.003

# The engine indexes rows and columns with signed 32-bit integers.
_MAX_DIMENSION = 2**31 - 1
_SEED_LIMIT = 2**32

# Mask byte for every excluded pixel. Any non-zero byte keeps a pixel out of the links
# and the scoring; 2 (rather than 1) also makes the engine leave the pixel's wrapped
# input in the output instead of overwriting it with the minimum clear phase, so the
# data under the result's mask is the caller's own value.
_EXCLUDED = 2


def _engine():
    # Imported on first use so that ``import phasemerge`` works, and reports clearly,
    # even where the library has not been built.
    from . import _engine

    return _engine


def _result_dtype(dtype):
    """The dtype of the unwrapped result for an input of ``dtype``."""
    if dtype.kind == "f":
        # float16 has too few bits for useful turns; wider floats keep their width.
        return np.dtype(np.float32) if dtype.itemsize <= 4 else dtype
    # Integers, like everywhere in numpy, become float64.
    return np.dtype(np.float64)


def _check_real(array, what):
    kind = array.dtype.kind
    if kind == "b":
        raise TypeError(f"{what} must hold real numbers, not booleans")
    if kind == "c":
        raise TypeError(f"{what} must hold real numbers; got complex dtype {array.dtype} "
                        f"(pass numpy.angle(z) for the phase of complex data)")
    if kind not in "fiu":
        raise TypeError(f"{what} must hold real numbers; got dtype {array.dtype}")


def _wrap_flags(wrap_around):
    """(axis 0, axis 1) flags from one bool or a pair of bools."""
    if isinstance(wrap_around, (bool, np.bool_)):
        return bool(wrap_around), bool(wrap_around)
    if isinstance(wrap_around, (tuple, list)):
        if len(wrap_around) != 2:
            raise ValueError(f"wrap_around must be one bool or a pair (axis 0, axis 1); "
                             f"got {len(wrap_around)} values")
        if all(isinstance(flag, (bool, np.bool_)) for flag in wrap_around):
            return bool(wrap_around[0]), bool(wrap_around[1])
    raise TypeError(f"wrap_around must be a bool or a pair of bools; got {wrap_around!r}")


def _seed_value(seed):
    if isinstance(seed, (bool, np.bool_)):
        raise TypeError("seed must be an integer or None, not a bool")
    try:
        value = operator.index(seed)
    except TypeError:
        raise TypeError(f"seed must be an integer or None; got {type(seed).__name__}") from None
    if not 0 <= value < _SEED_LIMIT:
        raise ValueError(f"seed must satisfy 0 <= seed < 2**32; got {value}")
    return value


def _check_shape(shape, engine):
    if len(shape) != 2:
        raise ValueError(f"phase must be a 2D array; got {len(shape)} dimension(s)")
    rows, columns = shape
    if rows == 0 or columns == 0:
        raise ValueError(f"phase is empty (shape {shape})")
    if rows > _MAX_DIMENSION or columns > _MAX_DIMENSION:
        raise ValueError(f"phase shape {shape} has a dimension of 2**31 or more")
    if rows * columns > engine.MAX_PIXELS:
        raise ValueError(f"phase has {rows * columns} pixels; the engine handles at most "
                         f"{engine.MAX_PIXELS}")


def _smooth_window(smooth, engine):
    """The guide window from ``smooth``: 0 (off) for None or 0, else an odd size."""
    if smooth is None:
        return 0
    if isinstance(smooth, (bool, np.bool_)):
        raise TypeError("smooth must be an odd integer window size or None, not a bool")
    try:
        value = operator.index(smooth)
    except TypeError:
        raise TypeError(f"smooth must be an odd integer window size or None; got "
                        f"{type(smooth).__name__}") from None
    if value == 0:
        return 0
    if not 1 <= value <= engine.MAX_SMOOTH_WINDOW or value % 2 == 0:
        raise ValueError(f"smooth must be an odd window size from 1 to "
                         f"{engine.MAX_SMOOTH_WINDOW} (or None for none); got {value}")
    return value


def _quality_weights(quality, shape, excluded):
    """float32 weights of ``shape`` from ``quality``, checked at the included pixels."""
    if isinstance(quality, np.ma.MaskedArray):
        raise TypeError("quality must be a plain array; put the pixels without a quality "
                        "into mask instead")
    quality = np.asarray(quality)
    _check_real(quality, "quality")
    try:
        quality = np.broadcast_to(quality, shape)
    except ValueError:
        raise ValueError(f"quality shape {quality.shape} does not broadcast to the phase "
                         f"shape {shape}") from None
    with np.errstate(over="ignore", invalid="ignore"):
        weights = np.ascontiguousarray(quality, dtype=np.float32)
    bad = ~excluded & ~(np.isfinite(weights) & (weights >= 0))
    if bad.any():
        first = tuple(int(i) for i in np.argwhere(bad)[0])
        raise ValueError(f"quality must be finite and non-negative at every included "
                         f"pixel; {int(bad.sum())} pixel(s) are not, the first at {first} "
                         f"(value {quality[first]!r}). Exclude such pixels with mask, or "
                         f"give them quality 0")
    return weights


def _prepare(phase, mask, engine):
    """Checks ``phase`` and ``mask``; returns the phase array, its float32 copy for the
    engine, the excluded pixels and the engine's mask bytes."""
    own_mask = None
    if isinstance(phase, np.ma.MaskedArray):
        own_mask = np.ma.getmaskarray(phase)
        phase = np.ma.getdata(phase)
    phase = np.asarray(phase)
    _check_real(phase, "phase")
    _check_shape(phase.shape, engine)

    excluded = np.zeros(phase.shape, dtype=bool)
    if own_mask is not None:
        excluded |= own_mask
    if mask is not None:
        if isinstance(mask, np.ma.MaskedArray):
            # An entry that is itself masked says nothing about its pixel: exclude it.
            mask = np.ma.filled(mask.astype(bool), True)
        mask = np.asarray(mask)
        if mask.shape != phase.shape:
            raise ValueError(f"mask shape {mask.shape} differs from phase shape "
                             f"{phase.shape}")
        if mask.dtype.kind not in "biuf":
            raise TypeError(f"mask must be boolean or numeric; got dtype {mask.dtype}")
        excluded |= mask != 0

    # For float32 input this is the caller's array itself when it is contiguous; the
    # engine only reads it. Values beyond the float32 range become inf and are
    # excluded with the other non-finite ones.
    with np.errstate(over="ignore", invalid="ignore"):
        wrapped = np.ascontiguousarray(phase, dtype=np.float32)
    excluded |= ~np.isfinite(wrapped)
    mask_bytes = np.ascontiguousarray(excluded, dtype=np.uint8) * np.uint8(_EXCLUDED)
    return phase, wrapped, excluded, mask_bytes


def _request(engine, wrapped, mask_bytes, flags, smooth_window):
    """An engine request for one image; the caller keeps the arrays alive."""
    ffi = engine.ffi
    request = ffi.new("PhasemergeRequest *")
    engine.lib.phasemergeDefaultRequest(request)
    rows, columns = wrapped.shape
    request.wrapped = ffi.from_buffer("float[]", wrapped)
    request.mask = ffi.from_buffer("unsigned char[]", mask_bytes)
    request.width = columns
    request.height = rows
    request.wrapX = int(flags[1])
    request.wrapY = int(flags[0])
    request.smoothWindow = smooth_window
    request.workers = 1
    return request


def _check_status(status, engine, shape):
    if status == engine.NO_MEMORY:
        raise MemoryError(f"the engine could not allocate its tables for a "
                          f"{shape[0]}x{shape[1]} image")
    if status == engine.TOO_LARGE:
        raise ValueError(f"phase shape {shape} is too large for the engine")
    if status != engine.OK:
        raise RuntimeError(f"the engine returned unknown status {status}")


def _residues(engine, request, shape, want_map):
    """(map or None, residues per clear loop) of what ``request`` unwraps."""
    ffi = engine.ffi
    residue_map = np.empty(shape, dtype=np.int8) if want_map else None
    counts = ffi.new("PhasemergeResidueCounts *")
    target = ffi.NULL if residue_map is None else ffi.from_buffer("int8_t[]", residue_map)
    _check_status(engine.lib.phasemergeResidues(request, target, counts), engine, shape)
    found = counts.positive + counts.negative
    return residue_map, (found / counts.loops if counts.loops else 0.0)


def residues(phase, mask=None, *, wrap_around=False, smooth=None, return_density=False):
    """The phase residues of a wrapped map: where it cannot be unwrapped consistently.

    Around every 2 x 2 loop of pixels the wrapped steps of a smooth phase sum to zero
    turns. A loop where they sum to +1 or -1 turn is a residue: noise (or a real
    discontinuity) pushed a step past half a turn, and no choice of whole turns
    satisfies all four steps, so any unwrapping is wrong by a turn along some path
    between residues of opposite sign. Many residues mean a result wrong in patches.

    Parameters
    ----------
    phase, mask, wrap_around
        As for :func:`unwrap`. Loops that touch an excluded pixel are not counted;
        loops across an edge exist only where ``wrap_around`` joins that edge.
    smooth : int, optional
        Count the residues of the denoised guide that ``unwrap(..., smooth=smooth)``
        unwraps instead of those of the raw phase.
    return_density : bool
        Also return the number of residues per loop of included pixels.

    Returns
    -------
    residue_map : ndarray of int8
        ``phase``'s shape: at pixel (r, c) the residue (+1, -1, or 0) of the loop
        (r, c) -> (r, c+1) -> (r+1, c+1) -> (r+1, c), taken in that order.
    density : float
        Only with ``return_density=True``.
    """
    flags = _wrap_flags(wrap_around)
    engine = _engine()
    smooth_window = _smooth_window(smooth, engine)
    phase, wrapped, excluded, mask_bytes = _prepare(phase, mask, engine)
    request = _request(engine, wrapped, mask_bytes, flags, smooth_window)
    residue_map, density = _residues(engine, request, phase.shape, True)
    return (residue_map, density) if return_density else residue_map


class ResidueWarning(UserWarning):
    """Many phase residues: the unwrapped result is likely wrong in places.

    ``density`` is the number of residues per 2 x 2 loop of included pixels of what was
    unwrapped, ``smooth`` the guide window in use (0 for none).
    """

    def __init__(self, message, density, smooth):
        super().__init__(message)
        self.density = density
        self.smooth = smooth


def residue_advice(density, smooth, smooth_option="smooth=", quality_option="quality=",
                   where="phasemerge.residues()"):
    """The warning's text, with the names of the options as the caller knows them."""
    if smooth:
        what = f"the guide smoothed over {smooth} x {smooth}"
        advice = f"a larger {smooth_option} window, or {quality_option}, may help"
    else:
        what = "the phase"
        advice = (f"use {smooth_option}5 (unwrap a denoised guide) and/or "
                  f"{quality_option} (e.g. coherence or magnitude)")
    return (f"{density:.2%} of the 2x2 loops of {what} are phase residues (more than "
            f"{RESIDUE_WARNING_DENSITY:.1%}): the result is likely wrong by whole turns "
            f"in places; {advice}. See where with {where}.")


def _warn_if_residues(engine, request, shape, smooth_window):
    _, density = _residues(engine, request, shape, False)
    if density > RESIDUE_WARNING_DENSITY:
        warnings.warn(ResidueWarning(residue_advice(density, smooth_window), density,
                                     smooth_window), stacklevel=3)


def unwrap(phase, mask=None, *, wrap_around=False, seed=None, return_labels=False,
           quality=None, smooth=None):
    """Unwrap a 2D phase map.

    Every included pixel's result is its input plus a whole number of turns (2 pi
    each), chosen by joining neighbouring pixels along their most reliable
    connections first.

    Parameters
    ----------
    phase : array_like, 2D, real
        Wrapped phase in radians, nominally within [-pi, pi]. float32 is handed to the
        engine as it is; any other real dtype is cast to float32 for the engine.
    mask : array_like, optional
        Same shape as ``phase``; true or non-zero marks a pixel as excluded. The mask
        of a ``numpy.ma.MaskedArray`` phase is used as well, and non-finite values
        (NaN, +-inf, or values beyond the float32 range) are always excluded.
        Excluded pixels take no part in the unwrapping; under the result's mask they
        hold their input value.
    wrap_around : bool or (bool, bool)
        Whether the image is continuous across its edges: one bool for both axes, or
        a pair in axis order. ``wrap_around[0]`` joins the first and last rows (the
        top and bottom edges), ``wrap_around[1]`` the first and last columns (the
        left and right edges).
    seed : int, optional
        Pixels near excluded ones or the border break ties with pseudo-random scores.
        ``None`` draws them from the C library's ``rand()``, continuing its sequence,
        so repeated calls may differ by whole turns there. An integer in
        ``[0, 2**32)`` draws them from a generator private to the call: the result is
        then the same on every call and in every thread, and equals (on glibc) that
        of ``srand(seed)`` followed by an unseeded call.
    return_labels : bool
        Also return an int32 array of region labels: 0 for excluded pixels, 1..n for
        the connected regions unwrapped together, the largest region first. The
        offset between two regions is arbitrary: each region is only consistent
        within itself.
    quality : array_like, optional
        How trustworthy each pixel is, higher is better: coherence in [0, 1], MRI
        magnitude, SNR. ``phase``'s shape, or any shape that broadcasts to it; finite
        and non-negative at every included pixel. Each pixel's score is divided by
        the square of its quality relative to the largest included quality (below
        1/1000 counting as 1/1000), so low-quality pixels are joined last. Zero
        quality excludes nothing; equal qualities change nothing.
    smooth : int, optional
        An odd window size K (5 is a good start for noisy data): unwrap a denoised
        copy of the phase, the angle of the mean of exp(i phase) over the included
        pixels of the K x K box around each pixel (clipped at the image's edges,
        continued across wrapped ones), then give every pixel the whole turns that
        put its own input nearest the unwrapped copy. Every output is still its input
        plus whole turns. Combines with ``quality``.

    Returns
    -------
    unwrapped : ndarray or MaskedArray
        A new array of ``phase``'s shape: a MaskedArray, masked exactly where pixels
        were excluded, when any was; otherwise a plain ndarray. Its dtype is float32
        for float32 and float16 input, float64 for float64 and integer input (wider
        floats keep their dtype). For input wider than float32 the result is the
        input plus 2 pi times the whole turns found on the float32 cast, computed in
        the input's precision, so no precision is lost.
    labels : ndarray of int32
        Only with ``return_labels=True``.

    Warns
    -----
    ResidueWarning
        A UserWarning, when more than ``RESIDUE_WARNING_DENSITY`` of the 2 x 2 loops of what was
        unwrapped (the phase, or the guide with ``smooth``) are residues (see
        :func:`residues`): the result is then likely wrong by whole turns in places.

    Raises
    ------
    TypeError
        Non-real ``phase``, ``mask`` or ``quality`` (bool, complex, object, ...), or a
        bad type of ``wrap_around``, ``seed`` or ``smooth``.
    ValueError
        Not 2D, empty, a shape mismatch with ``mask`` or ``quality``, too many pixels
        for the engine, a seed out of range, a negative or non-finite quality at an
        included pixel, or an even or out-of-range ``smooth``.
    MemoryError
        The engine could not allocate its working tables.
    """
    # Argument checks come first and cheapest; nothing is copied before they pass.
    flags = _wrap_flags(wrap_around)
    seed_value = None if seed is None else _seed_value(seed)
    engine = _engine()
    smooth_window = _smooth_window(smooth, engine)
    phase, wrapped, excluded, mask_bytes = _prepare(phase, mask, engine)
    weights = None if quality is None else _quality_weights(quality, phase.shape, excluded)

    result_dtype = _result_dtype(phase.dtype)
    rows, columns = phase.shape
    out = np.empty((rows, columns), dtype=np.float32)
    turns = np.empty((rows, columns), dtype=np.int32)
    labels = np.empty((rows, columns), dtype=np.int32) if return_labels else None

    ffi = engine.ffi
    request = _request(engine, wrapped, mask_bytes, flags, smooth_window)
    request.out = ffi.from_buffer("float[]", out)
    request.wrapCounts = ffi.from_buffer("int32_t[]", turns)
    request.labels = ffi.NULL if labels is None else ffi.from_buffer("int32_t[]", labels)
    request.quality = ffi.NULL if weights is None else ffi.from_buffer("float[]", weights)
    request.useSeed = 0 if seed_value is None else 1
    request.seed = 0 if seed_value is None else seed_value
    status = engine.lib.phasemergeUnwrap(request)
    if status == engine.BAD_REQUEST:
        raise RuntimeError("the engine refused a request the API had checked")
    _check_status(status, engine, phase.shape)
    _warn_if_residues(engine, request, phase.shape, smooth_window)

    if result_dtype == np.float32:
        unwrapped = out
    else:
        # The engine's turns applied in the input's own precision. Excluded pixels
        # have no turns, so they keep their input exactly.
        two_pi = 2 * np.arccos(np.array(-1, dtype=result_dtype))
        unwrapped = phase.astype(result_dtype) + two_pi * turns.astype(result_dtype)

    if excluded.any():
        unwrapped = np.ma.MaskedArray(unwrapped, mask=excluded)
    if return_labels:
        return unwrapped, labels
    return unwrapped
