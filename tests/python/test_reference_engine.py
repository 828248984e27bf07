"""Bit-for-bit cross-check of the C++ engine against the plain Python reference.

Every check runs through two routes: the shared library that ships inside the
installed package (or, for a development build, from PHASEMERGE_ENGINE_LIB),
called through ctypes, so that it sees the engine itself and nothing that wraps
it; and the compiled binding phasemerge._core that the API calls, so that the
binding is held to the same bits.  Floats are compared by their bit patterns,
which makes NaN, -0.0 and every last-bit rounding difference count.
"""

from __future__ import annotations

import ctypes
import importlib.util
import math
import os
from pathlib import Path

import numpy as np
import pytest

import reference_engine as ref

LIB_NAME = "libphasemerge_engine.so"
SENTINEL_BITS = 0x7FA5A5A5  # a signalling-NaN pattern that no stage produces
SENTINEL_INT = -123456789


def _find_engine_library() -> Path:
    candidates = []
    package_found = importlib.util.find_spec("phasemerge")
    if package_found is not None and package_found.submodule_search_locations:
        candidates.append(Path(list(package_found.submodule_search_locations)[0]) / LIB_NAME)
    if os.environ.get("PHASEMERGE_ENGINE_LIB"):
        candidates.append(Path(os.environ["PHASEMERGE_ENGINE_LIB"]))
    for path in candidates:
        if path.is_file():
            return path
    pytest.fail(
        f"{LIB_NAME} not found (looked at {[str(p) for p in candidates]}); "
        "install the package or set PHASEMERGE_ENGINE_LIB"
    )


def _library_route():
    lib = ctypes.CDLL(str(_find_engine_library()))
    fn = lib.unwrap2DExtended
    fn.restype = ctypes.c_int
    fn.argtypes = [
        ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
        ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int,
        ctypes.c_int, ctypes.c_uint,
        ctypes.c_void_p, ctypes.c_void_p,
    ]

    def call(phases, out, mask, width, height, fx, fy, use_seed, seed, counts, labels):
        return fn(phases.ctypes.data, out.ctypes.data, mask.ctypes.data, width, height, fx,
                  fy, use_seed, seed, counts.ctypes.data, labels.ctypes.data)

    return call


def _binding_route():
    from phasemerge import _core

    def call(phases, out, mask, width, height, fx, fy, use_seed, seed, counts, labels):
        # One frame of the image's own shape: views of the first width x height
        # elements, so that the rest of each buffer shows any write beyond the image.
        shape = (1, max(height, 0), max(width, 0))
        n = shape[1] * shape[2]

        def view(array):
            return array[:n].reshape(shape)

        _core.unwrap(view(phases), view(mask), view(out), view(counts), view(labels),
                     wrap_x=fx == 1, wrap_y=fy == 1, masked_pixels=_core.MASKED_FILL_MINIMUM,
                     seed=seed if use_seed else None, workers=1)
        return _core.OK

    return call


@pytest.fixture(scope="module", params=["library", "binding"])
def engine(request):
    return _library_route() if request.param == "library" else _binding_route()


def run_engine(engine, phases, mask, width, height, fx, fy, use_seed=1, seed=0, capacity=None):
    """Call the engine; return (status, output, wrap counts, labels) as arrays."""
    phases = np.ascontiguousarray(phases, dtype=np.float32).reshape(-1)
    mask = np.ascontiguousarray(mask, dtype=np.uint8).reshape(-1)
    size = capacity if capacity is not None else phases.size
    out = np.full(size, SENTINEL_BITS, dtype=np.uint32).view(np.float32)
    counts = np.full(size, SENTINEL_INT, dtype=np.int32)
    labels = np.full(size, SENTINEL_INT, dtype=np.int32)
    status = engine(phases, out, mask, width, height, fx, fy, use_seed, seed & 0xFFFFFFFF,
                    counts, labels)
    return status, out, counts, labels


