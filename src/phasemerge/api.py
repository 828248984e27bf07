"""The Python API: :func:`unwrap`, for numpy arrays, dask arrays and xarray DataArrays."""

import math
import operator
import os
import sys
import types
import warnings

import numpy as np

__all__ = ["unwrap", "residues", "ResidueWarning", "RESIDUE_WARNING_DENSITY"]

_SEED_LIMIT = 2**32
_WORKER_LIMIT = 2**31 - 1  # the engine counts its threads in a 32-bit integer
_TURN = 2 * math.pi
# Wrapped radians span at most one turn; the slack covers the rounding of any float
# type near +-pi (float16's spacing there is 0.002 rad) and nothing much more.
_SPAN_LIMIT = _TURN * 1.01
_UNWRAPPED_ATTRIBUTE = "unwrapped_by"
# Above this many residues per 2 x 2 loop of included pixels, unwrap() warns that its
# result is likely wrong by whole turns in places. On smooth surfaces with Gaussian
# phase noise the plain method starts to lose whole patches at about 0.005 (noise of
# 0.7 rad); at 0.0024 (0.65 rad) it still puts 99.99 % of the pixels on the right turn.
RESIDUE_WARNING_DENSITY = 0.003
_RESIDUE_SAMPLE_LOOPS = 64


def _engine():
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


# --- arguments --------------------------------------------------------------------------


def _seed_value(seed):
    if seed is None:
        return None
    if isinstance(seed, (bool, np.bool_)):
        raise TypeError("seed must be an integer or None, not a bool")
    try:
        value = operator.index(seed)
    except TypeError:
        raise TypeError(f"seed must be an integer or None; got {type(seed).__name__}") from None
    if not 0 <= value < _SEED_LIMIT:
        raise ValueError(f"seed must satisfy 0 <= seed < 2**32; got {value}")
    return value


def _available_cores():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _worker_count(workers):
    """Threads for the engine, by scipy's convention: a positive count, or a negative
    one counted back from every core (-1 = all of them)."""
    if isinstance(workers, (bool, np.bool_)):
        raise TypeError("workers must be an integer, not a bool")
    try:
        value = operator.index(workers)
    except TypeError:
        raise TypeError(f"workers must be an integer; got {type(workers).__name__}") from None
    if value == 0:
        raise ValueError("workers must not be 0: give a positive number of threads, or -1 "
                         "for every core")
    if value < 0:
        cores = _available_cores()
        count = cores + 1 + value
        if count < 1:
            raise ValueError(f"workers={value} leaves no thread: this process may use "
                             f"{cores} core(s)")
        return count
    return min(value, _WORKER_LIMIT)


def _frame_axes(axes, ndim, dims=None):
    """The frame axes as non-negative axis numbers, in the caller's order. ``dims``, the
    dimension names of a DataArray, allows names as well."""
    if isinstance(axes, (str, int, np.integer)):
        raise TypeError(f"axes must be a sequence of 2 or 3 axes; got {axes!r}")
    try:
        axes = tuple(axes)
    except TypeError:
        raise TypeError(f"axes must be a sequence of 2 or 3 axes; got "
                        f"{type(axes).__name__}") from None
    if len(axes) not in (2, 3):
        raise ValueError(f"axes must name 2 axes (images) or 3 (volumes); got {len(axes)}")
    if ndim < len(axes):
        raise ValueError(f"phase must have at least {len(axes)} dimensions for "
                         f"{len(axes)} frame axes; got {ndim} dimension(s)")
    resolved = []
    for axis in axes:
        if isinstance(axis, str):
            if dims is None:
                raise TypeError(f"axes given by name ({axis!r}) need an xarray DataArray; "
                                f"for other arrays give axis numbers")
            if axis not in dims:
                raise ValueError(f"axes: {axis!r} is not a dimension of the DataArray "
                                 f"(its dims are {tuple(dims)})")
            resolved.append(tuple(dims).index(axis))
            continue
        if isinstance(axis, (bool, np.bool_)):
            raise TypeError(f"axes must hold axis numbers; got the bool {axis!r}")
        try:
            number = operator.index(axis)
        except TypeError:
            raise TypeError(f"axes must hold axis numbers; got {type(axis).__name__} "
                            f"{axis!r}") from None
        if not -ndim <= number < ndim:
            raise ValueError(f"axis {number} is out of range for phase of {ndim} "
                             f"dimensions")
        resolved.append(number % ndim)
    if len(set(resolved)) != len(resolved):
        raise ValueError(f"axes {axes} name the same axis twice")
    return tuple(resolved)


