"""The strict order and tiles, behind the arguments ``order=`` and ``tiles=`` of
:func:`unwrap` (their rules are in :mod:`phasemerge.arguments`), and the dask graph that
unwraps a frame chunk by chunk.

With ``order="strict"`` the links are merged by ascending score and, among equal scores,
in construction order, and each region's first included pixel (in the frame's C order)
keeps its input value. The merge then takes the unique minimum spanning forest of the
links, so the result no longer depends on how the frame is cut: with ``tiles=(th, tw)``
the frame is sorted and merged tile by tile on the workers and joined along the seams
by one small step over the tiles' borders, and the result equals the untiled strict call
bit for bit. The default order breaks ties as the fixed partition-exchange sort leaves
them; where no two links tie, both orders give the same result up to one offset per
region.
"""

# --- dask: chunks as tiles ------------------------------------------------------------------
#
# The graph of one frame: per tile, its scores (from the tile and a ring of one pixel,
# dask's overlap of depth 1: periodic across edges that wrap, nothing at edges that do
# not), its summary (its own forest reduced to its border), then one small global step
# over all summaries, per tile the integration of its pixels, one small reduction of the
# regions' first pixels and sizes, and per tile the output. No task holds a whole frame:
# the global tasks see the tiles' borders and one record per region.
#
# The options that read more than a tile follow the same pattern. Quality is weighed
# against the frame's largest clear quality: one small task takes the largest of the
# tiles' own. The guide of smooth= is a per-pixel stage over a neighbourhood, computed
# per tile from the tile and a halo of the guide's reach (engine/tile_halos.h). The
# warnings of the numpy call (nothing included, values that are not radians, many
# residues) come from one small task over every tile's tally of its own loops and
# values, before the global steps.

_RING = 1


def _tile_engine():
    try:
        from . import _tiles
    except ImportError as exc:
        raise ImportError(f"phasemerge was built without its tile stages: phasemerge._tiles "
                          f"cannot be imported ({exc}); rebuild the package") from exc
    return _tiles


def _placement(block_info, frame):
    (row0, row1), (column0, column1) = block_info[None]["array-location"]
    return dict(row0=row0, column0=column0, rows=row1 - row0, columns=column1 - column0, **frame)


def _quality_block(quality):
    # As for numpy input: values beyond the float32 range become inf, refused below.
    import numpy as np

    with np.errstate(over="ignore", invalid="ignore"):
        return np.asarray(quality).astype(np.float32)


def _largest_quality(quality, excluded, place):
    """The tile's largest clear quality (0 for none), its included qualities checked as
    numpy input's are."""
    import numpy as np

    clear = ~excluded
    bad = clear & ~(np.isfinite(quality) & (quality >= 0))
    if bad.any():
        row, column = (int(i) for i in np.argwhere(bad)[0])
        raise ValueError(f"quality must be finite and non-negative at every included pixel; "
                         f"{int(bad.sum())} pixel(s) of the tile at row {place['row0']}, "
                         f"column {place['column0']} are not, the first at row "
                         f"{place['row0'] + row}, column {place['column0'] + column} of the "
                         f"frame (value {float(quality[row, column])!r}). Exclude such pixels "
                         f"with mask, or give them quality 0")
    return np.float32(np.max(quality, where=clear, initial=0))


def _largest(values):
    import numpy as np

    return float(max(values, default=np.float32(0)))


def _score(phases, mask, quality, largest, place, seed):
    return _tile_engine().score_tile(phases, mask, seed=seed, quality=quality,
                                     largest_quality=largest if quality is not None else 0.0,
                                     **place)


def _guide_block(phases, mask, *, frame, window, mode, block_info=None):
    import numpy as np

    return _tile_engine().guide_tile(np.ascontiguousarray(phases), np.ascontiguousarray(mask),
                                     window=window, mode=mode, **_placement(block_info, frame))


def _survey(phases, mask, wrapped, excluded, caller, place):
    """What the warnings need of one tile: the residue tally (loops, positive, negative)
    of what is unwrapped, its included pixels, whether the caller's mask or valid
    excluded all of it, and the (low, high) of its included input values."""
    import numpy as np

    counts = _tile_engine().tile_residues(phases, mask, **place)
    clear = ~excluded
    low = float(np.min(wrapped, where=clear, initial=np.inf))
    high = float(np.max(wrapped, where=clear, initial=-np.inf))
    return counts, int(clear.sum()), caller is None or bool(np.all(caller)), low, high


