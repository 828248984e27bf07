"""The ``phasemerge`` command line.

    phasemerge unwrap INPUT -o OUTPUT [--mask MASK | --valid VALID] [--wrap-x] [--wrap-y]
                     [--3d | --slices] [--wrap-z] [--seed N] [--workers N] [--band N]
                     [--dataset NAME | --var NAME] [--quality FILE] [--smooth K|auto]
                     [--order default|strict] [--tiles [SLICES] ROWS COLUMNS]
                     [--scheduler ADDRESS] [--memory SIZE] [--residues FILE]
                     [--components FILE] [--labels FILE] [--preview FILE.png] [-q]
    phasemerge demo [--size N] [--out FILE.png]
    phasemerge echoes INPUT [INPUT ...] -o OUTPUT ...   (multi-echo MRI: cli_echoes.py)

Exit status: 0 on success, 2 for a usage error (argparse's convention: a bad option,
extension or seed, an output that is an input or another output), 1 for anything that
fails on the way (a missing or unreadable file, an output folder that refuses files, a
full disk, a shape mismatch, a missing library, too little memory), 130 for Ctrl-C.
Errors are one line on stderr; so are warnings, which leave the exit status alone.
Every output is written whole or not at all, and the outputs of one run appear
together: an existing file is replaced only by a complete one, once every other output
of the run is complete too.
"""

import argparse
import os
import sys
import time
import warnings

import numpy as np

from . import __version__, arguments, engine, io
from .advice import ExcludedWarning, ResidueWarning, residue_advice
from .api import residues, unwrap
from .progress import StageBar, bar
from .trust import components

PROG = "phasemerge"

# What arguments.file_dtype decides, in words for the help.
OUTPUT_DTYPES = ("float16, float32 and complex64 input is written as float32, every other "
                 "type (float64, integers, long double, complex128) as float64")


class CommandError(Exception):
    """A failure to report on one line, with exit status 1."""


def _say(args, line):
    if not getattr(args, "quiet", False):
        print(f"{PROG}: {line}", file=sys.stderr, flush=True)


def _warn(line):
    print(f"{PROG}: warning: {line}", file=sys.stderr, flush=True)


def _integer_text(text):
    try:
        return int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None


def _integer(low, high, what):
    def parse(text):
        value = _integer_text(text)
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{what}: {text}")
        return value

    return parse


def _by_rule(rule, name, words=()):
    """An argparse type: the integer in the text (or the text itself, one of ``words``),
    checked by the API's rule for its argument ``name``, whose refusal becomes a usage
    error. argparse names the option itself, so a message that starts with the
    argument's name loses it."""
    def parse(text):
        try:
            return rule(text if text in words else _integer_text(text))
        except (TypeError, ValueError) as exc:
            message = str(exc)
            if message.startswith(f"{name} "):
                message = message[len(name) + 1:]
            raise argparse.ArgumentTypeError(message) from None

    return parse


_size = _integer(16, 8192, "must be between 16 and 8192")
_band = _integer(1, 2**31 - 1, "bands count from 1")
_seed = _by_rule(arguments.seed_value, "seed")
_workers = _by_rule(arguments.worker_count, "workers")
_smooth = _by_rule(arguments.smooth_value, "smooth", words=("auto",))
_tile_size = _by_rule(arguments.tile_size, "tiles")


def _byte_size(text):
    from dask.utils import parse_bytes

    try:
        value = parse_bytes(text)
    except (ValueError, TypeError):
        raise argparse.ArgumentTypeError(f"not a size: {text!r} (such as 2GB or 500MiB)") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be positive: {text}")
    return value


