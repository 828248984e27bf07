"""The Python API: :func:`unwrap`."""

import operator

import numpy as np

__all__ = ["unwrap"]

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


def unwrap(phase, mask=None, *, wrap_around=False, seed=None, return_labels=False):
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

    Raises
    ------
    TypeError
        Non-real ``phase`` or ``mask`` (bool, complex, object, ...), or a bad type of
        ``wrap_around`` or ``seed``.
    ValueError
        Not 2D, empty, a shape mismatch with ``mask``, too many pixels for the engine,
        or a seed out of range.
    MemoryError
        The engine could not allocate its working tables.
    """
    # Argument checks come first and cheapest; nothing is copied before they pass.
    flag_rows, flag_columns = _wrap_flags(wrap_around)
    seed_value = None if seed is None else _seed_value(seed)

    own_mask = None
    if isinstance(phase, np.ma.MaskedArray):
        own_mask = np.ma.getmaskarray(phase)
        phase = np.ma.getdata(phase)
    phase = np.asarray(phase)
    _check_real(phase, "phase")
    engine = _engine()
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

    result_dtype = _result_dtype(phase.dtype)
    # For float32 input this is the caller's array itself when it is contiguous; the
    # engine only reads it. Values beyond the float32 range become inf and are
    # excluded with the other non-finite ones.
    with np.errstate(over="ignore", invalid="ignore"):
        wrapped = np.ascontiguousarray(phase, dtype=np.float32)
    excluded |= ~np.isfinite(wrapped)
    mask_bytes = np.ascontiguousarray(excluded, dtype=np.uint8) * np.uint8(_EXCLUDED)

    rows, columns = phase.shape
    out = np.empty((rows, columns), dtype=np.float32)
    turns = np.empty((rows, columns), dtype=np.int32)
    labels = np.empty((rows, columns), dtype=np.int32) if return_labels else None

    ffi, lib = engine.ffi, engine.lib
    status = lib.unwrap2DExtended(
        ffi.from_buffer("float[]", wrapped),
        ffi.from_buffer("float[]", out),
        ffi.from_buffer("unsigned char[]", mask_bytes),
        columns,
        rows,
        int(flag_columns),
        int(flag_rows),
        0 if seed_value is None else 1,
        0 if seed_value is None else seed_value,
        ffi.from_buffer("int32_t[]", turns),
        ffi.NULL if labels is None else ffi.from_buffer("int32_t[]", labels),
    )
    if status == engine.NO_MEMORY:
        raise MemoryError(f"the engine could not allocate its tables for a "
                          f"{rows}x{columns} image")
    if status == engine.TOO_LARGE:
        raise ValueError(f"phase shape {phase.shape} is too large for the engine")
    if status != engine.OK:
        raise RuntimeError(f"the engine returned unknown status {status}")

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