def _advise(surveys, kind, what, smooth):
    """The numpy call's warnings, from the surveys of every tile of every frame."""
    from . import advice

    if not surveys:
        return None
    if sum(survey[1] for survey in surveys) == 0:
        caller_all = what is not None and all(survey[2] for survey in surveys)
        advice.warn_all_excluded(what if caller_all else None, kind, 1)
        return None
    extent = (min(survey[3] for survey in surveys), max(survey[4] for survey in surveys))
    if advice.warn_if_not_radians(extent, 1):
        return None
    counts = tuple(sum(survey[0][k] for survey in surveys) for k in range(3))
    advice.warn_if_residues(counts, smooth, 1)
    return None


def _summarise(phases, mask, scores, place):
    return _tile_engine().summarise_tile(phases, mask, scores, **place)


def _join(summaries, row_starts, column_starts, frame, advised=None):
    # `advised` only orders the warnings before the global step.
    return tuple(_tile_engine().join_tiles(list(summaries), row_starts, column_starts, **frame))


def _integrate(phases, mask, scores, answers, index, place):
    return _tile_engine().integrate_tile(phases, mask, scores, answers[index], **place)


def _pieces(integrated):
    return integrated[2:]


def _regions(pieces, with_labels):
    """Per region root, sorted: the turns of its first pixel and, with labels, its label
    (largest first, ties by first pixel)."""
    import numpy as np

    roots = np.concatenate([p[0] for p in pieces])
    firsts = np.concatenate([p[1] for p in pieces])
    first_turns = np.concatenate([p[2] for p in pieces])
    sizes = np.concatenate([p[3] for p in pieces])
    by_first = np.lexsort((firsts, roots))
    roots, firsts, first_turns = roots[by_first], firsts[by_first], first_turns[by_first]
    sizes = sizes[by_first]
    # A frame with nothing included has no region.
    starts = np.flatnonzero(np.r_[roots.size > 0, roots[1:] != roots[:-1]])
    region_roots, anchors = roots[starts], first_turns[starts]
    labels = None
    if with_labels:
        region_sizes = np.add.reduceat(sizes, starts) if starts.size else sizes[:0]
        rank = np.lexsort((firsts[starts], -region_sizes))
        labels = np.empty(rank.size, np.int32)
        labels[rank] = np.arange(1, rank.size + 1, dtype=np.int32)
    return region_roots, anchors, labels


def _finish(values, excluded, integrated, regions, result_dtype, want_labels, guided=None):
    """The tile's output (and labels); ``guided`` is (guide, float32 phases, mask) with
    smooth=, whose turns bring each clear pixel nearest the unwrapped guide."""
    import numpy as np

    roots, turns = integrated[0], integrated[1]
    region_roots, anchors, labels = regions
    place = np.searchsorted(region_roots, roots).clip(0, max(region_roots.size - 1, 0))
    if region_roots.size:
        turns = np.where(excluded, 0, turns - anchors[place]).astype(np.int32)
    else:
        turns = np.zeros_like(turns)
    if guided is not None:
        turns = np.ascontiguousarray(turns)
        _tile_engine().add_turns_toward_guide(*(np.ascontiguousarray(a) for a in guided), turns)
    if result_dtype == np.float32:
        # The engine's own output rule: the sum in double precision, rounded once.
        two_pi = np.float64(np.float32(2 * np.pi))
        unwrapped = (values.astype(np.float32).astype(np.float64) + two_pi * turns).astype(np.float32)
    else:
        unwrapped = values.astype(result_dtype, copy=True)
        two_pi = 2 * np.arccos(np.array(-1, dtype=result_dtype))
        np.add(unwrapped, np.multiply(turns, two_pi, dtype=result_dtype), out=unwrapped,
               where=turns != 0)
    unwrapped[excluded] = np.nan
    if not want_labels:
        return unwrapped
    return unwrapped, np.where(excluded, 0, labels[place] if labels.size else 0).astype(np.int32)


def _at_least(chunks, smallest):
    """``chunks`` merged from the start so that each holds at least ``smallest``: a halo
    of that depth then comes from the next chunk alone."""
    merged = []
    for size in chunks:
        if merged and merged[-1] < smallest:
            merged[-1] += size
        else:
            merged.append(size)
    if len(merged) > 1 and merged[-1] < smallest:
        merged[-2] += merged.pop()
    return tuple(merged)


