"""Noisy data: how many pixels land on the right whole turn, and how fast, side by side.

Run after `make install` (or a `make cpp-test` build):

    .venv/bin/python bench/bench_noise.py            # the full table, 1024 x 1024
    .venv/bin/python bench/bench_noise.py --size 256 --draws 1 --no-peers   # a quick look

The peers are network-flow (snaphu, given the same coherence map as the quality runs)
and integer-programming (kamui) unwrappers from PyPI. They never become dependencies of
the package: the script installs them into its own environment, bench/.venv-peers
(made with `python3 -m venv bench/.venv-peers && bench/.venv-peers/bin/pip install
numpy snaphu kamui` on first use), and runs each in a child process of that
environment's Python, timing only the unwrapping call there. A peer that does not
install or import is skipped with a message.

Images: a smooth surface spanning about 60 rad plus Gaussian phase noise, wrapped, with
  - spatially uniform noise 0.3, 0.6, 0.8, 1.0 and 1.2 rad, several draws each. Their
    coherence map is estimated from the data, |mean of exp(i phase)| over a 5 x 5 box,
    as a user without the truth would have to;
  - noise that varies across the image (0.2 to 1.5 rad) with its matching coherence
    exp(-sigma^2 / 2), without and with a masked region.
Score: a pixel is right when the unwrapped value minus the truth, in whole turns, equals
the most frequent such difference of its connected clear region (one common offset per
region). Residues are the 2 x 2 loops of clear pixels whose wrapped steps do not sum to
zero, per clear loop, of the raw phases and of the denoised guide.

Times are wall-clock seconds of one call (the engine with --workers threads, snaphu on
one tile in one process, kamui as it comes), measured in the same run; other work on
the machine makes them noisy, so compare ratios within a row.
"""

import argparse
import ctypes
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PEER_VENV = os.path.join(HERE, ".venv-peers")
PEER_PYTHON = os.path.join(PEER_VENV, "bin", "python")
PEER_PACKAGES = {"snaphu": "snaphu", "kamui": "kamui"}
UNIFORM_NOISE = (0.3, 0.6, 0.8, 1.0, 1.2)
COHERENCE_WINDOW = 5


# --- the engine through its C entries ---------------------------------------------------

class Request(ctypes.Structure):
    _fields_ = [
        ("wrapped", ctypes.c_void_p), ("mask", ctypes.c_void_p), ("out", ctypes.c_void_p),
        ("wrapCounts", ctypes.c_void_p), ("labels", ctypes.c_void_p),
        ("quality", ctypes.c_void_p),
        ("width", ctypes.c_int64), ("height", ctypes.c_int64), ("depth", ctypes.c_int64),
        ("frames", ctypes.c_int64),
        ("wrapX", ctypes.c_int32), ("wrapY", ctypes.c_int32), ("wrapZ", ctypes.c_int32),
        ("maskedPixels", ctypes.c_int32), ("useSeed", ctypes.c_int32),
        ("seed", ctypes.c_uint32), ("workers", ctypes.c_int32),
        ("smoothWindow", ctypes.c_int32), ("smoothMode", ctypes.c_int32),
        ("residueCounts", ctypes.c_void_p),
        ("order", ctypes.c_int32), ("offsets", ctypes.c_int32),
        ("tileHeight", ctypes.c_int64), ("tileWidth", ctypes.c_int64),
        ("cancel", ctypes.c_void_p), ("progress", ctypes.c_void_p),
        ("progressContext", ctypes.c_void_p), ("cancelDuringOutput", ctypes.c_int32),
        ("tileDepth", ctypes.c_int64),
    ]


class ResidueCounts(ctypes.Structure):
    _fields_ = [("loops", ctypes.c_int64), ("positive", ctypes.c_int64),
                ("negative", ctypes.c_int64)]


