"""Trust: the guide that follows the fringes, the components of an unwrapped result
that say where its turns hang together, and bridges across the gaps between them.

docs/trust.md defines every rule and default used here.
"""

import collections
import math
import operator

import numpy as np

from . import api

__all__ = ["components", "phase_noise", "bridge_components", "Bridge", "AUTO_LARGEST_WINDOW",
           "BRIDGE_MAX_GAP", "BRIDGE_MIN_PAIRS", "BRIDGE_MIN_AGREEMENT"]

# smooth="auto" chooses, per pixel, among the odd windows from 3 up to this one.
AUTO_LARGEST_WINDOW = 9
_MAX_FRINGE_WINDOW = 63

# Bridges: pixel pairs facing each other across a gap of at most BRIDGE_MAX_GAP pixels
# along a row or a column, each side fitted by a line over up to BRIDGE_SIDE pixels of
# its own component after the BRIDGE_SKIP nearest the gap (whose phase the gap's noise
# reaches through the guide), at least BRIDGE_MIN_SIDE; a pair of components is joined
# when at least BRIDGE_MIN_PAIRS pairs vote, the median vote lies within
# BRIDGE_MAX_RESIDUAL turns of a whole number and BRIDGE_MIN_AGREEMENT of the votes round
# to it.
BRIDGE_MAX_GAP = 160
# Pixels of component 0 move with the component at most this many steps away.
BRIDGE_REACH = 16
BRIDGE_SKIP = 3
BRIDGE_SIDE = 16
BRIDGE_MIN_SIDE = 6
BRIDGE_MIN_PAIRS = 20
BRIDGE_MIN_AGREEMENT = 0.6
BRIDGE_MAX_RESIDUAL = 0.25
# A side whose fitted line leaves more than this rms (radians) is not a plane there.
BRIDGE_MAX_SIDE_RMS = 1.0

Bridge = collections.namedtuple("Bridge", "frame first second turns confidence pairs")
Bridge.__doc__ = """One bridge taken: in frame ``frame`` (the index of the frame among the
frames of the input, in C order of the non-frame axes), component ``second`` was moved by
``-turns`` whole turns to continue component ``first`` across the gap between them;
``confidence`` is the share of the ``pairs`` of facing pixels that voted for ``turns``."""


# --- arguments ------------------------------------------------------------------------------


def guide_settings(smooth, fringe, engine):
    """(window, mode) of the guide that ``smooth`` and ``fringe`` ask for."""
    if not isinstance(fringe, (bool, np.bool_)):
        raise TypeError(f"fringe must be a bool; got {type(fringe).__name__}")
    if isinstance(smooth, str):
        if smooth != "auto":
            raise ValueError(f"smooth must be an odd window size, 'auto' or None; got "
                             f"{smooth!r}")
        return AUTO_LARGEST_WINDOW, engine.SMOOTH_AUTO
    window = api._smooth_window(smooth, engine)
    if not fringe:
        return window, engine.SMOOTH_BOX
    if not window:
        raise ValueError("fringe=True needs a window: smooth=K (odd) or smooth='auto'")
    if window > _MAX_FRINGE_WINDOW:
        raise ValueError(f"smooth with fringe=True takes an odd window up to "
                         f"{_MAX_FRINGE_WINDOW}; got {window}")
    return window, engine.SMOOTH_FRINGE


def _require_images(axes, what):
    if len(axes) != 2:
        raise NotImplementedError(f"{what} works on 2D frames (two frame axes); "
                                  f"unwrap a volume as a stack of slices for it")


def _positive(value, name, integer=False):
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be a number, not a bool")
    if not integer and isinstance(value, (str, bytes)):
        raise TypeError(f"{name} must be a number; got {type(value).__name__}")
    try:
        value = operator.index(value) if integer else float(value)
    except TypeError:
        raise TypeError(f"{name} must be {'an integer' if integer else 'a number'}; got "
                        f"{type(value).__name__}") from None
    if not value >= 0:
        raise ValueError(f"{name} must be non-negative; got {value}")
    return value