def assert_same_as_reference(engine, phases, mask, width, height, fx, fy, seed=0):
    phases = np.asarray(phases, dtype=np.float32).reshape(-1)
    mask = np.asarray(mask, dtype=np.uint8).reshape(-1)
    status, out, counts, labels = run_engine(engine, phases, mask, width, height, fx, fy, 1, seed)
    expected = ref.unwrap(phases, mask, width, height, fx, fy, seed=seed)
    assert status == 0
    assert_bits_equal(out, expected.output, phases, mask, width, height)
    np.testing.assert_array_equal(counts, expected.wrap_counts)
    np.testing.assert_array_equal(labels, ref.region_labels(expected.group_heads, mask))
    return expected


def assert_bits_equal(actual, expected, phases, mask, width, height):
    a = actual.view(np.uint32)
    e = expected.view(np.uint32)
    if not np.array_equal(a, e):
        bad = np.flatnonzero(a != e)
        details = ", ".join(
            f"#{i}: engine {actual[i]!r} ({a[i]:#010x}) reference {expected[i]!r} ({e[i]:#010x})"
            for i in bad[:8]
        )
        pytest.fail(
            f"{len(bad)} output pixel(s) differ on a {width}x{height} image: {details}\n"
            f"phases={phases.tolist()} mask={mask.tolist()}"
        )


# ---------------------------------------------------------------------------
# The reference's own building blocks


@pytest.mark.parametrize("seed", [0, 1, 42, 2**31, 2**32 - 1, 2**31 - 1, 987654321])
def test_glibc_generator_matches_libc(libc, seed):
    # 0 is taken as 1; 2**31 and 2**32-1 are negative as the generator's int32
    # seed word, which exercises the truncating division of the seeding step.
    libc.srand(seed)
    real = [libc.rand() for _ in range(700)]
    mine = ref.GlibcRandom(seed)
    assert [mine() for _ in range(700)] == real


@pytest.mark.parametrize(
    "scores, order",
    [
        ([], ""),                     # empty table: nothing read
        ([3], "a"),                   # one link
        ([2, 1], "ba"),
        ([1, 2], "ab"),
        ([1, 1], "ab"),               # equal pair: finished by the pivot rule
        ([6, 5, 4, 3, 2, 1], "fedcba"),
        ([5, 1, 4, 1, 3], "dbeca"),   # the two 1s end reversed
        ([4, 2, 4, 2, 4, 2], "fbdcea"),
        ([0, 3, 0, 0, 0], "aecdb"),   # equal samples, second link decides the pivot
        ([0, 0, 0, 7, 0], "abcde"),   # equal samples and second link: declared finished
        ([7, 7, 1, 7, 7, 7, 7], "abcdefg"),  # same, with the 1 left out of place
        ([math.nan, 2, math.nan, 1], "dbca"),  # NaNs swapped to the end, then the prefix sorted
    ],
)
def test_reference_sort_orders(scores, order):
    links = [ref.PixelLink(np.float32(v), k, k, 0) for k, v in enumerate(scores)]
    ref.sort_links(links, len(links))
    assert "".join("abcdefg"[link.first] for link in links) == order


def _scored(phases, width, height, fx=0, fy=0, mask=None):
    mask = [0] * (width * height) if mask is None else mask
    run = ref.UnwrapRun(fx, fy)
    dilated = ref.dilate_mask(mask, width, height, run)
    values = [np.float32(p) for p in phases]
    table = ref.seed_pixels(values, mask, dilated, width, height, ref.GlibcRandom(1))
    ref.score_reliability(values, table, width, height, run)
    return [node.reliability for node in table]


def test_reference_scores_centre_bump():
    # 3x3, 1.0 at the centre: each term is -2, so the score is 16; all
    # other pixels keep a seed score.
    scores = _scored([0, 0, 0, 0, 1, 0, 0, 0, 0], 3, 3)
    assert scores[4] == 16.0
    assert all(s >= 9999999.0 for k, s in enumerate(scores) if k != 4)