def find_library(explicit):
    if explicit:
        return explicit
    candidates = []
    try:
        import phasemerge
        candidates.append(os.path.join(os.path.dirname(phasemerge.__file__),
                                       "libphasemerge_engine.so"))
    except ImportError:
        pass
    candidates.append(os.path.join(ROOT, "build", "cpp", "libphasemerge_engine.so"))
    for path in candidates:
        if os.path.isfile(path):
            return path
    sys.exit("no engine library found: run `make install` or `make cpp-test`, or pass --library")


class Engine:
    def __init__(self, path, workers):
        self.lib = ctypes.CDLL(path)
        self.lib.phasemergeUnwrap.argtypes = [ctypes.POINTER(Request)]
        self.lib.phasemergeResidues.argtypes = [ctypes.POINTER(Request), ctypes.c_void_p,
                                                ctypes.POINTER(ResidueCounts)]
        self.workers = workers
        if not hasattr(self.lib, "phasemergeResidues"):
            sys.exit(f"{path} has no noisy-data entries; rebuild it")

    def _request(self, wrapped, mask, quality, smooth):
        request = Request()
        self.lib.phasemergeDefaultRequest(ctypes.byref(request))
        request.wrapped = wrapped.ctypes.data
        request.mask = mask.ctypes.data
        request.quality = None if quality is None else quality.ctypes.data
        request.height, request.width = wrapped.shape
        request.workers = self.workers
        request.smoothWindow = smooth
        request.maskedPixels = 1
        return request

    def unwrap(self, wrapped, mask, quality=None, smooth=0):
        out = np.empty_like(wrapped)
        labels = np.empty(wrapped.shape, np.int32)
        request = self._request(wrapped, mask, quality, smooth)
        request.out = out.ctypes.data
        request.labels = labels.ctypes.data
        start = time.perf_counter()
        status = self.lib.phasemergeUnwrap(ctypes.byref(request))
        elapsed = time.perf_counter() - start
        if status != 0:
            raise RuntimeError(f"engine status {status}")
        return out, labels, elapsed

    def residue_density(self, wrapped, mask, smooth=0):
        counts = ResidueCounts()
        request = self._request(wrapped, mask, None, smooth)
        status = self.lib.phasemergeResidues(ctypes.byref(request), None, ctypes.byref(counts))
        if status != 0:
            raise RuntimeError(f"engine status {status}")
        return (counts.positive + counts.negative) / max(counts.loops, 1)


# --- images ----------------------------------------------------------------------------

def surface(size):
    y, x = np.mgrid[0:size, 0:size] / (size - 1)
    f = (np.sin(2.4 * x + 0.3) * np.cos(1.9 * y - 0.4) + 0.8 * (x - 0.4) ** 2
         + 0.6 * np.exp(-((x - 0.3) ** 2 + (y - 0.7) ** 2) / 0.04))
    return 60.0 * (f - f.min()) / (f.max() - f.min()) - 30.0


def varying_sigma(size):
    y, x = np.mgrid[0:size, 0:size] / (size - 1)
    blob = np.exp(-((x - 0.65) ** 2 + (y - 0.35) ** 2) / 0.03)
    band = np.exp(-((x + y - 1.3) ** 2) / 0.004)
    return 0.2 + 1.3 * np.clip(blob + 0.8 * band, 0.0, 1.0)


def masked_region(size):
    y, x = np.mgrid[0:size, 0:size] / (size - 1)
    mask = (x - 0.35) ** 2 + (y - 0.3) ** 2 < 0.12 ** 2
    mask |= (np.abs(y - 0.75) < 0.03) & (x < 0.6)
    return mask


def box_mean(values, window):
    """Mean over the window x window box, clipped at the edges (summed-area table)."""
    half = window // 2
    padded = np.pad(values, half + 1, mode="constant")
    ones = np.pad(np.ones(values.shape), half + 1, mode="constant")
    def box(a):
        s = a.cumsum(0).cumsum(1)
        return (s[window:, window:] - s[:-window, window:] - s[window:, :-window]
                + s[:-window, :-window])[:values.shape[0], :values.shape[1]]
    return box(padded) / box(ones)