# --- phase noise and components ---------------------------------------------------------------


def phase_noise(phase, mask=None, *, valid=None, axes=(-2, -1), wrap_around=False, window=5,
                workers=1):
    """The phase noise of every pixel, in radians, from the local coherence.

    At every included pixel: sqrt(-ln c2), where c2 is the squared coherence of the unit
    phasors of the ``window`` x ``window`` box around it after removing the local fringe
    plane (the guide of ``smooth=window, fringe=True``), corrected for the bias of a mean
    of few phasors; at most pi / sqrt(3), the noise of a uniform phase. For Gaussian
    phase noise of sigma radians it estimates sigma. NaN at excluded pixels.

    ``phase``, ``mask``, ``valid``, ``axes`` (two), ``wrap_around`` and ``workers`` are as
    for :func:`phasemerge.unwrap`; numpy input. Returns float32 of ``phase``'s shape.
    """
    api._check_exclusion_arguments(mask, valid)
    workers = api._worker_count(workers)
    engine = api._engine()
    window, _ = guide_settings(window, True, engine)
    prepared = api._prepare_numpy(phase, mask, valid, axes, wrap_around, engine)
    _require_images(prepared.axes, "phase_noise")
    noise = np.empty(prepared.engine_shape, np.float32)
    engine.phase_noise(prepared.wrapped.reshape(prepared.engine_shape),
                       prepared.excluded.reshape(prepared.engine_shape).view(np.uint8), noise,
                       wrap_x=prepared.flags[-1], wrap_y=prepared.flags[-2], window=window,
                       workers=workers)
    return noise.reshape(prepared.moved_shape).transpose(prepared.inverse)


def _turns_of(unwrapped, wrapped, excluded):
    """The whole turns between an unwrapped result and its float32 input (0 where
    excluded), and the pixels where the result holds no finite value."""
    unwrapped = np.asarray(unwrapped, dtype=np.float64)
    with np.errstate(invalid="ignore"):
        turns = np.rint((unwrapped - wrapped) / (2 * math.pi))
    lost = ~np.isfinite(turns) | excluded
    turns[lost] = 0
    if np.abs(turns).max(initial=0) >= 2**31 - 1:
        raise ValueError("unwrapped holds values too far from the phase to be whole turns "
                         "of it")
    return turns.astype(np.int32), lost


