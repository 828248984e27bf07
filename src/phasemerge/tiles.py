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

import logging
import sys
import typing

# --- dask: chunks as tiles ------------------------------------------------------------------
#
# The graph of one frame has three passes over the tiles, each one graph layer of one
# task per tile, and a small global task between them:
#   1. per tile, its scores, its summary (its own forest reduced to its border) and its
#      survey for the warnings; then one global step over all summaries;
#   2. per tile, the integration of its pixels, of which only the regions' first pixels
#      and sizes are kept; then one small reduction of those;
#   3. per tile, the integration again and the output.
# Each pass's task reads its tile with a ring of two pixels (periodic across edges that
# wrap, nothing at edges that do not) straight from the source's blocks: the scores it
# needs, those of the tile and of a ring of one pixel, come from that window alone, so no
# pass is a stencil over another pass's output. The passes after a global step read
# their tiles afresh (the source's graph is cloned behind the global task) instead of
# keeping per-tile tables between the steps: a worker then holds the tiles in flight, the
# summaries and one record per region, whatever the frame's size.
#
# The options that read more than a tile follow the same pattern. Quality is weighed
# against the frame's largest clear quality: one small task takes the largest of the
# tiles' own. The guide of smooth= is a per-pixel stage over a neighbourhood, computed
# per tile from the tile and a halo of the guide's reach (engine/tile_halos.h). The
# warnings of the numpy call (nothing included, values that are not radians, many
# residues) come from one small task over every tile's tally of its own loops and
# values, before the global steps.

# The ring a pass reads around its tile: the scores' own ring of one pixel and theirs.
_WINDOW = 2

# The name of every graph's warnings task begins so (advice_tasks finds them).
ADVICE_PREFIX = "phasemerge-tile-advise-"


class Advice(typing.NamedTuple):
    """What a graph's warnings task found: the numpy call's warnings (Warning
    instances), how many frames have every pixel excluded, and how many frames there
    are. A small record, so that it comes back from a cluster's worker with the
    results."""

    warnings: tuple
    empty_frames: int
    frames: int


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


def _guide_block(phases, mask, *, frame, window, mode, block_info=None):
    import numpy as np

    return _tile_engine().guide_tile(np.ascontiguousarray(phases), np.ascontiguousarray(mask),
                                     window=window, mode=mode, **_placement(block_info, frame))


def _advice(surveys, kind, what, smooth):
    """The numpy call's warnings (a tuple of at most one), from the surveys of every
    tile of every frame."""
    from . import advice

    if not surveys:
        return ()
    if sum(survey[1] for survey in surveys) == 0:
        caller_all = what is not None and all(survey[2] for survey in surveys)
        return (advice.all_excluded_warning(what if caller_all else None, kind),)
    extent = (min(survey[3] for survey in surveys), max(survey[4] for survey in surveys))
    found = advice.not_radians_warning(extent)
    if found is None:
        counts = tuple(sum(survey[0][k] for survey in surveys) for k in range(3))
        found = advice.residue_warning(counts, smooth)
    return () if found is None else (found,)


def _on_cluster_worker():
    distributed = sys.modules.get("distributed")
    if distributed is None:
        return False
    try:
        distributed.get_worker()
    except ValueError:
        return False
    return True


def _advise(surveys, kind, what, smooth, frames):
    """The Advice of the surveys of every tile of ``frames`` frames (each frame's tiles
    in turn). Its warnings are raised here on a local scheduler, which runs in the
    caller's process; a cluster's worker logs them, and whoever gathers the record
    raises them (raise_advice)."""
    import warnings

    found = _advice(surveys, kind, what, smooth)
    per_frame = len(surveys) // frames if frames else 0
    empty = sum(1 for k in range(frames)
                if sum(survey[1] for survey in surveys[k * per_frame:(k + 1) * per_frame]) == 0)
    if _on_cluster_worker():
        for warning in found:
            logging.getLogger(__name__).warning("%s: %s", type(warning).__name__, warning)
    else:
        for warning in found:
            warnings.warn(warning, stacklevel=2)
    return Advice(found, empty, frames)


