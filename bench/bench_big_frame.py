"""One frame far beyond the engine's per-frame limit, zarr to zarr on a dask cluster.

    .venv/bin/python bench/bench_big_frame.py                       # 66816 x 34128, 2.28 Gpx
    .venv/bin/python bench/bench_big_frame.py --shape 8192 8192 --chunks 2048 2048
    .venv/bin/python bench/bench_big_frame.py --sizes 4096 8192 16384 32768 --chunks 1024 1024

Needs dask[array], distributed, zarr and psutil. A synthetic noisy smooth surface (float32,
wrapped) is written chunk by chunk into a zarr store under --root by the cluster's
workers; a fresh cluster then reads it with da.from_zarr, unwraps it with
phasemerge.unwrap(..., order="strict") (its chunks are the tiles) and writes the result
with da.to_zarr. Both stores are deleted at the end unless --keep.

Reported: the wall-clock time of the unwrapping, each pass's span and its tasks' summed
time (score, summaries, the global step, pieces, regions, output), the global step's size
(nodes and links, from the tiles' summaries) and time, every worker's peak resident
memory (polled every 0.2 s, and the process's own high-water mark) and the bytes dask
spilled to disk, the load average, and a check of the result: on every 97th row the
unwrapped phase less the surface, in whole turns, against that row's most common value
(a smooth surface unwrapped right differs from it by one offset per region).

`--sizes S ...` instead runs one machine's local threaded scheduler (--threads threads, all
cores by default) on square frames of each side in turn, zarr to zarr with the same tiles:
each store is generated chunk by chunk, then unwrapped in a fresh process whose resident
memory is polled every 0.1 s (frames up to 8192² --repeats times, the best run kept).
Per size: wall-clock time and time per pixel, every pass's task seconds summed and span,
the peak resident memory and bytes per pixel (over the process's memory before the
call), and the load average around the call.
"""

import argparse
import collections
import os
import shutil
import struct
import threading
import time

import numpy as np

SLOPE = 2.0e-2  # rad per pixel along each axis at most: many fringes, none too steep


def surface(rows, columns, row0, column0, height, width):
    """The smooth surface (float64) at rows row0.., columns column0.. of the frame."""
    y = (np.arange(row0, row0 + rows, dtype=np.float64) / height)[:, None]
    x = (np.arange(column0, column0 + columns, dtype=np.float64) / width)[None, :]
    return SLOPE * (0.5 * height * y * y + width * x * y) + 40.0 * np.sin(6.0 * x) * np.cos(4.0 * y)


def wrapped_block(noise, height, width, block_info=None):
    (row0, row1), (column0, column1) = block_info[None]["array-location"]
    rng = np.random.default_rng([row0, column0])
    truth = surface(row1 - row0, column1 - column0, row0, column0, height, width)
    truth += rng.normal(0.0, noise, truth.shape)
    return (np.mod(truth + np.pi, 2 * np.pi) - np.pi).astype(np.float32)


class MemoryWatch:
    """Every worker's largest resident memory and spilled bytes, polled on a thread."""

    def __init__(self, client, every=0.2, report_every=30.0):
        self.client, self.every, self.report_every = client, every, report_every
        self._start = time.perf_counter()
        self.peak = collections.defaultdict(int)
        self.spilled = collections.defaultdict(int)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    @staticmethod
    def _sample(dask_worker):
        import psutil

        spilled = getattr(dask_worker.data, "spilled_total", None)
        return psutil.Process().memory_info().rss, int(spilled.disk if spilled else 0)

    def _report(self):
        """One line of progress: the tasks of each pass done, and the workers' memory."""
        counts = self.client.run_on_scheduler(pass_counts)
        done = ", ".join(f"{label} {counts[prefix][0]}/{counts[prefix][1]}"
                         for label, prefix in PASSES if prefix in counts)
        memory = " ".join(f"{self.peak[w] / 1e9:.2f}" for w in sorted(self.peak))
        print(f"[{time.perf_counter() - self._start:7.1f} s] {done}; peak GB {memory}; "
              f"load {os.getloadavg()[0]:.1f}", flush=True)

    def _run(self):
        reported = time.perf_counter()
        while not self._stop.is_set():
            if time.perf_counter() - reported > self.report_every:
                reported = time.perf_counter()
                try:
                    self._report()
                except Exception:  # the scheduler busy or closing: the next report comes
                    pass
            try:
                for worker, (rss, disk) in self.client.run(self._sample).items():
                    self.peak[worker] = max(self.peak[worker], rss)
                    self.spilled[worker] = max(self.spilled[worker], disk)
            except Exception:  # a worker restarting: the next sample finds it again
                pass
            self._stop.wait(self.every)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def pass_counts(dask_scheduler=None):
    """Per task prefix of the passes: (tasks done or released, tasks)."""
    counts = {}
    for name, prefix in dask_scheduler.task_prefixes.items():
        if name.startswith("phasemerge-tile-") or name in ("store-map", "from-zarr"):
            states = dict(prefix.states)
            counts[name] = (states.get("memory", 0) + states.get("released", 0)
                            + states.get("forgotten", 0), sum(states.values()))
    return counts


