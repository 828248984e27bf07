"""Dask input: a lazy result whose blocks hold whole frames, each block unwrapped as
numpy input when the graph runs; under the strict order of images, a lazy result whose
blocks are the frames' tiles (:mod:`phasemerge.tiles`)."""

import math
import sys

import numpy as np

from . import arguments, engine, numpy_path, tiles


# Ctrl-Cs that have ended a dask computation in this process. Signals reach the main
# thread alone, where dask's scheduler waits; the engine runs on its worker threads,
# and each running block stops once it sees this count move.
_interrupts = [0]
_watching = []


def _note_interrupt(dsk, state, errored):
    # dask calls this from the scheduler's own clean-up, while the exception that ended
    # the computation is still on its way to the caller.
    if errored and isinstance(sys.exc_info()[1], KeyboardInterrupt):
        _interrupts[0] += 1


def _watch_interrupts():
    """Have dask's local schedulers report a Ctrl-C that ends a computation (once)."""
    if not _watching:
        from dask.callbacks import Callback

        _watching.append(Callback(finish=_note_interrupt))
        _watching[0].register()


def _stop_on_interrupt():
    """A progress callable for the engine that stops it once a Ctrl-C ended a dask
    computation after the block started."""
    seen = _interrupts[0]

    def check(stage, fraction):
        if _interrupts[0] != seen:
            raise KeyboardInterrupt

    return check


def is_dask(value):
    # dask is never imported here: an object can only be a dask array once it is loaded.
    module = sys.modules.get("dask.array")
    return module is not None and isinstance(value, module.Array)


def _unwrap_blocks(block, excluded=None, *, axes, wrap_around, seed, workers, labels,
                   options):
    """One dask block of whole frames: the unwrapped phase with NaN where excluded, or,
    with ``labels`` or the components among ``options``, a tuple of it and those."""
    unwrapped = numpy_path.unwrap(block, excluded, None, axes, wrap_around, seed, workers,
                                  labels, advise=False, progress=_stop_on_interrupt(),
                                  **options)
    if isinstance(unwrapped, tuple):
        return (numpy_path.filled(unwrapped[0]),) + unwrapped[1:]
    return numpy_path.filled(unwrapped)


def _pick(outputs, index):
    return outputs[index]


def _tile_chunks(ordering, axes):
    """Under the strict order of images, the chunks the frame axes take as tiles: their
    own ({}), or those of ``tiles=``; None otherwise."""
    if not ordering or not ordering["offsets"] or len(axes) != 2:
        return None
    if not ordering["tile_height"]:
        return {}
    return {axes[0]: ordering["tile_height"], axes[1]: ordering["tile_width"]}


def _quality_layout(quality, shape, chunks):
    """``quality`` (numpy or dask) as a dask array of ``shape`` and ``chunks``, its type
    checked as numpy input's is; its values are checked where the tiles read them."""
    import dask.array as da

    if isinstance(quality, np.ma.MaskedArray):
        raise TypeError("quality must be a plain array; put the pixels without a quality "
                        "into mask instead")
    quality = quality if is_dask(quality) else np.asarray(quality)
    if quality.dtype.kind not in "fiu":
        what = "booleans" if quality.dtype.kind == "b" else f"dtype {quality.dtype}"
        raise TypeError(f"quality must hold real numbers, not {what}")
    try:
        broadcast = np.broadcast_shapes(quality.shape, tuple(shape))
    except ValueError:
        broadcast = None
    if broadcast != tuple(shape):
        raise ValueError(f"quality shape {quality.shape} does not broadcast to the phase "
                         f"shape {tuple(shape)}")
    return da.broadcast_to(da.asarray(quality), shape).rechunk(chunks)


