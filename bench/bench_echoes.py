"""Multi-echo MRI phase on a synthetic head: the echo path against each echo on its own.

Run after `make install`:

    .venv/bin/python bench/bench_echoes.py                      # the accuracy table
    .venv/bin/python bench/bench_echoes.py --shape 96 96 56 --snr 20 10
    .venv/bin/python bench/bench_echoes.py --timing 208 208 96  # the 31-echo size, timed,
                                                                # compiled against numpy

The phantom (built here, float32, x y z order): an ellipsoid "brain" inside an
ellipsoid "head" (scalp), an air cavity (a ball of zero signal below the front of the
brain) whose dipole field reaches +200 Hz at its poles and -100 Hz at its equator, a
smooth background field of tens of Hz, and a smooth phase offset at echo time zero
(about +-2 rad). Magnitude: 1 in the brain (T2* 45 ms) and 0.7 in the scalp (T2* 25 ms),
with complex Gaussian noise of standard deviation 1 / SNR on each of the real and
imaginary parts (SNR is that of the brain at echo time zero). Echo times: 4, 8, ..., 32
ms (8 echoes), and 31 echoes at 2, 3, ..., 32 ms.

Rows: `echoes` is phasemerge.unwrap_echoes on all cores (its automatic mask, the
magnitude as quality, the field map from its fit); `3D per echo` is phasemerge.unwrap
of each echo on its own as a volume, `slices` each echo slice by slice (both with the
same automatic mask and the magnitude as quality); `kamui` is kamui's
unwrap_dimensional per echo in 3D, in the benchmark's own environment (bench/.venv-peers,
as bench_volumes.py), on the 8-echo case at the SNRs of --kamui-snr (default 10), skipped
with a message where it does not install. A kamui run stopped by --kamui-timeout is
scored on the echoes it finished, beside the echo path's same echoes.

Columns, over the voxels of the brain (minus the cavity): `true turn`, the voxels with
every echo on the true turn, after one free whole-turn offset per echo (the most common
turn of that echo over the brain), i.e. right in space; `consistent`, the voxels whose
echoes are all off the truth by the same whole turns (no free offsets), i.e. right for a
fit against echo time; the field map's RMS and 99th-percentile error in Hz over the brain
voxels the method included, with the same numbers for the method's own fit applied to
the input moved by the true turns (`noise only`: what the noise alone costs); the time
and the peak memory of the call (resident-set growth, measured in a fresh process). The
per-echo rows' field maps are phasemerge.field_map with a fitted intercept.
"""

import argparse
import contextlib
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench_volumes  # noqa: E402  (kamui's environment)

TURN = 2 * np.pi
ECHOES_8 = tuple(0.004 * k for k in range(1, 9))
ECHOES_31 = tuple(0.001 * k for k in range(2, 33))


# --- the phantom --------------------------------------------------------------------------


def _grid(shape):
    """Coordinates in units of half the largest side, isotropic voxels, centred."""
    half = max(shape) / 2
    return np.meshgrid(*[(np.arange(n) - (n - 1) / 2) / half for n in shape], indexing="ij",
                       sparse=True)


def head(shape):
    """(brain, head, cavity, field in Hz, offset in rad), float32 maps of ``shape``."""
    x, y, z = _grid(shape)
    scale = np.array(shape) / max(shape)
    head_ = (x / (0.92 * scale[0])) ** 2 + (y / (0.95 * scale[1])) ** 2 + \
        (z / (0.9 * scale[2])) ** 2 < 1
    brain = (x / (0.78 * scale[0])) ** 2 + (y / (0.82 * scale[1])) ** 2 + \
        (z / (0.75 * scale[2])) ** 2 < 1
    centre = (0.0, 0.5 * scale[1], -0.55 * scale[2])
    radius = 0.14 * min(scale[0], scale[1])
    dx, dy, dz = x - centre[0], y - centre[1], z - centre[2]
    r2 = dx * dx + dy * dy + dz * dz
    cavity = r2 < radius ** 2
    with np.errstate(divide="ignore", invalid="ignore"):
        # A ball's dipole field along B0 (z): 100 Hz * R^3 (3 cos^2 - 1) / r^3 outside.
        dipole = 100.0 * radius ** 3 * (3 * dz * dz - r2) / np.maximum(r2, radius ** 2) ** 2.5
    field = dipole + 40 * x + 25 * y * z - 30 * z * z + 10
    offset = 1.3 * np.sin(1.4 * x + 0.6) + 0.9 * np.cos(1.1 * y - 0.4 * z) + 0.4
    brain = brain & ~cavity
    return (brain, head_ & ~cavity, cavity, field.astype(np.float32),
            np.broadcast_to(offset, shape).astype(np.float32))


