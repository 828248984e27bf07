"""Trust: the phase noise of wrapped maps, the components of an unwrapped result that
say where its turns hang together, and bridges across the gaps between them (the guide
that follows the fringes is the engine's, asked for by ``unwrap(smooth="auto")``).

docs/trust.md defines every rule and default used here.
"""

import collections
import math

import numpy as np

from . import arguments, engine, numpy_path

__all__ = ["components", "phase_noise", "bridge_components", "Bridge", "BRIDGE_MAX_GAP",
           "BRIDGE_MIN_PAIRS", "BRIDGE_MIN_AGREEMENT", "BRIDGE_MAX_TURNS"]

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
# A median vote farther than this many turns from 0 is no bridge: phases that far apart
# hold no fraction of a turn in float32, and the turns summed along a tree stay exact.
BRIDGE_MAX_TURNS = 2 ** 20

Bridge = collections.namedtuple("Bridge", "frame first second turns confidence pairs")
Bridge.__doc__ = """One bridge taken: in frame ``frame`` (the index of the frame among the
frames of the input, in C order of the non-frame axes), component ``second`` was moved by
``-turns`` whole turns to continue component ``first`` across the gap between them;
``confidence`` is the share of the ``pairs`` of facing pixels that voted for ``turns``."""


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
    arguments.check_exclusion_arguments(mask, valid)
    workers = arguments.worker_count(workers)
    window = arguments.noise_window(window)
    prepared = numpy_path.prepare(phase, mask, valid, axes, wrap_around)
    arguments.require_images(prepared.axes, "phase_noise")
    noise = np.empty(prepared.engine_shape, np.float32)
    engine.load().phase_noise(prepared.wrapped, prepared.excluded.view(np.uint8), noise,
                              wrap_x=prepared.flags[-1], wrap_y=prepared.flags[-2],
                              window=window, workers=workers)
    return noise.reshape(prepared.moved_shape).transpose(prepared.inverse)


def _turns_of(unwrapped, wrapped, excluded):
    """The whole turns between an unwrapped result and its float32 input (0 where
    excluded), and the pixels where the result holds no finite value."""
    # One float64 table, worked in place: the difference, the turns, then 0 where lost.
    with np.errstate(invalid="ignore"):
        turns = np.subtract(unwrapped, wrapped, dtype=np.float64)
        np.divide(turns, 2 * math.pi, out=turns)
        np.rint(turns, out=turns)
    lost = np.isfinite(turns)
    np.logical_not(lost, out=lost)
    lost |= excluded
    np.copyto(turns, 0, where=lost)
    if turns.size and max(turns.max(), -turns.min()) >= 2**31 - 1:
        raise ValueError("unwrapped holds values too far from the phase to be whole turns "
                         "of it")
    return turns.astype(np.int32), lost