def build_parser():
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Unwrap phase maps and volumes by reliability-ordered region merging.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    formats = ", ".join(io.FORMATS)
    unwrap = commands.add_parser(
        "unwrap", help="unwrap a phase map stored in a file",
        description="Unwrap the phase in INPUT (radians; complex input: its angle) and "
                    f"write it to OUTPUT. Files are {formats}. A NIfTI volume is unwrapped "
                    "as one 3D body (x, y, z). Any other stack (a 3D array, a multi-page "
                    "TIFF, a multi-band raster) is unwrapped frame by frame, a frame being "
                    "its last two axes (--3d: three), and so is a NIfTI volume with "
                    "--slices, slice (x, y) by slice. Frames unwrapped on their own each "
                    "have their own offset: a whole number of turns that is not tied to "
                    f"the other frames'. {OUTPUT_DTYPES}. Excluded pixels (MASK non-zero, VALID "
                    "zero, the input's nodata value, non-finite values, complex zeros) "
                    "are written as the input's nodata value, or NaN. An output of the "
                    "input's format keeps its georeferencing, affine, header or attributes.")
    unwrap.add_argument("input", metavar="INPUT", help=f"wrapped phase ({formats})")
    unwrap.add_argument("-o", "--output", metavar="OUTPUT", required=True,
                        help="where to write the unwrapped phase")
    chosen = unwrap.add_mutually_exclusive_group()
    chosen.add_argument("--mask", metavar="MASK",
                        help="the frame's or INPUT's shape; non-zero pixels are excluded")
    chosen.add_argument("--valid", metavar="VALID",
                        help="the frame's or INPUT's shape; only non-zero pixels are used "
                             "(the 1 = valid convention)")
    unwrap.add_argument("--wrap-x", action="store_true",
                        help="the left and right edges (first and last columns) join")
    unwrap.add_argument("--wrap-y", action="store_true",
                        help="the top and bottom edges (first and last rows) join")
    bodies = unwrap.add_mutually_exclusive_group()
    bodies.add_argument("--3d", dest="volume", action="store_true",
                        help="unwrap each 3D volume as one body: a frame is three axes, "
                             "for NIfTI the first three (x, y, z, the default there), "
                             "otherwise the last three (slices, rows, columns)")
    bodies.add_argument("--slices", action="store_true",
                        help="unwrap a NIfTI volume slice by slice, each (x, y) slice on "
                             "its own: each slice then has its own offset, a whole number "
                             "of turns unrelated to its neighbours'")
    unwrap.add_argument("--wrap-z", action="store_true",
                        help="for a volume unwrapped as one body: the first and last "
                             "slices join")
    unwrap.add_argument("--seed", type=_seed, default=1, metavar="N",
                        help="tie-breaking seed, 0 <= N < 2**32 (default 1); the result is "
                             "the same on every run")
    unwrap.add_argument("--workers", type=_workers, default="-1", metavar="N",
                        help="threads, which speed up one frame as well as a stack "
                             "(default -1: every core this process may use; -2: all but "
                             "one, ...; 1: one thread); the result does not depend on it")
    unwrap.add_argument("--band", type=_band, metavar="N",
                        help="unwrap only frame N of a stack, counted from 1 as raster "
                             "tools count bands")
    unwrap.add_argument("--quality", metavar="FILE",
                        help="per-pixel quality, higher = more trustworthy (coherence, "
                             "magnitude): the shape of INPUT or of one frame, finite and "
                             ">= 0 at included pixels; poor pixels are joined last")
    unwrap.add_argument("--smooth", type=_smooth, metavar="K|auto",
                        help="unwrap a copy denoised over K x K pixels (K x K x K voxels with "
                             "--3d; odd K, 0 for none; 5 is a good "
                             "start for noisy data), then move each input pixel by the "
                             "whole turns that put it nearest that copy; 'auto': a copy "
                             "that follows the fringes, its window chosen per pixel "
                             "from its area's noise")
    unwrap.add_argument("--components", metavar="FILE",
                        help="also write the int32 trust components, per frame (0 = turns "
                             "not established, 1 = largest component, ...; docs/trust.md); "
                             "--preview then draws them and the residue density beside the "
                             "result")
    unwrap.add_argument("--order", choices=arguments.ORDERS,
                        help="link order: the method's own (default), or strict: equal "
                             "scores in construction order, each region's first pixel at "
                             "its input value (docs/tiles.md)")
    unwrap.add_argument("--tiles", type=_tile_size, nargs="+", metavar="SIZE",
                        help="ROWS COLUMNS: unwrap each frame tile by tile on the "
                             "workers; SLICES ROWS COLUMNS: each volume block by block. "
                             "The same result as --order strict. Images from a zarr "
                             "store or a GeoTIFF to a zarr store or a GeoTIFF go file to "
                             "file: read, unwrapped and written tile by tile, never a "
                             "whole frame in memory (docs/cli.md)")
    unwrap.add_argument("--scheduler", metavar="ADDRESS",
                        help="with --tiles file to file: the dask.distributed scheduler "
                             "to compute the tiles on, such as tcp://host:8786 (its "
                             "workers read INPUT by its path); without it, dask's local "
                             "threaded scheduler with --workers threads")
    unwrap.add_argument("--memory", type=_byte_size, metavar="SIZE",
                        help="with --tiles file to file on the local scheduler: the most "
                             "tile data kept in memory between steps, such as 2GB or "
                             "500MiB; the rest waits in a temporary folder beside OUTPUT "
                             "(default: half of the memory available at the start)")
    unwrap.add_argument("--residues", metavar="FILE",
                        help="also write the int8 map of phase residues of what was "
                             "unwrapped (+1/-1 at the top-left pixel of each 2x2 loop "
                             "whose wrapped steps do not sum to zero)")
    names = unwrap.add_mutually_exclusive_group()
    names.add_argument("--dataset", metavar="NAME",
                       help="the dataset of an HDF5 INPUT, or the array of a zarr group")
    names.add_argument("--var", metavar="NAME", help="the variable of a NetCDF INPUT")
    unwrap.add_argument("--labels", metavar="FILE",
                        help="also write the int32 region labels, per frame (0 = excluded, "
                             "1 = largest region, ...)")
    unwrap.add_argument("--preview", metavar="FILE.png",
                        help="also draw the result (the first frame of a stack) as a PNG "
                             "(needs matplotlib)")
    unwrap.add_argument("-q", "--quiet", action="store_true",
                        help="print no progress (warnings and errors still); on a "
                             "terminal a bar follows the frames of a stack, or the stages "
                             "of one frame")
    unwrap.set_defaults(run=_run_unwrap)

    demo = commands.add_parser(
        "demo", help="unwrap a built-in synthetic sample and draw it",
        description="Unwrap a synthetic noisy phase map with masked areas, print the time "
                    "and the fraction of pixels unwrapped to the right whole turn, and "
                    "draw input, result and error to a PNG.")
    demo.add_argument("--size", type=_size, default=512, metavar="N",
                      help="the sample is N x N pixels (default 512)")
    demo.add_argument("--out", default="demo.png", metavar="FILE.png",
                      help="where to write the picture (default demo.png)")
    demo.set_defaults(run=_run_demo)
    from . import cli_echoes

    cli_echoes.add_parser(commands, _workers)
    return parser