def raise_advice(found):
    """Raises, here, the warnings of the Advice records ``found``, each once."""
    import warnings

    for record in found:
        for warning in record.warnings:
            warnings.warn(warning, stacklevel=2)


def advice_tasks(arrays, graph):
    """The warnings tasks (Delayed) of the tiled graphs behind the dask ``arrays``, as
    tasks of ``graph`` (their graph, optimised as it is computed)."""
    from dask.delayed import Delayed

    names = set()
    for array in arrays:
        names.update(name for name in array.__dask_graph__().layers
                     if name.startswith(ADVICE_PREFIX))
    layers = getattr(graph, "layers", {None: graph})
    return [Delayed(name, graph, layer=layer) for name in sorted(names)
            for layer, tasks in layers.items() if name in tasks]


def _join(summaries, row_starts, column_starts, frame, advised=None):
    # `advised` only orders the warnings before the global step.
    return tuple(_tile_engine().join_tiles(list(summaries), row_starts, column_starts, **frame))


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
        last = merged.pop()
        merged[-1] += last
    return tuple(merged)


def halo_along(chunks, extent, wraps, depth, window=0, mode=None):
    """How a per-block stage that reads ``depth`` pixels around each pixel gives the
    whole frame's values along one axis of ``extent`` pixels in ``chunks``: (halo depth,
    chunks, whether the block wraps along the axis itself). An axis the guide of
    ``window`` and ``mode`` takes whole (a short wrapping one, where the frame's boxes
    meet themselves) and an axis that does not wrap and is no longer than the halo are
    one block with no halo; a wrapping one is the block's own wrap-around then. Other
    axes keep their chunks, merged where one is shorter than the halo."""
    if window and _tile_engine().guide_takes_whole(extent, wraps, window, mode):
        return 0, (extent,), True
    if not wraps and depth >= extent:
        return 0, (extent,), False
    return depth, _at_least(chunks, depth), False


def _guide(phases, mask, frame, boundary, window, mode):
    """The frame's guide as a dask array of the frame's chunks, each block computed from
    its pixels and a halo of the guide's reach (halo_along)."""
    import dask.array as da
    import numpy as np

    reach = _tile_engine().guide_reach(window, mode)
    extents = (frame["height"], frame["width"])
    wraps = (frame["wrap_y"], frame["wrap_x"])
    depth, chunks = {}, {}
    for axis, (extent, wraps_here) in enumerate(zip(extents, wraps)):
        depth[axis], chunks[axis], _ = halo_along(phases.chunks[axis], extent, wraps_here,
                                                  reach, window, mode)
    blocked = (chunks[0], chunks[1])
    boundary = {axis: way if depth[axis] else "none" for axis, way in boundary.items()}
    haloed = [da.overlap.overlap(array.rechunk(blocked), depth=depth, boundary=boundary)
              for array in (phases, mask)]
    guide = da.map_blocks(_guide_block, *haloed, chunks=blocked, dtype=np.float32,
                          frame=frame, window=window, mode=mode)
    return guide.rechunk(phases.chunks)


def _axis_window(start, count, ring, extent, wraps):
    """Along one axis: the frame positions of ``count`` pixels from ``start`` and up to
    ``ring`` more on each side (periodic where the axis wraps, cut at its edges where
    not), and how many of them come before ``start``."""
    import numpy as np

    if wraps:
        return np.arange(start - ring, start + count + ring) % extent, ring
    low, high = max(0, start - ring), min(extent, start + count + ring)
    return np.arange(low, high), start - low


def _runs(positions, starts):
    """The runs of ``positions`` that step by one inside one block of an axis whose
    blocks start at ``starts`` (its extent last): (block, first, end), indices into
    ``positions``."""
    import numpy as np

    blocks = np.searchsorted(starts, positions, side="right") - 1
    breaks = np.flatnonzero((np.diff(blocks) != 0) | (np.diff(positions) != 1)) + 1
    edges = np.r_[0, breaks, positions.size]
    return [(int(blocks[a]), int(a), int(b)) for a, b in zip(edges[:-1], edges[1:])]