def high_water(dask_worker=None):
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def spill_counts(dask_worker):
    """The worker's counters of bytes moved to and from disk, where it keeps them."""
    counts = {}
    for key, value in dict(getattr(dask_worker, "digests_total", {})).items():
        if "disk" in str(key) and "bytes" in str(key):
            counts[str(key)] = value
    return counts


def summary_sizes(summaries):
    """Nodes and links of the global step from the tiles' summary records (kept pixels,
    compressed edges, links to other tiles: each a count then its items)."""
    nodes = links = 0
    for record in summaries:
        at = 0
        counts = []
        for item in (4, 32, 40):
            (count,) = struct.unpack_from("<Q", record, at)
            counts.append(count)
            at += 8 + count * item
        nodes += counts[0]
        links += counts[1] + counts[2]
    return nodes, links


PASSES = [("scores and summaries", "phasemerge-tile-first"),
          ("global step", "phasemerge-tile-join"), ("pieces", "phasemerge-tile-second"),
          ("regions", "phasemerge-tile-regions"), ("output", "phasemerge-tile-finish"),
          ("zarr read", "from-zarr"), ("zarr write", "store-map")]


def task_table(stream):
    spans = {}
    for record in stream:
        key = record["key"]
        name = key[0] if isinstance(key, tuple) else key
        for label, prefix in PASSES:
            if prefix in str(name):
                for part in record["startstops"]:
                    if part["action"] != "compute":
                        continue
                    first, last, busy = spans.get(label, (part["start"], part["stop"], 0.0))
                    spans[label] = (min(first, part["start"]), max(last, part["stop"]),
                                    busy + part["stop"] - part["start"])
    return spans


def gb(value):
    return f"{value / 1e9:.2f} GB"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shape", type=int, nargs=2, default=[66816, 34128])
    parser.add_argument("--chunks", type=int, nargs=2, default=[2048, 2048],
                        help="zarr chunks, which are the tiles")
    parser.add_argument("--workers", type=int, default=5)
    parser.add_argument("--memory", default="2GB", help="each worker's memory limit")
    parser.add_argument("--noise", type=float, default=0.6)
    parser.add_argument("--root", default="/work/bigdata")
    parser.add_argument("--keep", action="store_true", help="keep both zarr stores")
    parser.add_argument("--reuse", action="store_true",
                        help="unwrap the generated store of an earlier run with --keep")
    parser.add_argument("--check-every", type=int, default=97)
    parser.add_argument("--sizes", type=int, nargs="+",
                        help="square sides, unwrapped in turn on the local threaded scheduler")
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--repeats", type=int, default=3,
                        help="with --sizes, runs of each frame up to 8192² (the best kept)")
    arguments = parser.parse_args()
    if arguments.sizes:
        return sizes_table(arguments)

    import dask.array as da
    import distributed

    import phasemerge

    height, width = arguments.shape
    source = os.path.join(arguments.root, "wrapped.zarr")
    target = os.path.join(arguments.root, "unwrapped.zarr")
    os.makedirs(arguments.root, exist_ok=True)
    print(f"frame {height} x {width} = {height * width / 1e9:.2f} Gpx "
          f"({height * width * 4 / 1e9:.1f} GB float32), tiles {tuple(arguments.chunks)}, "
          f"{arguments.workers} workers x 1 thread x {arguments.memory}")
    print(f"load average before: {os.getloadavg()}")

    def cluster():
        return distributed.LocalCluster(n_workers=arguments.workers, threads_per_worker=1,
                                        processes=True, memory_limit=arguments.memory,
                                        dashboard_address=":0", silence_logs=40,
                                        local_directory=os.path.join(arguments.root, "spill"))

    try:
        with cluster() as made, distributed.Client(made):
            start = time.perf_counter()
            if arguments.reuse and os.path.exists(source):
                print("reusing the generated store")
            frame = None if arguments.reuse and os.path.exists(source) else da.map_blocks(wrapped_block, arguments.noise, height, width,
                                  chunks=tuple(da.core.normalize_chunks(
                                      tuple(arguments.chunks), (height, width))),
                                  dtype=np.float32)
            if frame is not None:
                da.to_zarr(frame, source, overwrite=True)
            print(f"generated in {time.perf_counter() - start:.1f} s")

        with cluster() as made, distributed.Client(made) as client:
            client.run(measure_global_step)
            phase = da.from_zarr(source)
            lazy = phasemerge.unwrap(phase, order="strict", seed=1)
            with MemoryWatch(client) as watch, distributed.get_task_stream(client) as stream:
                start = time.perf_counter()
                da.to_zarr(lazy, target, overwrite=True)
                elapsed = time.perf_counter() - start
            high = client.run(high_water)
            spills = client.run(spill_counts)
            step = [report for report in client.run(global_step_report).values() if report]
        print(f"load average after: {os.getloadavg()}")
        pixels = height * width
        print(f"\nunwrapped zarr to zarr in {elapsed:.1f} s: {elapsed / pixels * 1e9:.1f} ns "
              f"per pixel of wall clock")
        print("\n| pass | span (s) | task time summed (s) |\n|---|---|---|")
        spans = task_table(stream.data)
        for label, _ in PASSES:
            if label in spans:
                first, last, busy = spans[label]
                print(f"| {label} | {last - first:.1f} | {busy:.1f} |")
        print("\n| worker | peak RSS (polled) | high-water mark | on disk (largest held) |"
              "\n|---|---|---|---|")
        for worker in sorted(high):
            print(f"| {worker} | {gb(watch.peak[worker])} | {gb(high[worker])} | "
                  f"{gb(watch.spilled[worker])} |")
        for worker in sorted(spills):
            if spills[worker]:
                print(f"spill counters {worker}: {spills[worker]}")
        for report in step:
            print(f"\nglobal step: {report['nodes']} nodes, {report['links']} links, "
                  f"{report['bytes'] / 1e6:.0f} MB of summaries, {report['seconds']:.2f} s "
                  f"({report['seconds'] / elapsed:.1%} of the whole time)")
        check(target, height, width, arguments.check_every)
    finally:
        if not arguments.keep:
            for path in (source, target, os.path.join(arguments.root, "spill")):
                shutil.rmtree(path, ignore_errors=True)