def _wrap_flags(wrap_around, count):
    """One flag per frame axis, in axis order, from one bool or one bool per axis."""
    if isinstance(wrap_around, (bool, np.bool_)):
        return (bool(wrap_around),) * count
    if isinstance(wrap_around, (tuple, list)):
        if len(wrap_around) != count:
            raise ValueError(f"wrap_around must be one bool or one per frame axis ({count} "
                             f"here); got {len(wrap_around)} values")
        if all(isinstance(flag, (bool, np.bool_)) for flag in wrap_around):
            return tuple(bool(flag) for flag in wrap_around)
    raise TypeError(f"wrap_around must be a bool or a sequence of bools, one per frame "
                    f"axis; got {wrap_around!r}")


def _check_phase_dtype(dtype):
    kind = dtype.kind
    if kind == "b":
        raise TypeError("phase must hold real or complex numbers, not booleans")
    if kind not in "fiuc":
        raise TypeError(f"phase must hold real or complex numbers; got dtype {dtype}")


def _result_dtype(dtype):
    """The dtype of the unwrapped result for a phase of ``dtype`` (the phase of complex
    input has the dtype of its real part)."""
    if dtype.kind == "c":
        dtype = np.empty(0, dtype).real.dtype
    if dtype.kind == "f":
        # float16 has too few bits for useful turns; wider floats keep their width.
        return np.dtype(np.float32) if dtype.itemsize <= 4 else dtype
    # Integers, like everywhere in numpy, become float64.
    return np.dtype(np.float64)


def _check_frame(shape, axes, engine):
    frame = tuple(shape[axis] for axis in axes)
    if 0 in frame:
        raise ValueError(f"phase is empty (shape {tuple(shape)})")
    pixels = math.prod(frame)
    if pixels > engine.MAX_PIXELS:
        raise ValueError(f"a frame of phase has {pixels} pixels; the engine handles at "
                         f"most {engine.MAX_PIXELS}")


def _check_exclusion_arguments(mask, valid):
    if mask is not None and valid is not None:
        raise ValueError("give mask= (true = excluded) or valid= (true = use the pixel), "
                         "not both")


def _flags_layout(flags, shape, axes, what):
    """``flags`` laid out to broadcast against ``shape``: an array of one frame's shape
    (as ``phase[k]`` has it, its axes in the phase's order) with fewer dimensions than
    the phase lies along the frame axes; anything else broadcasts by numpy's rules."""
    frame = tuple(shape[axis] for axis in sorted(axes))
    if flags.ndim == len(axes) < len(shape) and flags.shape == frame:
        laid = [1] * len(shape)
        for axis in axes:
            laid[axis] = shape[axis]
        flags = flags.reshape(laid)
    try:
        np.broadcast_shapes(flags.shape, tuple(shape))
    except ValueError:
        raise ValueError(f"{what} shape {flags.shape} differs from phase shape "
                         f"{tuple(shape)} and is neither the frame's shape {frame} nor "
                         f"broadcastable to the phase") from None
    return flags


def _excluded_by(mask, valid):
    """(array, what): a numpy array that is true where ``mask`` or ``valid`` excludes a
    pixel, or (None, None) for neither."""
    if mask is None and valid is None:
        return None, None
    what = "mask" if mask is not None else "valid"
    flags = mask if mask is not None else valid
    if isinstance(flags, np.ma.MaskedArray):
        # An entry that is itself masked says nothing about its pixel: exclude it.
        flags = np.ma.filled(flags.astype(bool), mask is not None)
    flags = np.asarray(flags)
    if flags.dtype.kind not in "biuf":
        raise TypeError(f"{what} must be boolean or numeric; got dtype {flags.dtype}")
    if mask is not None:
        return flags != 0, what
    # Only a clear yes uses a pixel: 0 and NaN exclude it.
    use = flags != 0
    if flags.dtype.kind == "f":
        use &= ~np.isnan(flags)
    return ~use, what


# --- advice -------------------------------------------------------------------------------


def _excluded_pixels(wrapped, extras):
    """(excluded, any excluded, (low, high) or None): the pixels that are not finite in
    ``wrapped`` or true in any of ``extras``. For the common input with nothing to
    exclude, two fast reductions show it, and give the extent of the values too."""
    if wrapped.size and not extras:
        low, high = float(wrapped.min()), float(wrapped.max())  # NaN if any value is
        if math.isfinite(low) and math.isfinite(high):
            return np.zeros(wrapped.shape, bool), False, (low, high)
    excluded = np.isfinite(wrapped)
    np.logical_not(excluded, out=excluded)
    for extra in extras:
        np.logical_or(excluded, extra, out=excluded)
    return excluded, bool(excluded.any()), None