def _tile_layout(place):
    """Per axis (rows, columns) of a tile's window (the tile with a ring of two): its
    positions in the frame; where the tile with its ring of one (the part that is
    scored) and the tile itself begin in it; and the pieces of the scored part that are
    each one run of the frame, scored as a tile of their own: (first position in the
    frame, length, start in the scored part, start and end of their ringed input in the
    window)."""
    import numpy as np

    layout = []
    for start, count, extent, wraps in ((place["row0"], place["rows"], place["height"],
                                         place["wrap_y"]),
                                        (place["column0"], place["columns"], place["width"],
                                         place["wrap_x"])):
        wide, wide_lead = _axis_window(start, count, _WINDOW, extent, wraps)
        near, near_lead = _axis_window(start, count, 1, extent, wraps)
        offset = wide_lead - near_lead
        pieces = []
        for _, first, end in _runs(near, np.array([0, extent])):
            begin, length = int(near[first]), end - first
            before = 1 if begin > 0 or wraps else 0
            after = 1 if begin + length < extent or wraps else 0
            pieces.append((begin, length, first, offset + first - before, offset + end + after))
        layout.append(dict(wide=wide, near=near, offset=offset, scored=near.size,
                           lead=wide_lead, pieces=pieces))
    return layout


def _window_tasks(array, positions, runs, starts, name, tile):
    """The graph tasks that cut the pieces of one window (``positions`` along rows and
    columns, and their ``runs`` in the blocks) from the blocks of ``array`` (blocks along
    each axis starting at ``starts``): (tasks, where each piece goes in the window, the
    pieces' keys)."""
    import operator

    tasks, places, keys = {}, [], []
    rows, columns = positions
    for block_row, row_first, row_end in runs[0]:
        row0 = int(rows[row_first] - starts[0][block_row])
        row_slice = slice(row0, row0 + row_end - row_first)
        whole_rows = row_end - row_first == starts[0][block_row + 1] - starts[0][block_row]
        for block_column, column_first, column_end in runs[1]:
            column0 = int(columns[column_first] - starts[1][block_column])
            column_slice = slice(column0, column0 + column_end - column_first)
            whole = whole_rows and (column_end - column_first
                                    == starts[1][block_column + 1] - starts[1][block_column])
            source = (array.name, block_row, block_column)
            if whole:
                key = source
            else:
                key = (name, *tile, len(keys))
                tasks[key] = (operator.getitem, source, (row_slice, column_slice))
            places.append((row_first, row_end, column_first, column_end))
            keys.append(key)
    return tasks, tuple(places), keys


def _assembled(places, parts):
    """One window from its pieces."""
    import numpy as np

    if len(parts) == 1:
        return np.ascontiguousarray(parts[0])
    window = np.empty((max(p[1] for p in places), max(p[3] for p in places)), parts[0].dtype)
    for (row0, row1, column0, column1), part in zip(places, parts):
        window[row0:row1, column0:column1] = part
    return window


def _windows(reads):
    """The windows of a tile's task: phases and mask with the ring of two, quality (or
    None) with the ring of one."""
    return [None if read is None else _assembled(*read) for read in reads]


def _scored(phases, mask, quality, largest, layout, place, seed):
    """The tile's phases, mask and scores with the ring of one, from its window."""
    import numpy as np

    engine = _tile_engine()
    rows, columns = layout
    near = (slice(rows["offset"], rows["offset"] + rows["scored"]),
            slice(columns["offset"], columns["offset"] + columns["scored"]))
    scores = np.empty((rows["scored"], columns["scored"]), np.float32)
    for row0, height, at_row, top, bottom in rows["pieces"]:
        for column0, width, at_column, left, right in columns["pieces"]:
            here = (slice(at_row, at_row + height), slice(at_column, at_column + width))
            scores[here] = engine.score_tile(
                np.ascontiguousarray(phases[top:bottom, left:right]),
                np.ascontiguousarray(mask[top:bottom, left:right]), seed=seed,
                quality=None if quality is None else np.ascontiguousarray(quality[here]),
                largest_quality=largest if quality is not None else 0.0,
                **dict(place, row0=row0, column0=column0, rows=height, columns=width))
    return np.ascontiguousarray(phases[near]), np.ascontiguousarray(mask[near]), scores