def components(phase, unwrapped, mask=None, *, valid=None, axes=(-2, -1), wrap_around=False,
               min_size=None, min_fraction=None, max_deviation=None, max_noise=None,
               max_mean_offset=None, cluster_residues=None, cluster_density=None,
               cluster_noise=None, max_pixel_offset=None, workers=1):
    """Trust components of an unwrapped result: where its turns hang together.

    Works for the result of any unwrapper: ``unwrapped`` is compared with ``phase``.

    A link between included 4-neighbours is consistent when their unwrapped difference
    equals the wrapped difference of their phases (whole-turn count 0). A pixel is
    doubtful when its unwrapped phase lies more than ``max_deviation`` radians (default
    2.5) from the mean over its opposite pairs of neighbours (row, column, both
    diagonals) of the pair's mean, or when its :func:`phase_noise` over 15 x 15 exceeds
    ``max_noise`` radians (default 1.75: decorrelated phase), or when the 9 x 9 mean of the unwrapped phase,
    the local fringe plane removed, lies more than ``max_mean_offset`` radians (default
    1.0) from the fringe guide modulo a turn (the box straddles the edge of a patch a
    turn off), or when the 9 x 9 box around it holds at least ``cluster_residues``
    residues of ``phase`` (default 3; 0 disables it) while the 25 x 25 box holds fewer
    than ``cluster_density`` per pixel (default 0.05) and its phase noise exceeds
    ``cluster_noise`` radians (default 0.8): a residue cluster in noisy but otherwise
    clean phase, where the phase aliases or a path was cut wrong, or when its unwrapped
    phase lies more than ``max_pixel_offset`` radians (default 2.5) from the fringe guide
    on the turn of the 9 x 9 box's mean (its turns are a guess, or a patch too small to
    move the mean is a turn off). Components are connected over consistent links
    between pixels that are not doubtful; those smaller than ``min_size`` pixels (default
    300) or ``min_fraction`` of the frame's included pixels (default 0.01) are set to 0.
    (Regrowing the kept components through consistent links afterwards would take no
    pixel: a consistent link between pixels that are not doubtful already joins them.)

    Returns
    -------
    ndarray of int32, ``phase``'s shape
        Per frame: 0 for excluded and doubtful pixels and for what the size filter left,
        1..n for the components, the largest first. Within a component every pixel's
        turns agree with its neighbours'; between components the offset is not known.
    """
    arguments.check_exclusion_arguments(mask, valid)
    workers = arguments.worker_count(workers)
    settings = arguments.component_settings(min_size, min_fraction, max_deviation, max_noise,
                                            max_mean_offset, cluster_residues, cluster_density,
                                            cluster_noise, max_pixel_offset)
    prepared = numpy_path.prepare(phase, mask, valid, axes, wrap_around)
    arguments.require_images(prepared.axes, "components")
    # Where a masked result is masked, it holds no turns.
    hidden = np.ma.getmaskarray(unwrapped) if isinstance(unwrapped, np.ma.MaskedArray) else None
    unwrapped = np.asarray(np.ma.getdata(unwrapped))
    if unwrapped.shape != prepared.phase.shape:
        raise ValueError(f"unwrapped shape {unwrapped.shape} differs from phase shape "
                         f"{prepared.phase.shape}")
    if unwrapped.dtype.kind not in "fiu":
        raise TypeError(f"unwrapped must hold real numbers; got dtype {unwrapped.dtype}")

    def moved(array):
        return array.transpose(prepared.order).reshape(prepared.engine_shape)

    excluded = prepared.excluded if hidden is None else prepared.excluded | moved(hidden)
    turns, lost = _turns_of(moved(unwrapped), prepared.wrapped, excluded)
    found = component_map(prepared.wrapped, lost, turns, prepared.flags, workers, settings)
    return found.reshape(prepared.moved_shape).transpose(prepared.inverse)


def component_map(wrapped, excluded, turns, flags, workers, settings=None):
    """The components in the engine's layout, (frames, height, width), of float32
    ``wrapped`` with ``excluded`` pixels and the result's int32 whole ``turns``; ``flags``
    are the wrap-around flags of the two frame axes, ``settings`` the engine's keywords
    (arguments.component_settings; None for its defaults)."""
    found = np.empty(wrapped.shape, np.int32)
    engine.load().components(wrapped, excluded.view(np.uint8), turns, found,
                             wrap_x=flags[-1], wrap_y=flags[-2], workers=workers,
                             **(settings or {}))
    return found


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
        if not abs(middle) <= BRIDGE_MAX_TURNS:
            continue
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


def _engine_settings():
    """The bridge rules' numbers as the engine's keywords."""
    return dict(maximum_gap=BRIDGE_MAX_GAP, reach=BRIDGE_REACH, skip=BRIDGE_SKIP,
                side=BRIDGE_SIDE, minimum_side=BRIDGE_MIN_SIDE, minimum_pairs=BRIDGE_MIN_PAIRS,
                minimum_agreement=BRIDGE_MIN_AGREEMENT, maximum_residual=BRIDGE_MAX_RESIDUAL,
                maximum_side_rms=BRIDGE_MAX_SIDE_RMS, maximum_turns=BRIDGE_MAX_TURNS)