def acquire(shape, times, snr, seed=0):
    """(phase, magnitude, truth): float32 (echo, x, y, z) arrays, built echo by echo."""
    brain, head_, _, field, offset = head(shape)
    rng = np.random.default_rng(seed)
    phase = np.empty((len(times),) + tuple(shape), np.float32)
    magnitude = np.empty_like(phase)
    truth = np.empty_like(phase)
    scalp = head_ & ~brain
    for e, t in enumerate(times):
        signal = (np.where(brain, np.exp(-t / 0.045), 0.0)
                  + np.where(scalp, 0.7 * np.exp(-t / 0.025), 0.0))
        truth[e] = offset + TURN * field * t
        z = signal * np.exp(1j * truth[e])
        z = z + rng.normal(0, 1 / snr, shape) + 1j * rng.normal(0, 1 / snr, shape)
        phase[e] = np.angle(z)
        magnitude[e] = np.abs(z)
    return phase, magnitude, truth


# --- one method, in a fresh process -------------------------------------------------------

RUNNER = r"""
import json, sys, time
import numpy as np

def rss(key):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(key):
                return int(line.split()[1]) * 1024

method, folder = sys.argv[1], sys.argv[2]
phase = np.load(folder + "/phase.npy")
magnitude = np.load(folder + "/magnitude.npy")
times = np.load(folder + "/times.npy")
__PREPARE__
before = rss("VmRSS:")
start = time.perf_counter()
__CALL__
seconds = time.perf_counter() - start
peak = rss("VmHWM:") - before
np.save(folder + "/out.npy", np.ma.getdata(out).astype(np.float32))
print("RESULT", json.dumps({"seconds": seconds, "peak": peak}))
"""

PREPARE = """
import phasemerge, warnings
warnings.simplefilter("ignore")
excluded = phasemerge.magnitude_mask(magnitude, axis=0)
np.save(folder + "/mask.npy", excluded)
"""

CALLS = {
    "echoes": """
result = phasemerge.unwrap_echoes(phase, times, magnitude, workers=-1, return_field_map=True)
out = result.phase
np.save(folder + "/field.npy", result.field_map)
np.save(folder + "/offset.npy", result.offset)
np.save(folder + "/mask.npy", result.mask)
""",
    "3D per echo": """
out = np.stack([np.ma.getdata(phasemerge.unwrap(phase[e], excluded, axes=(0, 1, 2),
                                                 quality=magnitude[e], workers=-1))
                for e in range(len(times))])
""",
    "slices": """
out = np.stack([np.ma.getdata(phasemerge.unwrap(phase[e], excluded, axes=(0, 1),
                                                 quality=magnitude[e], workers=-1))
                for e in range(len(times))])
""",
}

KAMUI_PREPARE = """
import kamui
excluded = np.load(folder + "/mask.npy")
weights = np.where(excluded, np.nan, 1.0)
"""

KAMUI_CALL = """
outs = []
for e in range(len(times)):
    one = kamui.unwrap_dimensional(phase[e].astype(np.float64), weights=weights)
    if one is None:
        raise SystemExit("kamui found no solution")
    outs.append(one)
    # Each echo as it finishes, so that a run stopped by its timeout still scores the
    # echoes it did.
    np.save(folder + f"/kamui_{e}.npy", one.astype(np.float32))
    with open(folder + "/kamui_progress.txt", "a") as progress:
        progress.write(f"{e} {time.perf_counter() - start:.2f} {rss('VmHWM:') - before}\\n")
out = np.stack(outs)
"""


def kamui_partial(folder):
    """(echoes done, seconds, peak bytes) of a kamui run that was stopped, from its
    progress file; None where no echo finished."""
    try:
        with open(folder + "/kamui_progress.txt") as progress:
            lines = progress.read().split()
    except OSError:
        return None
    if not lines:
        return None
    echo, seconds, peak = lines[-3:]
    outs = np.stack([np.load(folder + f"/kamui_{e}.npy") for e in range(int(echo) + 1)])
    return outs, float(seconds), int(peak)


