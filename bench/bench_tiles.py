"""The strict order and tiles, side by side with the default call, in one run.

    .venv/bin/python bench/bench_tiles.py                    # 4096 and 8192, all cores
    .venv/bin/python bench/bench_tiles.py --sizes 1024 --tile 256 --workers 4

Images: a smooth surface spanning about 60 rad plus Gaussian phase noise (0.6 rad by
default), wrapped. For every size the table gives wall-clock seconds of one call of
phasemerge.unwrap for
  - the default order on one thread and on --workers threads,
  - the strict order (whole frame) on --workers threads,
  - tiles of --tile x --tile pixels on one thread and on --workers threads,
and checks that the tiled results equal the strict one bit for bit.

`--agreement` instead measures how often the two orders give different turns: on noisy
images of several noise levels, the share of pixels whose turns under the strict order
differ from the default call's beyond its region's common offset. The orders differ
only in the order of equal scores, so only where tied links close a residue loop.

Other work on the machine makes the times noisy: compare ratios within a row.
"""

import argparse
import os
import time
import warnings

import numpy as np

import phasemerge


def noisy_image(side, noise, seed=0):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:side, 0:side] / side
    truth = 60.0 * x * y + 20.0 * np.sin(3 * x) + rng.normal(0, noise, (side, side))
    return np.angle(np.exp(1j * truth)).astype(np.float32)


def timed(function, repeats):
    best, result = None, None
    for _ in range(repeats):
        start = time.perf_counter()
        result = function()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best, result


def speed_table(sizes, tile, workers, noise, repeats):
    print(f"| size | default 1 thr | default {workers} thr | strict {workers} thr | "
          f"tiled 1 thr | tiled {workers} thr | tiled = strict |")
    print("|---|---|---|---|---|---|---|")
    for side in sizes:
        image = noisy_image(side, noise)
        run = lambda **options: (lambda: phasemerge.unwrap(image, **options))  # noqa: E731
        default_one, _ = timed(run(workers=1), repeats)
        default_all, _ = timed(run(workers=workers), repeats)
        strict_all, strict = timed(run(workers=workers, order="strict"), repeats)
        tiled_one, tiled = timed(run(workers=1, tiles=(tile, tile)), repeats)
        same = np.array_equal(tiled.view(np.uint32), strict.view(np.uint32))
        tiled_all, tiled = timed(run(workers=workers, tiles=(tile, tile)), repeats)
        same = same and np.array_equal(tiled.view(np.uint32), strict.view(np.uint32))
        print(f"| {side}² | {default_one:.2f} | {default_all:.2f} | {strict_all:.2f} | "
              f"{tiled_one:.2f} | {tiled_all:.2f} | {'yes' if same else 'NO'} |", flush=True)


def agreement_table(side, draws, workers):
    print("| noise (rad) | excluded | images | pixels | pixels off their region's offset | "
          "share |")
    print("|---|---|---|---|---|---|")
    for noise in (0.3, 0.6, 0.8, 1.0, "uniform"):
        for excluded in (0.0, 0.1):
            off = total = 0
            for draw in range(draws):
                rng = np.random.default_rng(100 + draw)
                if noise == "uniform":
                    image = rng.uniform(-np.pi, np.pi, (side, side)).astype(np.float32)
                else:
                    image = noisy_image(side, noise, seed=draw)
                mask = rng.random(image.shape) < excluded
                default, labels = phasemerge.unwrap(image, mask=mask, workers=workers,
                                                    return_labels=True)
                strict = phasemerge.unwrap(image, mask=mask, workers=workers, order="strict")
                turns = np.rint((np.ma.getdata(strict).astype(np.float64) - np.ma.getdata(default))
                                / (2 * np.pi)).astype(np.int64)
                order = np.argsort(labels, axis=None, kind="stable")
                sorted_labels = labels.ravel()[order]
                sorted_turns = turns.ravel()[order]
                starts = np.flatnonzero(np.r_[True, np.diff(sorted_labels) != 0])
                for begin, end in zip(starts, np.r_[starts[1:], sorted_labels.size]):
                    if sorted_labels[begin] == 0:
                        continue
                    counts = np.unique(sorted_turns[begin:end], return_counts=True)[1]
                    off += (end - begin) - counts.max()
                total += int(np.count_nonzero(labels))
            print(f"| {noise} | {excluded:.0%} | {draws} | {total} | {off} | "
                  f"{off / total:.2e} |", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[4096, 8192])
    parser.add_argument("--tile", type=int, default=512)
    parser.add_argument("--workers", type=int, default=os.cpu_count())
    parser.add_argument("--noise", type=float, default=0.6)
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--agreement", action="store_true")
    parser.add_argument("--draws", type=int, default=4)
    arguments = parser.parse_args()
    # Noisy images are the point here, not a mistake to warn about.
    warnings.simplefilter("ignore", phasemerge.ResidueWarning)
    if arguments.agreement:
        agreement_table(arguments.sizes[0], arguments.draws, arguments.workers)
    else:
        speed_table(arguments.sizes, arguments.tile, arguments.workers, arguments.noise,
                    arguments.repeats)


if __name__ == "__main__":
    main()