def components(phase, unwrapped, mask=None, *, valid=None, axes=(-2, -1), wrap_around=False,
               min_size=None, min_fraction=None, max_deviation=None, max_noise=None,
               max_mean_offset=None, workers=1):
    """Trust components of an unwrapped result: where its turns hang together.

    Works for the result of any unwrapper: ``unwrapped`` is compared with ``phase``.

    A link between included 4-neighbours is consistent when their unwrapped difference
    equals the wrapped difference of their phases (whole-turn count 0). A pixel is
    doubtful when its unwrapped phase lies more than ``max_deviation`` radians (default
    2.5) from the mean over its opposite pairs of neighbours (row, column, both
    diagonals) of the pair's mean, or when its :func:`phase_noise` over 9 x 9 exceeds
    ``max_noise`` radians (default 1.45), or when the 9 x 9 mean of the unwrapped phase,
    the local fringe plane removed, lies more than ``max_mean_offset`` radians (default
    1.0) from the fringe guide modulo a turn (the box straddles the edge of a patch a
    turn off). Components are connected over consistent links
    between pixels that are not doubtful; those smaller than ``min_size`` pixels (default
    300) or ``min_fraction`` of the frame's included pixels (default 0.01) are set to 0,
    then regrow: breadth first from the kept components, a filtered pixel joins the
    component of a neighbour that reaches it by a consistent link.

    Returns
    -------
    ndarray of int32, ``phase``'s shape
        Per frame: 0 for excluded and doubtful pixels and for what the size filter left,
        1..n for the components, the largest first. Within a component every pixel's
        turns agree with its neighbours'; between components the offset is not known.
    """
    api._check_exclusion_arguments(mask, valid)
    workers = api._worker_count(workers)
    engine = api._engine()
    settings = dict(
        minimum_size=engine.COMPONENT_MINIMUM_SIZE if min_size is None
        else _positive(min_size, "min_size", integer=True),
        minimum_fraction=engine.COMPONENT_MINIMUM_FRACTION if min_fraction is None
        else _positive(min_fraction, "min_fraction"),
        maximum_deviation=engine.COMPONENT_MAXIMUM_DEVIATION if max_deviation is None
        else _positive(max_deviation, "max_deviation"),
        maximum_noise=engine.COMPONENT_MAXIMUM_NOISE if max_noise is None
        else _positive(max_noise, "max_noise"),
        maximum_mean_offset=engine.COMPONENT_MAXIMUM_MEAN_OFFSET if max_mean_offset is None
        else _positive(max_mean_offset, "max_mean_offset"))
    if settings["minimum_fraction"] > 1:
        raise ValueError(f"min_fraction must lie in [0, 1]; got {settings['minimum_fraction']}")
    for name in ("maximum_deviation", "maximum_noise", "maximum_mean_offset"):
        if not settings[name] > 0:
            raise ValueError(f"max_{name[8:]} must be positive")
    prepared = api._prepare_numpy(phase, mask, valid, axes, wrap_around, engine)
    _require_images(prepared.axes, "components")
    unwrapped = api._filled(unwrapped) if isinstance(unwrapped, np.ma.MaskedArray) else unwrapped
    unwrapped = np.asarray(unwrapped)
    if unwrapped.shape != prepared.phase.shape:
        raise ValueError(f"unwrapped shape {unwrapped.shape} differs from phase shape "
                         f"{prepared.phase.shape}")
    if unwrapped.dtype.kind not in "fiu":
        raise TypeError(f"unwrapped must hold real numbers; got dtype {unwrapped.dtype}")
    shape = prepared.engine_shape
    moved = unwrapped.transpose(prepared.order).reshape(shape)
    wrapped = prepared.wrapped.reshape(shape)
    turns, lost = _turns_of(moved, wrapped, prepared.excluded.reshape(shape))
    result = np.empty(shape, np.int32)
    engine.components(wrapped, lost.view(np.uint8), turns, result, wrap_x=prepared.flags[-1],
                      wrap_y=prepared.flags[-2], workers=workers, **settings)
    return result.reshape(prepared.moved_shape).transpose(prepared.inverse)


# --- bridges --------------------------------------------------------------------------------


def _side_fit(line, labels, start, step, label):
    """(value at `start`, slope per pixel along the line) of the line fitted to the
    pixels of `label` from `start` going by `step`, or None for too few."""
    positions = []
    index = start
    while (0 <= index < line.size and labels[index] == label
           and len(positions) < BRIDGE_SKIP + BRIDGE_SIDE):
        positions.append(index)
        index += step
    positions = positions[BRIDGE_SKIP:]
    if len(positions) < BRIDGE_MIN_SIDE:
        return None
    x = np.asarray(positions, np.float64) - start
    y = line[positions]
    xm, ym = x.mean(), y.mean()
    slope = ((x - xm) * (y - ym)).sum() / ((x - xm) ** 2).sum()
    residual = y - ym - slope * (x - xm)
    if np.sqrt((residual ** 2).mean()) > BRIDGE_MAX_SIDE_RMS:
        return None
    return ym - slope * xm, slope


def _votes_along(values, labels, votes):
    """Adds, for every row of `values`, the votes of facing pairs across each gap."""
    for line, line_labels in zip(values, labels):
        kept = np.flatnonzero(line_labels > 0)
        if kept.size < 2:
            continue
        before, after = kept[:-1], kept[1:]
        crossing = (line_labels[before] != line_labels[after]) & (after - before - 1 <= BRIDGE_MAX_GAP)
        for a, b in zip(before[crossing], after[crossing]):
            la, lb = int(line_labels[a]), int(line_labels[b])
            left = _side_fit(line, line_labels, a, -1, la)
            right = _side_fit(line, line_labels, b, 1, lb)
            if left is None or right is None:
                continue
            gap = b - a
            # Both sides' lines continued to the middle of the gap, slopes averaged.
            slope = 0.5 * (left[1] + right[1])
            mismatch = (right[0] - left[0]) - slope * gap
            if la > lb:
                la, lb, mismatch = lb, la, -mismatch
            votes[(la, lb)].append(mismatch / (2 * math.pi))


