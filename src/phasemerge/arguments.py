"""The rules for the arguments of :func:`phasemerge.unwrap`, :func:`phasemerge.residues`
and the trust functions, shared by the command line: each one checks a value and returns
it as the engine takes it, or raises TypeError or ValueError saying what is wrong."""

import math
import operator

import numpy as np

from . import engine

SEED_LIMIT = 2**32
WORKER_LIMIT = 2**31 - 1  # the engine counts its threads in a 32-bit integer
# smooth="auto" chooses, per pixel, among the odd windows from 3 up to this one
# (up to 5 where the surroundings are not noisy; docs/trust.md).
AUTO_LARGEST_WINDOW = 9


def _integer(value, what, expected):
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{what} must be {expected}, not a bool")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{what} must be {expected}; got {type(value).__name__}") from None


def seed_value(seed):
    """The tie-breaking seed: None (the C library's shared rand()) or 0 <= seed < 2**32."""
    if seed is None:
        return None
    value = _integer(seed, "seed", "an integer or None")
    if not 0 <= value < SEED_LIMIT:
        raise ValueError(f"seed must satisfy 0 <= seed < 2**32; got {value}")
    return value


def worker_count(workers):
    """Threads for the engine, by scipy's convention: a positive count, or a negative
    one counted back from every core (-1 = all of them)."""
    value = _integer(workers, "workers", "an integer")
    if value == 0:
        raise ValueError("workers must not be 0: give a positive number of threads, or -1 "
                         "for every core")
    if value < 0:
        cores = engine.available_cores()
        count = cores + 1 + value
        if count < 1:
            raise ValueError(f"workers={value} leaves no thread: this process may use "
                             f"{cores} core(s), so workers must be at least {-cores}")
        return count
    return min(value, WORKER_LIMIT)


def smooth_window(smooth):
    """The guide window from ``smooth``: 0 (off) for None or 0, else an odd size."""
    if smooth is None:
        return 0
    value = _integer(smooth, "smooth", "an odd integer window size, 'auto' or None")
    if value == 0:
        return 0
    limit = engine.load().MAX_SMOOTH_WINDOW
    if not 1 <= value <= limit or value % 2 == 0:
        raise ValueError(f"smooth must be 0 (none) or an odd window size from 1 to {limit}; "
                         f"got {value}")
    return value


def smooth_value(smooth):
    """``smooth`` as the API takes it: 0 (off) for None or 0, an odd window size, or
    "auto"."""
    if isinstance(smooth, str):
        if smooth != "auto":
            raise ValueError(f"smooth must be an odd window size, 'auto' or None; got "
                             f"{smooth!r}")
        return smooth
    return smooth_window(smooth)


def guide_settings(smooth, fringe=False):
    """(window, mode): the guide that ``smooth`` and ``fringe`` ask for, as the engine
    takes it (mode one of the engine's SMOOTH_BOX, SMOOTH_FRINGE, SMOOTH_AUTO)."""
    if not isinstance(fringe, (bool, np.bool_)):
        raise TypeError(f"fringe must be a bool; got {type(fringe).__name__}")
    core = engine.load()
    window = smooth_value(smooth)
    if window == "auto":
        return AUTO_LARGEST_WINDOW, core.SMOOTH_AUTO
    if not fringe:
        return window, core.SMOOTH_BOX
    if not window:
        raise ValueError("fringe=True needs a window: smooth=K (odd) or smooth='auto'")
    if window > core.MAX_FRINGE_WINDOW:
        raise ValueError(f"smooth with fringe=True takes an odd window up to "
                         f"{core.MAX_FRINGE_WINDOW}; got {window}")
    return window, core.SMOOTH_FRINGE


def noise_window(window):
    """The window of :func:`phasemerge.phase_noise`: an odd size from 1 to the largest
    window of the fringe guide."""
    value = _integer(window, "window", "an odd integer window size")
    limit = engine.load().MAX_FRINGE_WINDOW
    if not 1 <= value <= limit or value % 2 == 0:
        raise ValueError(f"window must be an odd window size from 1 to {limit}; got {value}")
    return value


def is_box_guide(smooth_window, smooth_mode):
    """Whether the guide settings ask for the box-averaged guide of ``smooth=K`` (a mode
    of None is the engine's default, the box)."""
    return bool(smooth_window) and smooth_mode in (None, engine.load().SMOOTH_BOX)


def require_images(axes, what):
    """Refuses frames of other than two axes for what is defined on images only."""
    if len(axes) != 2:
        raise ValueError(f"{what} works on 2D frames (two frame axes); unwrap a volume as "
                         f"a stack of slices for it")


