"""The Python API: :func:`unwrap` and :func:`residues`, for numpy arrays, dask arrays and
xarray DataArrays. The argument rules live in :mod:`phasemerge.arguments`, the warnings in
:mod:`phasemerge.advice`, and each kind of input has its own path."""

import numpy as np

from . import arguments, dask_path, numpy_path, xarray_path
from .advice import RESIDUE_WARNING_DENSITY, ResidueWarning, residue_density

__all__ = ["unwrap", "residues", "ResidueWarning", "RESIDUE_WARNING_DENSITY"]


def _path(phase, mask, valid):
    """The path that handles this input: xarray for a DataArray phase, dask when the
    phase or its mask is a dask array, numpy for anything else."""
    if xarray_path.is_dataarray(phase):
        return xarray_path
    if dask_path.is_dask(phase) or dask_path.is_dask(mask) or dask_path.is_dask(valid):
        return dask_path
    return numpy_path


def _numpy_only(path, what):
    if path is not numpy_path:
        raise TypeError(f"{what} numpy input; pass numpy.asarray(phase) (or the "
                        f"DataArray's .values)")


def _in_memory(phase, mask, valid):
    """Whether nothing of the input is a lazy dask array (a DataArray's data included)."""
    def data(value):
        return value.data if xarray_path.is_dataarray(value) else value

    return not any(dask_path.is_dask(data(value)) for value in (phase, mask, valid))


