"""``phasemerge echoes``: multi-echo MRI phase from NIfTI files, unwrapped consistently
across echoes, with the field map (the method: docs/mri.md).

    phasemerge echoes INPUT [INPUT ...] -o OUTPUT [--echo-times T1,T2,...]
                      [--magnitude MAG [MAG ...]] [--mask MASK | --valid VALID]
                      [--field-map FILE] [--field-map-std FILE] [--used FILE]
                      [--template N] [--bipolar] [--unwrapped] [--workers N] [-q]

INPUT is one 4D file (x, y, z, echo) or one 3D file per echo, in echo order (as
dcm2niix writes them). The echo times come from ``--echo-times`` (seconds), or else from
the JSON sidecar next to each input (INPUT with .json for .nii/.nii.gz): ``EchoTime``
(seconds, BIDS) in each echo's sidecar, or a list ``EchoTimes`` in a 4D file's.
"""

import json

import numpy as np

from . import io

SIDECAR = ".json"
ECHO_TIME_KEY = "EchoTime"
ECHO_TIMES_KEY = "EchoTimes"
# Wrapped radians span one turn; a little over it (rounding) is still radians.
_RADIAN_SPAN = 2 * np.pi * 1.01


def add_parser(commands, workers_type):
    """The ``echoes`` subcommand on ``commands`` (argparse subparsers)."""
    echoes = commands.add_parser(
        "echoes", help="unwrap multi-echo MRI phase consistently across echoes",
        description="Unwrap multi-echo gradient-echo phase (radians) so that every voxel's "
                    "echoes are consistent: the offset at echo time zero is removed, one "
                    "template echo is unwrapped in 3D and every other echo takes the whole "
                    "turns nearest the template's prediction. INPUT: one 4D NIfTI (x, y, z, "
                    "echo) or one 3D NIfTI per echo. Echo times: --echo-times, or the JSON "
                    "sidecars (EchoTime per file, or EchoTimes in a 4D file's). Writes the "
                    "unwrapped echoes as one 4D NIfTI with the input's affine, excluded "
                    "voxels as NaN.")
    echoes.add_argument("inputs", nargs="+", metavar="INPUT",
                        help="wrapped phase: a 4D file, or one 3D file per echo in order")
    echoes.add_argument("-o", "--output", metavar="OUTPUT", required=True,
                        help="where to write the unwrapped echoes (4D)")
    echoes.add_argument("--echo-times", type=_times, metavar="T1,T2,...",
                        help="echo times in seconds, comma-separated (default: the sidecars)")
    echoes.add_argument("--magnitude", nargs="+", metavar="MAG",
                        help="magnitude: like INPUT (4D, or one 3D file per echo), or one "
                             "3D file; weights the unwrapping and the fit and sets the "
                             "automatic mask")
    chosen = echoes.add_mutually_exclusive_group()
    chosen.add_argument("--mask", metavar="MASK",
                        help="3D; non-zero voxels are excluded (default: with a magnitude, "
                             "Otsu's threshold on it)")
    chosen.add_argument("--valid", metavar="VALID",
                        help="3D; only non-zero voxels are used (a brain mask)")
    echoes.add_argument("--field-map", metavar="FILE", help="also write B0 in Hz (3D)")
    echoes.add_argument("--field-map-std", metavar="FILE",
                        help="also write the field map's standard error in Hz (3D)")
    echoes.add_argument("--used", metavar="FILE",
                        help="also write the uint8 mask of the voxels used (1) (3D)")
    echoes.add_argument("--template", type=int, metavar="N",
                        help="the echo unwrapped in space, counted from 1 (default 1)")
    echoes.add_argument("--bipolar", action="store_true",
                        help="bipolar readouts: odd and even echoes get offsets of their own "
                             "(needs 4 echoes)")
    echoes.add_argument("--unwrapped", action="store_true",
                        help="INPUT is already unwrapped in space, echo by echo: only make "
                             "the echoes consistent")
    echoes.add_argument("--workers", type=workers_type, default=1, metavar="N",
                        help="threads (default 1; -1: every core)")
    echoes.add_argument("-q", "--quiet", action="store_true", help="print no progress")
    echoes.set_defaults(run=run)
    return echoes