def _clear_extent(wrapped, excluded):
    """(low, high) of the values that are not excluded (some are)."""
    clear = np.logical_not(excluded)
    return (float(np.min(wrapped, where=clear, initial=np.inf)),
            float(np.max(wrapped, where=clear, initial=-np.inf)))


def _warn_if_not_radians(extent, stacklevel):
    """Warns when the included values span clearly more than one turn; says whether it
    did."""
    low, high = extent
    span = high - low
    if span > _SPAN_LIMIT:
        warnings.warn(
            f"phase values span {span:.6g} ({low:.6g} to {high:.6g}), {span / _TURN:.3g} "
            f"turns: phasemerge expects wrapped phase in radians, within one turn "
            f"([-pi, pi] or [0, 2*pi)). Scale the input to radians first: degrees times "
            f"pi/180, integer codes of N levels times 2*pi/N.",
            UserWarning, stacklevel=stacklevel + 1)
        return True
    return False


def _warn_all_excluded(what, kind, stacklevel):
    if what == "mask":
        cause = ("mask= excludes the pixels where it is true or non-zero; if yours marks "
                 "the pixels to use (1 = valid), pass it as valid= instead")
    elif what == "valid":
        cause = ("valid= uses only the pixels where it is true or non-zero; if yours marks "
                 "the pixels to exclude, pass it as mask= instead")
    elif kind == "c":
        cause = "the input holds no finite non-zero value"
    else:
        cause = "the input holds no finite value (or its own mask covers it all)"
    warnings.warn(f"every pixel is excluded, nothing was unwrapped: {cause}", UserWarning,
                  stacklevel=stacklevel + 1)


# --- numpy arrays -------------------------------------------------------------------------


# --- noisy data -----------------------------------------------------------------------------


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
                   where="phasemerge.residues()", components_option="return_components=True"):
    """The warning's text, with the names of the options as the caller knows them."""
    if smooth:
        what = f"the guide smoothed over {smooth} x {smooth}"
        advice = (f"a larger {smooth_option} window, {smooth_option}auto (a guide that "
                  f"follows the fringes), or {quality_option}, may help")
    else:
        what = "the phase"
        advice = (f"use {smooth_option}auto (a denoised guide that follows the fringes) "
                  f"or {smooth_option}5, and/or {quality_option} (e.g. coherence or "
                  f"magnitude)")
    advice += f"; {components_option} marks where the result can be trusted"
    return (f"{density:.2%} of the 2x2 loops of {what} are phase residues (more than "
            f"{RESIDUE_WARNING_DENSITY:.1%}): the result is likely wrong by whole turns "
            f"in places; {advice}. See where with {where}.")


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


def _guide_settings(smooth, fringe, engine):
    from .trust import guide_settings

    return guide_settings(smooth, fringe, engine)


def _quality_weights(quality, shape, order, excluded):
    """float32 weights in the engine's layout from ``quality`` (broadcasting to ``shape``),
    checked at the included pixels."""
    if isinstance(quality, np.ma.MaskedArray):
        raise TypeError("quality must be a plain array; put the pixels without a quality "
                        "into mask instead")
    quality = np.asarray(quality)
    if quality.dtype.kind not in "fiu":
        what = "booleans" if quality.dtype.kind == "b" else f"dtype {quality.dtype}"
        raise TypeError(f"quality must hold real numbers, not {what}")
    try:
        quality = np.broadcast_to(quality, shape)
    except ValueError:
        raise ValueError(f"quality shape {quality.shape} does not broadcast to the phase "
                         f"shape {shape}") from None
    with np.errstate(over="ignore", invalid="ignore"):
        weights = np.ascontiguousarray(quality.transpose(order), dtype=np.float32)
    bad = ~excluded & ~(np.isfinite(weights) & (weights >= 0))
    if bad.any():
        first = tuple(int(i) for i in np.argwhere(bad.transpose(np.argsort(order)))[0])
        raise ValueError(f"quality must be finite and non-negative at every included "
                         f"pixel; {int(bad.sum())} pixel(s) are not, the first at {first} "
                         f"(value {quality[first]!r}). Exclude such pixels with mask, or "
                         f"give them quality 0")
    return weights


def _residue_density(engine, wrapped, excluded, flags, smooth_window, workers, map=None,
                     smooth_mode=0):
    loops, positive, negative = engine.residues(
        wrapped, excluded.view(np.uint8), map, wrap_x=flags[-1], wrap_y=flags[-2],
        smooth_window=smooth_window, workers=workers, smooth_mode=smooth_mode)
    found = positive + negative
    return (found / loops if loops else 0.0), found, loops