def _guide(phases, mask, frame, boundary, window, mode):
    """The frame's guide as a dask array of the frame's chunks, each block computed from
    its pixels and a halo of the guide's reach."""
    import dask.array as da
    import numpy as np

    engine = _tile_engine()
    reach = engine.guide_reach(window, mode)
    shortest = engine.smallest_wrapped_extent(window, mode)
    extents = (frame["height"], frame["width"])
    wraps = (frame["wrap_y"], frame["wrap_x"])
    for axis, (extent, wraps_here) in enumerate(zip(extents, wraps)):
        if wraps_here and extent < shortest:
            raise ValueError(f"on dask tiles this guide needs at least {shortest} pixels along "
                             f"each wrapping axis; axis {axis} of the frame has {extent}: "
                             f"compute the array first")
    depth, chunks = {}, {}
    for axis, (extent, wraps_here) in enumerate(zip(extents, wraps)):
        if not wraps_here and reach >= extent:
            depth[axis], chunks[axis] = 0, (extent,)
        else:
            depth[axis], chunks[axis] = reach, _at_least(phases.chunks[axis], reach)
    blocked = (chunks[0], chunks[1])
    haloed = [da.overlap.overlap(array.rechunk(blocked), depth=depth, boundary=boundary)
              for array in (phases, mask)]
    guide = da.map_blocks(_guide_block, *haloed, chunks=blocked, dtype=np.float32,
                          frame=frame, window=window, mode=mode)
    return guide.rechunk(phases.chunks)


def _frame_stages(values, excluded, caller, quality, wrap_y, wrap_x, seed, result_dtype,
                  want_labels, guide_settings):
    """One 2D dask frame, its chunks the tiles: the surveys of its tiles (for the
    warnings) and a callable that, given the task of the warnings, gives the lazy result
    (and labels)."""
    import dask
    import dask.array as da
    import numpy as np

    height, width = values.shape
    frame = dict(height=height, width=width, wrap_x=bool(wrap_x), wrap_y=bool(wrap_y))
    if values.dtype.kind == "c":
        # An interferogram, as for numpy input: its angle, and z itself finite and non-zero.
        excluded = da.logical_or(excluded, da.logical_or(values == 0, da.logical_not(da.isfinite(values))))
        values = da.angle(values)
    phases = values.astype(np.float32)
    excluded = da.logical_or(excluded, da.logical_not(da.isfinite(phases)))
    mask = excluded.astype(np.uint8)
    boundary = {0: "periodic" if wrap_y else "none", 1: "periodic" if wrap_x else "none"}

    def ringed(array):
        return da.overlap.overlap(array, depth={0: _RING, 1: _RING}, boundary=boundary)

    # What is unwrapped: the phases, or the guide made from them.
    unwrapped = phases if guide_settings is None else _guide(phases, mask, frame, boundary,
                                                            *guide_settings)
    ringed_phases, ringed_mask = ringed(unwrapped), ringed(mask)
    row_starts = [int(s) for s in np.cumsum((0,) + values.chunks[0][:-1])]
    column_starts = [int(s) for s in np.cumsum((0,) + values.chunks[1][:-1])]
    places = [(i, j, dict(row0=row0, column0=column0, rows=rows, columns=columns, **frame))
              for i, (row0, rows) in enumerate(zip(row_starts, values.chunks[0]))
              for j, (column0, columns) in enumerate(zip(column_starts, values.chunks[1]))]
    blocks = [array.to_delayed() for array in (ringed_phases, ringed_mask)]
    excluded_blocks, mask_blocks = excluded.to_delayed(), mask.to_delayed()
    phase_blocks = phases.to_delayed()
    caller_blocks = None if caller is None else caller.to_delayed()
    largest, quality_blocks = None, None
    if quality is not None:
        quality = quality.map_blocks(_quality_block, dtype=np.float32)
        quality_blocks = quality.to_delayed()
        largest = dask.delayed(_largest, pure=True)(
            [dask.delayed(_largest_quality, pure=True)(quality_blocks[i, j],
                                                       excluded_blocks[i, j], place)
             for i, j, place in places])
    surveys = [dask.delayed(_survey, pure=True)(
        blocks[0][i, j], blocks[1][i, j], phase_blocks[i, j], excluded_blocks[i, j],
        None if caller_blocks is None else caller_blocks[i, j], place)
        for i, j, place in places]

    def finish(advised):
        rows_of_scores = [[] for _ in values.chunks[0]]
        for i, j, place in places:
            tile_quality = None if quality_blocks is None else quality_blocks[i, j]
            score = dask.delayed(_score, pure=True)(blocks[0][i, j], blocks[1][i, j],
                                                    tile_quality, largest, place, seed)
            rows_of_scores[i].append(da.from_delayed(score, (place["rows"], place["columns"]),
                                                     dtype=np.float32))
        ringed_scores = ringed(da.block(rows_of_scores)).to_delayed()
        summaries = [dask.delayed(_summarise, pure=True)(
            blocks[0][i, j], blocks[1][i, j], ringed_scores[i, j], place)
            for i, j, place in places]
        answers = dask.delayed(_join, pure=True)(summaries, row_starts, column_starts, frame,
                                                 advised)
        integrated = [dask.delayed(_integrate, pure=True)(blocks[0][i, j], blocks[1][i, j],
                                                          ringed_scores[i, j], answers, k, place)
                      for k, (i, j, place) in enumerate(places)]
        regions = dask.delayed(_regions, pure=True)(
            [dask.delayed(_pieces, pure=True)(item) for item in integrated], want_labels)
        value_blocks = values.to_delayed()
        guide_blocks = None if guide_settings is None else unwrapped.to_delayed()
        rows_of_results = [[] for _ in values.chunks[0]]
        rows_of_labels = [[] for _ in values.chunks[0]]
        for k, (i, j, place) in enumerate(places):
            shape = (place["rows"], place["columns"])
            guided = None
            if guide_blocks is not None:
                guided = (guide_blocks[i, j], phase_blocks[i, j], mask_blocks[i, j])
            finished = dask.delayed(_finish, pure=True, nout=2 if want_labels else None)(
                value_blocks[i, j], excluded_blocks[i, j], integrated[k], regions, result_dtype,
                want_labels, guided)
            if want_labels:
                rows_of_results[i].append(da.from_delayed(finished[0], shape, dtype=result_dtype))
                rows_of_labels[i].append(da.from_delayed(finished[1], shape, dtype=np.int32))
            else:
                rows_of_results[i].append(da.from_delayed(finished, shape, dtype=result_dtype))
        result = da.block(rows_of_results)
        return (result, da.block(rows_of_labels)) if want_labels else result

    return surveys, finish


