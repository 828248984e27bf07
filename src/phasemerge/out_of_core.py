"""File to file, tile by tile: a phase read lazily from a zarr store or a GeoTIFF
(:func:`phasemerge.io.read_lazy`), unwrapped by the dask graph of the strict order
(:mod:`phasemerge.tiles`), and written tile by tile to a zarr store or a GeoTIFF as the
tiles are computed, with the residue map beside them where asked. No task holds a whole
frame; each output goes to a hidden file or folder beside its target, and all of them
are put in place together once every tile of every output is written.

On the local threaded scheduler each tile is written by the task that computed it (a
GeoTIFF under a lock, a zarr store chunk by chunk, each chunk one tile). The graph's
global steps need every tile's tables before any tile can be finished, so what the
scheduler keeps between tasks goes past ``memory`` bytes to a temporary folder beside
the output, least recently used first (zict's buffer, as dask.distributed's workers
spill): the process then holds that much and the tiles in flight, whatever the frame's
size. On a
dask.distributed cluster the workers read the input by its path and compute the tiles,
and this process writes each tile as its future completes, so the output is written by
one process and need not be reachable from the workers.
"""

import contextlib
import os
import pickle
import shutil
import tempfile
from collections.abc import MutableMapping
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from . import arguments, io
from .api import unwrap


def tile_index(chunks):
    """Per block of an array of ``chunks``: (block index, the slices it covers)."""
    starts = [np.cumsum((0,) + sizes) for sizes in chunks]
    for block in np.ndindex(*[len(sizes) for sizes in chunks]):
        yield block, tuple(slice(int(s[k]), int(s[k + 1])) for s, k in zip(starts, block))