def residues(phase, mask=None, *, valid=None, axes=(-2, -1), wrap_around=False, smooth=None,
             workers=1, return_density=False, fringe=False):
    """The phase residues of wrapped maps: where they cannot be unwrapped consistently.

    Around every 2 x 2 loop of pixels the wrapped steps of a smooth phase sum to zero
    turns. A loop where they sum to +1 or -1 turn is a residue: noise (or a real
    discontinuity) pushed a step past half a turn, and no choice of whole turns
    satisfies all four steps, so any unwrapping is wrong by a turn along some path
    between residues of opposite sign. Many residues mean a result wrong in patches.

    Parameters
    ----------
    phase, mask, valid, axes, wrap_around, workers
        As for :func:`unwrap` (numpy input, two frame axes). Loops that touch an
        excluded pixel are not counted; loops across an edge exist only where
        ``wrap_around`` joins that edge.
    smooth, fringe
        Count the residues of the denoised guide that ``unwrap(..., smooth=smooth,
        fringe=fringe)`` unwraps instead of those of the raw phase.
    return_density : bool
        Also return the number of residues per loop of included pixels.

    Returns
    -------
    residue_map : ndarray of int8
        ``phase``'s shape: at pixel (r, c) of a frame the residue (+1, -1, or 0) of the
        loop (r, c) -> (r, c+1) -> (r+1, c+1) -> (r+1, c), taken in that order.
    density : float
        Only with ``return_density=True``.
    """
    _check_exclusion_arguments(mask, valid)
    workers = _worker_count(workers)
    engine = _engine()
    smooth_window, smooth_mode = _guide_settings(smooth, fringe, engine)
    prepared = _prepare_numpy(phase, mask, valid, axes, wrap_around, engine)
    if len(prepared.axes) != 2:
        raise NotImplementedError("residues are counted on 2D frames: name two axes")
    residue_map = np.empty(prepared.engine_shape, np.int8)
    density, _, _ = _residue_density(engine, prepared.wrapped.reshape(prepared.engine_shape),
                               prepared.excluded.reshape(prepared.engine_shape),
                               prepared.flags, smooth_window, workers, residue_map,
                               smooth_mode)
    residue_map = residue_map.reshape(prepared.moved_shape).transpose(prepared.inverse)
    return (residue_map, density) if return_density else residue_map


def _warn_if_residues(engine, wrapped, excluded, flags, smooth_window, workers, stacklevel,
                      smooth_mode=0):
    if len(flags) != 2:
        return
    density, found, loops = _residue_density(engine, wrapped, excluded, flags, smooth_window,
                                             workers, smooth_mode=smooth_mode)
    # A density needs a sample: a few loops of tiny images say little, and one residue
    # alone bends no path between two.
    if loops >= _RESIDUE_SAMPLE_LOOPS and found >= 2 and density > RESIDUE_WARNING_DENSITY:
        warnings.warn(ResidueWarning(residue_advice(density, smooth_window), density,
                                     smooth_window), stacklevel=stacklevel + 1)


def _prepare_numpy(phase, mask, valid, axes, wrap_around, engine):
    """The checked input in the engine's layout: its float32 phases, excluded pixels and
    the shapes and axis orders to get back to the caller's layout."""
    own_mask = None
    if isinstance(phase, np.ma.MaskedArray):
        own_mask = np.ma.getmaskarray(phase)
        phase = np.ma.getdata(phase)
    phase = np.asarray(phase)
    _check_phase_dtype(phase.dtype)
    axes = _frame_axes(axes, phase.ndim)
    flags = _wrap_flags(wrap_around, len(axes))
    _check_frame(phase.shape, axes, engine)
    excluded_by_caller, what = _excluded_by(mask, valid)
    if excluded_by_caller is not None:
        excluded_by_caller = _flags_layout(excluded_by_caller, phase.shape, axes, what)

    # The engine takes (frames, [depth,] height, width) in C order: every other axis
    # indexes frames, in its order, and the frame axes come last.
    order = [axis for axis in range(phase.ndim) if axis not in axes] + list(axes)
    inverse = np.argsort(order)
    frame = tuple(phase.shape[axis] for axis in axes)
    moved_shape = tuple(phase.shape[axis] for axis in order)
    engine_shape = (math.prod(moved_shape[:phase.ndim - len(axes)]),) + frame

    values = phase
    if phase.dtype.kind == "c":
        # An interferogram: its phase is the angle; z == 0 has none.
        values = np.angle(phase)
    # For contiguous float32 in the engine's order this is the caller's own array, which
    # the engine only reads. Values beyond the float32 range become inf and are excluded
    # with the other non-finite ones.
    with np.errstate(over="ignore", invalid="ignore"):
        wrapped = np.ascontiguousarray(values.transpose(order), dtype=np.float32)

    extras = [extra.transpose(order) for extra in (own_mask, excluded_by_caller)
              if extra is not None]
    if phase.dtype.kind == "c":
        # angle() is finite for z = 1 + inf j: z itself must be finite, and non-zero.
        z = phase.transpose(order)
        extras += [z == 0, ~np.isfinite(z)]
    excluded, any_excluded, extent = _excluded_pixels(wrapped, extras)
    return types.SimpleNamespace(
        phase=phase, values=values, axes=axes, flags=flags, order=order, inverse=inverse,
        moved_shape=moved_shape, engine_shape=engine_shape, wrapped=wrapped,
        excluded=excluded, any_excluded=any_excluded, extent=extent,
        excluded_by_caller=excluded_by_caller, what=what)