def estimated_coherence(wrapped):
    phasor = np.exp(1j * wrapped.astype(np.float64))
    return np.abs(box_mean(phasor.real, COHERENCE_WINDOW)
                  + 1j * box_mean(phasor.imag, COHERENCE_WINDOW)).astype(np.float32)


def wrap(values):
    return np.angle(np.exp(1j * values)).astype(np.float32)


def cases(size, draws):
    truth = surface(size)
    for sigma in UNIFORM_NOISE:
        for draw in range(draws):
            rng = np.random.default_rng(1000 * draw + int(sigma * 10))
            wrapped = wrap(truth + rng.normal(0.0, sigma, truth.shape))
            yield (f"uniform {sigma:.1f} rad #{draw + 1}", truth, wrapped,
                   np.zeros(truth.shape, bool), estimated_coherence(wrapped))
    sigma = varying_sigma(size)
    coherence = np.exp(-sigma ** 2 / 2).astype(np.float32)
    rng = np.random.default_rng(77)
    wrapped = wrap(truth + rng.normal(0.0, 1.0, truth.shape) * sigma)
    yield "varying 0.2-1.5 rad", truth, wrapped, np.zeros(truth.shape, bool), coherence
    yield "varying, masked", truth, wrapped, masked_region(size), coherence


def right_fraction(unwrapped, truth, excluded, labels):
    """Clear pixels on the right turn after one common offset per connected region."""
    clear = ~excluded
    turns = np.rint((unwrapped.astype(np.float64) - truth) / (2 * np.pi)).astype(np.int64)
    right = 0
    for region in np.unique(labels[clear]):
        inside = clear & (labels == region)
        values, counts = np.unique(turns[inside], return_counts=True)
        right += counts.max()
    return right / clear.sum()


# --- peers -----------------------------------------------------------------------------

def ensure_peer_venv():
    if os.path.isfile(PEER_PYTHON):
        return True
    print(f"making {PEER_VENV} for the peers ...", file=sys.stderr)
    try:
        subprocess.run([sys.executable, "-m", "venv", PEER_VENV], check=True)
        subprocess.run([PEER_PYTHON, "-m", "pip", "install", "-q", "numpy"], check=True)
    except (subprocess.CalledProcessError, OSError) as exc:
        print(f"cannot make the peers' environment ({exc}); skipping the peers",
              file=sys.stderr)
        return False
    return True


def peer_available(name):
    probe = [PEER_PYTHON, "-c", f"import {name}"]
    if subprocess.run(probe, capture_output=True).returncode == 0:
        return True
    print(f"installing {PEER_PACKAGES[name]} into {PEER_VENV} ...", file=sys.stderr)
    subprocess.run([PEER_PYTHON, "-m", "pip", "install", "-q", PEER_PACKAGES[name]],
                   capture_output=True)
    if subprocess.run(probe, capture_output=True).returncode == 0:
        return True
    print(f"{name} does not install here; its columns are skipped", file=sys.stderr)
    return False


def run_peer(name, wrapped, excluded, coherence, scratch):
    paths = {key: os.path.join(scratch, key + ".npy")
             for key in ("wrapped", "excluded", "coherence", "out")}
    np.save(paths["wrapped"], wrapped)
    np.save(paths["excluded"], excluded)
    np.save(paths["coherence"], coherence)
    done = subprocess.run([PEER_PYTHON, os.path.abspath(__file__), "--as-peer", name, scratch],
                          capture_output=True, text=True)
    if done.returncode != 0:
        print(f"{name} failed: {done.stderr.strip().splitlines()[-1:]}", file=sys.stderr)
        return None, float("nan")
    elapsed = json.loads(done.stdout.strip().splitlines()[-1])["seconds"]
    return np.load(paths["out"]), elapsed


