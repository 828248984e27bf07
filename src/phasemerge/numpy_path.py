"""Numpy input: checked, laid out for the engine, unwrapped, and given back in the
caller's layout and dtype."""

import math
import types

import numpy as np

from . import advice, arguments, engine


def excluded_pixels(wrapped, extras):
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


def clear_extent(wrapped, excluded):
    """(low, high) of the values that are not excluded (some are)."""
    clear = np.logical_not(excluded)
    return (float(np.min(wrapped, where=clear, initial=np.inf)),
            float(np.max(wrapped, where=clear, initial=-np.inf)))


def prepare(phase, mask, valid, axes, wrap_around):
    """The checked input in the engine's layout: its float32 phases, excluded pixels and
    the shapes and axis orders to get back to the caller's layout."""
    own_mask = None
    if isinstance(phase, np.ma.MaskedArray):
        own_mask = np.ma.getmaskarray(phase)
        phase = np.ma.getdata(phase)
    phase = np.asarray(phase)
    arguments.check_phase_dtype(phase.dtype)
    if not phase.dtype.isnative:
        # Byte-swapped once, here: every step below and the engine see the machine's order.
        phase = phase.astype(phase.dtype.newbyteorder("="))
    axes = arguments.frame_axes(axes, phase.ndim)
    flags = arguments.wrap_flags(wrap_around, len(axes))
    arguments.check_frame(phase.shape, axes)
    excluded_by_caller, what = arguments.excluded_by(mask, valid)
    if excluded_by_caller is not None:
        excluded_by_caller = np.asarray(
            arguments.flags_layout(excluded_by_caller, phase.shape, axes, what))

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
    excluded, any_excluded, extent = excluded_pixels(wrapped, extras)
    return types.SimpleNamespace(
        phase=phase, values=values, axes=axes, flags=flags, order=order, inverse=inverse,
        moved_shape=moved_shape, engine_shape=engine_shape,
        wrapped=wrapped.reshape(engine_shape), excluded=excluded.reshape(engine_shape),
        any_excluded=any_excluded, extent=extent, excluded_by_caller=excluded_by_caller,
        what=what)


def _wants_residue_counts(prepared, advise, stacklevel):
    """Warns about input that is all excluded or not radians; says whether the residue
    warning has anything to say about the rest (radians, something included, images)."""
    if not advise or prepared.excluded.size == 0:
        return False
    excluded = prepared.excluded
    if prepared.any_excluded and excluded.all():
        caller = prepared.excluded_by_caller
        blamed = prepared.what if caller is not None and caller.all() else None
        advice.warn_all_excluded(blamed, prepared.phase.dtype.kind, stacklevel + 1)
        return False
    extent = prepared.extent or clear_extent(prepared.wrapped, excluded)
    if advice.warn_if_not_radians(extent, stacklevel + 1):
        return False
    return len(prepared.flags) == 2


def _wrap_keywords(flags):
    return dict(wrap_x=flags[-1], wrap_y=flags[-2], wrap_z=flags[0] if len(flags) == 3 else False)