def _times(text):
    import argparse

    try:
        times = [float(part) for part in text.split(",") if part.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a comma-separated list of seconds: {text!r}")
    if not times:
        raise argparse.ArgumentTypeError("no echo times given")
    return times


def sidecar_path(path):
    """The JSON sidecar of a NIfTI (or other) file: its name with .json for the extension."""
    suffix = io.extension(path)
    return path[:len(path) - len(suffix)] + SIDECAR


def _sidecar(path):
    where = sidecar_path(path)
    try:
        with open(where) as stream:
            return json.load(stream), where
    except FileNotFoundError:
        return None, where
    except (json.JSONDecodeError, UnicodeDecodeError) as exc:
        raise ValueError(f"{where}: not a readable JSON sidecar ({exc})") from None


def echo_times_from_sidecars(paths, echoes):
    """Seconds: ``EchoTime`` from each file's sidecar, or ``EchoTimes`` from a single
    4D file's."""
    if len(paths) == 1 and echoes > 1:
        content, where = _sidecar(paths[0])
        if content is None:
            raise ValueError(f"no echo times: give --echo-times, or a sidecar {where} with "
                             f"{ECHO_TIMES_KEY}")
        if ECHO_TIMES_KEY in content:
            return _numbers(content[ECHO_TIMES_KEY], where, ECHO_TIMES_KEY)
        raise ValueError(f"{where} has no {ECHO_TIMES_KEY} list for the {echoes} echoes of "
                         f"{paths[0]}: give --echo-times")
    times = []
    for path in paths:
        content, where = _sidecar(path)
        if content is None or ECHO_TIME_KEY not in content:
            raise ValueError(f"no echo time for {path}: give --echo-times, or a sidecar "
                             f"{where} with {ECHO_TIME_KEY}")
        times += _numbers([content[ECHO_TIME_KEY]], where, ECHO_TIME_KEY)
    return times


def _numbers(values, where, key):
    if not isinstance(values, list) or not all(
            isinstance(v, (int, float)) and not isinstance(v, bool) for v in values):
        raise ValueError(f"{where}: {key} must be a number of seconds or a list of them")
    return [float(v) for v in values]


def _stack(paths, what):
    """(array with echoes last, the first file's Stored)."""
    stored = [io.read(path) for path in paths]
    if len(stored) == 1:
        data = np.asarray(stored[0].data)
        if data.ndim == 3:
            data = data[..., np.newaxis]
        if data.ndim != 4:
            raise ValueError(f"{paths[0]}: {what} must be 4D (x, y, z, echo) or 3D; got "
                             f"{data.ndim} dimensions")
        return data, stored[0]
    shapes = {s.data.shape for s in stored}
    if len(shapes) != 1 or len(next(iter(shapes))) != 3:
        raise ValueError(f"the {what} files must be 3D volumes of one shape; got "
                         f"{[s.data.shape for s in stored]}")
    return np.stack([np.asarray(s.data) for s in stored], axis=-1), stored[0]


def _spatial_file(path, shape, what):
    data = np.asarray(io.read(path).data)
    if data.shape != shape:
        raise ValueError(f"{path}: {what} must have the volume's shape {shape}; got "
                         f"{data.shape}")
    return data


def run(parser, args):
    from .echoes import unwrap_echoes

    for path in [*args.inputs, args.output, *(args.magnitude or []), args.mask, args.valid,
                 args.field_map, args.field_map_std, args.used]:
        if path is not None:
            io.check_format(path)
    for path in (args.output, args.field_map, args.field_map_std, args.used):
        if path is not None:
            io.check_writer(path)
    phase, like = _stack(args.inputs, "INPUT")
    if phase.dtype.kind not in "fiu":
        raise ValueError(f"{args.inputs[0]}: phase must be real numbers (radians); got "
                         f"dtype {phase.dtype}")
    echoes, spatial = phase.shape[-1], phase.shape[:-1]
    finite = phase[np.isfinite(phase)]
    if not args.unwrapped and finite.size and np.ptp(finite) > _RADIAN_SPAN:
        raise ValueError(f"{args.inputs[0]}: the phase spans {float(np.ptp(finite)):.4g}, "
                         f"more than one turn: convert it to radians first (e.g. Siemens "
                         f"integers: value * pi / 4096)")
    times = args.echo_times
    if times is None:
        times = echo_times_from_sidecars(args.inputs, echoes)
    if len(times) != echoes:
        raise ValueError(f"{len(times)} echo time(s) for the {echoes} echo(es) of INPUT")
    magnitude = None
    if args.magnitude:
        magnitude, _ = _stack(args.magnitude, "magnitude")
        if magnitude.shape[-1] == 1:
            magnitude = magnitude[..., 0]
        if magnitude.shape not in (phase.shape, spatial):
            raise ValueError(f"the magnitude's shape {magnitude.shape} is neither the "
                             f"phase's {phase.shape} nor one volume's {spatial}")
    mask = None if args.mask is None else _spatial_file(args.mask, spatial, "MASK")
    valid = None if args.valid is None else _spatial_file(args.valid, spatial, "VALID")
    template = None
    if args.template is not None:
        if not 1 <= args.template <= echoes:
            raise ValueError(f"--template {args.template}: counted from 1, the echoes are "
                             f"1 to {echoes}")
        template = args.template - 1
    want_field = args.field_map is not None or args.field_map_std is not None
    if want_field and echoes < 2:
        raise ValueError("--field-map needs two or more echoes; INPUT holds one")

    result = unwrap_echoes(phase, times, magnitude, mask, valid=valid, axis=-1,
                           template=template, bipolar=args.bipolar, unwrapped=args.unwrapped,
                           return_field_map=want_field, workers=args.workers)
    unwrapped = np.ma.getdata(result.phase).copy()
    unwrapped[np.broadcast_to(result.mask[..., np.newaxis], unwrapped.shape)] = np.nan
    # The outputs appear together, or none of them: no new phase beside an old field map.
    with io.OutputGroup() as group:
        io.write(args.output, unwrapped, like, group=group)
        if args.field_map is not None:
            io.write(args.field_map, result.field_map, like, group=group)
        if args.field_map_std is not None:
            io.write(args.field_map_std, result.field_map_std, like, group=group)
        if args.used is not None:
            io.write(args.used, result.valid.astype(np.uint8), like, kind="labels",
                     group=group)
    if not args.quiet:
        used = int(result.valid.sum())
        print(f"{args.output}: {echoes} echo(es) of {'x'.join(map(str, spatial))} voxels, "
              f"{used} used ({100 * used / max(result.mask.size, 1):.1f} %)")
    return 0