def test_reference_scores_wrapped_centre():
    # 3.0 surrounded by -3.0: every difference wraps by one turn.
    term = np.float32(2) * np.float32(ref.PHASE_TWO_PI - np.float32(6))
    scores = _scored([-3, -3, -3, -3, 3, -3, -3, -3, -3], 3, 3)
    assert scores[4] == np.float32(4 * float(term) ** 2)


def test_reference_scores_across_left_right_edge():
    # 4x3 with wrapAroundX: (0,0) is up, up-left and up-right of row 1's pixels.
    phases = [0.0] * 12
    phases[0] = 1.0
    scores = _scored(phases, 4, 3, fx=1)
    assert scores[4:8] == [1.0, 1.0, 0.0, 1.0]
    assert all(s >= 9999999.0 for s in scores[:4] + scores[8:])


# ---------------------------------------------------------------------------
# Hand-picked images, engine against reference


RAMP_ROW = [0.0, 1.5, 3.0] + [float(ref.wrap_phase(np.float32(x))) for x in (4.5, 6.0, 7.5)]
RNG_FIXED = np.random.default_rng(7)
RANDOM_7X7 = RNG_FIXED.uniform(-np.pi, np.pi, 49).astype(np.float32)
RANDOM_6X5 = RNG_FIXED.uniform(-np.pi, np.pi, 30).astype(np.float32)
RANDOM_5X4 = RNG_FIXED.uniform(-np.pi, np.pi, 20).astype(np.float32)


def _mask_at(size, **bytes_at):
    m = np.zeros(size, dtype=np.uint8)
    for key, value in bytes_at.items():
        m[int(key[1:])] = value
    return m