# The options naming files of `unwrap`, as (option, attribute of the parsed arguments):
# every output is checked against every input and every other output.
INPUT_OPTIONS = (("INPUT", "input"), ("--mask", "mask"), ("--valid", "valid"),
                 ("--quality", "quality"))
OUTPUT_OPTIONS = (("-o", "output"), ("--labels", "labels"), ("--residues", "residues"),
                  ("--components", "components"), ("--preview", "preview"))


def _named(args, options):
    return [(option, getattr(args, name)) for option, name in options
            if getattr(args, name) is not None]


def _inputs(args):
    """(option, path) of every file read."""
    return _named(args, INPUT_OPTIONS)


def _outputs(args):
    """(option, path) of every file written."""
    return _named(args, OUTPUT_OPTIONS)


def _check_distinct(parser, args):
    """A usage error where an output is an input or another output: the same path, a
    link to it or the same file by any other name. Writing it would destroy the input,
    or the output written before it."""
    inputs, outputs = _inputs(args), _outputs(args)
    for index, (option, path) in enumerate(outputs):
        earlier = ([(other_option, other, "an input") for other_option, other in inputs]
                   + [(other_option, other, "an output")
                      for other_option, other in outputs[:index]])
        for other_option, other, what in earlier:
            if io.same_file(path, other):
                same = "is" if os.fspath(path) == os.fspath(other) else "is the same file as"
                parser.error(f"{option} {path} {same} {what} ({other_option} {other}); "
                             f"choose another name")


def _check_paths(parser, args):
    """Extension, option and output checks, before any file is opened."""
    try:
        for path in (args.input, args.output, args.mask, args.valid, args.labels,
                     args.quality, args.residues, args.components):
            if path is not None:
                io.check_format(path)
        if args.preview is not None:
            io.check_format(args.preview, (".png",))
    except io.FileFormatError as exc:
        parser.error(str(exc))
    _check_distinct(parser, args)
    kind = io.family(args.input)
    if args.dataset is not None and kind not in ("hdf5", "zarr"):
        parser.error(f"--dataset names a dataset of an HDF5 input; {args.input} is not one "
                     f"(nor a zarr group, where it names an array)")
    if args.var is not None and kind != "netcdf":
        parser.error(f"--var names a variable of a NetCDF input; {args.input} is not one")
    # An output that cannot be written is better found before a long run than after, and
    # before any other output is written.
    for _, path in _outputs(args):
        io.check_folder_writable(path)


def _check_writers(args, source_family):
    """Every library that the outputs need, found before anything is read or written."""
    for path in (args.output, args.labels, args.components):
        if path is not None:
            io.check_writer(path, source_family)
    if args.preview is not None:
        _matplotlib()


def _matplotlib():
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError:
        raise io.missing_library("pictures", "matplotlib", "plot") from None
    return Figure, FigureCanvasAgg


def _write_preview(path, frame, title, group=None):
    Figure, FigureCanvasAgg = _matplotlib()
    fig = Figure(figsize=(6.4, 5.2), dpi=100, layout="constrained")
    FigureCanvasAgg(fig)
    ax = fig.add_subplot()
    image = ax.imshow(frame, cmap="viridis", interpolation="nearest")
    ax.set_title(title)
    fig.colorbar(image, ax=ax)
    io.replace_output(path, lambda partial: fig.savefig(partial, format="png"), group)


def _residue_density(residue_map, window=15):
    """|residues| per loop, averaged over the window x window box of each pixel."""
    values = np.abs(residue_map.astype(np.float64))
    table = np.pad(values, ((1, 0), (1, 0))).cumsum(0).cumsum(1)
    rows, columns = values.shape
    half = window // 2
    r0, r1 = np.clip(np.arange(rows) - half, 0, rows), np.clip(np.arange(rows) + half + 1, 0, rows)
    c0, c1 = np.clip(np.arange(columns) - half, 0, columns), np.clip(np.arange(columns) + half + 1, 0, columns)
    box = (table[r1][:, c1] - table[r0][:, c1] - table[r1][:, c0] + table[r0][:, c0])
    return box / np.outer(r1 - r0, c1 - c0)


