"""The strict order and tiles, side by side with the default call, in one run.

    .venv/bin/python bench/bench_tiles.py                    # 4096 and 8192, all cores
    .venv/bin/python bench/bench_tiles.py --sizes 1024 --tile 256 --workers 4
    .venv/bin/python bench/bench_tiles.py --scaling --workers 6   # 4096² .. 32768², with dask

Images: a smooth surface spanning about 60 rad plus Gaussian phase noise (0.6 rad by
default), wrapped. For every size the table gives wall-clock seconds of one call of
phasemerge.unwrap for
  - the default order on one thread and on --workers threads,
  - the strict order (whole frame) on --workers threads,
  - tiles of --tile x --tile pixels on one thread and on --workers threads,
and checks that the tiled results equal the strict one bit for bit.

`--scaling` gives, for every size (4096² to 32768² by default), one row per path with its
wall-clock seconds, nanoseconds per pixel and peak memory: the default order and the strict
order on whole frames, tiles on one machine (1 and --workers threads; these three need the
frame within the engine's limit of 2³⁰ − 1 pixels, so 32768² runs on dask alone), and the
dask graph on a distributed LocalCluster of --workers single-thread workers (tiles of
--dask-tile, blocks made on the workers), with the time its tasks spent per pass, the
global step's size and time, every worker's peak memory, and whether the result equals
the strict call bit for bit. Each one-machine call runs in a fresh process, its peak
resident memory less the image's (bytes per pixel). The floor is `numpy.sort` of 2 x W x H
random float32 keys, about as many as there are links. The load average is printed before
and after: the machine may be shared.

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


BLOCK = 1024  # the noisy image is made block by block, the same on one machine and on dask


def image_block(row0, column0, rows, columns, side, noise):
    """Rows row0.., columns column0.. of the noisy SIDE x SIDE image of --scaling."""
    out = np.empty((rows, columns), np.float32)
    for r in range(row0 - row0 % BLOCK, row0 + rows, BLOCK):
        for c in range(column0 - column0 % BLOCK, column0 + columns, BLOCK):
            rng = np.random.default_rng([r, c])
            y, x = np.mgrid[r:r + BLOCK, c:c + BLOCK] / side
            truth = 60.0 * x * y + 20.0 * np.sin(3 * x) + rng.normal(0, noise, x.shape)
            block = np.angle(np.exp(1j * truth)).astype(np.float32)
            r0, c0 = max(r, row0), max(c, column0)
            r1, c1 = min(r + BLOCK, row0 + rows), min(c + BLOCK, column0 + columns)
            out[r0 - row0:r1 - row0, c0 - column0:c1 - column0] = block[r0 - r:r1 - r, c0 - c:c1 - c]
    return out


def dask_block(side, noise, block_info=None):
    (row0, row1), (column0, column1) = block_info[None]["array-location"]
    return image_block(row0, column0, row1 - row0, column1 - column0, side, noise)


def peak_rss():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def one_call(side, noise, options, answer):
    """In a fresh process: seconds, peak memory growth and a digest of one call."""
    import hashlib

    warnings.simplefilter("ignore", phasemerge.ResidueWarning)
    image = image_block(0, 0, side, side, side, noise)
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")  # the resident high-water mark restarts here
    before = peak_rss()
    start = time.perf_counter()
    result = phasemerge.unwrap(image, seed=1, **options)
    seconds = time.perf_counter() - start
    grown = peak_rss() - before
    digest = hashlib.blake2b(np.ma.filled(result, np.nan).view(np.uint32).tobytes()).hexdigest()
    answer.put((seconds, grown, digest))


def in_fresh_process(side, noise, options):
    import multiprocessing

    context = multiprocessing.get_context("spawn")
    answer = context.Queue()
    process = context.Process(target=one_call, args=(side, noise, options, answer))
    process.start()
    result = answer.get()
    process.join()
    return result


def dask_call(client, side, noise, tile):
    import hashlib

    import dask.array as da
    import distributed

    from bench_big_frame import (MemoryWatch, global_step_report, high_water,
                                 measure_global_step, task_table)

    client.restart()
    client.run(measure_global_step)
    image = da.map_blocks(dask_block, side, noise, chunks=((tile,) * (side // tile),) * 2,
                          dtype=np.float32)
    lazy = phasemerge.unwrap(image, order="strict", seed=1)
    with MemoryWatch(client) as watch, distributed.get_task_stream(client) as stream:
        start = time.perf_counter()
        # Block by block: no worker assembles the whole result.
        blocks = lazy.to_delayed()
        if side <= 16384:
            result = np.block(client.gather(client.compute(blocks.tolist())))
        else:
            result = None  # too large to gather: each block reduced where it is made
            lazy.map_blocks(lambda b: np.zeros((1, 1)), chunks=(1, 1)).sum().compute()
        seconds = time.perf_counter() - start
    digest = (hashlib.blake2b(result.view(np.uint32).tobytes()).hexdigest()
              if result is not None else None)
    step = [report for report in client.run(global_step_report).values() if report]
    return (seconds, max(client.run(high_water).values()), max(watch.peak.values()),
            max(watch.spilled.values()), step[0] if step else None, task_table(stream.data),
            digest)


def scaling_table(sizes, tile, dask_tile, workers, noise, memory):
    import distributed

    limit = phasemerge.engine.load().MAX_PIXELS
    print(f"load average before: {os.getloadavg()}")
    print(f"| size | path | seconds | ns per pixel | peak memory (bytes per pixel) | "
          f"= strict |\n|---|---|---|---|---|---|")
    cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                       memory_limit=memory, dashboard_address=":0",
                                       silence_logs=40)
    client = distributed.Client(cluster)
    notes = []
    try:
        for side in sizes:
            pixels = side * side
            strict = None
            rows = []
            if pixels <= limit:
                for label, options in [(f"default, {workers} thr", dict(workers=workers)),
                                       (f"strict, {workers} thr",
                                        dict(workers=workers, order="strict")),
                                       (f"tiled {tile}², 1 thr", dict(tiles=(tile, tile))),
                                       (f"tiled {tile}², {workers} thr",
                                        dict(workers=workers, tiles=(tile, tile)))]:
                    seconds, grown, digest = in_fresh_process(side, noise, options)
                    if "strict" in label:
                        strict = digest
                    same = "—" if label.startswith("default") or strict is None else (
                        "yes" if digest == strict else "NO")
                    rows.append((label, seconds, f"{grown / 1e9:.2f} GB ({grown / pixels:.1f})",
                                 same))
            seconds, high, polled, spilled, step, spans, digest = dask_call(
                client, side, noise, dask_tile)
            same = "—" if strict is None or digest is None else (
                "yes" if digest == strict else "NO")
            rows.append((f"dask {dask_tile}², {workers} workers", seconds,
                         f"{max(high, polled) / 1e9:.2f} GB a worker at most, "
                         f"{spilled / 1e9:.2f} GB spilled", same))
            for label, seconds_, memory_, same_ in rows:
                print(f"| {side}² | {label} | {seconds_:.2f} | {seconds_ / pixels * 1e9:.0f} | "
                      f"{memory_} | {same_} |", flush=True)
            passes = ", ".join(f"{name} {busy:.1f}" for name, (_, _, busy) in spans.items())
            notes.append(f"{side}² dask task seconds per pass: {passes}")
            if step:
                notes.append(f"{side}² global step: {step['nodes']} nodes, {step['links']} links, "
                             f"{step['seconds']:.2f} s ({step['seconds'] / seconds:.1%} of the "
                             f"dask call)")
            if pixels <= 16384 * 16384:
                keys = np.random.default_rng(0).random(2 * pixels, dtype=np.float32)
                start = time.perf_counter()
                np.sort(keys)
                notes.append(f"{side}² numpy.sort of {2 * pixels} float32 keys: "
                             f"{time.perf_counter() - start:.2f} s")
                del keys
    finally:
        client.close()
        cluster.close()
    print()
    for note in notes:
        print(note)
    print(f"load average after: {os.getloadavg()}")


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
    parser.add_argument("--scaling", action="store_true")
    parser.add_argument("--dask-tile", type=int, default=1024)
    parser.add_argument("--memory", default="2.3GB", help="each dask worker's memory limit")
    parser.add_argument("--draws", type=int, default=4)
    arguments = parser.parse_args()
    # Noisy images are the point here, not a mistake to warn about.
    warnings.simplefilter("ignore", phasemerge.ResidueWarning)
    if arguments.scaling:
        sizes = arguments.sizes if arguments.sizes != [4096, 8192] else [4096, 8192, 16384, 32768]
        scaling_table(sizes, arguments.tile, arguments.dask_tile, arguments.workers,
                      arguments.noise, arguments.memory)
    elif arguments.agreement:
        agreement_table(arguments.sizes[0], arguments.draws, arguments.workers)
    else:
        speed_table(arguments.sizes, arguments.tile, arguments.workers, arguments.noise,
                    arguments.repeats)


if __name__ == "__main__":
    main()