def _frame_bridges(values, labels, frame):
    """The bridges of one frame taken by Kruskal on confidence, and the turns that move
    every component onto the component its tree started from."""
    votes = collections.defaultdict(list)
    _votes_along(values, labels, votes)
    _votes_along(values.T, labels.T, votes)
    candidates = []
    for (first, second), turns in votes.items():
        turns = np.asarray(turns)
        if turns.size < BRIDGE_MIN_PAIRS:
            continue
        middle = float(np.median(turns))
        whole = int(np.rint(middle))
        confidence = float(np.mean(np.rint(turns) == whole))
        if abs(middle - whole) <= BRIDGE_MAX_RESIDUAL and confidence >= BRIDGE_MIN_AGREEMENT:
            candidates.append(Bridge(frame, first, second, whole, confidence,
                                     int(turns.size)))
    # Most confident first; then by more pairs, then by the labels, so the order is fixed.
    candidates.sort(key=lambda b: (-b.confidence, -b.pairs, b.first, b.second))
    parent, offset = {}, {}

    def find(label):
        # The root of `label`'s tree and the turns of `label` above the root.
        total = 0
        while parent.get(label, label) != label:
            total += offset[label]
            label = parent[label]
        return label, total

    taken = []
    for candidate in candidates:
        (ra, ta), (rb, tb) = find(candidate.first), find(candidate.second)
        if ra == rb:
            continue
        # second sits `turns` above first: rb's tree, moved, joins ra's; the larger
        # component (the smaller label) stays the root.
        shift = ta + candidate.turns - tb
        if ra < rb:
            parent[rb], offset[rb] = ra, shift
        else:
            parent[ra], offset[ra] = rb, -shift
        taken.append(candidate)
    return taken, {label: find(label)[1] for label in parent}


def _attach_zero_pixels(labels, included, reach):
    """Labels spread into included pixels of label 0, one 4-neighbour step at a time,
    at most `reach` steps, so that doubtful pixels move with the component around them."""
    labels = labels.copy()
    for _ in range(reach):
        open_ = (labels == 0) & included
        if not open_.any():
            break
        grown = labels.copy()
        for shift, axis in ((1, 0), (-1, 0), (1, 1), (-1, 1)):
            neighbour = np.roll(labels, shift, axis=axis)
            edge = [slice(None)] * 2
            edge[axis] = 0 if shift == 1 else -1
            neighbour[tuple(edge)] = 0
            take = open_ & (grown == 0) & (neighbour > 0)
            grown[take] = neighbour[take]
        if np.array_equal(grown, labels):
            break
        labels = grown
    return labels