def unwrap(phase, mask=None, *, valid=None, axes=(-2, -1), wrap_around=False, seed=1,
           workers=1, return_labels=False, quality=None, smooth=None, fringe=False,
           return_components=False, bridge=False, order=None, tiles=None,
           progress=False):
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
        parallel, and the stages of one frame too, without holding the interpreter lock:
        on one 4096 x 4096 noisy frame ``workers=-1`` takes 1.9 s on 15 cores against
        8.2 s with the default 1 (4.3x; bench/README.md). The result does not depend on
        it.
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
        excludes nothing; equal qualities change nothing. Numpy input, and dask input
        of images under ``order="strict"`` (numpy or dask quality; docs/tiles.md).
    smooth : int or "auto", optional
        An odd window size K (5 is a good start for noisy data): unwrap a denoised copy,
        the angle of the mean of exp(i phase) over the included pixels of the K x K box
        around each pixel (K x K x K around each voxel of a volume; clipped at edges,
        continued across wrapped ones), then give
        every pixel the whole turns that put its own input nearest the unwrapped copy.
        Every output is still its input plus whole turns. Combines with ``quality``.
        This box guide takes numpy input, and dask input of images under
        ``order="strict"``. ``"auto"``: the fringe guide (below) with the window chosen
        per pixel, the one of least estimated phase variance among 3, 5, 7 and 9
        (among 3 and 5 where the noise of the pixel's surroundings is moderate),
        and widened up to 127 over the clear surroundings where none of them is clear
        enough, so that the guide continues the surface across a decorrelated gap
        (docs/trust.md); needs no K and keeps dense fringes. 2D frames; numpy, dask
        and xarray input (as ``fringe``).
    fringe : bool
        With ``smooth=K``: remove the local fringe plane (estimated from the mean
        product of neighbouring phasors along each axis over the box) before averaging,
        so that dense fringes are smoothed along themselves instead of cancelled. Odd K
        up to 63; frames and volumes (the K x K x K box, the plane along all three
        axes); numpy, dask and xarray input.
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
    order : {"default", "strict"}, optional
        "default" (the default without ``tiles``) is the method's own order: equal
        scores are taken as its fixed partition-exchange sort leaves them. "strict"
        takes equal scores in construction order (links along rows, across the
        left/right edge, along columns, across the top/bottom edge, each in pixel
        order), and each region's first included pixel, in the frame's C order, keeps
        its input value. Where no two links tie, both give the same result up to one
        offset per region (see :mod:`phasemerge.tiles`). A dask array of images under
        the strict order keeps its frame chunks as tiles.
    tiles : (int, int) or (int, int, int), optional
        Rows and columns of a tile (the last ones may be shorter): each tile is sorted
        and merged on its own, tiles side by side on ``workers`` threads, and one small
        step over the tiles' borders joins them. The result is exactly the untiled call
        with ``order="strict"`` (implied; ``order="default"`` with tiles is an error).
        A dask array of images is rechunked to these tiles. Volumes take blocks of
        (slices, rows, columns), joined over their faces with the same promise: the
        whole volume under ``order="strict"``, bit for bit (docs/volumes.md); a dask
        array of volumes keeps whole volumes per block and cuts each in the engine.
    progress : bool or callable
        ``True`` draws a tqdm bar on stderr while the engine runs, through its stages
        (scores, links, sort, merge, ...) from 0 to 100 % of the call: worth it on one
        big frame, where a bar over frames would stand still. A callable is called
        instead as ``progress(stage, fraction)`` from the calling thread; an exception
        it raises stops the engine and reaches the caller. Numpy (and in-memory xarray)
        input only; for dask arrays use dask's own progress bars.

    Returns
    -------
    unwrapped : ndarray, MaskedArray, dask array or DataArray
        A new array of ``phase``'s shape. For numpy input a MaskedArray, masked exactly
        where pixels were excluded, when any was; otherwise a plain ndarray. Its dtype is
        float32 for float32 and float16 input (and complex64), float64 for float64 and
        integer input (and complex128); wider floats keep their dtype. For input wider
        than float32 the result is the input plus 2 pi times the whole turns found on
        the float32 cast, computed in the input's precision. A dask array in gives a lazy
        dask array out, rechunked so that every block holds whole frames (under the
        strict order of images, one tile); a DataArray gives a DataArray with the same
        dims, coords, name and attrs plus the attribute ``unwrapped_by``. Both hold NaN
        at excluded pixels instead of a mask.
    labels : like ``unwrapped``, int32
        Only with ``return_labels=True``.
    components : like ``unwrapped``, int32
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
        whole turns in places. Numpy and in-memory xarray input of 2D frames.

    Raises
    ------
    TypeError
        Non-numeric ``phase`` or ``mask`` (bool phase, object, strings, ...), or a bad type
        of ``axes``, ``wrap_around``, ``seed`` or ``workers``.
    ValueError
        Bad ``axes`` (repeated, out of range, a wrong count), an empty frame, a mask that
        does not fit, both ``mask`` and ``valid``, a frame beyond the engine's size limit,
        a seed or worker count out of range, or a 2D-only option with volumes.
    MemoryError
        The engine could not allocate its working tables.
    KeyboardInterrupt
        Ctrl-C (SIGINT) while the engine runs stops it within a fraction of a second;
        nothing is left running and nothing is returned. A Ctrl-C that ends a dask
        computation (its local schedulers) stops the blocks running on its threads too.
    """
    arguments.check_exclusion_arguments(mask, valid)
    seed = arguments.seed_value(seed)
    workers = arguments.worker_count(workers)
    smooth_window, smooth_mode = arguments.guide_settings(smooth, fringe)
    ordering = arguments.ordering(order, tiles)
    path = _path(phase, mask, valid)
    options = {}
    if quality is not None or arguments.is_box_guide(smooth_window, smooth_mode):
        # A dask array takes them under the strict order; its path says where not.
        if path is not dask_path:
            _numpy_only(path, "quality= and smooth= take")
        options.update(quality=quality)
    if smooth_window:
        options.update(smooth_window=smooth_window, smooth_mode=smooth_mode)
    if return_components:
        options.update(components=True)
    if bridge:
        if not _in_memory(phase, mask, valid):
            raise TypeError("bridge= takes numpy input (or a DataArray held in memory); "
                            "compute the dask array first")
        options.update(bridge=True)
    if ordering:
        options.update(ordering=ordering)
    report = _progress_callable(progress)
    if report is None:
        return path.unwrap(phase, mask, valid, axes, wrap_around, seed, workers,
                           return_labels, stacklevel=2, **options)
    if path is dask_path or (path is xarray_path and dask_path.is_dask(phase.data)):
        raise TypeError("progress= takes numpy input; for dask arrays use dask's own "
                        "progress bars (dask.diagnostics.ProgressBar)")
    if report is True:
        from .progress import StageBar

        with StageBar() as bar:
            return path.unwrap(phase, mask, valid, axes, wrap_around, seed, workers,
                               return_labels, stacklevel=2, progress=bar, **options)
    return path.unwrap(phase, mask, valid, axes, wrap_around, seed, workers, return_labels,
                       stacklevel=2, progress=report, **options)


def _progress_callable(progress):
    """None for no progress, True for a tqdm bar, or the caller's callable."""
    if progress is None or isinstance(progress, (bool, np.bool_)):
        return True if progress else None
    if callable(progress):
        return progress
    raise TypeError(f"progress must be a bool or a callable (stage, fraction); got "
                    f"{type(progress).__name__}")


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
    arguments.check_exclusion_arguments(mask, valid)
    workers = arguments.worker_count(workers)
    smooth_window, smooth_mode = arguments.guide_settings(smooth, fringe)
    _numpy_only(_path(phase, mask, valid), "residues() takes")
    residue_map, counts = numpy_path.residues(phase, mask, valid, axes, wrap_around,
                                              smooth_window, workers, smooth_mode)
    return (residue_map, residue_density(counts)[0]) if return_density else residue_map
