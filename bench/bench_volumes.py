"""Accuracy and time of 3D unwrapping against slice-by-slice 2D and kamui, in one run.

Run after `make install`:

    .venv/bin/python bench/bench_volumes.py [--sizes 64 128 256] [--noise 0.3 0.5 0.7 0.85 1.0]
    .venv/bin/python bench/bench_volumes.py --scale 512 --smooth   # one 512^3 call: memory, time
    .venv/bin/python bench/bench_volumes.py --scale 512 --smooth 5 # the same with the guide
    .venv/bin/python bench/bench_volumes.py --scale 256 512 --blocks 64 64 64 --smooth
        # default and strict whole-volume calls beside blocks on one and on all workers
    .venv/bin/python bench/bench_volumes.py --fringe --sizes 128 --noise 0.5 0.7 --smooth 5
        # the box and the fringe guide on steep noisy fringes

The volumes: a smooth field of tens of radians (about -40 to 40 rad) plus Gaussian noise
of the given standard deviation, wrapped to [-pi, pi], with a masked ball of random
phases inside. Accuracy is the fraction of clear voxels on the right whole turn: the
turn that puts the voxel nearest to the noise-free field, after one common offset per
connected region of the clear voxels (the most common turn offset of that region).
Slice-by-slice unwrapping is judged on the same 3D regions, so the arbitrary offsets
between its slices count as errors; the `per-slice` column gives it one free offset
per region of each slice instead. The `3D+K` columns unwrap the volume with the
denoised guide over a K x K x K box (smooth=K), timed on all cores.

kamui (an integer-programming unwrapper on PyPI) runs in its own environment,
bench/.venv-peers, created on first use (`pip install kamui`); where it does not
install, or the volume is larger than --kamui-max-side, its rows say so. It is
single-threaded, so the 3D rows give the time with one worker and with all cores.
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
PEER_VENV = os.path.join(HERE, ".venv-peers")
PEER_PYTHON = os.path.join(PEER_VENV, "bin", "python")
TURN = 2 * np.pi


def smooth_field(n, z0=0, z1=None):
    """The noise-free field on slices [z0, z1) of an n^3 volume, float64."""
    z1 = n if z1 is None else z1
    z, y, x = np.meshgrid(np.arange(z0, z1) / n, np.arange(n) / n, np.arange(n) / n,
                          indexing="ij")
    return 20 * np.sin(2.2 * x + 1.3 * y) + 15 * np.cos(1.7 * z - 0.8 * x) + 48 * (y - 0.5) * (z - 0.5)


def ball_mask(n, z0=0, z1=None):
    z1 = n if z1 is None else z1
    z, y, x = np.meshgrid(np.arange(z0, z1) / n, np.arange(n) / n, np.arange(n) / n,
                          indexing="ij")
    return (x - 0.6) ** 2 + (y - 0.45) ** 2 + (z - 0.5) ** 2 < 0.2 ** 2


def make_volume(n, noise, seed=0):
    rng = np.random.default_rng(seed)
    smooth = smooth_field(n)
    mask = ball_mask(n)
    phase = smooth + rng.normal(0.0, noise, smooth.shape)
    phase[mask] = rng.uniform(-np.pi, np.pi, int(mask.sum()))
    wrapped = np.angle(np.exp(1j * phase)).astype(np.float32)
    return wrapped, mask, smooth


def fraction_right(out, smooth, regions):
    """Fraction of labelled voxels on the right turn after one offset per region."""
    turns = np.rint((out.astype(np.float64) - smooth) / TURN).astype(np.int64)
    clear = regions > 0
    right = 0
    # One common offset per region: its most common turn offset.
    for label in np.unique(regions[clear]):
        members = turns[regions == label]
        values, counts = np.unique(members, return_counts=True)
        right += int(counts.max())
    return right / int(clear.sum())


def timed(call):
    start = time.perf_counter()
    result = call()
    return result, time.perf_counter() - start


# --- kamui in its own environment -------------------------------------------------------

KAMUI_RUNNER = r"""
import sys, time, numpy as np, kamui
wrapped = np.load(sys.argv[1]).astype(np.float64)
mask = np.load(sys.argv[2])
# Masked voxels carry no weight: every edge that touches one costs nothing.
weights = np.where(mask, np.nan, 1.0)
start = time.perf_counter()
out = kamui.unwrap_dimensional(wrapped, weights=weights)
elapsed = time.perf_counter() - start
if out is None:
    print("FAILED no optimal solution")