def _write_trust_preview(path, frame, title, components, density, group=None):
    """The result beside its components and its residue density, to see what to trust."""
    Figure, FigureCanvasAgg = _matplotlib()
    fig = Figure(figsize=(15, 4.8), dpi=100, layout="constrained")
    FigureCanvasAgg(fig)
    panels = ((frame, title, "viridis"),
              (np.ma.MaskedArray(components, mask=components == 0),
               "components (blank: turns not established)", "tab20"),
              (density, "residues per loop, 15 x 15 mean", "magma"))
    for k, (data, name, colours) in enumerate(panels):
        ax = fig.add_subplot(1, 3, k + 1)
        image = ax.imshow(data, cmap=colours, interpolation="nearest")
        ax.set_title(name)
        fig.colorbar(image, ax=ax, shrink=0.8)
    io.replace_output(path, lambda partial: fig.savefig(partial, format="png"), group)


def _frame_axis_count(args):
    return 3 if args.volume else 2


def _check_frame_size(path, kind, shape, count=2):
    """Refuse, from its header, a frame larger than the engine handles, before its data
    is read into memory."""
    axes = io.default_frame_axes(kind, len(shape), count) if shape is not None else None
    if axes is None:
        return
    sides = [int(shape[axis]) for axis in axes]
    pixels = int(np.prod(sides, dtype=object))
    limit = engine.load().MAX_PIXELS
    if pixels > limit:
        raise CommandError(f"{path}: {' x '.join(map(str, sides))} is {pixels} pixels; the "
                           f"engine handles at most {limit}")


# --- the frames --------------------------------------------------------------------------

# A frame is any number of axes (two today; a 3D mode would name three): they are moved
# last, and every other axis is flattened into one leading axis of frames.

def _last(axes):
    return tuple(range(-len(axes), 0))


def _to_frames(array, axes):
    """``array`` with its frame axes last, flattened to (frames, *frame), and the shape
    it had before flattening."""
    moved = np.moveaxis(array, axes, _last(axes))
    return moved.reshape((-1,) + moved.shape[-len(axes):]), moved.shape


def _from_frames(frames, moved_shape, axes):
    return np.moveaxis(frames.reshape(moved_shape), _last(axes), axes)


def _selection(stored, path, label, args, input_shape):
    """The file's pixels as flat frames, or its frame shared by every frame, or None.
    The file's only dataset or variable is used; with --band, a file of the input's
    whole shape gives the same band."""
    if path is None:
        return None
    data = io.read(path).data
    if args.band is not None and input_shape is not None and data.shape == tuple(input_shape):
        axis = io.band_axis(io.family(args.input), data.shape, path)
        data = io.pick_frame(data, axis, args.band, path)
    try:
        excluded = arguments.excluded_by_flags(data, label)
    except TypeError as exc:
        raise CommandError(f"{path}: {exc}") from None
    # A mask comes back as the pixels it excludes, a valid file as the pixels it uses.
    chosen = excluded if label == "mask" else ~excluded
    if data.shape == stored.data.shape:
        return _to_frames(chosen, stored.frame_axes)[0]
    if data.shape == stored.frame_shape:
        return chosen
    frame = (f" and from its frame shape {stored.frame_shape}"
             if stored.frame_shape != stored.data.shape else "")
    raise CommandError(f"{path}: {label} shape {data.shape} differs from the phase shape "
                       f"{stored.data.shape}{frame}")


def _quality_frames(stored, path, args, input_shape):
    """The quality file's values as flat frames, or its frame shared by every frame."""
    data = io.read(path).data
    if args.band is not None and input_shape is not None and data.shape == tuple(input_shape):
        axis = io.band_axis(io.family(args.input), data.shape, path)
        data = io.pick_frame(data, axis, args.band, path)
    if data.shape == stored.data.shape:
        return _to_frames(data, stored.frame_axes)[0]
    if data.shape == stored.frame_shape:
        return data
    raise CommandError(f"{path}: quality shape {data.shape} differs from the phase shape "
                       f"{stored.data.shape}")


def _progress(args, frames):
    """On a terminal only, (frame bar, stage bar): a bar over the frames of a stack, or
    one over the engine's stages for a single frame; (None, None) elsewhere."""
    if args.quiet or not sys.stderr.isatty():
        return None, None
    if frames < 2:
        return None, StageBar(PROG)
    return bar(frames, "frame", PROG), None


def _warning_text(warning):
    """A warning of the API as the command line says it: the residue advice names the
    options rather than the API's keywords."""
    if isinstance(warning.message, ResidueWarning):
        return residue_advice(warning.message.density, warning.message.smooth,
                              "--smooth ", "--quality FILE", "--residues FILE",
                              "--components FILE")
    return str(warning.message)