def _unwrap_numpy(phase, mask, valid, axes, wrap_around, seed, workers, return_labels,
                  advise=True, stacklevel=2, quality=None, smooth_window=0, smooth_mode=0):
    engine = _engine()
    prepared = _prepare_numpy(phase, mask, valid, axes, wrap_around, engine)
    phase, values, axes, flags = prepared.phase, prepared.values, prepared.axes, prepared.flags
    order, inverse = prepared.order, prepared.inverse
    moved_shape, engine_shape, wrapped = prepared.moved_shape, prepared.engine_shape, prepared.wrapped
    excluded, any_excluded, extent = prepared.excluded, prepared.any_excluded, prepared.extent
    excluded_by_caller, what = prepared.excluded_by_caller, prepared.what
    result_dtype = _result_dtype(phase.dtype)
    private = not np.may_share_memory(wrapped, phase)
    weights = None
    if quality is not None:
        weights = _quality_weights(quality, phase.shape, order, excluded).reshape(engine_shape)
    # Residues say something only about radians with something included.
    count_residues = advise and excluded.size > 0
    if advise and excluded.size:
        if any_excluded and excluded.all():
            blamed = what if excluded_by_caller is not None and excluded_by_caller.all() else None
            _warn_all_excluded(blamed, phase.dtype.kind, stacklevel + 1)
            count_residues = False
        elif _warn_if_not_radians(extent or _clear_extent(wrapped, excluded), stacklevel + 1):
            count_residues = False

    turns = None if result_dtype == np.float32 else np.empty(engine_shape, np.int32)
    labels = np.empty(engine_shape, np.int32) if return_labels else None
    # A private float32 copy is not needed after the call: the result takes its place.
    out = engine.unwrap(
        wrapped.reshape(engine_shape), excluded.reshape(engine_shape).view(np.uint8),
        wrapped.reshape(engine_shape) if private else None, turns, labels,
        wrap_x=flags[-1], wrap_y=flags[-2], wrap_z=flags[0] if len(flags) == 3 else False,
        masked_pixels=engine.MASKED_KEEP_INPUT, seed=seed, workers=workers, quality=weights,
        smooth_window=smooth_window, smooth_mode=smooth_mode)
    if count_residues:
        _warn_if_residues(engine, wrapped.reshape(engine_shape), excluded.reshape(engine_shape),
                          flags, smooth_window, workers, stacklevel + 1, smooth_mode)

    def in_caller_layout(array):
        return array.reshape(moved_shape).transpose(inverse)

    if turns is None:
        unwrapped = in_caller_layout(out)
    else:
        # The engine's turns applied in the input's own precision. Pixels without turns,
        # the excluded ones among them, keep their value bit for bit (-0.0 included).
        unwrapped = values.astype(result_dtype, copy=True)
        turns = in_caller_layout(turns)
        two_pi = 2 * np.arccos(np.array(-1, dtype=result_dtype))
        np.add(unwrapped, np.multiply(turns, two_pi, dtype=result_dtype), out=unwrapped,
               where=turns != 0)
    if any_excluded:
        unwrapped = np.ma.MaskedArray(unwrapped, mask=in_caller_layout(excluded))
    if return_labels:
        return unwrapped, in_caller_layout(labels)
    return unwrapped


def _filled(unwrapped):
    """The data of an unwrapped result, NaN where it is masked."""
    if not isinstance(unwrapped, np.ma.MaskedArray):
        return unwrapped
    data = np.ma.getdata(unwrapped)
    np.copyto(data, np.nan, where=np.ma.getmaskarray(unwrapped))
    return data


# --- dask arrays --------------------------------------------------------------------------


def _is_dask(value):
    # dask is never imported here: an object can only be a dask array once it is loaded.
    module = sys.modules.get("dask.array")
    return module is not None and isinstance(value, module.Array)