def _engine_bridges(values, labels, included):
    """(turns to subtract per pixel, bridges taken) of (frames, height, width) float64
    ``values`` (read where ``labels`` > 0 only), int32 ``labels`` (0 where not
    ``included``), by the engine."""
    turns = np.empty(values.shape, np.int64)
    found = engine.load().bridges(values, labels, included.view(np.uint8), turns,
                                  **_engine_settings())
    return turns, [Bridge(*bridge) for bridge in found]


def _reference_bridges(values, labels, included):
    """What :func:`_engine_bridges` returns, by the plain numpy estimator, frame by frame."""
    turns = np.zeros(values.shape, np.int64)
    bridges = []
    for k in range(values.shape[0]):
        taken, moves = _frame_bridges(values[k], labels[k], k)
        bridges += taken
        moving = {label: offset for label, offset in moves.items() if offset != 0}
        if not moving:
            continue
        attached = _attach_zero_pixels(labels[k], included[k], BRIDGE_REACH)
        table = np.zeros(int(attached.max()) + 1, np.int64)
        for label, offset in moving.items():
            table[label] = offset
        turns[k] = np.where(included[k], table[attached], 0)
    return turns, bridges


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

    ``labels`` are non-negative integers below 2**31 (0: no component), as
    :func:`components` returns them.

    Returns (bridged copy, list of :class:`Bridge` taken).
    """
    return _bridge(unwrapped, labels, axes, _engine_bridges)


def _bridge(unwrapped, labels, axes, estimate, own=False):
    """bridge_components with the estimator ``estimate`` (the engine's or the reference).
    With ``own``, ``unwrapped`` is a result of this package that nothing else holds, and
    ``labels`` its components (int32): the bridges move its pixels in place."""
    mask = np.ma.getmaskarray(unwrapped) if isinstance(unwrapped, np.ma.MaskedArray) else None
    data = np.ma.getdata(unwrapped) if own else np.array(np.ma.getdata(unwrapped), copy=True)
    labels = np.asarray(labels)
    if not own:
        if labels.shape != data.shape:
            raise ValueError(f"labels shape {labels.shape} differs from unwrapped shape "
                             f"{data.shape}")
        if labels.dtype.kind not in "iub":
            raise TypeError(f"labels must be integers; got dtype {labels.dtype}")
        if labels.size and (labels.min() < 0 or labels.max() > 2**31 - 1):
            raise ValueError("labels must lie between 0 and 2**31 - 1")
    axes = arguments.frame_axes(axes, data.ndim)
    arguments.require_images(axes, "bridge")
    order = [axis for axis in range(data.ndim) if axis not in axes] + list(axes)
    moved_data = data.transpose(order)
    frames_data = np.ascontiguousarray(moved_data.reshape((-1,) + moved_data.shape[-2:]))
    frames_labels = labels.transpose(order).reshape(frames_data.shape)
    with np.errstate(invalid="ignore"):
        values = frames_data.astype(np.float64)
    included = np.isfinite(frames_data)
    if mask is not None:
        included &= ~mask.transpose(order).reshape(frames_data.shape)
    # The estimators read the values of labelled pixels alone.
    frame_labels = np.ascontiguousarray(frames_labels, dtype=np.int32)
    if not included.all():
        frame_labels = np.where(included, frame_labels, 0)
    turns, bridges = estimate(values, frame_labels, included)
    shifted = frames_data
    if bridges:
        # Only the pixels that move: what is not moved keeps its bits.
        flat, moves = shifted.reshape(-1), turns.reshape(-1)
        moving = np.flatnonzero(moves)
        two_pi = 2 * np.arccos(np.array(-1, dtype=shifted.dtype))
        flat[moving] = np.subtract(flat[moving], np.multiply(moves[moving], two_pi,
                                                             dtype=shifted.dtype))
    result = shifted.reshape(moved_data.shape).transpose(np.argsort(order))
    if mask is not None:
        result = np.ma.MaskedArray(result, mask=mask)
    return result, bridges