def unwrap_frames(phase, mask=None, valid=None, *, chunk=None, progress=None, stages=None,
                  quality=None, **options):
    """Unwrap a (frames, *frame) stack in groups of ``chunk`` frames (all at once
    by default), advancing ``progress`` after each group and passing ``stages`` to each
    call as its progress callable. Each frame is unwrapped on its own, so the grouping
    changes nothing in the result.

    Returns (unwrapped, excluded, labels, warnings): the data as the API returns it,
    the excluded pixels, the labels, and the warnings raised, one per place that
    raised them, from the groups that were not wholly excluded (the caller reports
    that case itself, for the whole run)."""
    count = phase.shape[0]
    chunk = count if chunk is None else max(1, chunk)
    unwrapped = excluded = labels = None
    raised = {}
    for start in range(0, count, chunk):
        part = slice(start, min(start + chunk, count))

        def select(pixels):  # a frame's shape is shared by every group
            return pixels if pixels is None or pixels.ndim < phase.ndim else pixels[part]

        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result, part_labels = unwrap(phase[part], mask=select(mask), valid=select(valid),
                                         quality=select(quality), return_labels=True,
                                         progress=stages, **options)
        data, hidden = np.ma.getdata(result), np.ma.getmaskarray(result)
        if chunk == count:  # one call: its arrays are the result, no copies
            unwrapped, excluded, labels = data, hidden, part_labels
        else:
            if unwrapped is None:
                unwrapped = np.empty(phase.shape, data.dtype)
                excluded = np.empty(phase.shape, bool)
                labels = np.empty(phase.shape, part_labels.dtype)
            unwrapped[part], excluded[part], labels[part] = data, hidden, part_labels
        if not hidden.all():
            for warning in caught:
                raised.setdefault((warning.category, warning.filename, warning.lineno),
                                  _warning_text(warning))
        if progress is not None:
            progress.update(part.stop - part.start)
    return unwrapped, excluded, labels, list(raised.values())


def _exclusion_cause(args, stored, mask, valid, nodata_hits):
    """Why every pixel is excluded: the likeliest of the sources, in words. Numpy or
    dask arrays alike (those of a file-to-file run are read once more, tile by tile)."""
    if args.mask is not None and bool(mask.all()):
        return (f"{args.mask} marks every pixel as excluded (non-zero = excluded); if "
                f"non-zero means valid there, pass it with --valid")
    if args.valid is not None and not bool(valid.any()):
        return (f"{args.valid} marks no pixel as valid (non-zero = valid); if non-zero "
                f"means excluded there, pass it with --mask")
    if nodata_hits is not None and bool(nodata_hits.all()):
        return f"every pixel equals the nodata value {stored.nodata} of {args.input}"
    data = stored.data
    if data.dtype.kind in "fc" and not bool(np.isfinite(data).any()):
        return f"{args.input} holds no finite value"
    if data.dtype.kind == "c" and not bool((data != 0).any()):
        return f"{args.input} holds only complex zeros, which have no phase"
    return ("the mask, the nodata value and the non-finite or zero values together cover "
            "every pixel")


def _warn_all_excluded(args, stored, mask, valid, nodata_hits):
    _warn(f"every pixel is excluded: {_exclusion_cause(args, stored, mask, valid, nodata_hits)}")


def _warn_empty_frames(empty, frames):
    """Of a stack not all excluded: how many of its frames are."""
    if empty:
        _warn(f"{empty} of {frames} frames have every pixel excluded")


