"""Trust: the fringe guide, smooth="auto", bridges and components, side by side.

Run after `make install`:

    .venv/bin/python bench/bench_trust.py                   # 512 x 512, three draws
    .venv/bin/python bench/bench_trust.py --size 256 --draws 1 --no-peers   # a quick look

Images, built here, three noise draws each:
  - steep fringes: a quadratic phase whose gradient along x rises to G rad per pixel at
    the right edge (G = 1.5, 2.5, 3.0), plus 0.1 rad per pixel along y and 0.3 rad of
    Gaussian noise;
  - gaps that are not masked: the noisy smooth surface of bench_noise.py (0.4 rad) cut
    by a vertical band (a tenth of the width) or five discs of decorrelated phase
    (coherence 0.05, uniform phase), unmasked;
  - a fractal terrain: heights of 1/f^3.6 spectral noise, phase proportional to height
    (a root-mean-square gradient of 0.5 rad per pixel), coherence from the slope exp(-(|grad phase| / 1.6)^2) floored at 0.05, and Gaussian
    phase noise of sqrt(-2 ln coherence);
  - a four-look ramp of coherence 0.3: the phase of the sum of four looks of two
    correlated circular Gaussian signals, on a ramp of 0.25 and 0.15 rad per pixel.
Score: the share of the scored pixels (all but the decorrelated band or discs, and in
the terrain those of coherence 0.3 or more) whose whole turns against the truth equal
the most frequent such difference over the image: one offset for the image.

Components (ours for the default and for "auto", snaphu's connected components): wrong
pixels are the scored pixels off the most frequent offset of the largest component (the
one a user trusts first; the image's offset where no component is); recall is the share
of them in component 0 or outside the largest component; coverage the share of scored pixels in non-zero
components; "worst" the least share of a component's scored pixels on its own most
frequent offset, over the components (of 300 pixels or more).

The peers (snaphu given the true coherence where there is one and the estimated one
elsewhere; kamui) run in a child process of their own environment, PEER_VENV (made with
`python3 -m venv /tmp/bench-trust-venv && /tmp/bench-trust-venv/bin/pip install numpy
snaphu kamui`), and are skipped with a message where it is missing. Times are
wall-clock seconds of one call, measured in the same run.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench_noise  # noqa: E402  (the smooth surface, the estimated coherence)

PEER_VENV = os.environ.get("PEER_VENV", "/tmp/bench-trust-venv")
PEER_PYTHON = os.path.join(PEER_VENV, "bin", "python")
PEERS = ("snaphu", "kamui")


def wrap(values):
    return np.angle(np.exp(1j * values)).astype(np.float32)


def steep(size, rate, rng):
    y, x = np.mgrid[0:size, 0:size].astype(float)
    truth = rate * x ** 2 / (2 * size) + 0.1 * y
    return truth, wrap(truth + rng.normal(0, 0.3, truth.shape)), None, np.ones(truth.shape, bool)


def gap(size, kind, rng):
    truth = bench_noise.surface(size)
    phase = truth + rng.normal(0, 0.4, truth.shape)
    y, x = np.mgrid[0:size, 0:size] / (size - 1)
    if kind == "band":
        bad = np.abs(x - 0.5 - 0.05 * np.sin(6 * y)) < 0.05
    else:
        bad = np.zeros(truth.shape, bool)
        for cx, cy, radius in ((0.25, 0.3, 0.08), (0.7, 0.25, 0.1), (0.5, 0.6, 0.07),
                               (0.2, 0.8, 0.09), (0.8, 0.75, 0.08)):
            bad |= (x - cx) ** 2 + (y - cy) ** 2 < radius ** 2
    phase[bad] = rng.uniform(-np.pi, np.pi, int(bad.sum()))
    coherence = np.where(bad, 0.05, np.exp(-0.4 ** 2 / 2)).astype(np.float32)
    return truth, wrap(phase), coherence, ~bad


def fractal(size, rng):
    fy = np.fft.fftfreq(size)[:, None]
    fx = np.fft.rfftfreq(size)[None, :]
    f = np.hypot(fx, fy)
    f[0, 0] = 1
    spectrum = (rng.normal(size=f.shape) + 1j * rng.normal(size=f.shape)) / f ** 1.8
    spectrum[0, 0] = 0
    height = np.fft.irfft2(spectrum, s=(size, size))
    gy, gx = np.gradient(height)
    # Scaled to a root-mean-square gradient of 0.5 rad per pixel at every size.
    truth = height * 0.5 / np.sqrt(np.mean(gx ** 2 + gy ** 2))
    gy, gx = np.gradient(truth)
    coherence = np.maximum(np.exp(-(np.hypot(gx, gy) / 1.6) ** 2), 0.05)
    sigma = np.sqrt(-2 * np.log(coherence))
    wrapped = wrap(truth + rng.normal(size=truth.shape) * sigma)
    return truth, wrapped, coherence.astype(np.float32), coherence >= 0.3


def multilook_ramp(size, rng, coherence=0.3, looks=4):
    y, x = np.mgrid[0:size, 0:size].astype(float)
    truth = 0.25 * x + 0.15 * y
    shape = (looks, size, size)
    a = rng.normal(size=shape) + 1j * rng.normal(size=shape)
    b = rng.normal(size=shape) + 1j * rng.normal(size=shape)
    second = coherence * a + np.sqrt(1 - coherence ** 2) * b
    igram = (a * np.conj(second)).sum(0) * np.exp(1j * truth)
    return truth, np.angle(igram).astype(np.float32), None, np.ones(truth.shape, bool)


def cases(size, draws):
    for draw in range(draws):
        for rate in (1.5, 2.5, 3.0):
            yield f"steep {rate} #{draw + 1}", steep(size, rate, np.random.default_rng(10 + draw))
        yield f"band #{draw + 1}", gap(size, "band", np.random.default_rng(20 + draw))
        yield f"blobs #{draw + 1}", gap(size, "blobs", np.random.default_rng(30 + draw))
        yield f"fractal #{draw + 1}", fractal(size, np.random.default_rng(40 + draw))
        yield f"4-look 0.3 #{draw + 1}", multilook_ramp(size, np.random.default_rng(50 + draw))


def offsets(unwrapped, truth):
    return np.rint((np.asarray(unwrapped, np.float64) - truth) / (2 * np.pi)).astype(np.int64)


def right_share(turns, scored):
    values, counts = np.unique(turns[scored], return_counts=True)
    return counts.max() / scored.sum(), values[np.argmax(counts)]


def component_figures(turns, scored, components):
    """(recall, coverage, worst) as the module docstring defines them."""
    labels, sizes = np.unique(components[components > 0], return_counts=True)
    largest = labels[np.argmax(sizes)] if labels.size else -1
    trusted = scored & (components == largest)
    _, best = right_share(turns, trusted if trusted.any() else scored)
    wrong = scored & (turns != best)
    apart = (components == 0) | (components != largest)
    recall = (wrong & apart).sum() / wrong.sum() if wrong.any() else 1.0
    coverage = (scored & (components > 0)).sum() / scored.sum()
    worst = 1.0
    for label, size in zip(labels, sizes):
        inside = scored & (components == label)
        if size >= 300 and inside.any():
            worst = min(worst, right_share(turns, inside)[0])
    return recall, coverage, worst


# --- peers -------------------------------------------------------------------------------


def peer_available(name):
    if not os.path.isfile(PEER_PYTHON):
        return False
    return subprocess.run([PEER_PYTHON, "-c", f"import {name}"], capture_output=True).returncode == 0


def run_peer(name, wrapped, coherence, scratch):
    np.save(os.path.join(scratch, "wrapped.npy"), wrapped)
    np.save(os.path.join(scratch, "coherence.npy"), coherence)
    done = subprocess.run([PEER_PYTHON, os.path.abspath(__file__), "--as-peer", name, scratch],
                          capture_output=True, text=True)
    if done.returncode != 0:
        print(f"{name} failed: {done.stderr.strip().splitlines()[-1:]}", file=sys.stderr)
        return None, None, float("nan")
    seconds = json.loads(done.stdout.strip().splitlines()[-1])["seconds"]
    out = np.load(os.path.join(scratch, "out.npy"))
    path = os.path.join(scratch, "components.npy")
    found = np.load(path) if name == "snaphu" else None
    return out, found, seconds


def peer_main(name, scratch):
    wrapped = np.load(os.path.join(scratch, "wrapped.npy")).astype(np.float64)
    coherence = np.load(os.path.join(scratch, "coherence.npy"))
    devnull = os.open(os.devnull, os.O_WRONLY)
    saved = os.dup(1)
    os.dup2(devnull, 1)
    try:
        start = time.perf_counter()
        if name == "snaphu":
            import snaphu
            out, found = snaphu.unwrap(np.exp(1j * wrapped).astype(np.complex64),
                                       coherence.astype(np.float32), 1.0)
            np.save(os.path.join(scratch, "components.npy"), np.asarray(found))
        else:
            import kamui
            out = kamui.unwrap_dimensional(wrapped)
        seconds = time.perf_counter() - start
    finally:
        os.dup2(saved, 1)
    np.save(os.path.join(scratch, "out.npy"), np.asarray(out, np.float64))
    print(json.dumps({"seconds": seconds}))


# --- the table ---------------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=512)
    parser.add_argument("--draws", type=int, default=3)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--no-peers", action="store_true")
    parser.add_argument("--only", help="run only the cases whose name contains this")
    parser.add_argument("--as-peer", nargs=2, metavar=("NAME", "DIR"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.as_peer:
        peer_main(*args.as_peer)
        return
    import phasemerge

    peers = [] if args.no_peers else [name for name in PEERS if peer_available(name)]
    if not args.no_peers and len(peers) < len(PEERS):
        print(f"peers missing from {PEER_VENV}: {set(PEERS) - set(peers)}; their columns are "
              f"skipped", file=sys.stderr)
    methods = {"default": {}, "smooth 3": dict(smooth=3), "smooth 5": dict(smooth=5),
               "smooth 9": dict(smooth=9), "auto": dict(smooth="auto"),
               "bridge": dict(bridge=True), "auto+bridge": dict(smooth="auto", bridge=True)}
    names = list(methods) + peers
    print(f"{args.size} x {args.size}, workers {args.workers}; % of scored pixels right "
          f"(one offset) / seconds; components: recall / coverage / worst component, %")
    header = f"{'image':<16}" + "".join(f"{m:>15}" for m in names) + "".join(
        f"{'comp ' + m:>22}" for m in ("default", "auto") + (("snaphu",) if "snaphu" in peers else ()))
    print(header)
    print("-" * len(header))
    warnings.simplefilter("ignore")
    with tempfile.TemporaryDirectory() as scratch:
        for name, (truth, wrapped, coherence, scored) in cases(args.size, args.draws):
            if args.only and args.only not in name:
                continue
            if coherence is None:
                coherence = bench_noise.estimated_coherence(wrapped)
            cells, comps = [], []
            results = {}
            for method, options in methods.items():
                start = time.perf_counter()
                result = phasemerge.unwrap(wrapped, workers=args.workers, **options)
                seconds = time.perf_counter() - start
                unwrapped = result[0] if isinstance(result, tuple) else result
                results[method] = unwrapped
                cells.append((100 * right_share(offsets(unwrapped, truth), scored)[0], seconds))
            for method in ("default", "auto"):
                found = phasemerge.components(wrapped, results[method], workers=args.workers)
                comps.append(component_figures(offsets(results[method], truth), scored, found))
            for peer in peers:
                out, found, seconds = run_peer(peer, wrapped, coherence, scratch)
                if out is None:
                    cells.append((float("nan"), seconds))
                    continue
                cells.append((100 * right_share(offsets(out, truth), scored)[0], seconds))
                if found is not None:
                    comps.append(component_figures(offsets(out, truth), scored, found))
            row = f"{name:<16}" + "".join(f"{p:8.3f} {s:5.2f}s" for p, s in cells) + "".join(
                f"  {100 * r:6.1f} {100 * c:6.1f} {100 * w:6.2f}" for r, c, w in comps)
            print(row, flush=True)


if __name__ == "__main__":
    main()