def _unwrap_blocks(block, excluded=None, *, axes, wrap_around, seed, workers, labels):
    """One dask block of whole frames: the unwrapped phase with NaN where excluded, and
    with ``labels`` also the labels, as a pair."""
    unwrapped = _unwrap_numpy(block, excluded, None, axes, wrap_around, seed, workers,
                              labels, advise=False)
    if labels:
        return _filled(unwrapped[0]), unwrapped[1]
    return _filled(unwrapped)


def _pick(pair, index):
    return pair[index]


def _unwrap_dask(phase, mask, valid, axes, wrap_around, seed, workers, return_labels):
    import dask.array as da

    phase = da.asarray(phase)
    _check_phase_dtype(phase.dtype)
    axes = _frame_axes(axes, phase.ndim)
    flags = _wrap_flags(wrap_around, len(axes))
    if any(math.isnan(size) for size in phase.shape):
        raise ValueError("phase is a dask array of unknown chunk sizes; call its "
                         "compute_chunk_sizes() first")
    engine = _engine()
    _check_frame(phase.shape, axes, engine)
    if len(axes) == 3:
        # Found now rather than when the graph runs: a volume of two pixels tells
        # whether this engine unwraps volumes at all (an engine without them refuses).
        engine.unwrap(np.zeros((1, 2, 1, 1), np.float32), np.zeros((1, 2, 1, 1), np.uint8))
    result_dtype = _result_dtype(phase.dtype)
    # Every block holds whole frames; the other axes keep their chunks.
    phase = phase.rechunk({axis: -1 for axis in axes})

    arguments = [phase]
    if mask is not None or valid is not None:
        what = "mask" if mask is not None else "valid"
        flags_array = mask if mask is not None else valid
        if _is_dask(flags_array):
            if flags_array.dtype.kind not in "biuf":
                raise TypeError(f"{what} must be boolean or numeric; got dtype "
                                f"{flags_array.dtype}")
            excluded = flags_array != 0 if mask is not None else flags_array == 0
        else:
            excluded, what = _excluded_by(mask, valid)
        excluded = _flags_layout(excluded, phase.shape, axes, what)
        arguments.append(da.broadcast_to(da.asarray(excluded), phase.shape)
                         .rechunk(phase.chunks))

    settings = dict(axes=axes, wrap_around=flags, seed=seed, workers=workers,
                    labels=return_labels)
    meta = np.empty((0,) * phase.ndim, result_dtype)
    if not return_labels:
        return da.map_blocks(_unwrap_blocks, *arguments, dtype=result_dtype, meta=meta,
                             **settings)
    # One task per block computes both results; two light tasks pick them apart.
    pairs = da.map_blocks(_unwrap_blocks, *arguments, dtype=object,
                          meta=np.empty((0,) * phase.ndim, object), **settings)
    unwrapped = pairs.map_blocks(_pick, 0, dtype=result_dtype, meta=meta)
    labels = pairs.map_blocks(_pick, 1, dtype=np.int32,
                              meta=np.empty((0,) * phase.ndim, np.int32))
    return unwrapped, labels


# --- xarray DataArrays ----------------------------------------------------------------------


def _is_dataarray(value):
    module = sys.modules.get("xarray")
    return module is not None and isinstance(value, module.DataArray)


def _dataarray_flags(flags, array):
    """A mask or valid DataArray as plain data laid out along ``array``'s dims (matched by
    name, not by coordinates); anything else as it is."""
    if not _is_dataarray(flags):
        return flags
    strangers = [dim for dim in flags.dims if dim not in array.dims]
    if strangers:
        raise ValueError(f"the mask's dims {strangers} are not dims of phase "
                         f"{tuple(array.dims)}")
    missing = [dim for dim in array.dims if dim not in flags.dims]
    return flags.expand_dims(missing).transpose(*array.dims).data


def _unwrap_dataarray(array, mask, valid, axes, wrap_around, seed, workers, return_labels,
                      stacklevel):
    import xarray

    from . import __version__

    axes = _frame_axes(axes, array.ndim, array.dims)
    mask, valid = _dataarray_flags(mask, array), _dataarray_flags(valid, array)
    data = array.data
    if _is_dask(data) or _is_dask(mask) or _is_dask(valid):
        result = _unwrap_dask(data, mask, valid, axes, wrap_around, seed, workers,
                              return_labels)
    else:
        result = _unwrap_numpy(data, mask, valid, axes, wrap_around, seed, workers,
                               return_labels, stacklevel=stacklevel + 1)
    unwrapped, labels = result if return_labels else (result, None)
    attrs = dict(array.attrs)
    attrs[_UNWRAPPED_ATTRIBUTE] = f"phasemerge {__version__}"
    unwrapped = xarray.DataArray(_filled(unwrapped), dims=array.dims, coords=array.coords,
                                 name=array.name, attrs=attrs)
    if not return_labels:
        return unwrapped
    name = "labels" if array.name is None else f"{array.name}_labels"
    labels = xarray.DataArray(labels, dims=array.dims, coords=array.coords, name=name,
                              attrs={_UNWRAPPED_ATTRIBUTE: f"phasemerge {__version__}"})
    return unwrapped, labels


