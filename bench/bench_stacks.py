"""Frames per second on a stack, one thread against every core against a cluster, in one run.

Run after `make install` (the cluster needs the dask extra, `pip install '.[dask]'` in the
source tree):

    .venv/bin/python bench/bench_stacks.py [--frames 64] [--size 1024] [--processes N]

It unwraps one stack of FRAMES noisy frames of SIZE x SIZE float32 pixels three ways and
prints a Markdown table of frames per second and their ratio to workers=1:

- `workers=1`: the calling thread alone;
- `workers=-1`: every core this process may use, frames in parallel in the engine;
- a dask.distributed LocalCluster of worker processes (one thread each), the stack a dask
  array made and kept on the workers, a frame a block (the time is the unwrapping of
  the persisted stack, results kept on the workers: the data never travels).

Before that it checks that the three give the same bits (on a few frames), and after it
measures, in a fresh process, the peak memory that one 2D float32 call adds beyond its
input, in bytes per pixel (the resident set's high-water mark, Linux only).
"""

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

import phasemerge


def make_frame(index, size):
    """A noisy surface of a few tens of radians, different for every index, wrapped."""
    rng = np.random.default_rng([2024, index])
    y, x = np.mgrid[0:size, 0:size] / size
    truth = (30 + index % 7) * (x - 0.5) ** 2 + 25 * np.sin((2 + index % 3) * y) + 8 * x * y
    truth += rng.normal(0, 0.6, truth.shape)
    return np.angle(np.exp(1j * truth)).astype(np.float32)


def make_block(block, size, block_info=None):
    """dask block function: the frames of this block, made where the block lives."""
    start = block_info[None]["array-location"][0][0]
    return np.stack([make_frame(start + k, size) for k in range(block.shape[0])])


def seconds(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def time_cluster(frames, size, processes, check):
    import dask.array as da
    import distributed

    cluster = distributed.LocalCluster(n_workers=processes, threads_per_worker=1,
                                       processes=True, dashboard_address=":0",
                                       silence_logs=40)
    client = distributed.Client(cluster)
    try:
        template = da.zeros((frames, size, size), np.float32, chunks=(1, size, size))
        stack = template.map_blocks(make_block, size, dtype=np.float32).persist()
        distributed.wait(stack)
        # A warm-up over the workers: each imports the package and loads the engine.
        client.run(lambda: phasemerge.unwrap(np.zeros((8, 8), np.float32)))

        def run():
            result = phasemerge.unwrap(stack).persist()
            distributed.wait(result)
            return result

        elapsed = seconds(run)
        sample = phasemerge.unwrap(stack[:len(check)]).compute()
        return elapsed, sample
    finally:
        client.close()
        cluster.close()


PEAK_PROBE = r"""
import json, sys
import numpy as np
import phasemerge
size = int(sys.argv[1])
# Made a few rows at a time, so that no temporary of its making outgrows the call's own.
wrapped = np.empty((size, size), np.float32)
x = np.arange(size) / size
for top in range(0, size, 16):
    y = np.arange(top, min(top + 16, size))[:, None] / size
    wrapped[top:top + 16] = np.angle(np.exp(1j * (40 * x * x + 30 * np.sin(3 * y))))
phasemerge.unwrap(wrapped[:64, :64])  # the engine loaded, the first call's costs paid

def status(field):
    with open("/proc/self/status") as lines:
        return next(int(l.split()[1]) * 1024 for l in lines if l.startswith(field))

# The high-water mark is reset here: a child inherits its parent's from the fork.
with open("/proc/self/clear_refs", "w") as clear:
    clear.write("5")
before = status("VmRSS")
phasemerge.unwrap(wrapped, return_labels=bool(int(sys.argv[2])))
print(json.dumps((status("VmHWM") - before) / (size * size)))
"""


def peak_bytes_per_pixel(size, labels):
    output = subprocess.run([sys.executable, "-c", PEAK_PROBE, str(size), str(int(labels))],
                            check=True, capture_output=True, text=True).stdout
    return json.loads(output)


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=64)
    parser.add_argument("--size", type=int, default=1024)
    parser.add_argument("--processes", type=int, default=cores(),
                        help="worker processes of the LocalCluster (default: every core)")
    parser.add_argument("--no-cluster", action="store_true")
    args = parser.parse_args()

    stack = np.stack([make_frame(k, args.size) for k in range(args.frames)])
    phasemerge.unwrap(stack[0, :64, :64])  # the engine loaded before any clock starts
    check = range(min(3, args.frames))
    one = phasemerge.unwrap(stack[:len(check)], workers=1)
    assert np.ma.getdata(phasemerge.unwrap(stack[:len(check)], workers=-1)).tobytes() == \
        np.ma.getdata(one).tobytes()

    rows = [("workers=1", seconds(lambda: phasemerge.unwrap(stack, workers=1)))]
    rows.append((f"workers=-1 ({cores()} cores)",
                 seconds(lambda: phasemerge.unwrap(stack, workers=-1))))
    if not args.no_cluster:
        try:
            elapsed, sample = time_cluster(args.frames, args.size, args.processes, check)
        except ImportError as exc:
            print(f"(no cluster: {exc}; install the dask extra: pip install '.[dask]' in "
                  f"the source tree)")
        else:
            assert sample.tobytes() == np.ma.filled(one, np.nan).tobytes()
            rows.append((f"LocalCluster, {args.processes} processes x 1 thread", elapsed))

    print(f"\n{args.frames} frames of {args.size} x {args.size} float32, one run "
          f"({cores()} cores):\n")
    print("| how | seconds | frames/s | vs workers=1 |")
    print("| --- | ---: | ---: | ---: |")
    base = rows[0][1]
    for name, elapsed in rows:
        print(f"| {name} | {elapsed:.2f} | {args.frames / elapsed:.1f} | {base / elapsed:.1f}x |")

    print("\nPeak memory of one 2D float32 call beyond its input (fresh process, "
          f"{args.size} x {args.size}):\n")
    print("| call | bytes/pixel |")
    print("| --- | ---: |")
    for labels in (False, True):
        name = "unwrap(phase, return_labels=True)" if labels else "unwrap(phase)"
        print(f"| `{name}` | {peak_bytes_per_pixel(args.size, labels):.1f} |")


if __name__ == "__main__":
    main()
