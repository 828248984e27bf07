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
# The tiles' inputs are read three times, by keys of each pass's own (dask's bind): for
# the summaries, for the pieces after the global step, and for the output after the
# regions' reduction. So no pixel waits in memory across a global step, only the small
# records do; a frame larger than the workers' memory together spills nothing.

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


def _score_block(phases, mask, *, frame, seed, block_info=None):
    return _tile_engine().score_tile(phases, mask, seed=seed, **_placement(block_info, frame))


def _summarise(phases, mask, scores, place):
    return _tile_engine().summarise_tile(phases, mask, scores, **place)


def _join(summaries, row_starts, column_starts, frame):
    return tuple(_tile_engine().join_tiles(list(summaries), row_starts, column_starts, **frame))


def _integrate(phases, mask, scores, answers, index, place):
    return _tile_engine().integrate_tile(phases, mask, scores, answers[index], **place)


def _pieces(phases, mask, scores, answers, index, place):
    """The tile's pieces only: what the regions' reduction needs of it."""
    return _integrate(phases, mask, scores, answers, index, place)[2:]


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
    starts = np.flatnonzero(np.r_[True, roots[1:] != roots[:-1]])
    region_roots, anchors = roots[starts], first_turns[starts]
    labels = None
    if with_labels:
        region_sizes = np.add.reduceat(sizes, starts) if starts.size else sizes[:0]
        rank = np.lexsort((firsts[starts], -region_sizes))
        labels = np.empty(rank.size, np.int32)
        labels[rank] = np.arange(1, rank.size + 1, dtype=np.int32)
    return region_roots, anchors, labels


def _finish(values, excluded, phases, mask, scores, answers, index, place, regions,
            result_dtype, want_labels):
    import numpy as np

    roots, turns = _integrate(phases, mask, scores, answers, index, place)[:2]
    region_roots, anchors, labels = regions
    place = np.searchsorted(region_roots, roots).clip(0, max(region_roots.size - 1, 0))
    if region_roots.size:
        turns = np.where(excluded, 0, turns - anchors[place])
    else:
        turns = np.zeros_like(turns)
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


def _frame_graph(values, excluded, wrap_y, wrap_x, seed, result_dtype, want_labels):
    """One 2D dask frame, its chunks the tiles: the lazy result (and labels)."""
    import operator

    import dask.array as da
    import numpy as np
    from dask.base import tokenize
    from dask.delayed import Delayed
    from dask.graph_manipulation import bind
    from dask.highlevelgraph import HighLevelGraph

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

    ringed_phases, ringed_mask = ringed(phases), ringed(mask)
    scores = da.map_blocks(_score_block, ringed_phases, ringed_mask, chunks=values.chunks,
                           dtype=np.float32, frame=frame, seed=seed)
    ringed_scores = ringed(scores)
    inputs = (ringed_phases, ringed_mask, ringed_scores)
    row_starts = [int(s) for s in np.cumsum((0,) + values.chunks[0][:-1])]
    column_starts = [int(s) for s in np.cumsum((0,) + values.chunks[1][:-1])]
    places = [(i, j, dict(row0=row0, column0=column0, rows=rows, columns=columns, **frame))
              for i, (row0, rows) in enumerate(zip(row_starts, values.chunks[0]))
              for j, (column0, columns) in enumerate(zip(column_starts, values.chunks[1]))]
    # The per-tile tasks are written as one graph layer each: a graph linear in the tiles.
    token = tokenize(*inputs, values, excluded, frame, result_dtype, want_labels)
    names = {stage: f"phasemerge-tile-{stage}-{token}"
             for stage in ("summary", "join", "pieces", "regions", "finish", "result", "labels")}

    def blocks(arrays, i, j):
        return [(array.name, i, j) for array in arrays]

    def step(name, layer, dependencies):
        return Delayed(name, HighLevelGraph.from_collections(name, layer, dependencies))

    summaries = {(names["summary"], i, j): (_summarise, *blocks(inputs, i, j), place)
                 for i, j, place in places}
    summaries[names["join"]] = (_join, list(summaries), row_starts, column_starts, frame)
    answers = step(names["join"], summaries, inputs)
    again = bind(inputs, answers)
    pieces = {(names["pieces"], k): (_pieces, *blocks(again, i, j), names["join"], k, place)
              for k, (i, j, place) in enumerate(places)}
    pieces[names["regions"]] = (_regions, list(pieces), want_labels)
    regions = step(names["regions"], pieces, again + (answers,))
    last = bind(inputs + (values, excluded), regions)
    finish = {(names["finish"], i, j): (_finish, *blocks(last[3:], i, j), *blocks(last[:3], i, j),
                                        names["join"], k, place, names["regions"], result_dtype,
                                        want_labels)
              for k, (i, j, place) in enumerate(places)}
    finished = HighLevelGraph.from_collections(names["finish"], finish, last + (regions,))

    def output(kind, index, dtype):
        layer = {(names[kind], i, j): (operator.getitem, (names["finish"], i, j), index)
                 for i, j, _ in places}
        if index is None:
            graph, name = finished, names["finish"]
        else:
            graph = HighLevelGraph({**finished.layers, names[kind]: layer},
                                   {**finished.dependencies, names[kind]: {names["finish"]}})
            name = names[kind]
        return da.Array(graph, name, values.chunks, dtype=dtype, meta=np.empty((0, 0), dtype))

    if not want_labels:
        return output("result", None, result_dtype)
    return output("result", 0, result_dtype), output("labels", 1, np.dtype(np.int32))


def unwrap_dask_strict(phase, excluded, axes, flags, seed, result_dtype, return_labels):
    """The strict order on a dask array whose frame axes' chunks are the tiles: a lazy
    result equal to the numpy call with order="strict", NaN where excluded."""
    import dask.array as da
    import numpy as np

    if seed is None:
        raise ValueError("seed=None draws from the C library's shared rand() in pixel order, "
                         "which tiles on several workers cannot follow: give an integer seed")
    if excluded is None:
        excluded = da.zeros(phase.shape, dtype=bool, chunks=phase.chunks)
    moved = da.moveaxis(phase, axes, (-2, -1))
    moved_excluded = da.moveaxis(excluded, axes, (-2, -1)).rechunk(moved.chunks)
    lead = moved.shape[:-2]
    results, labels = [], []
    for index in np.ndindex(*lead):
        frame = _frame_graph(moved[index], moved_excluded[index], flags[-2], flags[-1], seed,
                             result_dtype, return_labels)
        results.append(frame[0] if return_labels else frame)
        if return_labels:
            labels.append(frame[1])

    def restore(frames):
        stacked = da.stack(frames).reshape(lead + moved.shape[-2:]) if lead else frames[0]
        return da.moveaxis(stacked, (-2, -1), axes)

    return (restore(results), restore(labels)) if return_labels else restore(results)