def tile_count(shape, tiles):
    """The number of tiles (of every frame) of an array of ``shape`` cut into ``tiles``."""
    frames = int(np.prod(shape[:-2], dtype=np.int64))
    return frames * -(-shape[-2] // tiles[0]) * -(-shape[-1] // tiles[1])


def lazy_result(stored, excluded, *, tiles, wrap_around, seed, labels, fill, quality=None,
                smooth=None):
    """(result, labels or None): lazy dask arrays of ``stored``'s data unwrapped in
    ``tiles``, the result in the file's dtype with ``fill`` where excluded. ``quality``
    (a dask array of the data's shape or one frame's) and ``smooth`` as for
    :func:`phasemerge.unwrap`."""
    import dask.array as da

    found = unwrap(stored.data, mask=excluded, tiles=tiles, wrap_around=wrap_around,
                   seed=seed, return_labels=labels, quality=quality, smooth=smooth)
    result, region_labels = found if labels else (found, None)
    result = result.astype(arguments.file_dtype(stored.data.dtype), copy=False)
    if fill is not None and not np.isnan(fill):
        result = da.where(da.isnan(result), fill, result)
    return result, region_labels


def _tile_residues(phase, excluded=None, *, smooth, wrap_around):
    """The residue map of one block and its halo (dask trims the halo); the block wraps
    itself along the axes of ``wrap_around`` (those it spans whole)."""
    from .api import residues

    return residues(phase, excluded, smooth=smooth, wrap_around=wrap_around)


def lazy_residues(data, excluded, *, chunks, wrap_around, smooth=None):
    """The int8 residue map of :func:`phasemerge.residues` of ``data`` (the last two axes
    its frames), lazily and tile by tile, in ``chunks``: each block is computed from
    its tile and a halo deep enough that every loop of the tile sees what the whole
    frame gives it (one pixel, and with ``smooth`` the reach of the guide besides);
    the halo wraps across the edges that ``wrap_around`` (rows, columns) joins. Along
    an axis the guide takes whole, or one no longer than the halo, each block spans the
    axis (:func:`phasemerge.tiles.halo_along`)."""
    import dask.array as da

    from . import tiles

    depth = 1
    window, mode = arguments.guide_settings(smooth)
    if window:
        depth += tiles._tile_engine().guide_reach(window, mode)
    lead = data.ndim - 2
    chunks = tuple(da.core.normalize_chunks(chunks, data.shape, dtype=data.dtype))
    depths = {axis: 0 for axis in range(lead)}
    boundary = {axis: "none" for axis in range(lead)}
    blocked, wraps_in_block = list(chunks[:lead]), []
    for k, wraps in enumerate(wrap_around):
        axis = lead + k
        depths[axis], axis_chunks, itself = tiles.halo_along(
            chunks[axis], data.shape[axis], wraps, depth, window, mode)
        boundary[axis] = "periodic" if wraps and depths[axis] else "none"
        blocked.append(axis_chunks)
        wraps_in_block.append(itself)
    blocked = tuple(blocked)
    blocks = [data.rechunk(blocked)]
    if excluded is not None:
        blocks.append(da.broadcast_to(excluded, data.shape).rechunk(blocked))
    found = da.map_overlap(_tile_residues, *blocks, depth=depths, boundary=boundary,
                           trim=True, dtype=np.int8, smooth=smooth,
                           wrap_around=tuple(wraps_in_block))
    return found.rechunk(chunks)


def _write_tiles(targets, index, *blocks):
    for target, block in zip(targets, blocks):
        target.write(index, block)
    return 1


def _pair(*blocks):
    return blocks


class _SpillFolder(MutableMapping):
    """Values pickled to files of one folder, one file a key."""

    def __init__(self, folder):
        self._folder, self._files, self._count = folder, {}, 0

    def _path(self, key):
        return os.path.join(self._folder, self._files[key])

    def __setitem__(self, key, value):
        if key not in self._files:
            self._count += 1
            self._files[key] = f"{self._count}.pickle"
        with open(self._path(key), "wb") as stream:
            pickle.dump(value, stream, protocol=pickle.HIGHEST_PROTOCOL)

    def __getitem__(self, key):
        if key not in self._files:
            raise KeyError(key)
        with open(self._path(key), "rb") as stream:
            return pickle.load(stream)

    def __delitem__(self, key):
        path = self._path(key)
        del self._files[key]
        os.remove(path)

    def __iter__(self):
        return iter(self._files)

    def __len__(self):
        return len(self._files)


@contextlib.contextmanager
def spilling_cache(beside, memory):
    """A dict for dask's local scheduler that keeps up to ``memory`` bytes of values and
    pickles the least recently used rest into a temporary folder beside the path
    ``beside``, removed afterwards."""
    try:
        import zict
        from dask.sizeof import sizeof
    except ImportError:
        raise io.missing_library("file-to-file runs", "dask and zict", "zarr") from None
    folder, name = os.path.split(os.path.realpath(beside))
    spill = tempfile.mkdtemp(prefix=f".{name}.spill-", dir=folder)
    try:
        yield zict.Buffer({}, _SpillFolder(spill), memory,
                          weight=lambda key, value: sizeof(value))
    finally:
        shutil.rmtree(spill, ignore_errors=True)


def available_memory():
    """The bytes of memory available now (2 GiB where the system does not say)."""
    with contextlib.suppress(ValueError, OSError, AttributeError):
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    return 2 << 30


def default_memory():
    """Half of the memory available when the run starts."""
    return available_memory() // 2


def _local(arrays, targets, workers, progress, cache):
    """Every tile computed on the local threaded scheduler and written by its own task,
    the values between tasks kept in ``cache``; the graphs' Advice records (their
    warnings raised by the tasks, in this process)."""
    from concurrent.futures import ThreadPoolExecutor

    import dask
    from dask.callbacks import Callback

    from . import tiles

    delayed = [array.to_delayed() for array in arrays]
    tasks = [dask.delayed(_write_tiles, pure=False)(targets, index,
                                                    *[blocks[block] for blocks in delayed])
             for block, index in tile_index(arrays[0].chunks)]
    advised = tiles.advice_tasks(arrays, delayed[0].flat[0].__dask_graph__())
    written = {task.key for task in tasks}

    class Count(Callback):
        def _posttask(self, key, result, dsk, state, worker_id):
            if progress is not None and key in written:
                progress.update(1)

    # A pool of its own, so that a failure returns only once no task is left writing to
    # the outputs, which are removed then; the tasks not started yet are cancelled.
    with Count(), ThreadPoolExecutor(workers) as pool:
        try:
            done = dask.compute(*tasks, *advised, scheduler="threads", pool=pool, cache=cache)
        except BaseException:
            pool.shutdown(wait=True, cancel_futures=True)
            raise
    return list(done[len(tasks):])


def _distributed(arrays, targets, address, progress):
    """Every tile computed on the cluster at ``address``; each written here as its
    future completes, then released. The graphs' Advice records come back with the
    tiles, and their warnings, which the workers only log, are raised here."""
    import dask
    import distributed

    from . import tiles

    with distributed.Client(address, set_as_default=False) as client:
        delayed = [array.to_delayed() for array in arrays]
        places = list(tile_index(arrays[0].chunks))
        pairs = [dask.delayed(_pair, pure=True)(*[blocks[block] for blocks in delayed])
                 for block, _ in places]
        advised = tiles.advice_tasks(arrays, delayed[0].flat[0].__dask_graph__())
        futures = client.compute(pairs + advised)
        futures, advice_futures = futures[:len(pairs)], futures[len(pairs):]
        index_of = {future.key: index for future, (_, index) in zip(futures, places)}
        del pairs
        for future in distributed.as_completed(futures, loop=client.loop):
            blocks = future.result()
            _write_tiles(targets, index_of[future.key], *blocks)
            future.release()
            if progress is not None:
                progress.update(1)
        found = [future.result() for future in advice_futures]
    tiles.raise_advice(found)
    return found


class _ZarrTiles:
    """A zarr array filled tile by tile; its chunks are the tiles, so no two writes
    touch one chunk."""

    def __init__(self, path, shape, dtype, like, kind, tiles):
        from .io import zarr_store

        chunks = (1,) * (len(shape) - 2) + tuple(min(t, s) for t, s in zip(tiles, shape[-2:]))
        self._array = zarr_store.create(path, shape, dtype, like, kind, chunks)

    def write(self, index, block):
        self._array[index] = block

    def close(self):
        pass


def _target(path, shape, dtype, like, kind, tiles):
    if io.family(path) == io.zarr_store.NAME:
        return _ZarrTiles(path, shape, dtype, like, io.kind_of(kind), tiles)
    return io.tiff.WindowWriter(path, shape, dtype, like, io.kind_of(kind), tiles)


# The output families written tile by tile.
WRITABLE = (io.zarr_store.NAME, io.tiff.NAME)

# The longest side of a picture gathered from the tiles: a preview drawn a few hundred
# pixels wide shows no more of a larger one.
PREVIEW_SIDE = 2048


class PreviewTiles:
    """Every ``step``-th pixel of the first frame of an array of ``shape`` along both
    frame axes (the smallest step that keeps each side within PREVIEW_SIDE), gathered
    from its tiles as they are written. The tiles fill disjoint parts of the picture,
    so the threads that write them need no lock."""

    def __init__(self, shape, dtype):
        rows, columns = shape[-2:]
        self.step = max(1, -(-max(rows, columns) // PREVIEW_SIDE))
        self._lead = len(shape) - 2
        self.picture = np.full((-(-rows // self.step), -(-columns // self.step)), np.nan,
                               np.dtype(dtype))

    def write(self, index, block):
        if any(part.start != 0 for part in index[:self._lead]):
            return
        block = block[(0,) * self._lead]
        rows, columns = index[-2:]
        row0, column0 = -rows.start % self.step, -columns.start % self.step
        taken = block[row0::self.step, column0::self.step]
        top, left = (rows.start + row0) // self.step, (columns.start + column0) // self.step
        self.picture[top:top + taken.shape[0], left:left + taken.shape[1]] = taken

    def close(self):
        pass


class _Fanned:
    """One output's tiles written to several targets."""

    def __init__(self, *targets):
        self._targets = targets

    def write(self, index, block):
        for target in self._targets:
            target.write(index, block)

    def close(self):
        for target in self._targets:
            target.close()


def write_tiles(outputs, like, tiles, *, workers=1, scheduler=None, progress=None,
                memory=None, group=None, preview=None):
    """Compute the lazy arrays of ``outputs`` [(path, array, kind), ...] (equal chunks)
    tile by tile and write each to its path (a zarr store or a GeoTIFF, laid out as
    ``like``), all of them together or none (:class:`phasemerge.io.OutputGroup`; with
    ``group``, that one, which puts them in place when the caller closes it): on any
    failure no output is left in place, and every output that was there is kept.
    ``scheduler`` is the address of a dask.distributed scheduler, None for the local
    threaded one with ``workers`` threads, which keeps up to ``memory`` bytes (default:
    :func:`default_memory`) between tasks and spills the rest to disk beside the first
    output. ``progress`` (a tqdm bar) advances by one per tile written; ``preview`` (a
    :class:`PreviewTiles`) gathers the first output's tiles too. Returns the graphs'
    :class:`phasemerge.tiles.Advice` records, their warnings raised in this process on
    either scheduler."""
    arrays = [array for _, array, _ in outputs]
    with contextlib.ExitStack() as stack:
        if group is None:
            group = stack.enter_context(io.OutputGroup())
        partials = [io.output_partial(group, path) for path, _, _ in outputs]
        targets = []
        try:
            for partial, (_, array, kind) in zip(partials, outputs):
                targets.append(_target(partial, array.shape, array.dtype, like, kind, tiles))
            if preview is not None:
                targets[0] = _Fanned(targets[0], preview)
            if scheduler is None:
                with spilling_cache(outputs[0][0], memory or default_memory()) as cache:
                    found = _local(arrays, targets, workers, progress, cache)
            else:
                found = _distributed(arrays, targets, scheduler, progress)
        finally:
            for target in targets:
                target.close()
    return found
