"""The compiled binding phasemerge._core: what it accepts, what it refuses before the
engine runs, how the engine's status reaches Python, and the interpreter lock."""

import ctypes
import json
import os
import re
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

from phasemerge import _core
from samples import smooth_surface, wrap

HEADER = Path(__file__).resolve().parents[2] / "engine" / "phasemerge.h"
FRAMES, ROWS, COLUMNS = 2, 6, 7
SENTINEL = np.float32(-7.25)


def header_constants():
    """Every PHASEMERGE_NAME = value enumerator of the public header."""
    text = HEADER.read_text()
    return {name: int(value) for name, value in re.findall(r"PHASEMERGE_(\w+) = (\d+)", text)}


def arrays():
    """(wrapped, mask, out, counts, labels) of one small stack; out holds a sentinel."""
    wrapped = np.stack([wrap(smooth_surface(ROWS, COLUMNS))] * FRAMES).astype(np.float32)
    mask = np.zeros(wrapped.shape, np.uint8)
    mask[:, 2, 3] = 1
    out = np.full(wrapped.shape, SENTINEL, np.float32)
    counts = np.full(wrapped.shape, -5, np.int32)
    labels = np.full(wrapped.shape, -5, np.int32)
    return wrapped, mask, out, counts, labels


def test_constants_are_the_headers():
    if not HEADER.exists():
        pytest.skip("the engine's header is not beside these tests")
    constants = header_constants()
    assert constants["OK"] == 0  # the pattern does find the enumerators
    for name in ("OK", "NO_MEMORY", "TOO_LARGE", "BAD_REQUEST", "MASKED_FILL_MINIMUM",
                 "MASKED_KEEP_INPUT"):
        assert getattr(_core, name) == constants[name], name


def test_pixel_limit_is_the_engines():
    library = ctypes.CDLL(str(Path(_core.__file__).with_name("libphasemerge_engine.so")))
    library.phasemergeMaxPixels.restype = ctypes.c_longlong
    assert _core.MAX_PIXELS == library.phasemergeMaxPixels()


def test_available_cores_are_the_process_affinity():
    expected = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    assert _core.available_cores() == max(expected or 1, 1)


def test_output_allocated_by_the_binding_or_given_or_in_place():
    wrapped, mask, out, counts, labels = arrays()
    new = _core.unwrap(wrapped, mask, None, counts, labels)
    assert type(new) is np.ndarray and new.dtype == np.float32 and new.shape == wrapped.shape
    assert new.flags.c_contiguous and new.flags.writeable and new.flags.owndata is False
    given = _core.unwrap(wrapped, mask, out)
    assert given is out and out.tobytes() == new.tobytes()
    in_place = wrapped.copy()
    assert _core.unwrap(in_place, mask, in_place) is in_place
    assert in_place.tobytes() == new.tobytes()
    assert labels.max() == 1 and (labels[mask != 0] == 0).all()
    assert (counts[mask != 0] == 0).all()


def test_masked_pixels_mode():
    wrapped, mask, _, _, _ = arrays()
    wrapped[:, 2, 3] = -0.0
    keep = _core.unwrap(wrapped, mask, masked_pixels=_core.MASKED_KEEP_INPUT)
    fill = _core.unwrap(wrapped, mask, masked_pixels=_core.MASKED_FILL_MINIMUM)
    assert (keep[:, 2, 3].view(np.uint32) == np.float32(-0.0).view(np.uint32)).all()
    # The plain rule gives mask byte 1 the smallest clear result.
    clear = mask == 0
    assert (fill[:, 2, 3] == fill[0][clear[0]].min()).all()


def test_four_dimensions_carry_the_depth():
    wrapped, mask, _, _, _ = arrays()
    flat = _core.unwrap(wrapped, mask)
    assert _core.unwrap(wrapped[:, None], mask[:, None]).tobytes() == flat.tobytes()
    # Three slices of one voxel, 2.5 rad apart: joined only if the depth reaches the
    # engine (as three frames of one pixel they would keep their wrapped values).
    column = np.array([0.0, 2.5, 5.0 - 2 * np.pi], np.float32).reshape(1, 3, 1, 1)
    joined = _core.unwrap(column, np.zeros(column.shape, np.uint8))
    np.testing.assert_allclose(joined.ravel(), [0.0, 2.5, 5.0], atol=1e-6)


