"""The ``phasemerge`` command line.

    phasemerge unwrap INPUT -o OUTPUT [--mask MASK] [--wrap-x] [--wrap-y] [--seed N]
                     [--quality FILE] [--smooth K] [--residues FILE]
                     [--labels FILE] [--preview FILE.png]
    phasemerge demo [--size N] [--out FILE.png]

Exit status: 0 on success, 2 for a usage error (argparse's convention: a bad option,
extension or seed), 1 for anything that fails on the way (a missing or unreadable
file, a shape mismatch, too little memory). Errors are one line on stderr.
"""

import argparse
import os
import sys
import time
import warnings

import numpy as np

from . import __version__
from . import io

PROG = "phasemerge"


class CommandError(Exception):
    """A failure to report on one line, with exit status 1."""


def _say(args, line):
    if not getattr(args, "quiet", False):
        print(f"{PROG}: {line}", file=sys.stderr, flush=True)


def _seed(text):
    try:
        value = int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if not 0 <= value < 2**32:
        raise argparse.ArgumentTypeError(f"must satisfy 0 <= N < 2**32: {text}")
    return value


def _size(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if not 16 <= value <= 8192:
        raise argparse.ArgumentTypeError(f"must be between 16 and 8192: {text}")
    return value


def _window(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value < 1 or value % 2 == 0:
        raise argparse.ArgumentTypeError(f"must be an odd window size, 1 or more: {text}")
    return value


def build_parser():
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Unwrap 2D phase maps by reliability-ordered region merging.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    unwrap = commands.add_parser(
        "unwrap", help="unwrap a phase map stored in a file",
        description="Unwrap the 2D phase map in INPUT (radians) and write it to OUTPUT. "
                    "Files are .npy or .tif/.tiff; float32 and float64 are kept, other "
                    "real types are written as float64. Excluded pixels (MASK non-zero, "
                    "or non-finite input) are written as NaN.")
    unwrap.add_argument("input", metavar="INPUT", help="wrapped phase (.npy, .tif, .tiff)")
    unwrap.add_argument("-o", "--output", metavar="OUTPUT", required=True,
                        help="where to write the unwrapped phase (.npy, .tif, .tiff)")
    unwrap.add_argument("--mask", metavar="MASK",
                        help="same shape as INPUT; non-zero pixels are excluded")
    unwrap.add_argument("--wrap-x", action="store_true",
                        help="the left and right edges (first and last columns) join")
    unwrap.add_argument("--wrap-y", action="store_true",
                        help="the top and bottom edges (first and last rows) join")
    unwrap.add_argument("--seed", type=_seed, metavar="N",
                        help="make the result reproducible: 0 <= N < 2**32")
    unwrap.add_argument("--quality", metavar="FILE",
                        help="per-pixel quality, higher = more trustworthy (coherence, "
                             "magnitude): same shape as INPUT, finite and >= 0 at "
                             "included pixels; poor pixels are joined last")
    unwrap.add_argument("--smooth", type=_window, metavar="K",
                        help="unwrap a copy denoised over K x K pixels (odd K; 5 is a good "
                             "start for noisy data), then move each input pixel by the "
                             "whole turns that put it nearest that copy")
    unwrap.add_argument("--residues", metavar="FILE",
                        help="also write the int8 map of phase residues of what was "
                             "unwrapped (+1/-1 at the top-left pixel of each 2x2 loop "
                             "whose wrapped steps do not sum to zero)")
    unwrap.add_argument("--labels", metavar="FILE",
                        help="also write the int32 region labels (0 = excluded, 1 = "
                             "largest region, ...)")
    unwrap.add_argument("--preview", metavar="FILE.png",
                        help="also draw the result as a PNG (needs matplotlib)")
    unwrap.add_argument("-q", "--quiet", action="store_true", help="print no progress")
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
    return parser


def _check_paths(parser, args):
    """Extension checks, before any work is done."""
    try:
        for path in (args.input, args.output, args.mask, args.labels, args.quality,
                     args.residues):
            if path is not None:
                io.check_format(path)
        if args.preview is not None:
            io.check_format(args.preview, (".png",))
    except io.FileFormatError as exc:
        parser.error(str(exc))
    # An output that cannot be written is better found before a long run than after.
    for path in (args.output, args.labels, args.residues, args.preview):
        if path is not None:
            folder = os.path.dirname(os.path.abspath(path))
            if not os.path.isdir(folder):
                raise CommandError(f"{path}: no such directory {folder}")


def _matplotlib():
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError:
        raise CommandError("pictures need matplotlib: pip install 'phasemerge[plot]'") from None
    return Figure, FigureCanvasAgg


def _write_preview(path, unwrapped):
    Figure, FigureCanvasAgg = _matplotlib()
    fig = Figure(figsize=(6.4, 5.2), dpi=100, layout="constrained")
    FigureCanvasAgg(fig)
    ax = fig.add_subplot()
    image = ax.imshow(unwrapped, cmap="viridis", interpolation="nearest")
    ax.set_title("unwrapped phase (rad)")
    fig.colorbar(image, ax=ax)
    fig.savefig(path, format="png")


def _check_stored_size(path):
    """Refuse, from its header, an image larger than the engine handles, before its data
    is read into memory."""
    from .api import _engine

    shape = io.stored_shape(path)
    if shape is None or len(shape) != 2:
        return
    pixels = int(shape[0]) * int(shape[1])
    limit = _engine().MAX_PIXELS
    if pixels > limit:
        raise CommandError(f"{path}: {shape[0]} x {shape[1]} is {pixels} pixels; the "
                           f"engine handles at most {limit}")


def _run_unwrap(parser, args):
    from .api import ResidueWarning, _engine, residue_advice, residues, unwrap

    _check_paths(parser, args)
    _check_stored_size(args.input)
    phase = io.read_array(args.input)
    if phase.ndim != 2:
        raise CommandError(f"{args.input}: expected a 2D array, found shape {phase.shape}")
    mask = io.read_array(args.mask) if args.mask is not None else None
    if mask is not None and mask.shape != phase.shape:
        raise CommandError(f"{args.mask}: mask shape {mask.shape} differs from the "
                           f"phase shape {phase.shape}")
    if mask is not None and mask.dtype.kind not in "biuf":
        raise CommandError(f"{args.mask}: mask must be boolean or numeric; got dtype "
                           f"{mask.dtype}")
    quality = io.read_array(args.quality) if args.quality is not None else None
    if quality is not None and quality.shape != phase.shape:
        raise CommandError(f"{args.quality}: quality shape {quality.shape} differs from "
                           f"the phase shape {phase.shape}")
    rows, columns = phase.shape
    _engine()  # loaded before the clock starts, so the time is the unwrapping alone
    _say(args, f"unwrapping {args.input} ({rows} rows x {columns} columns) ...")
    start = time.perf_counter()
    wrap_around = (args.wrap_y, args.wrap_x)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", UserWarning)
            unwrapped, labels = unwrap(phase, mask, wrap_around=wrap_around, seed=args.seed,
                                       return_labels=True, quality=quality,
                                       smooth=args.smooth)
    except (TypeError, ValueError) as exc:
        raise CommandError(f"{args.input}: {exc}") from None
    for warning in caught:
        if isinstance(warning.message, ResidueWarning):
            text = residue_advice(warning.message.density, warning.message.smooth,
                                  "--smooth ", "--quality FILE", "--residues FILE")
        else:
            text = str(warning.message)
        print(f"{PROG}: warning: {text}", file=sys.stderr, flush=True)
    _say(args, f"unwrapped in {time.perf_counter() - start:.3f} s, "
               f"{int(labels.max())} region(s)")
    # Neither format holds a mask: excluded pixels are written as NaN (the result is
    # always floating point), and the labels file has 0 there.
    data = np.ma.filled(unwrapped, np.nan)
    io.write_array(args.output, data)
    _say(args, f"wrote {args.output}")
    if args.labels is not None:
        io.write_array(args.labels, labels)
        _say(args, f"wrote {args.labels}")
    if args.residues is not None:
        io.write_array(args.residues, residues(phase, mask, wrap_around=wrap_around,
                                               smooth=args.smooth))
        _say(args, f"wrote {args.residues}")
    if args.preview is not None:
        _write_preview(args.preview, unwrapped)
        _say(args, f"wrote {args.preview}")
    return 0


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