def run_method(method, folder, python=sys.executable, timeout=3600):
    if method == "kamui":
        code = RUNNER.replace("__PREPARE__", KAMUI_PREPARE).replace("__CALL__", KAMUI_CALL)
    else:
        code = RUNNER.replace("__PREPARE__", PREPARE).replace("__CALL__", CALLS[method])
    environment = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    try:
        done = subprocess.run([python, "-c", code, method, folder], capture_output=True,
                              text=True, timeout=timeout, env=environment)
    except subprocess.TimeoutExpired:
        return None, f"over {timeout:.0f} s"
    if done.returncode != 0 or "RESULT" not in done.stdout:
        tail = (done.stderr.strip().splitlines() or [done.stdout.strip() or "no output"])[-1]
        return None, "failed: " + tail
    return json.loads(done.stdout.split("RESULT", 1)[1]), None


# --- scores ---------------------------------------------------------------------------------


def turn_errors(out, truth, brain):
    """(echoes, brain voxels) whole turns between the result and the truth."""
    return np.rint((out[:, brain].astype(np.float64) - truth[:, brain]) / TURN).astype(np.int64)


def most_common(values):
    found, counts = np.unique(values, return_counts=True)
    return found[np.argmax(counts)]


def scores(out, truth, brain, excluded):
    included = ~excluded[brain]
    turns = turn_errors(out, truth, brain)
    free = turns - np.array([most_common(t[included]) for t in turns])[:, None]
    true_turn = included & np.all(free == 0, axis=0)
    consistent = included & np.all(turns == turns[:1], axis=0)
    return true_turn.mean(), consistent.mean()


def fit_errors(field, true_field, brain, excluded):
    where = brain & ~excluded & np.isfinite(field)
    error = np.abs(field[where].astype(np.float64) - true_field[where])
    return float(np.sqrt(np.mean(error ** 2))), float(np.percentile(error, 99))


def field_of(method, folder, out, phase, truth, times, magnitude, brain):
    """(field of the result, field of the input on the true turns), same estimator."""
    import phasemerge

    excluded = np.load(folder + "/mask.npy")
    true_turns = np.rint((truth - phase) / TURN)
    on_truth = phase + TURN * true_turns
    if method == "echoes":
        offset = np.load(folder + "/offset.npy")
        field = np.load(folder + "/field.npy")
        ideal = phasemerge.field_map(on_truth, times, magnitude, excluded, offset=offset).hz
    else:
        field = phasemerge.field_map(out, times, magnitude, excluded).hz
        ideal = phasemerge.field_map(on_truth, times, magnitude, excluded).hz
    return field, ideal, excluded


def partial_rows(shape, times, snr, done, outs, truth, brain, excluded, rows):
    """kamui stopped by its timeout: its first echoes scored against the echo path's
    same echoes (true turn and consistency over those echoes alone, no field map)."""
    kamui_out, seconds, peak = done
    count = kamui_out.shape[0]
    for method, out in (("echoes", outs.get("echoes")), ("kamui", kamui_out)):
        if out is None:
            continue
        row = {"shape": "x".join(map(str, shape)), "echoes": len(times), "snr": snr,
               "method": f"{method}, {count} of {len(times)} echoes", "rms": np.nan,
               "p99": np.nan, "noise_rms": np.nan, "noise_p99": np.nan}
        row["true_turn"], row["consistent"] = scores(out[:count], truth[:count], brain,
                                                     excluded)
        row["seconds"], row["peak_mb"] = (seconds, peak / 2**20) if method == "kamui" else (
            np.nan, np.nan)
        rows.append(row)
        print_row(row)


def bench_case(shape, times, snr, methods, kamui_python, rows, seed=0, kamui_timeout=3600):
    brain, _, _, true_field, _ = head(shape)
    phase, magnitude, truth = acquire(shape, times, snr, seed)
    with tempfile.TemporaryDirectory() as folder:
        np.save(folder + "/phase.npy", phase)
        np.save(folder + "/magnitude.npy", magnitude)
        np.save(folder + "/times.npy", np.asarray(times))
        outs = {}
        for method in methods:
            row = {"shape": "x".join(map(str, shape)), "echoes": len(times), "snr": snr,
                   "method": method}
            if method == "kamui" and kamui_python is None:
                row["note"] = "kamui not installed (see --kamui)"
                rows.append(row)
                print_row(row)
                continue
            if method == "kamui" and not os.path.exists(folder + "/mask.npy"):
                subprocess.run([sys.executable, "-c", "import numpy as np, phasemerge, sys; "
                                "np.save(sys.argv[1] + '/mask.npy', phasemerge.magnitude_mask("
                                "np.load(sys.argv[1] + '/magnitude.npy'), axis=0))", folder],
                               check=True)
            measured, note = run_method(method, folder, kamui_python if method == "kamui"
                                        else sys.executable,
                                        kamui_timeout if method == "kamui" else 3600)
            if note:
                row["note"] = note
                rows.append(row)
                print_row(row)
                done = kamui_partial(folder) if method == "kamui" else None
                if done is not None:
                    partial_rows(shape, times, snr, done, outs, truth, brain,
                                 np.load(folder + "/mask.npy"), rows)
                continue
            out = np.load(folder + "/out.npy")
            outs[method] = out
            field, ideal, excluded = field_of(method, folder, out, phase, truth, times,
                                              magnitude, brain)
            row["true_turn"], row["consistent"] = scores(out, truth, brain, excluded)
            row["rms"], row["p99"] = fit_errors(field, true_field, brain, excluded)
            row["noise_rms"], row["noise_p99"] = fit_errors(ideal, true_field, brain, excluded)
            row["seconds"], row["peak_mb"] = measured["seconds"], measured["peak"] / 2**20
            rows.append(row)
            print_row(row)