else:
    np.save(sys.argv[3], out)
    print("SECONDS", elapsed)
"""


def kamui_status():
    """None when kamui can run, otherwise why not."""
    if not os.path.exists(PEER_PYTHON):
        try:
            subprocess.run([sys.executable, "-m", "venv", PEER_VENV], check=True,
                           capture_output=True)
            subprocess.run([PEER_PYTHON, "-m", "pip", "install", "-q", "numpy", "kamui"],
                           check=True, capture_output=True, timeout=900)
        except (subprocess.CalledProcessError, subprocess.TimeoutExpired, OSError) as exc:
            return f"kamui did not install ({exc})"
    probe = subprocess.run([PEER_PYTHON, "-c", "import kamui"], capture_output=True, text=True)
    if probe.returncode != 0:
        return "kamui does not import: " + probe.stderr.strip().splitlines()[-1]
    return None


def run_kamui(wrapped, mask, timeout):
    with tempfile.TemporaryDirectory() as tmp:
        paths = [os.path.join(tmp, name) for name in ("in.npy", "mask.npy", "out.npy")]
        np.save(paths[0], wrapped)
        np.save(paths[1], mask)
        try:
            done = subprocess.run([PEER_PYTHON, "-c", KAMUI_RUNNER, *paths], capture_output=True,
                                  text=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            return None, None, f"over {timeout:.0f} s"
        if done.returncode != 0:
            tail = (done.stderr.strip().splitlines() or ["exit %d" % done.returncode])[-1]
            return None, None, "failed: " + tail
        if "SECONDS" not in done.stdout:
            return None, None, done.stdout.strip()
        seconds = float(done.stdout.split("SECONDS")[1].split()[0])
        return np.load(paths[2]), seconds, None


# --- rows ---------------------------------------------------------------------------------

def bench_size(n, noises, args, kamui_why_not, rows):
    import phasemerge

    for noise in noises:
        wrapped, mask, smooth = make_volume(n, noise)
        # The 3D labels are the connected regions of the clear voxels.
        (out3, regions), t3_all = timed(lambda: phasemerge.unwrap(
            wrapped, mask, axes=(-3, -2, -1), seed=1, workers=-1, return_labels=True))
        _, t3_one = timed(lambda: phasemerge.unwrap(wrapped, mask, axes=(-3, -2, -1), seed=1,
                                                    workers=1))
        out3 = np.ma.getdata(out3)
        acc3 = fraction_right(out3, smooth, regions)

        (out2, slice_regions), t2_all = timed(lambda: phasemerge.unwrap(
            wrapped, mask, axes=(-2, -1), seed=1, workers=-1, return_labels=True))
        out2 = np.ma.getdata(out2)
        acc2 = fraction_right(out2, smooth, regions)
        # One free offset per region of each slice: offset the labels slice by slice.
        per_slice = slice_regions.astype(np.int64)
        per_slice += (np.arange(n, dtype=np.int64) * (int(per_slice.max()) + 1))[:, None, None]
        per_slice[slice_regions == 0] = 0
        acc2_free = fraction_right(out2, smooth, per_slice)

        row = {"size": n, "noise": noise, "3d": acc3, "3d_s_all": t3_all, "3d_s_one": t3_one,
               "slices": acc2, "slices_per_slice": acc2_free, "slices_s": t2_all, "guide": {}}
        # The 3D guide, judged on the same regions (it does not change which voxels are
        # clear, so its own labels are these).
        for k in args.smooth:
            out_g, t_g = timed(lambda: phasemerge.unwrap(wrapped, mask, axes=(-3, -2, -1), seed=1,
                                                         workers=-1, smooth=k))
            row["guide"][k] = (fraction_right(np.ma.getdata(out_g), smooth, regions), t_g)
        if kamui_why_not is None and n > args.kamui_max_side:
            row["kamui_note"] = (f"not run above {args.kamui_max_side}^3 (--kamui-max-side): "
                                 "it needs about 10 KB per voxel")
        elif kamui_why_not is not None:
            row["kamui_note"] = kamui_why_not
        else:
            out_k, t_k, note = run_kamui(wrapped, mask, args.kamui_timeout)
            if note:
                row["kamui_note"] = note
            else:
                row["kamui"] = fraction_right(out_k, smooth, regions)
                row["kamui_s"] = t_k
        rows.append(row)
        print_row(row)


def print_header(windows):
    guides = "".join(f"{'3D+K' + str(k):>8} {'time':>7} | " for k in windows)
    print(f"{'size':>5} {'noise':>5} | {'3D':>8} {'1 worker':>9} {'all':>7} | {guides}"
          f"{'slices':>8} {'per-slice':>9} {'time':>7} | {'kamui':>8} {'time':>8} "
          f"{'x 1 wkr':>8} {'x all':>7}")


def print_row(row):
    line = (f"{row['size']:>4}^3 {row['noise']:>5.2f} | {row['3d']:>8.5f} {row['3d_s_one']:>8.2f}s "
            f"{row['3d_s_all']:>6.2f}s | ")
    for accuracy, seconds in row["guide"].values():
        line += f"{accuracy:>8.5f} {seconds:>6.2f}s | "
    line += (f"{row['slices']:>8.5f} {row['slices_per_slice']:>9.5f} "
            f"{row['slices_s']:>6.2f}s | ")
    if "kamui" in row:
        line += (f"{row['kamui']:>8.5f} {row['kamui_s']:>7.1f}s {row['kamui_s'] / row['3d_s_one']:>7.0f}x "
                 f"{row['kamui_s'] / row['3d_s_all']:>6.0f}x")
    else:
        line += row["kamui_note"]
    print(line, flush=True)


# --- one large volume in a fresh process ------------------------------------------------

def scale_child(n, workers, smooth, order=None, tiles=None):
    import hashlib

    import phasemerge

    wrapped = np.empty((n, n, n), np.float32)
    mask = np.empty((n, n, n), bool)
    rng = np.random.default_rng(0)
    step = 16
    for z0 in range(0, n, step):
        z1 = min(n, z0 + step)
        field = smooth_field(n, z0, z1) + rng.normal(0.0, 0.5, (z1 - z0, n, n))
        wrapped[z0:z1] = np.angle(np.exp(1j * field))
        mask[z0:z1] = ball_mask(n, z0, z1)
    del field
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    start = time.perf_counter()
    out = phasemerge.unwrap(wrapped, mask, axes=(-3, -2, -1), seed=1, workers=workers,
                            smooth=smooth, order=order, tiles=tiles)
    elapsed = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    assert out.shape == wrapped.shape
    # The result's bits, so that calls in other processes can be compared.
    digest = hashlib.sha256(np.ma.getdata(out).tobytes()).hexdigest()[:16]
    print(json.dumps({"voxels": n ** 3, "seconds": elapsed, "before": before, "peak": peak,
                      "digest": digest}))


def scale(n, workers, smooth, order=None, tiles=None):
    extra = ["--order", order] if order else []
    extra += ["--blocks", *map(str, tiles)] if tiles else []
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--scale-child", str(n),
                           "--workers", str(workers), "--smooth", *map(str, smooth[:1]), *extra],
                          capture_output=True, text=True)
    if done.returncode != 0:
        print(done.stderr)
        raise SystemExit(f"the {n}^3 call failed")
    result = json.loads(done.stdout.strip().splitlines()[-1])
    voxels = result["voxels"]
    guide = f", smooth={smooth[0]}" if smooth else ""
    guide += f", order={order}" if order else ""
    guide += f", blocks {'x'.join(map(str, tiles))}" if tiles else ""
    print(f"{n}^3 = {voxels} voxels, workers {workers}{guide}: {result['seconds']:.1f} s; "
          f"peak resident {result['peak'] / 2**30:.2f} GiB = {result['peak'] / voxels:.1f} B/voxel, "
          f"of which the call added {(result['peak'] - result['before']) / voxels:.1f} B/voxel "
          f"(the input and mask arrays were {result['before'] / voxels:.1f} B/voxel); "
          f"result {result['digest']}", flush=True)
    return result


def compare_blocks(sizes, tiles, smooth, strict_whole=True):
    """Per size: the default and the strict whole-volume call on every core, and the
    blocked call on one worker and on every core, each in a fresh process; the blocked
    results must have the strict call's bits (without the strict whole-volume call,
    whose radix sort takes a second link table, each other's)."""
    for n in sizes:
        scale(n, -1, smooth)
        reference = scale(n, -1, smooth, order="strict") if strict_whole else None
        for workers in (1, -1):
            blocked = scale(n, workers, smooth, tiles=tiles)
            reference = reference or blocked
            if blocked["digest"] != reference["digest"]:
                raise SystemExit(f"{n}^3 in blocks differs from the strict call")