def measure_global_step(dask_worker=None):
    """Has this worker's global step note its size and time (read by global_step_report)."""
    from phasemerge import tiles

    original = tiles._join
    if getattr(original, "measured", False):
        return

    def join(summaries, *args):
        start = time.perf_counter()
        answers = original(summaries, *args)
        nodes, links = summary_sizes(summaries)
        tiles._join_report = dict(seconds=time.perf_counter() - start, nodes=nodes, links=links,
                                  bytes=sum(len(record) for record in summaries))
        return answers

    join.measured = True
    tiles._join = join


def global_step_report(dask_worker=None):
    from phasemerge import tiles

    return getattr(tiles, "_join_report", None)


def check(target, height, width, every):
    import zarr

    unwrapped = zarr.open_array(target, mode="r")
    off = total = 0
    for row in range(0, height, every):
        values = unwrapped[row, :].astype(np.float64)
        truth = surface(1, width, row, 0, height, width)[0]
        turns = np.rint((values - truth) / (2 * np.pi))
        good = np.isfinite(turns)
        common = np.bincount((turns[good] - turns[good].min()).astype(np.int64)).argmax()
        off += int(np.count_nonzero(turns[good] - turns[good].min() != common))
        total += int(good.sum())
    print(f"\ncheck: on every {every}th row, {off} of {total} pixels ({off / total:.2e}) differ "
          f"from their row's common offset from the surface in whole turns")


class PassClock:
    """Per pass of the graph (and the zarr read and write): the task seconds summed and
    the span from the first task's start to the last one's end, on the local scheduler."""

    def __init__(self):
        import threading

        self.started, self.spans, self.lock = {}, {}, threading.Lock()

    @staticmethod
    def label(key):
        name = str(key[0] if isinstance(key, tuple) else key)
        for label, prefix in PASSES:
            if prefix in name:
                return label
        return None

    def callback(self):
        from dask.callbacks import Callback

        clock = self

        class Clock(Callback):
            def _pretask(self, key, dsk, state):
                clock.started[key] = time.perf_counter()

            def _posttask(self, key, result, dsk, state, worker_id):
                stop = time.perf_counter()
                label = clock.label(key)
                start = clock.started.pop(key, stop)
                if label is None:
                    return
                with clock.lock:
                    first, last, busy = clock.spans.get(label, (start, stop, 0.0))
                    clock.spans[label] = (min(first, start), max(last, stop), busy + stop - start)

        return Clock()