def peer_main(name, scratch):
    """Runs inside the peers' environment: one unwrapping, timed, result to out.npy."""
    wrapped = np.load(os.path.join(scratch, "wrapped.npy")).astype(np.float64)
    excluded = np.load(os.path.join(scratch, "excluded.npy"))
    coherence = np.load(os.path.join(scratch, "coherence.npy"))
    devnull = os.open(os.devnull, os.O_WRONLY)
    saved = os.dup(1)
    os.dup2(devnull, 1)  # the peers talk on stdout; the result line must stand alone
    try:
        if name == "snaphu":
            import snaphu
            igram = np.exp(1j * wrapped).astype(np.complex64)
            start = time.perf_counter()
            out, _ = snaphu.unwrap(igram, coherence.astype(np.float32), 1.0,
                                   mask=~excluded)
        else:
            import kamui
            data = np.ma.masked_array(wrapped, excluded) if excluded.any() else wrapped
            start = time.perf_counter()
            out = kamui.unwrap_dimensional(data)
        elapsed = time.perf_counter() - start
    finally:
        os.dup2(saved, 1)
    out = np.ma.filled(np.ma.asarray(out, dtype=np.float64), np.nan)
    np.save(os.path.join(scratch, "out.npy"), out)
    print(json.dumps({"seconds": elapsed}))


# --- the table -------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=1024)
    parser.add_argument("--draws", type=int, default=3)
    parser.add_argument("--smooth", type=int, default=5, help="guide window K (odd)")
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--library", help="path of libphasemerge_engine.so")
    parser.add_argument("--no-peers", action="store_true")
    parser.add_argument("--only", help="run only the cases whose name contains this")
    parser.add_argument("--as-peer", nargs=2, metavar=("NAME", "DIR"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.as_peer:
        peer_main(*args.as_peer)
        return

    engine = Engine(find_library(args.library), args.workers)
    peers = []
    if not args.no_peers and ensure_peer_venv():
        peers = [name for name in PEER_PACKAGES if peer_available(name)]

    k = args.smooth
    methods = ["default", "quality", f"smooth {k}", f"both {k}"] + peers
    print(f"{args.size} x {args.size}, engine workers {args.workers}; per method: % of clear "
          f"pixels on the right turn / seconds; residues per clear loop (raw / guide {k})")
    header = f"{'image':<22} {'res raw':>8} {'guide':>8} " + " ".join(f"{m:>17}" for m in methods)
    print(header)
    print("-" * len(header))
    with tempfile.TemporaryDirectory() as scratch:
        for name, truth, wrapped, excluded, coherence in cases(args.size, args.draws):
            if args.only and args.only not in name:
                continue
            mask = excluded.astype(np.uint8)
            runs = {
                "default": engine.unwrap(wrapped, mask),
                "quality": engine.unwrap(wrapped, mask, quality=coherence),
                f"smooth {k}": engine.unwrap(wrapped, mask, smooth=k),
                f"both {k}": engine.unwrap(wrapped, mask, quality=coherence, smooth=k),
            }
            labels = runs["default"][1]
            cells = []
            for method in methods[:4]:
                out, _, seconds = runs[method]
                cells.append((100 * right_fraction(out, truth, excluded, labels), seconds))
            for peer in peers:
                out, seconds = run_peer(peer, wrapped, excluded, coherence, scratch)
                if out is None:
                    cells.append((float("nan"), seconds))
                    continue
                cells.append((100 * right_fraction(out, truth, excluded, labels), seconds))
            raw = engine.residue_density(wrapped, mask)
            guided = engine.residue_density(wrapped, mask, smooth=k)
            row = f"{name:<22} {raw:8.5f} {guided:8.5f} " + " ".join(
                f"{pct:9.3f} {sec:6.2f}s" for pct, sec in cells)
            print(row, flush=True)


if __name__ == "__main__":
    main()