def _tile_of(window, layout, place):
    """The tile itself, without its ring, of a window of the ring of two."""
    rows, columns = layout
    return window[rows["lead"]:rows["lead"] + place["rows"],
                  columns["lead"]:columns["lead"] + place["columns"]]


def _first_pass(reads, largest, layout, place, seed, wrapped, caller):
    """A tile's summary (its forest reduced to its border) and its survey for the
    warnings: the residue tally (loops, positive, negative) of what is unwrapped, its
    included pixels, whether the caller's mask or valid excluded all of it, and the
    (low, high) of its included input values (``wrapped``, or the tile's own phases)."""
    import numpy as np

    phases, mask, quality = _windows(reads)
    engine = _tile_engine()
    near_phases, near_mask, scores = _scored(phases, mask, quality, largest, layout, place, seed)
    summary = engine.summarise_tile(near_phases, near_mask, scores, **place)
    counts = engine.tile_residues(near_phases, near_mask, **place)
    clear = _tile_of(mask, layout, place) == 0
    if wrapped is None:
        wrapped = _tile_of(phases, layout, place)
    low = float(np.min(wrapped, where=clear, initial=np.inf))
    high = float(np.max(wrapped, where=clear, initial=-np.inf))
    survey = (counts, int(clear.sum()), caller is None or bool(np.all(caller)), low, high)
    return summary, survey


def _integrate(phases, mask, scores, answers, index, place):
    return _tile_engine().integrate_tile(phases, mask, scores, answers[index], **place)


def _pieces(integrated):
    return integrated[2:]


def _integrated(reads, largest, answers, index, layout, place, seed):
    phases, mask, quality = _windows(reads)
    near = _scored(phases, mask, quality, largest, layout, place, seed)
    return _integrate(*near, answers, index, place), phases, mask


def _second_pass(reads, largest, answers, index, layout, place, seed):
    """What the regions' reduction needs of a tile: its regions' roots, first pixels,
    their turns and sizes."""
    return _pieces(_integrated(reads, largest, answers, index, layout, place, seed)[0])


def _advise_tiles(firsts, kind, what, smooth, frames):
    return _advise([first[1] for first in firsts], kind, what, smooth, frames)


def _join_tiles(firsts, row_starts, column_starts, frame, advised):
    return _join([first[0] for first in firsts], row_starts, column_starts, frame, advised)


def _third_pass(reads, largest, answers, index, layout, place, seed, values, regions,
                result_dtype, want_labels, raw):
    """A tile's output (and labels); ``raw`` is the tile's float32 phases with smooth=
    (what is unwrapped then being the guide), else None."""
    import numpy as np

    integrated, phases, mask = _integrated(reads, largest, answers, index, layout, place, seed)
    tile_mask = np.ascontiguousarray(_tile_of(mask, layout, place))
    guided = None
    if raw is not None:
        guided = (_tile_of(phases, layout, place), raw, tile_mask)
    return _finish(values, tile_mask != 0, integrated, regions, result_dtype, want_labels,
                   guided)