@pytest.mark.parametrize("smooth_window", [0, 3])
@pytest.mark.parametrize("workers", [1, 3])
def test_unwrap_returns_the_residue_counts_of_what_it_unwrapped(smooth_window, workers):
    rng = np.random.default_rng(4)
    wrapped = wrap(np.stack([smooth_surface(30, 26)] * 3)
                   + rng.uniform(-2.9, 2.9, (3, 30, 26))).astype(np.float32)
    mask = (rng.random(wrapped.shape) < 0.1).astype(np.uint8)
    options = dict(wrap_x=True, smooth_window=smooth_window, workers=workers)
    expected = _core.residues(wrapped, mask, **options)
    assert expected[1] + expected[2] > 0  # the fixture has residues to count
    plain = _core.unwrap(wrapped, mask, **options)
    out, counts = _core.unwrap(wrapped, mask, residue_counts=True, **options)
    assert counts == expected
    assert out.tobytes() == plain.tobytes()
    # Without the option the result is the array alone, and empty frames count nothing.
    assert isinstance(plain, np.ndarray)
    empty = np.zeros((2, 0, 4), np.float32)
    counted = _core.unwrap(empty, np.zeros(empty.shape, np.uint8), residue_counts=True)
    assert counted[1] == (0, 0, 0)


def bad(wrapped=None, mask=None, out=None, counts=None, labels=None, **keywords):
    """A row's call: each argument a function of the fresh arrays (None: as they are);
    a keyword given as a function is made from them too."""
    def build(arrays):
        w, m, o, c, l = arrays
        pick = lambda make, value: value if make is None else make(*arrays)  # noqa: E731
        made = {k: v(*arrays) if callable(v) else v for k, v in keywords.items()}
        return ((pick(wrapped, w), pick(mask, m), pick(out, o)),
                dict(wrap_counts=pick(counts, c), labels=pick(labels, l), **made))

    return build