def _run_unwrap(parser, args):
    _check_paths(parser, args)
    if args.tiles is not None and len(args.tiles) not in (2, 3):
        parser.error("--tiles takes ROWS COLUMNS, or SLICES ROWS COLUMNS for volumes")
    name = args.dataset or args.var
    kind, shape = io.probe(args.input, name)
    # A NIfTI volume is one body, as MRI users expect; slices only on request.
    if args.slices and kind != "nifti":
        raise CommandError(f"--slices unwraps a NIfTI volume slice by slice; {args.input} "
                           f"is not a NIfTI image, and its stacks are unwrapped frame by "
                           f"frame already")
    whole = "--3d unwraps each volume as one body"
    if kind == "nifti" and not args.slices and shape is not None and len(shape) >= 3:
        args.volume = True
        whole = "a NIfTI volume is unwrapped as one body (--slices: slice by slice)"
    if args.wrap_z and not args.volume:
        raise CommandError("--wrap-z joins the slices of a volume: it needs --3d")
    if args.volume and args.residues is not None:
        raise CommandError(f"--residues works on 2D frames; {whole}")
    if args.volume and (args.components is not None or args.smooth == "auto"):
        raise CommandError(f"--components and --smooth auto work on 2D frames; {whole}")
    if args.volume and args.band is not None:
        raise CommandError(f"--band picks one 2D frame of a stack; {whole}, and all of "
                           f"the file's volumes are unwrapped")
    _check_frame_size(args.input, kind, shape, _frame_axis_count(args))
    _check_writers(args, kind)
    if _file_to_file(args, kind):
        if not _named(args, WHOLE_FRAME_OPTIONS):
            return _run_file_to_file(args, name, shape)
        _check_whole_frames_fit(args, name, shape)
    for option in ("scheduler", "memory"):
        if getattr(args, option) is not None:
            raise CommandError(_FILE_TO_FILE_RULE.format(what=f"--{option}"))
    stored = io.read(args.input, name, args.band)
    if args.volume:
        stored.frame_axes = io.default_frame_axes(stored.family, stored.data.ndim, 3)
        if stored.frame_axes is None:
            raise CommandError(f"{args.input}: --3d expects a 3D array or a stack of them, "
                               f"found shape {stored.data.shape}")
    _check_phase(stored, args.input)
    phase, moved_shape = _to_frames(stored.data, stored.frame_axes)
    given_mask = mask = _selection(stored, args.mask, "mask", args, shape)
    given_valid = valid = _selection(stored, args.valid, "valid", args, shape)
    nodata_hits = None
    if stored.nodata is not None and not np.isnan(stored.nodata):
        nodata_hits = phase == stored.nodata
        if mask is not None:
            mask = mask | nodata_hits
        elif valid is not None:
            valid = valid & ~nodata_hits
        else:
            mask = nodata_hits

    quality = None if args.quality is None else _quality_frames(stored, args.quality, args,
                                                                   shape)
    frames, frame = phase.shape[0], phase.shape[1:]
    engine.load()  # loaded before the clock starts, so the time is the unwrapping alone
    what = (f"{frame[0]} rows x {frame[1]} columns" if len(frame) == 2
            else " x ".join(map(str, frame)))
    _say(args, f"unwrapping {args.input} ({what if frames == 1 else f'{frames} frames of {what}'})"
               f" ...")
    progress, stages = _progress(args, frames)
    start = time.perf_counter()
    try:
        unwrapped, excluded, labels, raised = unwrap_frames(
            phase, mask, valid, chunk=args.workers if progress is not None else None,
            progress=progress, stages=stages, axes=_last(stored.frame_axes),
            wrap_around=(args.wrap_z,) * args.volume + (args.wrap_y, args.wrap_x),
            seed=args.seed, workers=args.workers, quality=quality, smooth=args.smooth,
            order=args.order, tiles=None if args.tiles is None else tuple(args.tiles))
    except (TypeError, ValueError) as exc:
        raise CommandError(f"{args.input}: {exc}") from None
    finally:
        for shown in (progress, stages):
            if shown is not None:
                shown.close()
    seconds = time.perf_counter() - start
    for line in raised:
        _warn(line)
    if excluded.all():
        _warn_all_excluded(args, stored, given_mask, given_valid, nodata_hits)
    elif frames > 1:
        _warn_empty_frames(int(np.count_nonzero(excluded.all(axis=_last(frame)))), frames)
    _say(args, f"unwrapped in {seconds:.3f} s, {int(labels.max())} region(s)"
               + (" in the most divided frame" if frames > 1 else ""))

    # Excluded pixels carry the input's nodata value, or NaN: the result is floating
    # point, and no format here holds a separate mask. Labels have 0 there.
    # Filled in place, to spare a copy of the image, unless that place is the input.
    written = unwrapped.astype(arguments.file_dtype(stored.data.dtype), copy=False)
    if np.may_share_memory(written, stored.data):
        written = written.copy()
    written[excluded] = np.nan if stored.nodata is None else stored.nodata
    flat = (args.wrap_y, args.wrap_x)
    # Every output is staged beside its target and all appear together at the end: a
    # failure on the way leaves every old file as it was.
    with io.OutputGroup() as group:
        io.write(args.output, _from_frames(written, moved_shape, stored.frame_axes), stored,
                 group=group)
        if args.labels is not None:
            io.write(args.labels, _from_frames(labels, moved_shape, stored.frame_axes),
                     stored, kind="labels", group=group)
        found = None
        if args.components is not None:
            found = components(phase, unwrapped, excluded, axes=_last(stored.frame_axes),
                               wrap_around=flat, workers=args.workers)
            io.write(args.components, _from_frames(found, moved_shape, stored.frame_axes),
                     stored, kind="components", group=group)
        residue_map = None
        if args.residues is not None:
            residue_map = residues(phase, mask, valid=valid, axes=_last(stored.frame_axes),
                                   wrap_around=flat, smooth=args.smooth, workers=args.workers)
            io.write(args.residues, _from_frames(residue_map, moved_shape, stored.frame_axes),
                     stored, kind="residues", group=group)
        if args.preview is not None:
            title = "unwrapped phase (rad)" + (f", frame 1 of {frames}" if frames > 1 else "")
            picture, hidden = written[0], excluded[0]
            if picture.ndim == 3:  # a volume: its middle slice along the first frame axis
                middle = picture.shape[0] // 2
                picture, hidden = picture[middle], hidden[middle]
                title += f", slice {middle + 1} of {written.shape[1]}"
            picture = np.ma.MaskedArray(picture, mask=hidden)
            if found is None:
                _write_preview(args.preview, picture, title, group)
            else:
                if residue_map is None:
                    residue_map = residues(phase[:1], excluded[:1],
                                           axes=_last(stored.frame_axes), wrap_around=flat,
                                           smooth=args.smooth, workers=args.workers)
                _write_trust_preview(args.preview, picture, title, found[0],
                                     _residue_density(residue_map[0]), group)
    for _, path in _outputs(args):
        _say(args, f"wrote {path}")
    return 0