def print_header():
    print(f"{'shape':>10} {'E':>3} {'SNR':>4} {'method':>22} | {'true turn':>10} "
          f"{'consistent':>10} | {'RMS Hz':>7} {'p99 Hz':>7} | {'noise RMS':>9} "
          f"{'p99':>6} | {'time':>8} {'peak MB':>8}")


def print_row(row):
    head_ = f"{row['shape']:>10} {row['echoes']:>3} {row['snr']:>4g} {row['method']:>22} | "
    if "note" in row:
        print(head_ + row["note"], flush=True)
        return
    print(head_ + f"{row['true_turn']:>10.5f} {row['consistent']:>10.5f} | "
          f"{row['rms']:>7.2f} {row['p99']:>7.2f} | {row['noise_rms']:>9.2f} "
          f"{row['noise_p99']:>6.2f} | {row['seconds']:>7.2f}s {row['peak_mb']:>8.0f}",
          flush=True)


@contextlib.contextmanager
def numpy_stages():
    """phasemerge.unwrap_echoes with the numpy reference stages (survey, temporal step
    and field map, box sums) in place of the compiled ones."""
    from phasemerge import echoes

    saved = {name: getattr(echoes, name) for name in ("place", "survey", "box_sums")}
    echoes.place = echoes.place_echoes
    echoes.survey = echoes._survey
    echoes.box_sums = lambda phasor, size, workers: np.copyto(phasor,
                                                              echoes._box_sum(phasor, size))
    try:
        yield
    finally:
        for name, stage in saved.items():
            setattr(echoes, name, stage)