ROWS_OF_BAD_CALLS = [
    # (id, call, error, message fragment)
    ("wrapped float64", bad(wrapped=lambda w, *_: w.astype(np.float64)), TypeError,
     "incompatible function arguments"),
    ("wrapped Fortran order", bad(wrapped=lambda w, *_: np.asfortranarray(w)), TypeError,
     "incompatible function arguments"),
    ("wrapped strided", bad(wrapped=lambda w, *_: np.repeat(w, 2, axis=2)[:, :, ::2]),
     TypeError, "incompatible function arguments"),
    ("wrapped a list", bad(wrapped=lambda w, *_: w.tolist()), TypeError,
     "incompatible function arguments"),
    # the other byte order, named as such (the API converts before it calls)
    ("wrapped big-endian", bad(wrapped=lambda w, *_: w.astype(">f4")), TypeError,
     "wrapped is big-endian (byte order '>')"),
    ("labels big-endian", bad(labels=lambda *a: a[4].astype(">i4")), TypeError,
     "labels is big-endian"),
    ("quality big-endian", bad(quality=np.ones((FRAMES, ROWS, COLUMNS), ">f4")), TypeError,
     "quality is big-endian"),
    ("wrapped 2D", bad(wrapped=lambda w, *_: w[0], mask=lambda w, m, *_: m[0],
                       out=lambda w, m, o, *_: o[0], counts=lambda *_: None,
                       labels=lambda *_: None), ValueError, "must have 3 dimensions"),
    ("wrapped 5D", bad(wrapped=lambda w, *_: w[None, None], mask=lambda w, m, *_: m[None, None],
                       out=lambda *_: None, counts=lambda *_: None, labels=lambda *_: None),
     ValueError, "or 4 (frames, depth, height, width)"),
    ("mask bool", bad(mask=lambda w, m, *_: m.astype(bool)), TypeError,
     "incompatible function arguments"),
    ("mask other shape", bad(mask=lambda w, m, *_: m[:1]), ValueError,
     "mask must have the shape of wrapped"),
    ("out float64", bad(out=lambda w, m, o, *_: o.astype(np.float64)), TypeError,
     "out must be a writable, C-contiguous float32 array"),
    ("out read-only", bad(out=lambda w, m, o, *_: np.broadcast_to(o[0], o.shape)), TypeError,
     "out must be a writable"),
    ("out a list", bad(out=lambda w, m, o, *_: o.tolist()), TypeError, "out must be"),
    ("out transposed", bad(out=lambda w, m, o, *_: o.transpose(0, 2, 1).copy()), ValueError,
     "out must have the shape of wrapped"),
    ("labels int64", bad(labels=lambda *a: a[4].astype(np.int64)), TypeError,
     "incompatible function arguments"),
    ("labels other shape", bad(labels=lambda *a: a[4][:1]), ValueError,
     "labels must have the shape of wrapped"),
    ("wrap counts other shape", bad(counts=lambda *a: a[3][:1]), ValueError,
     "wrap_counts must have the shape of wrapped"),
    # outputs that the engine would write while it reads, or into each other
    ("labels are the wrap counts", bad(labels=lambda *a: a[3]), ValueError,
     "wrap_counts overlaps another array"),
    ("out shifted inside wrapped", "shifted", ValueError, "out overlaps another array"),
    ("out is the quality", bad(quality=lambda w, m, o, *_: o), ValueError,
     "out overlaps another array"),
    ("wrap counts are the quality", bad(quality=lambda w, m, o, c, l: c.view(np.float32)),
     ValueError, "wrap_counts overlaps another array"),
    ("labels are the quality", bad(counts=lambda *_: None,
                                   quality=lambda w, m, o, c, l: l.view(np.float32)),
     ValueError, "labels overlaps another array"),
    ("masked_pixels 7", bad(masked_pixels=7), ValueError, "masked_pixels must be"),
    ("residue counts of a volume",
     bad(wrapped=lambda w, *_: w[None], mask=lambda w, m, *_: m[None],
         out=lambda *_: None, counts=lambda *_: None, labels=lambda *_: None,
         residue_counts=True), ValueError, "residue counts are taken of 2D frames"),
    # What only the engine checks is refused with its reason, for images and volumes alike.
    ("smooth window even", bad(smooth_window=4), ValueError,
     "smooth_window must be 0 (none) or an odd window size from 1 to 65535; got 4"),
    ("volume smooth window even",
     bad(wrapped=lambda w, *_: w[None], mask=lambda w, m, *_: m[None],
         out=lambda *_: None, counts=lambda *_: None, labels=lambda *_: None,
         smooth_window=4), ValueError, "smooth_window must be 0 (none) or an odd"),
    ("smooth mode unknown", bad(smooth_mode=3), ValueError,
     "smooth_mode must be SMOOTH_BOX, SMOOTH_FRINGE or SMOOTH_AUTO; got 3"),
    ("fringe window too wide", bad(smooth_window=65, smooth_mode=_core.SMOOTH_FRINGE),
     ValueError, "an odd window size from 1 to 63 for the fringe guides; got 65"),
    ("auto window 1", bad(smooth_window=1, smooth_mode=_core.SMOOTH_AUTO), ValueError,
     "an odd window size from 3 to 63 for the fringe guides; got 1"),
    ("volume auto guide",
     bad(wrapped=lambda w, *_: w[None], mask=lambda w, m, *_: m[None],
         out=lambda *_: None, counts=lambda *_: None, labels=lambda *_: None,
         smooth_window=5, smooth_mode=_core.SMOOTH_AUTO), ValueError,
     "the auto guide is made of 2D frames"),
    ("quality NaN", bad(quality=np.full((FRAMES, ROWS, COLUMNS), np.nan, np.float32)),
     ValueError, "quality must be finite and non-negative at every included pixel"),
    ("volume quality NaN",
     bad(wrapped=lambda w, *_: w[None], mask=lambda w, m, *_: m[None],
         out=lambda *_: None, counts=lambda *_: None, labels=lambda *_: None,
         quality=np.full((1, FRAMES, ROWS, COLUMNS), np.nan, np.float32)), ValueError,
     "quality must be finite and non-negative"),
    ("order 2", bad(order=2), ValueError, "order must be ORDER_DEFAULT or ORDER_STRICT; got 2"),
    ("offsets 2", bad(offsets=2), ValueError,
     "offsets must be OFFSETS_DEFAULT or OFFSETS_REGION_FIRST_PIXEL; got 2"),
    ("tiles of one side", bad(order=_core.ORDER_STRICT, offsets=_core.OFFSETS_REGION_FIRST_PIXEL,
                              tile_height=3), ValueError, "tiles take a positive tile_height"),
    ("tiles of a negative side",
     bad(order=_core.ORDER_STRICT, offsets=_core.OFFSETS_REGION_FIRST_PIXEL, tile_height=3,
         tile_width=-1), ValueError, "tiles take a positive tile_height"),
    ("tiles in the default order", bad(tile_height=3, tile_width=3), ValueError,
     "tiles take a positive tile_height and tile_width, ORDER_STRICT"),
    ("tiles of a volume",
     bad(wrapped=lambda w, *_: w[None], mask=lambda w, m, *_: m[None],
         out=lambda *_: None, counts=lambda *_: None, labels=lambda *_: None,
         order=_core.ORDER_STRICT, offsets=_core.OFFSETS_REGION_FIRST_PIXEL, tile_height=3,
         tile_width=3), ValueError, "and 2D frames"),
    ("blocks of a negative depth",
     bad(wrapped=lambda w, *_: w[None], mask=lambda w, m, *_: m[None],
         out=lambda *_: None, counts=lambda *_: None, labels=lambda *_: None,
         order=_core.ORDER_STRICT, offsets=_core.OFFSETS_REGION_FIRST_PIXEL, tile_height=3,
         tile_width=3, tile_depth=-1), ValueError, "volumes with a positive tile_depth"),
    ("seed negative", bad(seed=-1), TypeError, "incompatible function arguments"),
    ("seed 2**32", bad(seed=2**32), TypeError, "incompatible function arguments"),
    ("workers 2**31", bad(workers=2**31), TypeError, "incompatible function arguments"),
]