def _non_negative(value, name, integer=False):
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


def component_settings(min_size=None, min_fraction=None, max_deviation=None, max_noise=None,
                       max_mean_offset=None, cluster_residues=None, cluster_density=None,
                       cluster_noise=None, max_pixel_offset=None):
    """The keywords of the engine's components() from those of
    :func:`phasemerge.components`: None takes the engine's default."""
    core = engine.load()
    given = (("minimum_size", "min_size", min_size, core.COMPONENT_MINIMUM_SIZE, True),
             ("minimum_fraction", "min_fraction", min_fraction,
              core.COMPONENT_MINIMUM_FRACTION, False),
             ("maximum_deviation", "max_deviation", max_deviation,
              core.COMPONENT_MAXIMUM_DEVIATION, False),
             ("maximum_noise", "max_noise", max_noise, core.COMPONENT_MAXIMUM_NOISE, False),
             ("maximum_mean_offset", "max_mean_offset", max_mean_offset,
              core.COMPONENT_MAXIMUM_MEAN_OFFSET, False),
             ("cluster_residues", "cluster_residues", cluster_residues,
              core.COMPONENT_CLUSTER_RESIDUES, True),
             ("cluster_density", "cluster_density", cluster_density,
              core.COMPONENT_CLUSTER_DENSITY, False),
             ("cluster_noise", "cluster_noise", cluster_noise, core.COMPONENT_CLUSTER_NOISE,
              False),
             ("maximum_pixel_offset", "max_pixel_offset", max_pixel_offset,
              core.COMPONENT_MAXIMUM_PIXEL_OFFSET, False))
    settings = {}
    for keyword, name, value, default, integer in given:
        settings[keyword] = default if value is None else _non_negative(value, name, integer)
        if (keyword.startswith("maximum") or keyword == "cluster_density") and not settings[keyword] > 0:
            raise ValueError(f"{name} must be positive; got {settings[keyword]}")
    for keyword, name in (("minimum_fraction", "min_fraction"), ("cluster_density", "cluster_density")):
        if settings[keyword] > 1:
            raise ValueError(f"{name} must lie in [0, 1]; got {settings[keyword]}")
    return settings


def frame_axes(axes, ndim, dims=None):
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


def wrap_flags(wrap_around, count):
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


def check_phase_dtype(dtype):
    kind = dtype.kind
    if kind == "b":
        raise TypeError(f"phase must hold real or complex numbers, not booleans; got dtype "
                        f"{dtype}")
    if kind not in "fiuc":
        raise TypeError(f"phase must hold real or complex numbers; got dtype {dtype}")


def result_dtype(dtype):
    """The dtype of the unwrapped result for a phase of ``dtype`` (the phase of complex
    input has the dtype of its real part)."""
    dtype = np.dtype(dtype).newbyteorder("=")  # the result is in the machine's byte order
    if dtype.kind == "c":
        dtype = np.empty(0, dtype).real.dtype
    if dtype.kind == "f":
        # float16 has too few bits for useful turns; wider floats keep their width.
        return np.dtype(np.float32) if dtype.itemsize <= 4 else dtype
    # Integers, like everywhere in numpy, become float64.
    return np.dtype(np.float64)


def file_dtype(dtype):
    """The dtype in which a file receives the unwrapped phase of ``dtype`` input: the
    result's, with floats wider than float64 written as float64 (no file format here
    holds them)."""
    result = result_dtype(dtype)
    return np.dtype(np.float64) if result.itemsize > 8 else result


# Where a frame beyond the engine's limit can go instead.
TILED_PATH = ("larger 2D frames unwrap on the dask tiled path: a dask array with "
              "order=\"strict\" (its chunks are the tiles) or tiles=(rows, columns)")


def check_frame(shape, axes):
    """Refuses an empty frame or one beyond the engine's size limit."""
    frame = tuple(shape[axis] for axis in axes)
    if 0 in frame:
        raise ValueError(f"phase is empty (shape {tuple(shape)})")
    pixels = math.prod(int(side) for side in frame)
    limit = engine.load().MAX_PIXELS
    if pixels > limit:
        hint = f"; {TILED_PATH}" if len(axes) == 2 else ""
        raise ValueError(f"a frame of phase has {pixels} pixels; the engine handles at "
                         f"most {limit}{hint}")