def steep_volume(n, noise, seed=0):
    """Steep fringes: (x^2 + y^2 + z^2) / n rad, whose gradient rises to 2 rad per voxel
    along each axis, plus noise."""
    rng = np.random.default_rng(seed)
    z, y, x = np.meshgrid(*(np.arange(n, dtype=np.float64),) * 3, indexing="ij")
    field = (x * x + y * y + z * z) / n
    wrapped = np.angle(np.exp(1j * (field + rng.normal(0.0, noise, field.shape))))
    return wrapped.astype(np.float32), field


def bench_fringe(sizes, noises, windows, workers):
    """The box guide and the fringe guide of the same K on steep noisy fringes: the
    share of voxels on the most common turn offset (one offset for the whole volume) and
    the whole call's time, side by side."""
    import phasemerge

    print("| size | noise | K | box | time | fringe | time |")
    print("| ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    for n in sizes:
        for noise in noises:
            wrapped, field = steep_volume(n, noise)
            for k in windows:
                cells = []
                for fringe in (False, True):
                    start = time.perf_counter()
                    out = phasemerge.unwrap(wrapped, axes=(0, 1, 2), smooth=k, fringe=fringe,
                                            workers=workers)
                    seconds = time.perf_counter() - start
                    turns = np.rint((out.astype(np.float64) - field) / TURN).astype(np.int64)
                    share = np.bincount((turns - turns.min()).ravel()).max() / turns.size
                    cells += [f"{share:.5f}", f"{seconds:.2f} s"]
                print(f"| {n}³ | {noise:.2f} | {k} | " + " | ".join(cells) + " |", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[64, 128, 256])
    parser.add_argument("--noise", type=float, nargs="+", default=[0.3, 0.5, 0.7, 0.85, 1.0])
    parser.add_argument("--kamui-max-side", type=int, default=64,
                        help="largest side that kamui is run on (default 64)")
    parser.add_argument("--kamui-timeout", type=float, default=1800.0)
    parser.add_argument("--no-kamui", action="store_true")
    parser.add_argument("--smooth", type=int, nargs="*", default=[3, 5],
                        help="windows of the 3D guide to add as columns (default 3 5)")
    parser.add_argument("--json", help="also write the rows to this file")
    parser.add_argument("--scale", type=int, nargs="+",
                        help="time and memory of one N^3 volume instead (with --blocks: "
                             "of each N)")
    parser.add_argument("--order", choices=("default", "strict"))
    parser.add_argument("--blocks", type=int, nargs=3, metavar=("SLICES", "ROWS", "COLUMNS"),
                        help="with --scale: the whole-volume calls beside blocks of this "
                             "shape on one worker and on all")
    parser.add_argument("--no-strict-whole", action="store_true",
                        help="with --blocks: leave out the strict whole-volume call")
    parser.add_argument("--workers", type=int, default=-1)
    parser.add_argument("--fringe", action="store_true",
                        help="the box and the fringe guide (--smooth windows) on steep "
                             "noisy fringes of the --sizes and --noise instead")
    parser.add_argument("--scale-child", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.fringe:
        bench_fringe(args.sizes, args.noise, args.smooth, args.workers)
        return

    if args.scale_child:
        scale_child(args.scale_child, args.workers, args.smooth[0] if args.smooth else None,
                    args.order, tuple(args.blocks) if args.blocks else None)
        return
    if args.scale and args.blocks:
        compare_blocks(args.scale, args.blocks, args.smooth, not args.no_strict_whole)
        return
    if args.scale:
        for n in args.scale:
            scale(n, args.workers, args.smooth, args.order)
        return
    kamui_why_not = "--no-kamui" if args.no_kamui else kamui_status()
    rows = []
    print_header(args.smooth)
    for n in args.sizes:
        bench_size(n, args.noise, args, kamui_why_not, rows)
    if args.json:
        with open(args.json, "w") as handle:
            json.dump(rows, handle, indent=1)


if __name__ == "__main__":
    main()