def load_average():
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def timing(shape, times, repeats):
    """The echo path on a large phantom: the best of ``repeats`` calls on all cores with
    the compiled stages and with the numpy ones, alternately, and with the echoes on the
    last axis (compiled); the temporal step alone, both ways on the same tables; one
    compiled call on one worker; one call in a fresh process for its memory. Both ways
    must give the same result."""
    import phasemerge
    from phasemerge import echoes

    phase, magnitude, _ = acquire(shape, times, 20)
    size = f"{'x'.join(map(str, shape))} x {len(times)} echoes, SNR 20"
    print(f"{size}; load average {load_average()}", flush=True)
    best = {"compiled": None, "numpy": None}
    results = {}
    for _ in range(repeats):
        for way in best:
            with contextlib.ExitStack() as stack:
                if way == "numpy":
                    stack.enter_context(numpy_stages())
                start = time.perf_counter()
                results[way] = phasemerge.unwrap_echoes(phase, times, magnitude, workers=-1,
                                                        return_field_map=True)
                elapsed = time.perf_counter() - start
            best[way] = elapsed if best[way] is None else min(best[way], elapsed)
    same = (np.array_equal(np.ma.getdata(results["compiled"].phase),
                           np.ma.getdata(results["numpy"].phase)) and
            np.array_equal(results["compiled"].field_map, results["numpy"].field_map,
                           equal_nan=True))
    results.clear()
    for way, seconds in best.items():
        print(f"{size}, {way} stages, all cores: best of {repeats}: {seconds:.2f} s",
              flush=True)
    print(f"the two results equal bit for bit: {same}")

    # The NIfTI layout: echoes along the last axis, read in place.
    last = [np.ascontiguousarray(np.moveaxis(a, 0, -1)) for a in (phase, magnitude)]
    seconds = None
    for _ in range(repeats):
        start = time.perf_counter()
        phasemerge.unwrap_echoes(*last[:1], times, last[1], axis=-1, workers=-1,
                                 return_field_map=True)
        elapsed = time.perf_counter() - start
        seconds = elapsed if seconds is None else min(seconds, elapsed)
    del last
    print(f"{size}, compiled stages, echoes on the last axis, all cores: best of {repeats}: "
          f"{seconds:.2f} s", flush=True)

    # The temporal step and field map alone, on the phantom's own tables.
    table = phase.reshape(len(times), -1)
    rng = np.random.default_rng(0)
    start_phase = table[0].astype(np.float64) + TURN * rng.integers(-1, 2, table.shape[1])
    offsets = rng.uniform(-1, 1, (1, table.shape[1]))
    excluded = phasemerge.magnitude_mask(magnitude, axis=0)
    included = ~excluded.reshape(-1)
    floor = echoes._weight_floor(magnitude, excluded)
    cores = phasemerge.engine.available_cores()
    step = {}
    outs = {way: np.empty_like(table) for way in ("compiled", "numpy")}
    for way, stage in (("compiled", echoes.place), ("numpy", echoes.place_echoes)):
        step[way] = None
        for _ in range(repeats):
            start = time.perf_counter()
            stage(table, np.asarray(times), 0, start_phase, offsets, included, outs[way],
                  magnitude.reshape(len(times), -1), floor, field=True, threads=cores)
            elapsed = time.perf_counter() - start
            step[way] = elapsed if step[way] is None else min(step[way], elapsed)
    print(f"temporal step and field map alone, {cores} threads, best of {repeats}: compiled "
          f"{step['compiled']:.3f} s, numpy {step['numpy']:.3f} s (equal: "
          f"{np.array_equal(outs['compiled'], outs['numpy'])})", flush=True)
    del outs

    start = time.perf_counter()
    phasemerge.unwrap_echoes(phase, times, magnitude, workers=1, return_field_map=True)
    print(f"{size}, compiled stages, workers=1: {time.perf_counter() - start:.2f} s",
          flush=True)
    with tempfile.TemporaryDirectory() as folder:
        np.save(folder + "/phase.npy", phase)
        np.save(folder + "/magnitude.npy", magnitude)
        np.save(folder + "/times.npy", np.asarray(times))
        del phase, magnitude
        measured, note = run_method("echoes", folder)
    if note:
        print(f"{size}, fresh process: {note}")
    else:
        print(f"{size}, fresh process, all cores: {measured['seconds']:.2f} s, peak "
              f"{measured['peak'] / 2**20:.0f} MB above the loaded input", flush=True)
    print(f"load average {load_average()}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--shape", type=int, nargs=3, default=[64, 64, 40])
    parser.add_argument("--snr", type=float, nargs="+", default=[40, 20, 10, 5])
    parser.add_argument("--methods", nargs="+", default=["echoes", "3D per echo", "slices",
                                                         "kamui"])
    parser.add_argument("--no-31", action="store_true", help="skip the 31-echo rows")
    parser.add_argument("--kamui-snr", type=float, nargs="+", default=[10],
                        help="the SNRs with kamui rows (it takes minutes per echo)")
    parser.add_argument("--kamui-timeout", type=float, default=3600,
                        help="seconds before kamui is stopped; the echoes it finished are "
                             "scored alone")
    parser.add_argument("--kamui", action="store_true",
                        help="install kamui into bench/.venv-peers when it is missing")
    parser.add_argument("--timing", type=int, nargs=3, metavar=("X", "Y", "Z"),
                        help="only time the echo path on this shape with 31 echoes")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--json", help="also write the rows to this file")
    args = parser.parse_args(argv)

    if args.timing:
        timing(tuple(args.timing), ECHOES_31, args.repeats)
        return 0
    kamui_python = None
    if "kamui" in args.methods:
        status = (bench_volumes.kamui_status() if args.kamui or
                  os.path.exists(bench_volumes.PEER_PYTHON) else "not installed")
        if status is None:
            kamui_python = bench_volumes.PEER_PYTHON
        else:
            print(f"kamui rows skipped: {status}")
    rows = []
    print_header()
    cases = [ECHOES_8] + ([] if args.no_31 else [ECHOES_31])
    for times in cases:
        for snr in args.snr:
            with_kamui = times is ECHOES_8 and snr in args.kamui_snr
            methods = [m for m in args.methods if m != "kamui" or with_kamui]
            bench_case(tuple(args.shape), times, snr, methods, kamui_python, rows,
                       kamui_timeout=args.kamui_timeout)
    if args.json:
        with open(args.json, "w") as stream:
            json.dump(rows, stream, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