def _frame_stages(values, excluded, caller, quality, wrap_y, wrap_x, seed, result_dtype,
                  want_labels, guide_settings):
    """One 2D dask frame, its chunks the tiles: its first pass (a collection holding the
    graph and the pass's keys) and a callable that, given the task of the warnings, gives
    the lazy result (and labels)."""
    import operator

    import dask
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
    # What is unwrapped: the phases, or the guide made from them.
    guided = guide_settings is not None
    unwrapped = _guide(phases, mask, frame, boundary, *guide_settings) if guided else phases
    starts = [np.cumsum((0,) + sizes) for sizes in values.chunks]
    row_starts, column_starts = ([int(s) for s in axis[:-1]] for axis in starts)
    places = [(i, j, dict(row0=row0, column0=column0, rows=rows, columns=columns, **frame))
              for i, (row0, rows) in enumerate(zip(row_starts, values.chunks[0]))
              for j, (column0, columns) in enumerate(zip(column_starts, values.chunks[1]))]
    layouts = [_tile_layout(place) for _, _, place in places]
    # Where each window's rows and columns fall in the blocks: the same in every pass.
    for layout in layouts:
        for axis, axis_starts in zip(layout, starts):
            axis["runs"] = {ring: _runs(axis[ring], axis_starts) for ring in ("wide", "near")}
    # What a task needs of its tile's layout (the frame positions only build the graph).
    task_layouts = [[{key: axis[key] for key in ("offset", "scored", "lead", "pieces")}
                     for axis in layout] for layout in layouts]
    largest = None
    if quality is not None:
        quality = quality.map_blocks(_quality_block, dtype=np.float32)
        quality_blocks = quality.to_delayed(optimize_graph=False)
        excluded_blocks = excluded.to_delayed(optimize_graph=False)
        largest = dask.delayed(_largest, pure=True)(
            [dask.delayed(_largest_quality, pure=True)(quality_blocks[i, j],
                                                       excluded_blocks[i, j], place)
             for i, j, place in places])
    largest_key = None if largest is None else largest.key
    token = tokenize(values, excluded, caller, quality, frame, seed, result_dtype,
                     want_labels, guide_settings)
    names = {stage: f"phasemerge-tile-{stage}-{token}"
             for stage in ("first", "join", "second", "regions", "finish", "result", "labels")}

    def behind(arrays, parent):
        # The arrays' graphs cloned to run after `parent`: read afresh, not kept. The
        # guide is built again from its cloned inputs: dask's bind loses the tasks of the
        # rechunking that a halo wider than a chunk needs.
        if parent is None:
            return list(arrays)
        arrays = list(arrays)
        rebuild = guided and arrays[0] is unwrapped
        if rebuild:
            arrays[0] = None
        sources = [array for array in arrays if array is not None]
        bound = iter(bind(sources + ([phases, mask] if rebuild else []), parent))
        cloned = [None if array is None else next(bound) for array in arrays]
        if rebuild:
            cloned[0] = _guide(next(bound), next(bound), frame, boundary, *guide_settings)
        return cloned

    def reads(sources, stage, tile, layout):
        tasks, argument = {}, []
        for array, ring in zip(sources, ("wide", "wide", "near")):
            if array is None:
                argument.append(None)
                continue
            more, where, keys = _window_tasks(array, (layout[0][ring], layout[1][ring]),
                                              (layout[0]["runs"][ring], layout[1]["runs"][ring]),
                                              starts, f"{names[stage]}-{array.name}", tile)
            tasks.update(more)
            argument.append([where, keys])
        return tasks, argument

    def key_of(array, i, j):
        return None if array is None else (array.name, i, j)

    first_unwrapped, first_mask, first_quality, first_phases, first_caller = behind(
        (unwrapped, mask, quality, phases if guided else None, caller), largest)
    first_layer = {}
    for (i, j, place), layout, task_layout in zip(places, layouts, task_layouts):
        tasks, argument = reads((first_unwrapped, first_mask, first_quality), "first", (i, j),
                                layout)
        first_layer.update(tasks)
        first_layer[(names["first"], i, j)] = (
            _first_pass, argument, largest_key, task_layout, place, seed,
            key_of(first_phases, i, j), key_of(first_caller, i, j))
    first_keys = [(names["first"], i, j) for i, j, _ in places]
    present = [a for a in (first_unwrapped, first_mask, first_quality, first_phases, first_caller)
               if a is not None]
    first_graph = HighLevelGraph.from_collections(
        names["first"], first_layer, present + ([largest] if largest is not None else []))
    first = Delayed(first_keys[0], first_graph, layer=names["first"])

    def finish(advised):
        joined = {names["join"]: (_join_tiles, list(first_keys), row_starts, column_starts,
                                  frame, advised.key)}
        answers = Delayed(names["join"], HighLevelGraph.from_collections(
            names["join"], joined, [first, advised]))
        extras = [answers] + ([largest] if largest is not None else [])
        second_unwrapped, second_mask, second_quality = behind((unwrapped, mask, quality), answers)
        second_layer = {}
        for k, ((i, j, place), layout, task_layout) in enumerate(zip(places, layouts, task_layouts)):
            tasks, argument = reads((second_unwrapped, second_mask, second_quality), "second",
                                    (i, j), layout)
            second_layer.update(tasks)
            second_layer[(names["second"], k)] = (_second_pass, argument, largest_key,
                                                  names["join"], k, task_layout, place, seed)
        second_layer[names["regions"]] = (_regions, [(names["second"], k) for k in range(len(places))],
                                          want_labels)
        regions = Delayed(names["regions"], HighLevelGraph.from_collections(
            names["regions"], second_layer,
            [a for a in (second_unwrapped, second_mask, second_quality) if a is not None] + extras))
        third = behind((unwrapped, mask, quality, values, phases if guided else None), regions)
        third_layer = {}
        for k, ((i, j, place), layout, task_layout) in enumerate(zip(places, layouts, task_layouts)):
            tasks, argument = reads(third[:3], "finish", (i, j), layout)
            third_layer.update(tasks)
            third_layer[(names["finish"], i, j)] = (
                _third_pass, argument, largest_key, names["join"], k, task_layout, place, seed,
                key_of(third[3], i, j), names["regions"], result_dtype, want_labels,
                key_of(third[4], i, j))
        finished = HighLevelGraph.from_collections(
            names["finish"], third_layer, [a for a in third if a is not None] + extras + [regions])

        def output(kind, index, dtype):
            dtype = np.dtype(dtype)
            if index is None:
                graph, name = finished, names["finish"]
            else:
                name = names[kind]
                layer = {(name, i, j): (operator.getitem, (names["finish"], i, j), index)
                         for i, j, _ in places}
                graph = HighLevelGraph({**finished.layers, name: layer},
                                       {**finished.dependencies, name: {names["finish"]}})
            return da.Array(graph, name, values.chunks, dtype=dtype, meta=np.empty((0, 0), dtype))

        if not want_labels:
            return output("result", None, result_dtype)
        return output("result", 0, result_dtype), output("labels", 1, np.int32)

    return first, first_keys, finish