HAND_CASES = [
    # (id, phases, mask, width, height, wrapX, wrapY)
    # one link with wrap step -1: second pixel gets +1 turn
    ("2x1-jump", [3.0, -3.0], [0, 0], 2, 1, 0, 0),
    # mask 1 receives the minimum clear phase
    ("2x1-mask1", [3.0, -3.0], [0, 1], 2, 1, 0, 0),
    # mask 2 keeps its wrapped phase
    ("2x1-mask2", [3.0, -3.0], [0, 2], 2, 1, 0, 0),
    # 255 is masked but not filled
    ("2x1-mask255", [3.0, -3.0], [255, 0], 2, 1, 0, 0),
    # all mask 1: everything becomes the search start
    ("2x1-all-masked", [3.0, -3.0], [1, 1], 2, 1, 0, 0),
    # width 2 wrapped: two links between the same pixels, opposite steps
    ("2x1-wrapx", [3.0, -3.0], [0, 0], 2, 1, 1, 0),
    # flag 2 and -1 count as off
    ("2x1-wrapx2", [3.0, -3.0], [0, 0], 2, 1, 2, -1),
    ("1x1-flags0", [2.5], [0], 1, 1, 0, 0),
    # 1x1 wrapped both ways: two self links, skipped by the merge
    ("1x1-flags1", [2.5], [0], 1, 1, 1, 1),
    ("1x1-masked1", [2.5], [1], 1, 1, 1, 1),
    # width 1 wrapped: the pixel is its own left and right neighbour
    ("1x5-wrapx", [3.0, -3.0, 1.0, -2.0, 0.5], [0] * 5, 1, 5, 1, 0),
    ("1x5-wrapxy", [3.0, -3.0, 1.0, -2.0, 0.5], [0] * 5, 1, 5, 1, 1),
    ("1x5-flags-other", [3.0, -3.0, 1.0, -2.0, 0.5], [0] * 5, 1, 5, 2, -1),
    # height 1 wrapped: the row passes cover the single row twice
    ("5x1-wrapy", [3.0, -3.0, 1.0, -2.0, 0.5], [0] * 5, 5, 1, 0, 1),
    ("5x1-wrapxy", [3.0, -3.0, 1.0, -2.0, 0.5], [0, 2, 0, 0, 0], 5, 1, 1, 1),
    # width 2 wrapped with scoring rows: left and right neighbour coincide
    ("2x5-wrapx", [3.0, -3.0, 1.0, -2.0, 0.5, 2.9, -2.9, 0.0, 1.7, -1.7], [0] * 10, 2, 5, 1, 0),
    ("5x2-wrapy", [3.0, -3.0, 1.0, -2.0, 0.5, 2.9, -2.9, 0.0, 1.7, -1.7], [0] * 10, 5, 2, 0, 1),
    ("2x2-wrapxy", [3.0, -3.0, -2.9, 2.8], [0] * 4, 2, 2, 1, 1),
    # square whose four links cannot all hold: the last is passed over
    ("2x2-loop", [0.0, 2.5, -2.5, 3.1], [0] * 4, 2, 2, 0, 0),
    ("3x3-bump", [0, 0, 0, 0, 1, 0, 0, 0, 0], [0] * 9, 3, 3, 0, 0),
    ("3x3-wrapped-centre", [-3, -3, -3, -3, 3, -3, -3, -3, -3], [0] * 9, 3, 3, 0, 0),
    ("3x3-wrapxy", [-3, -3, -3, -3, 3, -3, -3, -3, -3], [0] * 9, 3, 3, 1, 1),
    ("3x2-clear", [0.1, 3.0, -3.0, 2.0, -2.0, 0.0], [0] * 6, 3, 2, 0, 0),
    ("3x2-wrapxy", [0.1, 3.0, -3.0, 2.0, -2.0, 0.0], [0] * 6, 3, 2, 1, 1),
    ("3x2-mask7", [0.1, 3.0, -3.0, 2.0, -2.0, 0.0], [0, 7, 0, 0, 0, 0], 3, 2, 0, 0),
    ("6x3-ramp", RAMP_ROW * 3, [0] * 18, 6, 3, 0, 0),
    ("7x7-hole", RANDOM_7X7, _mask_at(49, m24=7), 7, 7, 0, 0),
    ("6x5-wrapx-mask-edge", RANDOM_6X5, _mask_at(30, m12=1), 6, 5, 1, 0),
    ("6x5-wrapxy", RANDOM_6X5, [0] * 30, 6, 5, 1, 1),
    ("4x3-wrapx-corner", [1.0] + [0.0] * 11, [0] * 12, 4, 3, 1, 0),
    # mixed mask bytes; the 1s take the minimum, 2 and 255 keep their phase
    ("5x4-mixed-mask", RANDOM_5X4, [0, 1, 2, 255, 0, 0, 0, 1, 0, 0, 2, 0, 0, 0, 0, 255, 0, 1, 0, 0], 5, 4, 1, 0),
    # NaN on a clear pixel: never the minimum; mask-1 pixels get the rest's
    ("3x3-nan", [0.5, 0.2, np.nan, 0.1, 0.4, -0.3, 0.2, -1.0, 0.0], [1, 0, 0, 0, 0, 0, 0, 0, 0], 3, 3, 0, 0),
    # NaN and infinities feed NaN scores into the sort
    ("5x5-nan-inf", [0.1 * k for k in range(25)][:6] + [np.nan] + [0.2] * 5 + [np.inf] + [0.3] * 5 + [-np.inf] + [0.0] * 6,
     [0] * 25, 5, 5, 1, 1),
    # -0.0 comes out as +0.0 through the wrap-count addition
    ("2x1-negzero", [-0.0, -0.0], [0, 0], 2, 1, 0, 0),
    # equal phases: every score ties, pivots declare ranges finished
    ("8x8-equal", [1.25] * 64, [0] * 64, 8, 8, 0, 0),
    ("8x8-equal-wrapxy", [-2.0] * 64, [0] * 64, 8, 8, 1, 1),
    # pi minus a tiny value rounds to exactly PHASE_PI in single precision,
    # so the step is 0; a double-precision difference would give -1
    ("2x1-step-rounding", [float(ref.PHASE_PI), -1e-8], [0, 0], 2, 1, 0, 0),
    # a score whose double sum of squares rounds differently from a float sum
    # ((1 + 2**-24) + 2**-24): decides the order of two links, and the heads
    ("3x4-score-rounding", [0.5, 2**-12, 3.75, 1.0, 2**-12, 1.0, 1.0, -1.0, 0.0, 1.0, 2**-12, 1.0],
     [0] * 12, 3, 4, 1, 1),
    # phases far outside [-pi, pi]: wrapping moves them by one turn only
    ("4x4-huge", [1e30, -1e30, 10.0, -10.0, 3.4e38, -3.4e38, 7.0, 0.0,
                   1e-45, -1e-45, 100.0, 5.0, -5.0, 1e10, -1e10, 2.0], [0] * 16, 4, 4, 1, 1),
]