def bridge_components(unwrapped, labels, *, axes=(-2, -1)):
    """Whole-turn offsets between components, from the continuation of the phase across
    the gaps between them, applied to a copy of ``unwrapped``.

    For every row and column of a frame, each pair of facing pixels of two different
    components with at most ``BRIDGE_MAX_GAP`` pixels between them votes: a line is
    fitted to each side over up to ``BRIDGE_SIDE`` pixels of its own component after
    the ``BRIDGE_SKIP`` nearest the gap (a side whose residual rms exceeds
    ``BRIDGE_MAX_SIDE_RMS`` radians does not vote), both lines are continued across the
    gap with their mean slope, and the mismatch, in turns, is the vote. A pair of
    components with at least ``BRIDGE_MIN_PAIRS`` votes whose median lies within
    ``BRIDGE_MAX_RESIDUAL`` turns of a whole number t, and of which at least
    ``BRIDGE_MIN_AGREEMENT`` round to t, is a candidate bridge of t turns and that
    confidence (the share rounding to t). Candidates are taken most confident first
    (Kruskal), each joining two trees of components; the larger component of a tree
    stays, the others move by whole turns, and so do the pixels of component 0 within
    ``BRIDGE_REACH`` steps of them. Components without a confident bridge stay as
    they are.

    Returns (bridged copy, list of :class:`Bridge` taken).
    """
    mask = np.ma.getmaskarray(unwrapped) if isinstance(unwrapped, np.ma.MaskedArray) else None
    data = np.array(np.ma.getdata(unwrapped), copy=True)
    labels = np.asarray(labels)
    if labels.shape != data.shape:
        raise ValueError(f"labels shape {labels.shape} differs from unwrapped shape {data.shape}")
    axes = api._frame_axes(axes, data.ndim)
    _require_images(axes, "bridge")
    order = [axis for axis in range(data.ndim) if axis not in axes] + list(axes)
    moved_data = data.transpose(order)
    frames_data = moved_data.reshape((-1,) + moved_data.shape[-2:])
    frames_labels = labels.transpose(order).reshape(frames_data.shape)
    bridges = []
    shifted = frames_data.copy()
    for k in range(frames_data.shape[0]):
        values = frames_data[k].astype(np.float64)
        included = np.isfinite(values)
        if mask is not None:
            included &= ~mask.transpose(order).reshape(frames_data.shape)[k]
        taken, moves = _frame_bridges(np.where(included, values, 0.0),
                                      np.where(included, frames_labels[k], 0), k)
        bridges += taken
        moving = {label: turns for label, turns in moves.items() if turns != 0}
        if not moving:
            continue
        attached = _attach_zero_pixels(np.where(included, frames_labels[k], 0), included,
                                       BRIDGE_REACH)
        table = np.zeros(int(attached.max()) + 1, np.int64)
        for label, turns in moving.items():
            table[label] = turns
        turns = np.where(included, table[attached], 0)
        two_pi = 2 * np.arccos(np.array(-1, dtype=shifted.dtype))
        np.subtract(shifted[k], np.multiply(turns, two_pi, dtype=shifted.dtype),
                    out=shifted[k], where=turns != 0)
    result = shifted.reshape(moved_data.shape).transpose(np.argsort(order))
    if mask is not None:
        result = np.ma.MaskedArray(result, mask=mask)
    return result, bridges


# --- the entry from unwrap() -------------------------------------------------------------------


def _trusted_numpy(phase, mask, valid, axes, wrap_around, seed, workers, return_labels,
                   quality, smooth_window, smooth_mode, return_components, bridge, stacklevel,
                   advise=True):
    result = api._unwrap_numpy(phase, mask, valid, axes, wrap_around, seed, workers,
                               return_labels, advise=advise, stacklevel=stacklevel + 1,
                               quality=quality, smooth_window=smooth_window,
                               smooth_mode=smooth_mode)
    unwrapped, labels = result if return_labels else (result, None)
    found = None
    if return_components or bridge:
        found = components(phase, unwrapped, mask, valid=valid, axes=axes,
                           wrap_around=wrap_around, workers=workers)
    outputs = []
    taken = None
    if bridge:
        unwrapped, taken = bridge_components(unwrapped, found, axes=axes)
    outputs.append(unwrapped)
    if return_labels:
        outputs.append(labels)
    if return_components:
        outputs.append(found)
    if bridge:
        outputs.append(taken)
    return outputs


def _trusted_block(block, excluded=None, *, options):
    outputs = _trusted_numpy(block, excluded, None, advise=False, stacklevel=2, quality=None,
                             bridge=False, **options)
    return (api._filled(outputs[0]),) + tuple(outputs[1:])


def _pick(outputs, index):
    return outputs[index]