def unwrap(phase, mask, valid, axes, wrap_around, seed, workers, return_labels,
           stacklevel=2, quality=None, smooth_window=0, smooth_mode=None, components=False,
           ordering=None):
    """The lazy unwrapped phase (then the labels with ``return_labels``, the trust
    components with ``components``) of a dask ``phase``, or of numpy ``phase`` with a
    dask ``mask`` or ``valid``. Nothing is looked at before the graph runs: the blocks
    of whole frames warn about nothing (``stacklevel`` is for the paths that do), the
    strict order's tiles warn as numpy input does when the result is computed.
    ``quality`` and the box guide of ``smooth_window`` take the strict order's tiles
    only."""
    import dask.array as da

    _watch_interrupts()
    phase = da.asarray(phase)
    arguments.check_phase_dtype(phase.dtype)
    axes = arguments.frame_axes(axes, phase.ndim)
    flags = arguments.wrap_flags(wrap_around, len(axes))
    if components:
        arguments.require_images(axes, "return_components and bridge")
    if smooth_window and smooth_mode == engine.load().SMOOTH_AUTO:
        arguments.require_images(axes, "smooth='auto'")
    if any(math.isnan(size) for size in phase.shape):
        raise ValueError("phase is a dask array of unknown chunk sizes; call its "
                         "compute_chunk_sizes() first")
    arguments.check_tiled_frame(ordering, len(axes))
    result_dtype = arguments.result_dtype(phase.dtype)
    tile_chunks = _tile_chunks(ordering, axes)
    if tile_chunks is None:
        arguments.check_frame(phase.shape, axes)
    # Every block holds whole frames, or under the strict order one tile; the other axes
    # keep their chunks.
    phase = phase.rechunk(tile_chunks if tile_chunks is not None else {axis: -1 for axis in axes})
    if tile_chunks is not None:
        arguments.check_tiles(phase.chunks, axes)

    blocks = [phase]
    excluded, what = arguments.excluded_by(mask, valid)
    if excluded is not None:
        excluded = arguments.flags_layout(excluded, phase.shape, axes, what)
        blocks.append(da.broadcast_to(da.asarray(excluded), phase.shape)
                      .rechunk(phase.chunks))

    if tile_chunks is not None:
        if components:
            raise TypeError("the strict order of a dask array does not take "
                            "return_components: trust components are found over whole "
                            "frames; compute the array first")
        if quality is not None:
            quality = _quality_layout(quality, phase.shape, phase.chunks)
        auto = smooth_mode == engine.load().SMOOTH_AUTO
        return tiles.unwrap_dask_strict(phase, blocks[1] if len(blocks) > 1 else None, axes,
                                        flags, seed, result_dtype, return_labels, what=what,
                                        quality=quality, smooth_window=smooth_window,
                                        smooth_mode=smooth_mode,
                                        smooth_label="auto" if auto else smooth_window)
    if quality is not None or arguments.is_box_guide(smooth_window, smooth_mode):
        raise TypeError("quality= and smooth= take a dask array only under "
                        "order='strict' (images, its chunks the tiles); otherwise numpy "
                        "input; pass numpy.asarray(phase) (or the DataArray's .values)")
    options = {"components": components, "ordering": ordering}
    if smooth_window:
        options.update(smooth_window=smooth_window, smooth_mode=smooth_mode)
    settings = dict(axes=axes, wrap_around=flags, seed=seed, workers=workers,
                    labels=return_labels, options=options)
    meta = np.empty((0,) * phase.ndim, result_dtype)
    if not return_labels and not components:
        return da.map_blocks(_unwrap_blocks, *blocks, dtype=result_dtype, meta=meta,
                             **settings)
    # One task per block computes every result; light tasks pick them apart.
    results = da.map_blocks(_unwrap_blocks, *blocks, dtype=object,
                            meta=np.empty((0,) * phase.ndim, object), **settings)
    kinds = [result_dtype] + [np.dtype(np.int32)] * (int(return_labels) + int(components))
    return tuple(results.map_blocks(_pick, index, dtype=kind,
                                    meta=np.empty((0,) * phase.ndim, kind))
                 for index, kind in enumerate(kinds))