@pytest.mark.parametrize(
    "phases, mask, width, height, fx, fy",
    [case[1:] for case in HAND_CASES],
    ids=[case[0] for case in HAND_CASES],
)
@pytest.mark.parametrize("seed", [1, 2**32 - 1])
def test_hand_picked_images(engine, phases, mask, width, height, fx, fy, seed):
    assert_same_as_reference(engine, phases, mask, width, height, fx, fy, seed)


@pytest.mark.parametrize(
    "phases, mask, fx, expected",
    [
        # step -1 across the link: -3 gains one turn
        ([3.0, -3.0], [0, 0], 0, [3.0, np.float32(-3.0 + float(ref.PHASE_TWO_PI))]),
        ([3.0, -3.0], [0, 1], 0, [3.0, 3.0]),
        ([3.0, -3.0], [0, 2], 0, [3.0, -3.0]),
        ([3.0, -3.0], [1, 1], 0, [1e8, 1e8]),
        # -0.0 leaves as +0.0
        ([-0.0, 1.0], [0, 0], 0, [0.0, 1.0]),
    ],
)
def test_engine_literal_results(engine, phases, mask, fx, expected):
    _, out, _, _ = run_engine(engine, phases, mask, 2, 1, fx, 0)
    np.testing.assert_array_equal(
        out.view(np.uint32), np.array(expected, dtype=np.float32).view(np.uint32)
    )


@pytest.mark.parametrize(
    "width, height",
    [
        (0, 3),    # no columns
        (3, 0),    # no rows
        (-1, 4),   # negative width
        (4, -2),   # negative height
        (0, 0),
    ],
)
def test_empty_image_writes_nothing(engine, width, height):
    status, out, counts, labels = run_engine(
        engine, np.zeros(16, np.float32), np.zeros(16, np.uint8), width, height, 1, 1, 1, 5
    )
    assert ref.unwrap(np.zeros(16), np.zeros(16), width, height, 1, 1) is None
    assert status == 0
    assert (out.view(np.uint32) == SENTINEL_BITS).all()
    assert (counts == SENTINEL_INT).all() and (labels == SENTINEL_INT).all()


# ---------------------------------------------------------------------------
# Random images

RANDOM_CASE_COUNT = 300
FLAG_CHOICES = (0, 1, 2, -1)
MASK_BYTES = np.array([1, 2, 7], dtype=np.uint8)