def unwrap_dask_strict(phase, excluded, axes, flags, seed, result_dtype, return_labels,
                       what=None, quality=None, smooth_window=0, smooth_mode=None,
                       smooth_label=0):
    """The strict order on a dask array whose frame axes' chunks are the tiles: a lazy
    result equal to the numpy call with order="strict", NaN where excluded. ``excluded``
    is what the caller's ``what`` ("mask" or "valid") excludes, or None; ``quality`` a
    dask array of ``phase``'s shape and chunks, or None; ``smooth_label`` the guide as the
    residue warning names it. The numpy call's warnings come when the result is
    computed."""
    import dask
    import dask.array as da
    import numpy as np

    if seed is None:
        raise ValueError("seed=None draws from the C library's shared rand() in pixel order, "
                         "which tiles on several workers cannot follow: give an integer seed")
    caller = excluded
    if excluded is None:
        excluded = da.zeros(phase.shape, bool, chunks=phase.chunks)
    moved = da.moveaxis(phase, axes, (-2, -1))

    def laid_out(array):
        return None if array is None else da.moveaxis(array, axes, (-2, -1)).rechunk(moved.chunks)

    moved_excluded, moved_caller, moved_quality = (laid_out(a) for a in (excluded, caller, quality))
    guide_settings = (smooth_window, smooth_mode) if smooth_window else None
    lead = moved.shape[:-2]
    surveys, finishes = [], []
    for index in np.ndindex(*lead):
        frame_surveys, finish = _frame_stages(
            moved[index], moved_excluded[index],
            None if moved_caller is None else moved_caller[index],
            None if moved_quality is None else moved_quality[index],
            flags[-2], flags[-1], seed, result_dtype, return_labels, guide_settings)
        surveys += frame_surveys
        finishes.append(finish)
    advised = dask.delayed(_advise, pure=True)(surveys, phase.dtype.kind, what, smooth_label)
    results, labels = [], []
    for finish in finishes:
        frame = finish(advised)
        results.append(frame[0] if return_labels else frame)
        if return_labels:
            labels.append(frame[1])

    def restore(frames):
        stacked = da.stack(frames).reshape(lead + moved.shape[-2:]) if lead else frames[0]
        return da.moveaxis(stacked, (-2, -1), axes)

    return (restore(results), restore(labels)) if return_labels else restore(results)
