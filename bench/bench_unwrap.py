"""Throughput and memory of one unwrapping call, measured side by side in one run.

Run after `make install`:  .venv/bin/python bench/bench_unwrap.py [--sizes 512 1024 2048]

For each image kind and size it prints the time of the raw seven-argument call through
the compiled module, the time of `phasemerge.unwrap` (float32 and float64), their ratio
(the cost of the Python layer), megapixels per second, and the peak memory that one
call adds, in bytes per pixel (measured in a fresh process from the resident-set high
water mark, so it counts the engine's tables and the API's own arrays).
"""

import argparse
import json
import subprocess
import sys
import time

import numpy as np


def make_image(kind, size, rng):
    y, x = np.mgrid[0:size, 0:size] / size
    truth = 40 * (x - 0.5) ** 2 + 30 * np.sin(3 * y) + 10 * x * y
    if kind == "noisy":
        truth = truth + rng.normal(0, 0.6, truth.shape)
    elif kind == "random":
        truth = rng.uniform(-np.pi, np.pi, truth.shape)
    return np.angle(np.exp(1j * truth)).astype(np.float32)


def best_of(repeats, call):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def time_calls(kind, size, repeats):
    import phasemerge
    from phasemerge import _legacy

    wrapped = make_image(kind, size, np.random.default_rng(0))
    out = np.empty_like(wrapped)
    mask = np.zeros(wrapped.shape, np.uint8)
    ffi, lib = _legacy.ffi, _legacy.lib
    raw_args = (ffi.from_buffer("float[]", wrapped), ffi.from_buffer("float[]", out),
                ffi.from_buffer("unsigned char[]", mask), size, size, 0, 0)
    raw = best_of(repeats, lambda: lib.unwrap2D(*raw_args))
    api32 = best_of(repeats, lambda: phasemerge.unwrap(wrapped, seed=1))
    wrapped64 = wrapped.astype(np.float64)
    api64 = best_of(repeats, lambda: phasemerge.unwrap(wrapped64, seed=1))
    return raw, api32, api64


PEAK_PROBE = r"""
import json, resource, sys
import numpy as np
import phasemerge
size = int(sys.argv[1])
wrapped = np.zeros((size, size), np.float32)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
phasemerge.unwrap(wrapped, seed=1)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps((after - before) * 1024 / (size * size)))
"""


def peak_bytes_per_pixel(size):
    output = subprocess.run([sys.executable, "-c", PEAK_PROBE, str(size)], check=True,
                            capture_output=True, text=True).stdout
    return json.loads(output)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[512, 1024, 2048])
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    print(f"{'kind':>7} {'size':>6} {'raw s':>8} {'api f32 s':>10} {'api f64 s':>10} "
          f"{'api/raw':>8} {'Mpx/s':>7} {'peak B/px':>10}")
    for size in args.sizes:
        peak = peak_bytes_per_pixel(size)
        for kind in ("smooth", "noisy", "random"):
            raw, api32, api64 = time_calls(kind, size, args.repeats)
            print(f"{kind:>7} {size:>6} {raw:8.3f} {api32:10.3f} {api64:10.3f} "
                  f"{api32 / raw:8.2f} {size * size / raw / 1e6:7.2f} {peak:10.1f}")


if __name__ == "__main__":
    main()