def unwrap(phase, mask, valid, axes, wrap_around, seed, workers, return_labels,
           advise=True, stacklevel=2, quality=None, smooth_window=0, smooth_mode=None,
           components=False, bridge=False, ordering=None, progress=None):
    """The unwrapped numpy input; ``advise`` warns about what the input looks like.
    ``ordering`` holds the engine's order, offset and tile arguments
    (:func:`arguments.ordering`), None for the defaults; ``progress``, a callable,
    receives (stage, fraction of the call) while it runs.

    Returns the unwrapped array, or a tuple of it and, in this order, the labels with
    ``return_labels``, the trust components with ``components`` and the bridges taken
    with ``bridge`` (which applies them to the result)."""
    core = engine.load()
    prepared = prepare(phase, mask, valid, axes, wrap_around)
    arguments.check_tiled_frame(ordering, len(prepared.axes))
    phase, values, flags = prepared.phase, prepared.values, prepared.flags
    engine_shape, wrapped, excluded = prepared.engine_shape, prepared.wrapped, prepared.excluded
    if components or bridge:
        arguments.require_images(prepared.axes, "return_components and bridge")
    if smooth_window and smooth_mode == core.SMOOTH_AUTO:
        arguments.require_images(prepared.axes, "smooth='auto'")
    result_dtype = arguments.result_dtype(phase.dtype)
    private = not np.may_share_memory(wrapped, phase)
    weights = None
    if quality is not None:
        weights = arguments.quality_weights(quality, phase.shape, prepared.order,
                                            excluded.reshape(prepared.moved_shape))
        weights = weights.reshape(engine_shape)
    count_residues = _wants_residue_counts(prepared, advise, stacklevel + 1)

    # The whole turns, where the result is not float32 or the components read them.
    wants_turns = result_dtype != np.float32 or components or bridge
    turns = np.empty(engine_shape, np.int32) if wants_turns else None
    labels = np.empty(engine_shape, np.int32) if return_labels else None
    guide = {} if smooth_mode is None else {"smooth_mode": smooth_mode}
    # A private float32 copy is not needed after the call, so the result takes its place,
    # unless the components read the wrapped phase afterwards. The residue counts come
    # from the call itself: what it unwrapped (the guide with a smooth window), before it
    # wrote its result.
    in_place = private and not (components or bridge)
    result = core.unwrap(
        wrapped, excluded.view(np.uint8), wrapped if in_place else None, turns, labels,
        **_wrap_keywords(flags), masked_pixels=core.MASKED_KEEP_INPUT, seed=seed,
        workers=workers, quality=weights, smooth_window=smooth_window,
        residue_counts=count_residues, **guide, **(ordering or {}),
        **({} if progress is None else {"progress": progress}))
    out = result
    if count_residues:
        out, counts = result
        auto = smooth_mode == core.SMOOTH_AUTO
        advice.warn_if_residues(counts, "auto" if auto else smooth_window, stacklevel + 1)

    def in_caller_layout(array):
        return array.reshape(prepared.moved_shape).transpose(prepared.inverse)

    if result_dtype == np.float32:
        unwrapped = in_caller_layout(out)
    else:
        # The engine's turns applied in the input's own precision. Pixels without turns,
        # the excluded ones among them, keep their value bit for bit (-0.0 included).
        unwrapped = values.astype(result_dtype, copy=True)
        caller_turns = in_caller_layout(turns)
        two_pi = 2 * np.arccos(np.array(-1, dtype=result_dtype))
        np.add(unwrapped, np.multiply(caller_turns, two_pi, dtype=result_dtype),
               out=unwrapped, where=caller_turns != 0)
    if prepared.any_excluded:
        unwrapped = np.ma.MaskedArray(unwrapped, mask=in_caller_layout(excluded))
    outputs = [unwrapped]
    if return_labels:
        outputs.append(in_caller_layout(labels))
    if components or bridge:
        from . import trust

        found = in_caller_layout(trust.component_map(wrapped, excluded, turns, flags,
                                                     workers))
        if bridge:
            # The result is this call's own: the bridges move it in place.
            outputs[0], taken = trust._bridge(unwrapped, found, prepared.axes,
                                              trust._engine_bridges, own=True)
        if components:
            outputs.append(found)
        if bridge:
            outputs.append(taken)
    return outputs[0] if len(outputs) == 1 else tuple(outputs)


def residues(phase, mask, valid, axes, wrap_around, smooth_window, workers, smooth_mode=None):
    """(residue map in the caller's layout, (loops, positive, negative))."""
    core = engine.load()
    prepared = prepare(phase, mask, valid, axes, wrap_around)
    if len(prepared.axes) != 2:
        raise ValueError(f"residues are the 2 x 2 loops of images: name two frame axes; "
                         f"got {len(prepared.axes)}")
    residue_map = np.empty(prepared.engine_shape, np.int8)
    guide = {} if smooth_mode is None else {"smooth_mode": smooth_mode}
    counts = core.residues(prepared.wrapped, prepared.excluded.view(np.uint8), residue_map,
                           wrap_x=prepared.flags[-1], wrap_y=prepared.flags[-2],
                           smooth_window=smooth_window, workers=workers, **guide)
    residue_map = residue_map.reshape(prepared.moved_shape).transpose(prepared.inverse)
    return residue_map, counts


def filled(unwrapped):
    """The data of an unwrapped result, NaN where it is masked."""
    if not isinstance(unwrapped, np.ma.MaskedArray):
        return unwrapped
    data = np.ma.getdata(unwrapped)
    np.copyto(data, np.nan, where=np.ma.getmaskarray(unwrapped))
    return data