# --- file to file, tile by tile (phasemerge.out_of_core) -----------------------------------

_FILE_TO_FILE_RULE = ("{what} is for file-to-file runs: --tiles, INPUT a zarr store or a "
                      "GeoTIFF, and -o (and --labels, --residues) a zarr store or a TIFF")

# The options that need whole frames in memory: a file-to-file run given one of them
# unwraps in memory, once _check_whole_frames_fit finds room for it.
WHOLE_FRAME_OPTIONS = (("--components", "components"),)

# What a run in memory holds per pixel beside the input's own bytes: the engine's tables
# (about 25 bytes a pixel on one thread, more on many and with a guide), the result, the
# labels, the excluded pixels and the trust components.
WHOLE_FRAME_BYTES_PER_PIXEL = 48


def _check_phase(stored, path):
    """Refuses an input that holds no 2D frames, an unusable dtype or nothing at all."""
    if stored.frame_axes is None:
        raise CommandError(f"{path}: expected a 2D array or a stack of them, found "
                           f"shape {stored.data.shape}")
    try:
        arguments.check_phase_dtype(stored.data.dtype)
    except TypeError as exc:
        raise CommandError(f"{path}: {exc}") from None
    if stored.data.size == 0:
        raise CommandError(f"{path}: phase is empty (shape {stored.data.shape})")


def _file_to_file(args, kind):
    """Whether this run can read, unwrap and write tile by tile (the options of
    WHOLE_FRAME_OPTIONS aside, which need whole frames)."""
    from . import out_of_core

    outputs = [path for path in (args.output, args.labels, args.residues) if path is not None]
    return (args.tiles is not None and len(args.tiles) == 2 and not args.volume
            and kind in io.LAZY_FAMILIES
            and all(io.family(path) in out_of_core.WRITABLE for path in outputs))


def _check_whole_frames_fit(args, name, shape):
    """Refuses a run that the options of WHOLE_FRAME_OPTIONS take from file to file into
    memory when its frames would not fit there."""
    from dask.utils import format_bytes

    from . import out_of_core

    named = [option for option, _ in _named(args, WHOLE_FRAME_OPTIONS)]
    given = " and ".join(named)
    need = "need" if len(named) > 1 else "needs"
    for option in ("scheduler", "memory"):
        if getattr(args, option) is not None:
            raise CommandError(f"--{option} is for runs tile by tile, and {given} {need} "
                               f"whole frames in memory: leave out {given} to go file to "
                               f"file")
    data = io.read_lazy(args.input, name, args.band, args.tiles).data
    needed = data.size * (data.dtype.itemsize + WHOLE_FRAME_BYTES_PER_PIXEL)
    available = out_of_core.available_memory()
    if needed > available:
        raise CommandError(f"{given} {need} whole frames in memory: {args.input} "
                           f"({' x '.join(map(str, data.shape))}) would take about "
                           f"{format_bytes(needed)}, and {format_bytes(available)} is "
                           f"available; "
                           f"leave out {given} to go file to file, tile by tile")


def _lazy_companion(stored, path, label, args, input_shape):
    """A --mask, --valid or --quality file as a lazy array of the input's shape or one
    frame's. Zarr stores and GeoTIFFs are read tile by tile, other files whole; with
    --band, a file of the input's whole shape gives the same band."""
    import dask.array as da

    if io.probe(path)[0] in io.LAZY_FAMILIES:
        data = io.read_lazy(path, tiles=args.tiles).data
    else:
        data = da.from_array(io.read(path).data, chunks=-1)
    if args.band is not None and input_shape is not None and data.shape == tuple(input_shape):
        data = da.take(data, args.band - 1, axis=io.band_axis(io.family(args.input),
                                                               data.shape, path))
    if data.shape not in (stored.data.shape, stored.frame_shape):
        raise CommandError(f"{path}: {label} shape {data.shape} differs from the phase "
                           f"shape {stored.data.shape}")
    return data


def _lazy_selection(stored, path, label, args, input_shape):
    """A --mask or --valid file as the lazy pixels it excludes (see _lazy_companion)."""
    if path is None:
        return None
    data = _lazy_companion(stored, path, label, args, input_shape)
    try:
        return arguments.excluded_by_flags(data, label)
    except TypeError as exc:
        raise CommandError(f"{path}: {exc}") from None


def _tile_bar(args, count):
    """On a terminal only, a bar over the ``count`` tiles written; None elsewhere."""
    if args.quiet or not sys.stderr.isatty():
        return None
    return bar(count, "tile", PROG)