@pytest.mark.parametrize("where", ["wrapped", "mask"])
def test_a_residue_map_over_an_input_is_refused(where):
    wrapped, mask, _, _, _ = arrays()
    before = wrapped.tobytes(), mask.tobytes()
    # One byte a pixel laid over the start of the input's own memory.
    underneath = wrapped if where == "wrapped" else mask
    residue_map = underneath.reshape(-1).view(np.int8)[:wrapped.size].reshape(wrapped.shape)
    with pytest.raises(ValueError, match="residues overlaps another array"):
        _core.residues(wrapped, mask, residue_map)
    assert (wrapped.tobytes(), mask.tobytes()) == before


def shifted_call(arrays):
    # out starts one element into a buffer that holds wrapped too: a partial overlap.
    wrapped, mask, _, _, _ = arrays
    buffer = np.concatenate([wrapped.ravel(), np.zeros(1, np.float32)])
    inner = buffer[:wrapped.size].reshape(wrapped.shape)
    shifted = buffer[1:].reshape(wrapped.shape)
    return (inner, mask, shifted), {}


@pytest.mark.parametrize("row", ROWS_OF_BAD_CALLS, ids=[r[0] for r in ROWS_OF_BAD_CALLS])
def test_bad_calls_are_refused_before_the_engine_runs(libc, row):
    _, build, error, fragment = row
    fresh = arrays()
    positional, keywords = shifted_call(fresh) if build == "shifted" else build(fresh)
    keywords.setdefault("seed", None)  # an unseeded run would move rand()
    before = [np.array(a, copy=True) for a in fresh]
    libc.srand(99)
    expected_draw = libc.rand()
    libc.srand(99)
    with pytest.raises(error, match=re.escape(fragment)):
        _core.unwrap(*positional, **keywords)
    assert libc.rand() == expected_draw
    for array, saved in zip(fresh, before):
        assert array.tobytes() == saved.tobytes()


def test_an_unseeded_run_does_move_rand(libc):
    # The check above is only worth something if an engine run draws from rand().
    wrapped, mask, out, _, _ = arrays()
    libc.srand(99)
    expected_draw = libc.rand()
    libc.srand(99)
    _core.unwrap(wrapped, mask, out, seed=None)
    assert libc.rand() != expected_draw


def test_empty_frames_touch_nothing():
    for shape in ((0, 3, 4), (2, 0, 4), (2, 3, 0)):
        out = np.full(shape, SENTINEL, np.float32)
        assert _core.unwrap(np.zeros(shape, np.float32), np.zeros(shape, np.uint8), out) is out


def test_a_frame_beyond_the_pixel_limit_is_too_large(tmp_path):
    # One pixel more than the engine indexes, in sparse files that are never read: the
    # engine refuses the size before it touches an array.
    shape = (1, 1, _core.MAX_PIXELS + 1)
    try:
        wrapped = np.memmap(tmp_path / "wrapped", np.float32, "w+", shape=shape)
        mask = np.memmap(tmp_path / "mask", np.uint8, "w+", shape=shape)
        out = np.memmap(tmp_path / "out", np.float32, "w+", shape=shape)
    except OSError as exc:
        pytest.skip(f"no room for sparse files: {exc}")
    with pytest.raises(ValueError, match=f"handles at most {_core.MAX_PIXELS} pixels a frame"):
        _core.unwrap(wrapped, mask, out)
    del wrapped, mask, out