def check_tiles(chunks, axes):
    """Refuses an empty frame or, on the dask tiled path, a tile (a chunk of the frame
    axes) beyond the engine's size limit; the frame itself may be larger."""
    if any(sum(chunks[axis]) == 0 for axis in axes):
        raise ValueError(f"phase is empty (shape {tuple(sum(c) for c in chunks)})")
    pixels = math.prod(max(int(side) for side in chunks[axis]) for axis in axes)
    limit = engine.load().MAX_PIXELS
    if pixels > limit:
        raise ValueError(f"a tile of phase has {pixels} pixels; the dask tiled path takes "
                         f"tiles of at most {limit}: give smaller chunks or tiles=")


def check_exclusion_arguments(mask, valid):
    if mask is not None and valid is not None:
        raise ValueError("give mask= (true = excluded) or valid= (true = use the pixel), "
                         "not both")


def excluded_by_flags(flags, what):
    """True where ``flags`` excludes a pixel, by the convention ``what`` names: for
    "mask" a true or non-zero entry; for "valid" anything but a clear yes (0, false and
    NaN). Numpy and dask arrays alike; a dask array stays lazy."""
    if flags.dtype.kind not in "biuf":
        raise TypeError(f"{what} must be boolean or numeric; got dtype {flags.dtype}")
    if what == "mask":
        return flags != 0
    use = flags != 0
    if flags.dtype.kind == "f":
        use = use & ~np.isnan(flags)
    return ~use


def excluded_by(mask, valid):
    """(array, what): an array that is true where ``mask`` or ``valid`` excludes a pixel,
    or (None, None) for neither. A dask array stays a dask array; anything else becomes
    a numpy array."""
    if mask is None and valid is None:
        return None, None
    what = "mask" if mask is not None else "valid"
    flags = mask if mask is not None else valid
    if isinstance(flags, np.ma.MaskedArray):
        # An entry that is itself masked says nothing about its pixel: exclude it.
        flags = np.ma.filled(flags.astype(bool), mask is not None)
    from .dask_path import is_dask

    if not is_dask(flags):
        flags = np.asarray(flags)
    return excluded_by_flags(flags, what), what


def flags_layout(flags, shape, axes, what):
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


def quality_weights(quality, shape, order, excluded):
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


ORDERS = ("default", "strict")


def tile_size(size):
    """One side of a tile: a positive number of pixels."""
    value = _integer(size, "tiles", "two integers (three for volumes)")
    if value < 1:
        raise ValueError(f"tiles must be positive tile sizes; got {value}")
    return value


def tile_shape(tiles):
    """``tiles`` as (rows, columns), or (slices, rows, columns) for the blocks of
    volumes, of positive integers, or None."""
    if tiles is None:
        return None
    try:
        sides = tuple(tiles)
    except TypeError:
        sides = ()
    if len(sides) not in (2, 3):
        raise TypeError("tiles must be a pair (rows, columns) of tile sizes, or for "
                        "volumes a triple (slices, rows, columns)")
    return tuple(tile_size(side) for side in sides)


def ordering(order, tiles):
    """The engine's order, offset and tile arguments for ``order=`` and ``tiles=``;
    ``order`` None is "strict" with tiles and "default" without."""
    shape = tile_shape(tiles)
    if order is None:
        order = "default" if shape is None else "strict"
    if not isinstance(order, str) or order not in ORDERS:
        raise ValueError(f"order must be one of {ORDERS}; got {order!r}")
    if shape is not None and order != "strict":
        raise ValueError("tiles reproduce the strict order only: give order='strict' (or "
                         "leave order out) with tiles=")
    core = engine.load()
    strict = order == "strict"
    rows, columns = shape[-2:] if shape else (0, 0)
    slices = shape[0] if shape and len(shape) == 3 else 0
    return dict(order=core.ORDER_STRICT if strict else core.ORDER_DEFAULT,
                offsets=core.OFFSETS_REGION_FIRST_PIXEL if strict else core.OFFSETS_DEFAULT,
                tile_height=rows, tile_width=columns, tile_depth=slices)


def check_tiled_frame(settings, frame_axes):
    """Tiles (rows, columns) cut images, blocks (slices, rows, columns) volumes."""
    if not settings or not settings["tile_height"]:
        return
    if frame_axes == 2 and settings["tile_depth"]:
        raise TypeError("tiles of 2D frames must be a pair (rows, columns) of tile sizes; "
                        "a triple (slices, rows, columns) cuts volumes")
    if frame_axes == 3 and not settings["tile_depth"]:
        raise ValueError("tiles=(rows, columns) cuts 2D frames only; a volume takes "
                         "tiles=(slices, rows, columns)")