def unwrap_dask_strict(phase, excluded, axes, flags, seed, result_dtype, return_labels,
                       what=None, quality=None, smooth_window=0, smooth_mode=None,
                       smooth_label=0):
    """The strict order on a dask array whose frame axes' chunks are the tiles: a lazy
    result equal to the numpy call with order="strict", NaN where excluded. ``excluded``
    is what the caller's ``what`` ("mask" or "valid") excludes, or None; ``quality`` a
    dask array of ``phase``'s shape and chunks, or None; ``smooth_label`` the guide as the
    residue warning names it. The numpy call's warnings come when the result is
    computed: raised by a local scheduler, logged by a cluster's worker, whose
    :class:`Advice` record :func:`advice_tasks` finds in the graph for the caller to
    gather and raise (:func:`raise_advice`)."""
    import dask.array as da
    import numpy as np
    from dask.base import tokenize
    from dask.delayed import Delayed
    from dask.highlevelgraph import HighLevelGraph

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
    firsts, first_keys, finishes = [], [], []
    for index in np.ndindex(*lead):
        first, keys, finish = _frame_stages(
            moved[index], moved_excluded[index],
            None if moved_caller is None else moved_caller[index],
            None if moved_quality is None else moved_quality[index],
            flags[-2], flags[-1], seed, result_dtype, return_labels, guide_settings)
        firsts.append(first)
        first_keys += keys
        finishes.append(finish)
    name = f"{ADVICE_PREFIX}{tokenize(first_keys, phase.dtype.kind, what, smooth_label)}"
    advised = Delayed(name, HighLevelGraph.from_collections(
        name, {name: (_advise_tiles, first_keys, phase.dtype.kind, what, smooth_label,
                      len(firsts))}, firsts))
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