def _random_phases(rng, n):
    kind = rng.integers(0, 9)
    if kind == 8:  # values on and next to the wrap thresholds
        pi = ref.PHASE_PI
        edges = np.array(
            [pi, -pi, np.nextafter(pi, np.float32(0)), -np.nextafter(pi, np.float32(0)),
             pi / 2, -pi / 2, 0.0, 1e-8, -1e-8, ref.PHASE_TWO_PI], np.float32
        )
        return rng.choice(edges, n), "thresholds"
    if kind == 0:  # one value everywhere: every computed score ties at 0
        return np.full(n, rng.uniform(-np.pi, np.pi), dtype=np.float32), "equal"
    if kind == 1:  # quarter turns: many equal scores
        return (rng.integers(-2, 3, n) * (np.pi / 2)).astype(np.float32), "quantised"
    if kind == 2:  # three levels only, coarse ties across wraps
        return rng.choice(np.array([-3.0, 0.0, 3.0], np.float32), n), "levels"
    phases = rng.uniform(-np.pi, np.pi, n).astype(np.float32)
    label = "uniform"
    if kind == 3:  # out of range, up to a few turns
        phases = rng.uniform(-12.0, 12.0, n).astype(np.float32)
        label = "wide"
    elif kind in (4, 5):
        specials = np.array(
            [np.nan, np.inf, -np.inf, 1e30, -3.4e38, -0.0, 1e-45, np.float32(np.pi)], np.float32
        )
        count = rng.integers(1, max(2, n // 4) + 1)
        where = rng.choice(n, size=min(n, count), replace=False)
        phases[where] = rng.choice(specials, size=where.size)
        label = "specials"
    return phases, label


def _random_mask(rng, n):
    kind = rng.integers(0, 5)
    if kind == 0:
        return np.zeros(n, np.uint8)
    if kind == 1:  # everything masked
        return rng.choice(MASK_BYTES, n)
    p = rng.uniform(0.05, 0.5)
    mask = np.where(rng.random(n) < p, rng.choice(MASK_BYTES, n), 0).astype(np.uint8)
    return mask


def _random_case(k):
    rng = np.random.default_rng([20240613, k])
    width = int(rng.integers(1, 13))
    height = int(rng.integers(1, 13))
    n = width * height
    phases, label = _random_phases(rng, n)
    mask = _random_mask(rng, n)
    fx = int(rng.choice(FLAG_CHOICES))
    fy = int(rng.choice(FLAG_CHOICES))
    seed = int(rng.integers(0, 2**32))
    return phases, mask, width, height, fx, fy, seed, label


RANDOM_CASES = [_random_case(k) for k in range(RANDOM_CASE_COUNT)]


@pytest.mark.parametrize(
    "case",
    RANDOM_CASES,
    ids=[f"{k}-{c[2]}x{c[3]}-f{c[4]}{c[5]}-{c[7]}" for k, c in enumerate(RANDOM_CASES)],
)
def test_random_images(engine, case):
    phases, mask, width, height, fx, fy, seed, _ = case
    assert_same_as_reference(engine, phases, mask, width, height, fx, fy, seed)


def test_random_cases_cover_the_awkward_inputs():
    # Guards the generator above: the table must keep reaching the inputs that
    # make the comparison worth running.
    labels = {c[7] for c in RANDOM_CASES}
    assert labels >= {"equal", "quantised", "levels", "wide", "specials", "uniform", "thresholds"}
    assert any(c[2] == 1 and c[4] == 1 for c in RANDOM_CASES)
    assert any(c[3] == 1 and c[5] == 1 for c in RANDOM_CASES)
    assert any(np.isnan(c[0]).any() and c[2] >= 3 and c[3] >= 3 and (c[1] == 0).all()
               for c in RANDOM_CASES)
    assert any((c[1] != 0).all() for c in RANDOM_CASES)


# ---------------------------------------------------------------------------
# The C library's own rand()


@pytest.mark.parametrize("seed", [3, 2**31 + 11])
@pytest.mark.parametrize("use_seed", [0, 1])
def test_seed_scores_follow_libc_rand(engine, libc, seed, use_seed):
    # A clear image with a masked cross: many pixels keep seed scores, so the
    # order of their links, and the wrap counts, depend on every drawn value.
    rng = np.random.default_rng(seed)
    width, height = 9, 7
    phases = rng.uniform(-np.pi, np.pi, width * height).astype(np.float32)
    mask = np.zeros((height, width), np.uint8)
    mask[3, :] = 2
    mask[:, 4] = 7
    mask[3, 4] = 0
    mask = mask.reshape(-1)
    libc.srand(seed)
    _, out, counts, labels = run_engine(engine, phases, mask, width, height, 0, 0, use_seed, seed)
    libc.srand(seed)
    expected = ref.unwrap(phases, mask, width, height, 0, 0, rand=libc.rand)
    assert_bits_equal(out, expected.output, phases, mask, width, height)
    np.testing.assert_array_equal(counts, expected.wrap_counts)
    np.testing.assert_array_equal(labels, ref.region_labels(expected.group_heads, mask))