# --- the entry ------------------------------------------------------------------------------


def unwrap(phase, mask=None, *, valid=None, axes=(-2, -1), wrap_around=False, seed=1,
           workers=1, return_labels=False, quality=None, smooth=None, fringe=False,
           return_components=False, bridge=False):
    """Unwrap phase maps: one image, a stack of them, or a dask or xarray array of them.

    Every included pixel's result is its input plus a whole number of turns (2 pi
    each), chosen by joining neighbouring pixels along their most reliable
    connections first.

    Parameters
    ----------
    phase : array_like, dask array or xarray.DataArray
        Wrapped phase in radians, nominally within [-pi, pi] or [0, 2 pi). Real input is
        the phase itself. Complex input is an interferogram z: its phase angle(z) is
        unwrapped, and pixels where z == 0 or z is not finite are excluded. The engine
        computes in float32; any other dtype is cast for it.
    mask : array_like, optional
        True or non-zero marks a pixel as excluded. Either the shape of one frame
        (shared by every frame), the full shape of ``phase``, or a shape that
        broadcasts to it.
        The mask of a ``numpy.ma.MaskedArray`` phase counts as well, and non-finite
        values (NaN, +-inf, or values beyond the float32 range) are always excluded.
        Excluded pixels take no part in the unwrapping; under the result's mask they
        hold their input value bit for bit (-0.0 and NaN included). A frame-shaped mask
        has the shape that ``phase[k]`` would have: its axes in the phase's own order.
    valid : array_like, optional
        The other convention: true or non-zero marks a pixel to use; 0, false and NaN
        exclude it. Shapes as for ``mask``. Give ``mask`` or ``valid``, not both.
    axes : sequence of 2 or 3 ints (or dim names for a DataArray)
        The axes that form one frame, as in ``scipy.fft``: two for images (rows, then
        columns, in the order given), three for volumes (slices, rows, columns): each
        volume is unwrapped as one body, along all three axes (docs/volumes.md). Every
        other axis indexes frames, each unwrapped on its own. A volume of one slice
        gives exactly the image result of that slice.
    wrap_around : bool or sequence of bools
        Whether the frame is continuous across its edges: one bool for every frame axis,
        or one per frame axis in the order of ``axes``. With the default axes,
        ``wrap_around[0]`` joins the first and last rows (top and bottom edges) and
        ``wrap_around[1]`` the first and last columns (left and right edges).
    seed : int or None
        Pixels near excluded ones or the border break ties with pseudo-random scores,
        drawn from a generator private to each frame and seeded with ``seed``
        (``0 <= seed < 2**32``, default 1): the result is the same on every call, in
        every thread, and for every way of splitting a stack (frame k of a stack equals
        the call on frame k alone). On glibc it equals ``srand(seed)`` followed by one
        call of the plain C entry, so the default 1 equals that entry's first call in a
        fresh process. ``None`` draws the scores from the C library's shared ``rand()``
        sequence instead: not reproducible across calls or threads.
    workers : int
        Threads for the compiled engine, by scipy's convention: a positive count, or
        -1 for every core this process may use (-2 for all but one, ...). Frames run in
        parallel, without holding the interpreter lock. The result does not depend on it.
    return_labels : bool
        Also return int32 region labels of ``phase``'s shape, per frame: 0 for excluded
        pixels, 1..n for the connected regions unwrapped together, the largest first.
        The offset between two regions is arbitrary: each is only consistent within
        itself.

    quality : array_like, optional
        How trustworthy each pixel is, higher is better: coherence in [0, 1], MRI
        magnitude, SNR. ``phase``'s shape or any shape that broadcasts to it; finite and
        non-negative at every included pixel. Each pixel's score is divided by the square
        of its quality relative to the largest included quality of its frame (below
        1/1000 counting as 1/1000), so low-quality pixels are joined last. Zero quality
        excludes nothing; equal qualities change nothing. Numpy input only.
    smooth : int, optional
        An odd window size K (5 is a good start for noisy data): unwrap a denoised copy,
        the angle of the mean of exp(i phase) over the included pixels of the K x K box
        around each pixel (K x K x K around each voxel of a volume; clipped at edges,
        continued across wrapped ones), then give
        every pixel the whole turns that put its own input nearest the unwrapped copy.
        Every output is still its input plus whole turns. Combines with ``quality``.
        Numpy input only. ``"auto"``: the fringe guide (below) with the window chosen
        per pixel among 3, 5, 7 and 9, the one of least estimated phase variance
        (docs/trust.md); needs no K and keeps dense fringes. 2D frames; numpy, dask
        and xarray input (as ``fringe``).
    fringe : bool
        With ``smooth=K``: remove the local fringe plane (estimated from the mean
        product of neighbouring phasors along each axis over the box) before averaging,
        so that dense fringes are smoothed along themselves instead of cancelled. Odd K
        up to 63; 2D frames.
    return_components : bool
        Also return the trust components of the result (:func:`phasemerge.components`):
        int32, 0 where the turns are not established, 1..n for components inside which
        every pixel's turns agree, the largest first. 2D frames; numpy, dask (lazy,
        whole frames per block) and xarray input.
    bridge : bool
        Set the whole-turn offsets between components (and between regions a mask
        separates) from the continuation of the phase across the gaps, most confident
        bridges first (:func:`phasemerge.bridge_components`), and also return the list
        of bridges taken, last. 2D frames; numpy and in-memory xarray input.

    Returns
    -------
    unwrapped : ndarray, MaskedArray, dask array or DataArray
        A new array of ``phase``'s shape. For numpy input a MaskedArray, masked exactly
        where pixels were excluded, when any was; otherwise a plain ndarray. Its dtype is
        float32 for float32 and float16 input (and complex64), float64 for float64 and
        integer input (and complex128); wider floats keep their dtype. For input wider
        than float32 the result is the input plus 2 pi times the whole turns found on
        the float32 cast, computed in the input's precision. A dask array in gives a lazy
        dask array out, rechunked so that every block holds whole frames; a DataArray
        gives a DataArray with the same dims, coords, name and attrs plus the attribute
        ``unwrapped_by``. Both hold NaN at excluded pixels instead of a mask.
    labels : like ``unwrapped``, int32
        Only with ``return_labels=True``.
    components : ndarray of int32
        Only with ``return_components=True``.
    bridges : list of phasemerge.Bridge
        Only with ``bridge=True``.

    Warns
    -----
    UserWarning
        When every pixel is excluded (naming the likely cause, such as a mask in the
        "1 = valid" convention), and when the included values span clearly more than one
        turn (degrees, integer phase codes). Numpy and in-memory xarray input only: a
        lazy dask array is not looked at before it is computed.

    ResidueWarning
        A UserWarning, when more than ``RESIDUE_WARNING_DENSITY`` of the 2 x 2 loops of
        what was unwrapped (the phase, or the guide with ``smooth``) are residues (see
        :func:`residues`), over at least 64 loops: the result is then likely wrong by
        whole turns in places. Numpy input only.

    Raises
    ------
    TypeError
        Non-numeric ``phase`` or ``mask`` (bool phase, object, strings, ...), or a bad type
        of ``axes``, ``wrap_around``, ``seed`` or ``workers``.
    ValueError
        Bad ``axes`` (repeated, out of range, a wrong count), an empty frame, a mask that
        does not fit, both ``mask`` and ``valid``, a frame beyond the engine's size limit,
        or a seed or worker count out of range.
    MemoryError
        The engine could not allocate its working tables.
    """
    _check_exclusion_arguments(mask, valid)
    seed = _seed_value(seed)
    workers = _worker_count(workers)
    smooth_window, smooth_mode = _guide_settings(smooth, fringe, _engine())
    if smooth_mode or return_components or bridge:
        from .trust import unwrap_trusted

        return unwrap_trusted(phase, mask, valid, axes, wrap_around, seed, workers,
                              return_labels, quality, smooth_window, smooth_mode,
                              return_components, bridge, stacklevel=2)
    if quality is not None or smooth_window:
        if _is_dataarray(phase) or _is_dask(phase) or _is_dask(mask) or _is_dask(valid):
            raise TypeError("quality= and smooth= take numpy input for now; pass "
                            "numpy.asarray(phase) (or the DataArray's .values)")
        return _unwrap_numpy(phase, mask, valid, axes, wrap_around, seed, workers,
                             return_labels, stacklevel=2, quality=quality,
                             smooth_window=smooth_window)
    if _is_dataarray(phase):
        return _unwrap_dataarray(phase, mask, valid, axes, wrap_around, seed, workers,
                                 return_labels, stacklevel=2)
    if _is_dask(phase) or _is_dask(mask) or _is_dask(valid):
        return _unwrap_dask(phase, mask, valid, axes, wrap_around, seed, workers,
                            return_labels)
    return _unwrap_numpy(phase, mask, valid, axes, wrap_around, seed, workers, return_labels,
                         stacklevel=2)