def _run_file_to_file(args, name, shape):
    from . import out_of_core

    for module in ("dask.array", "zict"):
        io.common.require(module, "file-to-file runs (--tiles with a zarr store or a "
                                  "GeoTIFF)", "dask and zict", "zarr")
    for path in (args.output, args.labels, args.residues):
        if path is not None and io.family(path) == "tiff":
            io.check_writer(path, "geotiff")  # windows are written through rasterio
    if args.scheduler is not None and args.memory is not None:
        raise CommandError("--memory bounds the local scheduler; on a cluster the "
                           "workers' own memory limits apply")
    stored = io.read_lazy(args.input, name, args.band, args.tiles)
    _check_phase(stored, args.input)
    masked = _lazy_selection(stored, args.mask, "mask", args, shape)
    unused = _lazy_selection(stored, args.valid, "valid", args, shape)
    excluded = unused if masked is None else masked
    hits = None
    if stored.nodata is not None and not np.isnan(stored.nodata):
        hits = stored.data == stored.nodata
        excluded = hits if excluded is None else excluded | hits
    quality = None
    if args.quality is not None:
        quality = _lazy_companion(stored, args.quality, "quality", args, shape)
    wrap = (args.wrap_y, args.wrap_x)
    try:
        result, labels = out_of_core.lazy_result(
            stored, excluded, tiles=tuple(args.tiles), wrap_around=wrap, seed=args.seed,
            labels=args.labels is not None, fill=stored.nodata, quality=quality,
            smooth=args.smooth)
        outputs = [(args.output, result, "result")]
        if labels is not None:
            outputs.append((args.labels, labels, "labels"))
        if args.residues is not None:
            outputs.append((args.residues, out_of_core.lazy_residues(
                stored.data, excluded, chunks=result.chunks, wrap_around=wrap,
                smooth=args.smooth), "residues"))
    except (TypeError, ValueError) as exc:
        raise CommandError(f"{args.input}: {exc}") from None
    count = out_of_core.tile_count(stored.data.shape, args.tiles)
    where = f"on {args.scheduler}" if args.scheduler else f"on {args.workers} thread(s)"
    _say(args, f"unwrapping {args.input} ({' x '.join(map(str, stored.data.shape))}) in "
               f"{count} tiles of {args.tiles[0]} x {args.tiles[1]}, file to file, {where} ...")
    progress = _tile_bar(args, count)
    start = time.perf_counter()
    try:
        # The graph warns as the numpy call does, from the task that sees every tile's
        # tally: in this process on the local scheduler, and on a cluster once its
        # record comes back with the tiles.
        with warnings.catch_warnings(record=True) as caught, io.OutputGroup() as group:
            warnings.simplefilter("always")
            preview = None
            if args.preview is not None:
                preview = out_of_core.PreviewTiles(result.shape, result.dtype)
            found = out_of_core.write_tiles(outputs, stored, tuple(args.tiles),
                                            workers=args.workers, scheduler=args.scheduler,
                                            progress=progress, memory=args.memory,
                                            group=group, preview=preview)
            if preview is not None:
                _write_preview(args.preview, *_tiled_picture(preview, stored, result.shape),
                               group)
    except ValueError as exc:  # a quality the tiles refuse
        raise CommandError(f"{args.quality or args.input}: {exc}") from None
    finally:
        if progress is not None:
            progress.close()
    seconds = time.perf_counter() - start
    all_excluded = False
    for warning in caught:
        if issubclass(warning.category, ExcludedWarning):
            all_excluded = True
            _warn_all_excluded(args, stored, masked, None if unused is None else ~unused,
                               hits)
        else:
            _warn(_warning_text(warning))
    frames = sum(record.frames for record in found)
    if frames > 1 and not all_excluded:
        _warn_empty_frames(sum(record.empty_frames for record in found), frames)
    _say(args, f"unwrapped in {seconds:.3f} s")
    for _, path in _outputs(args):
        _say(args, f"wrote {path}")
    return 0


def _tiled_picture(preview, stored, shape):
    """(picture, title) of a preview gathered from the tiles, as the run in memory
    draws the first frame, its excluded pixels (NaN or nodata) left blank."""
    picture = preview.picture
    hidden = np.isnan(picture)
    if stored.nodata is not None and not np.isnan(stored.nodata):
        hidden |= picture == stored.nodata
    frames = int(np.prod(shape[:-2], dtype=np.int64))
    title = "unwrapped phase (rad)" + (f", frame 1 of {frames}" if frames > 1 else "")
    if preview.step > 1:
        title += f", one pixel in {preview.step} along each axis"
    return np.ma.MaskedArray(picture, mask=hidden), title


def _run_demo(parser, args):
    from . import demo

    if io.extension(args.out) != ".png":
        parser.error(f"{args.out}: the demo writes a PNG; use a .png name")
    _matplotlib()
    demo.run(args.size, args.out, log=print)
    return 0


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        return args.run(parser, args)
    except (CommandError, io.FileFormatError, ValueError, TypeError) as exc:
        message = str(exc)
    except OSError as exc:
        where = f"{exc.filename}: " if exc.filename else ""
        message = f"{where}{exc.strerror or exc}"
    except MemoryError as exc:
        message = f"out of memory ({exc})" if str(exc) else "out of memory"
    except ImportError as exc:
        message = str(exc)
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    print(f"{PROG}: error: {message}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
