"""File to file: the command line's time and peak memory on a GeoTIFF and a zarr store,
tile by tile (--tiles) beside the in-memory run of the same order (--order strict), in
one run.

    .venv/bin/python bench/bench_out_of_core.py                       # 4096 and 8192
    .venv/bin/python bench/bench_out_of_core.py --sizes 2048 --tile 512 --workers 4

Each run is its own process (`python -m phasemerge unwrap ...`), its peak resident
memory read from the kernel when it exits; the frame's size is its float32 pixels.
The inputs (a smooth surface of about 60 rad plus 0.6 rad of noise, wrapped) are
written in bands of rows, and the outputs are checked to be equal bit for bit.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

ROWS_PER_BAND = 512


def rows_of_noisy_image(side, row0, row1, seed=0):
    rng = np.random.default_rng(seed + row0)
    y, x = np.mgrid[row0:row1, 0:side] / side
    truth = 60.0 * x * y + 20.0 * np.sin(3 * x) + rng.normal(0, 0.6, x.shape)
    return np.angle(np.exp(1j * truth)).astype(np.float32)


def write_inputs(folder, side):
    import rasterio
    import zarr
    from rasterio.transform import from_origin

    tif, store = os.path.join(folder, "in.tif"), os.path.join(folder, "in.zarr")
    profile = dict(driver="GTiff", height=side, width=side, count=1, dtype="float32",
                   crs="EPSG:32633", transform=from_origin(500000, 4000000, 30, 30),
                   nodata=-9999.0, tiled=True, blockxsize=256, blockysize=256)
    array = zarr.create_array(store=store, shape=(side, side), dtype="f4",
                              chunks=(ROWS_PER_BAND, ROWS_PER_BAND), overwrite=True)
    with rasterio.open(tif, "w", **profile) as target:
        for row0 in range(0, side, ROWS_PER_BAND):
            row1 = min(side, row0 + ROWS_PER_BAND)
            rows = rows_of_noisy_image(side, row0, row1)
            target.write(rows, 1, window=rasterio.windows.Window(0, row0, side, row1 - row0))
            array[row0:row1] = rows
    return tif, store


def run(arguments):
    """(seconds, peak resident bytes) of one command-line run in its own process."""
    start = time.perf_counter()
    process = subprocess.Popen([sys.executable, "-m", "phasemerge", "unwrap", *arguments, "-q"])
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise SystemExit(f"phasemerge {' '.join(arguments)} failed")
    return seconds, usage.ru_maxrss * 1024


def same_bits(a, b):
    return np.array_equal(np.asarray(a).view(np.uint32), np.asarray(b).view(np.uint32))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[4096, 8192])
    parser.add_argument("--tile", type=int, default=512)
    parser.add_argument("--workers", type=int, default=-1)
    parser.add_argument("--memory", default="256MB",
                        help="--memory of the file-to-file runs (default 256MB)")
    options = parser.parse_args()
    import rasterio
    import zarr

    print("| size | frame MB | run | seconds | peak MB | peak / frame |")
    print("|---|---|---|---|---|---|")
    for side in options.sizes:
        with tempfile.TemporaryDirectory() as folder:
            tif, store = write_inputs(folder, side)
            frame = side * side * 4
            tile = [str(options.tile)] * 2
            workers = ["--workers", str(options.workers)]
            runs = [
                ("GeoTIFF in memory", [tif, "-o", f"{folder}/whole.tif", "--order", "strict"]),
                ("GeoTIFF file to file", [tif, "-o", f"{folder}/tiled.tif", "--tiles", *tile,
                                          "--memory", options.memory]),
                ("zarr in memory", [store, "-o", f"{folder}/whole.zarr", "--order", "strict"]),
                ("zarr file to file", [store, "-o", f"{folder}/tiled.zarr", "--tiles", *tile,
                                       "--memory", options.memory]),
            ]
            for name, arguments in runs:
                seconds, peak = run(arguments + workers)
                print(f"| {side}² | {frame / 1e6:.0f} | {name} | {seconds:.2f} | "
                      f"{peak / 1e6:.0f} | {peak / frame:.2f} |", flush=True)
            with rasterio.open(f"{folder}/whole.tif") as a, rasterio.open(f"{folder}/tiled.tif") as b:
                assert same_bits(a.read(1), b.read(1)), "GeoTIFF results differ"
            assert same_bits(zarr.open_array(f"{folder}/whole.zarr", mode="r")[:],
                             zarr.open_array(f"{folder}/tiled.zarr", mode="r")[:]), \
                "zarr results differ"


if __name__ == "__main__":
    main()
