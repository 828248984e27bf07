"""Engine benchmark: the reference engine and the engine on one and on all threads.

Run with `make bench` (builds bench/engine_bench, then runs this), or directly:

    python bench/bench_engine.py --program build/bench/bench/engine_bench [--huge]
        [--threads N] [--sizes 1024 2048] [--kinds noisy random] [--scale 20000x20000]

For every size and kind one engine_bench process runs the reference once and the engine
on one thread and on N threads (all cores by default), side by side on the same image,
and checks the three outputs bit for bit. The table gives the whole-call times and their
ratios, the engine's time per stage (one thread / N threads), the peak memory growth of
each call in bytes per pixel (resident high-water mark, reset before each call), and the
time of numpy.sort on 2 x W x H random float32 keys: about as many keys as the links, a
floor for any engine that sorts them. --scale runs the engine alone on one large noisy
image and reports its time and peak memory.
"""

import argparse
import json
import os
import subprocess
import sys
import time

STAGES = ("score", "links", "sort", "merge", "output")


def numpy_sort_seconds(side):
    try:
        import numpy as np
    except ImportError:
        return None
    keys = np.random.default_rng(1).random(2 * side * side, dtype=np.float32)
    start = time.perf_counter()
    np.sort(keys)
    return time.perf_counter() - start


def run_program(program, args):
    done = subprocess.run([program, *args], capture_output=True, text=True)
    if done.returncode not in (0, 1) or not done.stdout.strip():
        sys.exit(f"{program} {' '.join(args)} failed ({done.returncode}): {done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def stage_cell(one, many, stage):
    return f"{one['stages'][stage]:.2f} / {many['stages'][stage]:.2f}"


def table(rows, threads):
    header = (
        ["image", "reference s", "engine 1 thr s", f"engine {threads} thr s",
         "ref / 1 thr", f"ref / {threads} thr"]
        + [f"{stage} s (1 / {threads})" for stage in STAGES]
        + ["B/px ref", "B/px 1 thr", f"B/px {threads} thr", "numpy.sort s", "identical"]
    )
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for row in rows:
        ref, one, many = row["reference"], row["engine_1"], row["engine_n"]
        cells = [
            f"{row['side']}² {row['kind']}",
            f"{ref['seconds']:.2f}",
            f"{one['seconds']:.2f}",
            f"{many['seconds']:.2f}",
            f"{ref['seconds'] / one['seconds']:.2f}x",
            f"{ref['seconds'] / many['seconds']:.2f}x",
            *(stage_cell(one, many, stage) for stage in STAGES),
            f"{ref['bytes_per_pixel']:.1f}",
            f"{one['bytes_per_pixel']:.1f}",
            f"{many['bytes_per_pixel']:.1f}",
            "-" if row["numpy_sort"] is None else f"{row['numpy_sort']:.2f}",
            "yes" if row["identical"] else "NO",
        ]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", default="build/bench/bench/engine_bench")
    parser.add_argument("--sizes", type=int, nargs="+", default=[1024, 2048, 4096])
    parser.add_argument("--huge", action="store_true", help="add 8192 x 8192")
    parser.add_argument("--kinds", nargs="+", default=["noisy", "random"], choices=["noisy", "random"])
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--scale", metavar="WxH", help="only run the engine on one WxH noisy image")
    options = parser.parse_args()

    if options.scale:
        width, height = (int(x) for x in options.scale.lower().split("x"))
        result = run_program(options.program, ["scale", str(width), str(height), str(options.threads)])
        engine = result["engine"]
        print(f"{width} x {height} noisy, {options.threads} threads: {engine['seconds']:.1f} s, "
              f"peak growth {engine['bytes_per_pixel']:.1f} B/px, process peak {result['peak_gib']:.2f} GiB "
              f"(inputs and output {result['resident_before_gib']:.2f} GiB), status {engine['status']}")
        print("stages: " + ", ".join(f"{s} {engine['stages'][s]:.2f} s" for s in STAGES))
        return 0 if engine["status"] == 0 else 1

    sizes = list(options.sizes) + ([8192] if options.huge and 8192 not in options.sizes else [])
    rows = []
    for side in sizes:
        for kind in options.kinds:
            row = run_program(options.program, ["compare", str(side), kind, str(options.threads)])
            row["numpy_sort"] = numpy_sort_seconds(side)
            rows.append(row)
            print(f"done {side}² {kind}", file=sys.stderr, flush=True)
    print(table(rows, options.threads))
    return 0 if all(row["identical"] for row in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