def test_the_interpreter_lock_is_released_while_the_engine_runs():
    # With a huge switch interval the interpreter never takes the lock away from the
    # main thread, so the counting thread can only see `inside` set if the binding
    # releases the lock around the engine. The counting thread then ends itself.
    wrapped = np.stack([wrap(smooth_surface(500, 500)).astype(np.float32)] * 4)
    mask = np.zeros(wrapped.shape, np.uint8)
    out = np.empty_like(wrapped)
    wanted = 10000
    state = {"inside": False, "done": False, "seen": 0}
    go = threading.Event()

    def count():
        go.wait()
        while not state["done"] and state["seen"] < wanted:
            if state["inside"]:
                state["seen"] += 1

    counter = threading.Thread(target=count)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    try:
        counter.start()
        state["inside"] = True
        go.set()
        _core.unwrap(wrapped, mask, out, workers=2)
        state["inside"] = False
        state["done"] = True
        counter.join()
    finally:
        sys.setswitchinterval(interval)
    assert state["seen"] == wanted


LEAK_PROBE = r"""
import json, sys
import numpy as np
from phasemerge import _core

def rss():
    with open("/proc/self/status") as status:
        return next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmRSS"))

wrapped = np.random.default_rng(1).uniform(-3, 3, (2, 8, 8)).astype(np.float32)
mask = np.zeros(wrapped.shape, np.uint8)
mask[0, 1, 1] = 1
out = np.empty_like(wrapped)
labels = np.empty(wrapped.shape, np.int32)
calls = {
    "allocated out": lambda: _core.unwrap(wrapped, mask, None, None, labels),
    "given out": lambda: _core.unwrap(wrapped, mask, out, seed=None),
    "wrong dtype": lambda: _core.unwrap(wrapped.astype(np.float64), mask),
    "wrong shape": lambda: _core.unwrap(wrapped, mask[:1]),
    "overlap": lambda: _core.unwrap(wrapped, mask, out, labels, labels),
    "volume": lambda: _core.unwrap(wrapped[:, None], mask[:, None], None, None, None),
}
report = {}
for name, call in calls.items():
    counts = [sys.getrefcount(a) for a in (wrapped, mask, out, labels)]
    def batch(n):
        for _ in range(n):
            try:
                call()
            except (TypeError, ValueError, NotImplementedError):
                pass
    batch(2000)
    start = rss()
    batch(20000)
    report[name] = [rss() - start,
                    counts == [sys.getrefcount(a) for a in (wrapped, mask, out, labels)]]
print(json.dumps(report))
"""


def test_repeated_calls_keep_memory_and_references():
    # Leaking even 16 bytes a call would grow the process by 312 KiB over 20,000 calls.
    if not Path("/proc/self/status").exists():
        pytest.skip("reads VmRSS from /proc")
    run = subprocess.run([sys.executable, "-c", LEAK_PROBE], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout)
    assert set(report) == {"allocated out", "given out", "wrong dtype", "wrong shape",
                           "overlap", "volume"}
    for name, (growth, same_references) in report.items():
        assert growth < 128 * 1024 and same_references, (name, growth)


@pytest.mark.parametrize("shape, smooth_window, fragment", [
    ((1, 2, 6, 7), 0, "residues are counted on 2D frames"),
    ((2, 6, 7), 4, "smooth_window must be 0 (none) or an odd window size"),
    ((2, 6, 7), 70001, "from 1 to 65535; got 70001"),
], ids=["volume", "even window", "window too wide"])
def test_residues_refuse_with_the_reason(shape, smooth_window, fragment):
    wrapped = np.zeros(shape, np.float32)
    with pytest.raises(ValueError, match=re.escape(fragment)):
        _core.residues(wrapped, np.zeros(shape, np.uint8), smooth_window=smooth_window)


def test_residues_name_the_other_byte_order():
    wrapped, mask, *_ = arrays()
    with pytest.raises(TypeError, match=re.escape("wrapped is big-endian (byte order '>')")):
        _core.residues(wrapped.astype(">f4"), mask)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _core.residues(wrapped.astype(np.float64), mask)