def _trusted_dask(phase, mask, valid, axes, wrap_around, seed, workers, return_labels,
                  smooth_window, smooth_mode, return_components):
    """A lazy dask result: every block holds whole frames, unwrapped and measured alone."""
    import dask.array as da

    phase = da.asarray(phase)
    api._check_phase_dtype(phase.dtype)
    if any(math.isnan(size) for size in phase.shape):
        raise ValueError("phase is a dask array of unknown chunk sizes; call its "
                         "compute_chunk_sizes() first")
    resolved = api._frame_axes(axes, phase.ndim)
    flags = api._wrap_flags(wrap_around, len(resolved))
    api._check_frame(phase.shape, resolved, api._engine())
    result_dtype = api._result_dtype(phase.dtype)
    phase = phase.rechunk({axis: -1 for axis in resolved})
    arguments = [phase]
    if mask is not None or valid is not None:
        flags_array = mask if mask is not None else valid
        if api._is_dask(flags_array):
            excluded = flags_array != 0 if mask is not None else flags_array == 0
            what = "mask" if mask is not None else "valid"
        else:
            excluded, what = api._excluded_by(mask, valid)
        excluded = api._flags_layout(excluded, phase.shape, resolved, what)
        arguments.append(da.broadcast_to(da.asarray(excluded), phase.shape)
                         .rechunk(phase.chunks))
    options = dict(axes=resolved, wrap_around=flags, seed=seed, workers=workers,
                   return_labels=return_labels, smooth_window=smooth_window,
                   smooth_mode=smooth_mode, return_components=return_components)
    blocks = da.map_blocks(_trusted_block, *arguments, dtype=object,
                           meta=np.empty((0,) * phase.ndim, object), options=options)
    kinds = [result_dtype] + [np.int32] * (int(return_labels) + int(return_components))
    return [blocks.map_blocks(_pick, index, dtype=kind,
                              meta=np.empty((0,) * phase.ndim, kind))
            for index, kind in enumerate(kinds)]


def _as_dataarrays(outputs, array, return_labels, return_components):
    import xarray

    from . import __version__

    stamp = {api._UNWRAPPED_ATTRIBUTE: f"phasemerge {__version__}"}
    attrs = dict(array.attrs, **stamp)
    wrapped = [xarray.DataArray(api._filled(outputs[0]), dims=array.dims, coords=array.coords,
                                name=array.name, attrs=attrs)]
    names = (["labels"] if return_labels else []) + (["components"] if return_components else [])
    for name, data in zip(names, outputs[1:]):
        full = name if array.name is None else f"{array.name}_{name}"
        wrapped.append(xarray.DataArray(data, dims=array.dims, coords=array.coords, name=full,
                                        attrs=dict(stamp)))
    return wrapped + list(outputs[1 + len(names):])


def unwrap_trusted(phase, mask, valid, axes, wrap_around, seed, workers, return_labels, quality,
                   smooth_window, smooth_mode, return_components, bridge, stacklevel):
    """unwrap() with a fringe guide, components or bridges: numpy, dask or xarray."""
    engine = api._engine()
    dims = phase.dims if api._is_dataarray(phase) else None
    resolved = api._frame_axes(axes, np.ndim(phase), dims)
    if smooth_mode != engine.SMOOTH_BOX:
        _require_images(resolved, "smooth='auto' and fringe=True")
    if return_components or bridge:
        _require_images(resolved, "return_components and bridge")
    array = None
    if dims is not None:
        array = phase
        mask, valid = api._dataarray_flags(mask, array), api._dataarray_flags(valid, array)
        phase, axes = array.data, resolved
    lazy = api._is_dask(phase) or api._is_dask(mask) or api._is_dask(valid)
    if lazy and (quality is not None or bridge):
        raise TypeError("quality= and bridge= take numpy input (or a DataArray held in "
                        "memory); compute the dask array first")
    if lazy:
        outputs = _trusted_dask(phase, mask, valid, axes, wrap_around, seed, workers,
                                return_labels, smooth_window, smooth_mode, return_components)
    else:
        outputs = _trusted_numpy(phase, mask, valid, axes, wrap_around, seed, workers,
                                 return_labels, quality, smooth_window, smooth_mode,
                                 return_components, bridge, stacklevel + 1)
    if array is not None:
        outputs = _as_dataarrays(outputs, array, return_labels, return_components)
    return outputs[0] if len(outputs) == 1 else tuple(outputs)