def one_size(side, chunks, threads, source, target, answer):
    """Unwraps the store ``source`` into ``target`` on the local threaded scheduler and
    puts (seconds, peak RSS, RSS before, spans, load before, load after) on ``answer``."""
    import dask
    import dask.array as da
    import psutil

    import phasemerge

    process = psutil.Process()
    before = process.memory_info().rss
    peak = [before]
    stop = threading.Event()

    def poll():
        while not stop.is_set():
            peak[0] = max(peak[0], process.memory_info().rss)
            stop.wait(0.1)

    watcher = threading.Thread(target=poll, daemon=True)
    clock = PassClock()
    load_before = os.getloadavg()
    watcher.start()
    try:
        with dask.config.set(scheduler="threads", num_workers=threads), clock.callback():
            start = time.perf_counter()
            lazy = phasemerge.unwrap(da.from_zarr(source), order="strict", seed=1)
            da.to_zarr(lazy, target, overwrite=True)
            seconds = time.perf_counter() - start
    finally:
        stop.set()
        watcher.join()
    answer.put((seconds, peak[0], before, clock.spans, load_before, os.getloadavg()))


def sizes_table(arguments):
    import multiprocessing

    import dask
    import dask.array as da

    os.makedirs(arguments.root, exist_ok=True)
    source = os.path.join(arguments.root, "wrapped.zarr")
    target = os.path.join(arguments.root, "unwrapped.zarr")
    rows, notes = [], []
    print(f"local threaded scheduler, {arguments.threads} threads, tiles "
          f"{tuple(arguments.chunks)}; load average before: {os.getloadavg()}", flush=True)
    try:
        for side in arguments.sizes:
            start = time.perf_counter()
            frame = da.map_blocks(wrapped_block, arguments.noise, side, side,
                                  chunks=tuple(da.core.normalize_chunks(
                                      tuple(arguments.chunks), (side, side))),
                                  dtype=np.float32)
            with dask.config.set(scheduler="threads", num_workers=arguments.threads):
                da.to_zarr(frame, source, overwrite=True)
            print(f"{side}²: generated in {time.perf_counter() - start:.1f} s", flush=True)
            context = multiprocessing.get_context("spawn")
            runs = []
            # The best of --repeats runs where a run takes under a minute (a shared
            # machine's load moves between runs); larger frames run once.
            for _ in range(arguments.repeats if side * side <= 8192 * 8192 else 1):
                answer = context.Queue()
                worker = context.Process(target=one_size, args=(side, arguments.chunks,
                                                                arguments.threads, source,
                                                                target, answer))
                worker.start()
                runs.append(answer.get())
                worker.join()
            seconds, peak, before, spans, load_before, load_after = min(runs, key=lambda r: r[0])
            if len(runs) > 1:
                print(f"{side}²: runs of " + ", ".join(f"{r[0]:.1f}" for r in runs) + " s",
                      flush=True)
            pixels = side * side
            rows.append((side, seconds, seconds / pixels * 1e9, peak, (peak - before) / pixels,
                         load_before, load_after))
            print(f"| {side}² | {seconds:.1f} | {seconds / pixels * 1e9:.0f} | "
                  f"{peak / 1e9:.2f} GB | {(peak - before) / pixels:.2f} | "
                  f"{load_before[0]:.1f} / {load_after[0]:.1f} |", flush=True)
            notes.append(f"{side}² task seconds (span) per pass: " + ", ".join(
                f"{label} {busy:.1f} ({last - first:.1f})"
                for label, (first, last, busy) in spans.items()))
            check(target, side, side, arguments.check_every)
            for path in (source, target):
                shutil.rmtree(path, ignore_errors=True)
    finally:
        for path in (source, target):
            shutil.rmtree(path, ignore_errors=True)
    print("\n| frame | wall (s) | ns per pixel | peak RSS | bytes per pixel | load before / after |"
          "\n|---|---|---|---|---|---|")
    for side, seconds, per_pixel, peak, per, load_before, load_after in rows:
        print(f"| {side}² | {seconds:.1f} | {per_pixel:.0f} | {peak / 1e9:.2f} GB | {per:.2f} | "
              f"{load_before[0]:.1f} / {load_after[0]:.1f} |")
    smallest = rows[0][2]
    print("time per pixel against the first size: " + ", ".join(
        f"{side}² {per_pixel / smallest:.2f}" for side, _, per_pixel, *_ in rows))
    for note in notes:
        print(note)


if __name__ == "__main__":
    main()
