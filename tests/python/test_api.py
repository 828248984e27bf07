"""phasemerge.unwrap: dtypes, masks, wrap-around, seeds, labels and errors."""

import concurrent.futures
import ctypes
import os
import platform
import re
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import phasemerge
from phasemerge import _engine

TWO_PI = 2 * np.pi


def wrap(phase):
    return np.angle(np.exp(1j * phase))


def smooth_surface(rows=48, columns=64):
    """A surface spanning many turns, with slopes well below pi per pixel."""
    y, x = np.mgrid[0:rows, 0:columns]
    return 0.35 * x + 0.2 * y + 6.0 * np.exp(-((x - 40) ** 2 + (y - 20) ** 2) / 150.0)


def turns_against(result, truth):
    """Whole turns between result and truth on every pixel that the result does not
    mask (which must be the truth plus whole turns); 0 under the mask."""
    clear = ~np.ma.getmaskarray(result)
    q = np.where(clear, (np.ma.getdata(result).astype(np.float64) - truth) / TWO_PI, 0.0)
    k = np.rint(q)
    np.testing.assert_allclose(q, k, atol=1e-4)
    return k.astype(np.int64)


def seed_sensitive_image():
    """Noisy phase with a third of its pixels excluded at random: most clear pixels
    then lack a clear 3 x 3 neighbourhood and get pseudo-random scores, so the seed
    decides much of the result."""
    rng = np.random.default_rng(5)
    y, x = np.mgrid[0:24, 0:32]
    phase = wrap(0.3 * x + 0.4 * y + rng.normal(0, 0.9, x.shape)).astype(np.float32)
    return phase, rng.random(phase.shape) < 0.3


# --- values and dtypes --------------------------------------------------------------


def test_smooth_surface_is_recovered_up_to_one_offset():
    truth = smooth_surface()
    result = phasemerge.unwrap(wrap(truth).astype(np.float32), seed=0)
    assert type(result) is np.ndarray
    assert len(np.unique(turns_against(result, truth))) == 1


def test_float64_round_trip_is_exact_whole_turns():
    truth = smooth_surface()
    wrapped = wrap(truth)
    result = phasemerge.unwrap(wrapped, seed=3)
    assert result.dtype == np.float64
    q = (result - wrapped) / TWO_PI
    # In float64 the turns are exact to rounding; a float32 result would miss this by
    # about 1e-7 relative.
    assert np.all(np.abs(q - np.rint(q)) <= 1e-12 * np.maximum(1.0, np.abs(q)))
    # The turns are those that the engine found on the float32 cast.
    wrapped32 = wrapped.astype(np.float32)
    result32 = phasemerge.unwrap(wrapped32, seed=3)
    np.testing.assert_array_equal(np.rint(q), np.rint((result32 - wrapped32) / TWO_PI))
    assert len(np.unique(turns_against(result, truth))) == 1


@pytest.mark.parametrize(
    "dtype, expected",
    [
        (np.float32, np.float32),
        (np.float16, np.float32),  # too narrow to carry turns: widened
        (np.float64, np.float64),
        (np.int16, np.float64),  # integers become float64, as in numpy arithmetic
        (np.uint8, np.float64),  # unsigned: no negative values at all
        (np.int64, np.float64),
    ],
)
def test_result_dtype(dtype, expected):
    phase = np.array([[0, 1, 2, 3], [3, 2, 1, 0], [1, 2, 3, 2]]).astype(dtype)
    result = phasemerge.unwrap(phase, seed=0)
    assert result.dtype == expected
    q = (result.astype(np.float64) - phase.astype(np.float64)) / TWO_PI
    np.testing.assert_allclose(q, np.rint(q), atol=1e-6)


def test_list_input_is_accepted():
    result = phasemerge.unwrap([[0.0, 3.0], [3.0, -3.0]], seed=0)
    assert result.shape == (2, 2) and result.dtype == np.float64


# --- masks ----------------------------------------------------------------------------


def test_masked_array_round_trip():
    truth = smooth_surface()
    wrapped = wrap(truth).astype(np.float32)
    wrapped[5, 7] = np.nan
    wrapped[30, 2] = np.inf
    own = np.zeros(truth.shape, bool)
    own[10:14, 20:25] = True
    data = wrapped.copy()
    data[own] = 123.0  # under the mask: must neither matter nor be lost
    extra = np.zeros(truth.shape, np.uint8)
    extra[40, 50:60] = 7  # any non-zero value excludes
    result = phasemerge.unwrap(np.ma.MaskedArray(data, mask=own), extra, seed=1)

    expected_mask = own | (extra != 0) | ~np.isfinite(wrapped)
    assert isinstance(result, np.ma.MaskedArray)
    np.testing.assert_array_equal(np.ma.getmaskarray(result), expected_mask)
    # Excluded pixels keep exactly their input value, NaN and inf included.
    np.testing.assert_array_equal(result.data[expected_mask], data[expected_mask])
    clear_turns = turns_against(result, truth)[~expected_mask]
    assert len(np.unique(clear_turns)) == 1


def test_all_clear_gives_plain_array_and_all_masked_keeps_input():
    phase = wrap(smooth_surface(8, 8))
    assert type(phasemerge.unwrap(phase, np.zeros((8, 8)), seed=0)) is np.ndarray
    everything = phasemerge.unwrap(phase, np.ones((8, 8), bool), seed=0)
    assert everything.mask.all()
    np.testing.assert_array_equal(everything.data, phase)


def test_float64_beyond_float32_range_is_excluded():
    phase = wrap(smooth_surface(8, 8))
    phase[3, 3] = 1e300  # becomes inf in the engine's float32 copy
    result = phasemerge.unwrap(phase, seed=0)
    assert result.mask.sum() == 1 and result.mask[3, 3]
    assert result.data[3, 3] == 1e300


# --- inputs are left alone ------------------------------------------------------------


@pytest.mark.parametrize(
    "make",
    [
        lambda a: a.astype(np.float32),  # contiguous float32: handed to the engine as is
        lambda a: a.astype(np.float64),
        lambda a: np.asfortranarray(a.astype(np.float32)),  # column-major
        lambda a: np.repeat(a.astype(np.float32), 2, axis=1)[:, ::2],  # strided view
        lambda a: np.ma.MaskedArray(a, mask=a > 2.5),
    ],
)
def test_input_is_not_modified_and_layout_does_not_matter(make):
    base = wrap(smooth_surface(20, 24))
    phase = make(base)
    before = np.ma.copy(phase) if np.ma.isMaskedArray(phase) else phase.copy()
    result = phasemerge.unwrap(phase, seed=4)
    np.testing.assert_array_equal(np.ma.getdata(phase), np.ma.getdata(before))
    np.testing.assert_array_equal(np.ma.getmaskarray(phase), np.ma.getmaskarray(before))
    same = phasemerge.unwrap(np.ascontiguousarray(np.ma.getdata(phase)),
                             np.ma.getmaskarray(phase), seed=4)
    np.testing.assert_array_equal(np.ma.getdata(result), np.ma.getdata(same))
    assert not np.shares_memory(np.ma.getdata(result), np.ma.getdata(phase))


def test_read_only_input():
    phase = wrap(smooth_surface(16, 16)).astype(np.float32)
    mask = np.zeros(phase.shape, bool)
    mask[4, 4] = True
    phase.setflags(write=False)
    mask.setflags(write=False)
    result = phasemerge.unwrap(phase, mask, seed=0)
    assert result.mask[4, 4] and result.mask.sum() == 1


# --- wrap-around ------------------------------------------------------------------------


def seam_image(joined_axis):
    """Two halves separated by an excluded band, on a surface that is continuous
    across the edges of ``joined_axis`` only: joining those edges is the one way to
    make the halves one region."""
    rows, columns = 40, 48
    y, x = np.mgrid[0:rows, 0:columns]
    # Periodic along the columns; along the rows it climbs 9.75 rad, no whole turn.
    truth = 0.25 * y + 5.0 * np.sin(2 * np.pi * x / columns)
    mask = np.zeros(truth.shape, bool)
    mask[:, 22:26] = True
    if joined_axis == 0:
        truth, mask = truth.T.copy(), mask.T.copy()
    return truth, wrap(truth).astype(np.float32), mask


@pytest.mark.parametrize("joined_axis", [0, 1])
@pytest.mark.parametrize(
    "flags, joins",
    [
        (False, False),
        ((False, False), False),
        ((True, False), "axis0"),  # first and last rows
        ((False, True), "axis1"),  # first and last columns
        (True, True),  # both
        ([np.bool_(False), np.bool_(True)], "axis1"),  # a list of numpy bools
    ],
)
def test_wrap_around_axis_mapping(joined_axis, flags, joins):
    truth, wrapped, mask = seam_image(joined_axis)
    result, labels = phasemerge.unwrap(wrapped, mask, wrap_around=flags, seed=0,
                                       return_labels=True)
    connected = joins is True or joins == f"axis{joined_axis}"
    assert labels.max() == (1 if connected else 2)
    if connected and joins is not True:
        # Joined across the continuous seam only: the whole image is the truth plus
        # one common offset.
        assert len(np.unique(turns_against(result, truth)[~mask])) == 1


# --- seeds ------------------------------------------------------------------------------


@pytest.mark.filterwarnings("ignore::phasemerge.ResidueWarning")  # noisy on purpose
def test_seed_is_reproducible_and_matters():
    phase, mask = seed_sensitive_image()
    first = phasemerge.unwrap(phase, mask, seed=1)
    # Calls in between, seeded or drawing on the C library's generator, change nothing.
    phasemerge.unwrap(phase, mask)
    phasemerge.unwrap(phase, mask, seed=2)
    np.testing.assert_array_equal(phasemerge.unwrap(phase, mask, seed=1).data, first.data)
    # The image is one where the seed decides: another seed gives another result.
    assert not np.array_equal(phasemerge.unwrap(phase, mask, seed=2).data, first.data)


@pytest.mark.filterwarnings("ignore::phasemerge.ResidueWarning")  # noisy on purpose
@pytest.mark.parametrize(
    "seed",
    [
        0,
        2**32 - 1,  # largest unsigned 32-bit value
        np.uint32(7),  # numpy integers are accepted
        np.int64(2**31),  # beyond int32 but within unsigned 32 bits
    ],
)
def test_seed_range(seed):
    phase, mask = seed_sensitive_image()
    np.testing.assert_array_equal(phasemerge.unwrap(phase, mask, seed=seed).data,
                                  phasemerge.unwrap(phase, mask, seed=int(seed)).data)


@pytest.mark.filterwarnings("ignore::phasemerge.ResidueWarning")  # noisy on purpose
def test_seeded_calls_agree_across_threads():
    phase, mask = seed_sensitive_image()
    expected = {s: phasemerge.unwrap(phase, mask, seed=s).data for s in (11, 12)}

    def seeded(i):
        s = 11 + i % 2
        return s, [phasemerge.unwrap(phase, mask, seed=s).data for _ in range(5)]

    def unseeded(_):
        # Concurrent calls that use the C library's generator must not disturb the
        # seeded ones.
        for _ in range(5):
            phasemerge.unwrap(phase, mask)

    with concurrent.futures.ThreadPoolExecutor(max_workers=10) as pool:
        noise = [pool.submit(unseeded, i) for i in range(2)]
        runs = list(pool.map(seeded, range(8)))
        for future in noise:
            future.result()
    for s, results in runs:
        for result in results:
            np.testing.assert_array_equal(result, expected[s])


def _plain_call_through_module(wrapped, out, mask_bytes, columns, rows):
    try:
        from phasemerge import _binding
    except ImportError as exc:
        pytest.skip(f"the compiled extension module is not built: {exc}")
    ffi = _binding.ffi
    _binding.lib.unwrap2D(ffi.from_buffer("float[]", wrapped), ffi.from_buffer("float[]", out),
                          ffi.from_buffer("unsigned char[]", mask_bytes), columns, rows, 0, 0)


def _plain_call_through_library(wrapped, out, mask_bytes, columns, rows):
    ffi = _engine.ffi
    status = _engine.lib.unwrap2DStatus(
        ffi.from_buffer("float[]", wrapped), ffi.from_buffer("float[]", out),
        ffi.from_buffer("unsigned char[]", mask_bytes), columns, rows, 0, 0)
    assert status == _engine.OK


@pytest.mark.filterwarnings("ignore::phasemerge.ResidueWarning")  # noisy on purpose
@pytest.mark.skipif(platform.libc_ver()[0] != "glibc",
                    reason="the seeded generator reproduces glibc's rand()")
@pytest.mark.parametrize("plain_call", [_plain_call_through_module,
                                        _plain_call_through_library])
@pytest.mark.parametrize("seed", [1, 12345, 2**32 - 1])
def test_seed_equals_srand_then_plain_call(plain_call, seed):
    phase, mask = seed_sensitive_image()
    rows, columns = phase.shape
    out = np.full(phase.shape, -999.0, np.float32)
    # The byte that unwrap gives excluded pixels: they keep their input.
    mask_bytes = mask.astype(np.uint8) * 2
    ctypes.CDLL(None).srand(ctypes.c_uint(seed))
    plain_call(phase, out, mask_bytes, columns, rows)
    result = phasemerge.unwrap(phase, mask, seed=seed)
    assert result.data.tobytes() == out.tobytes()


# --- labels ---------------------------------------------------------------------------


def test_labels_two_regions_largest_first():
    truth = smooth_surface(50, 60)
    mask = np.zeros(truth.shape, bool)
    mask[20:24, :] = True  # rows 0-19 above (1200 pixels), rows 24-49 below (1560)
    result, labels = phasemerge.unwrap(wrap(truth), mask, seed=0, return_labels=True)
    assert labels.dtype == np.int32 and type(labels) is np.ndarray
    assert np.all(labels[24:] == 1)
    assert np.all(labels[:20] == 2)
    assert np.all(labels[20:24] == 0)
    turns = turns_against(result, truth)
    for region in (1, 2):
        assert len(np.unique(turns[labels == region])) == 1


def test_labels_of_isolated_pixels():
    # Every other pixel excluded in a checkerboard: each clear pixel has no clear
    # neighbour and is a region of its own.
    mask = (np.add.outer(np.arange(5), np.arange(6)) % 2).astype(bool)
    _, labels = phasemerge.unwrap(np.zeros((5, 6)), mask, seed=0, return_labels=True)
    assert sorted(labels[~mask]) == list(range(1, 16))
    assert np.all(labels[mask] == 0)


# --- errors ---------------------------------------------------------------------------

GOOD = np.zeros((4, 5), np.float32)


@pytest.mark.parametrize(
    "args, kwargs, error, words",
    [
        ((np.zeros(5),), {}, ValueError, "2D"),
        ((np.zeros((2, 3, 4)),), {}, ValueError, "2D"),
        ((np.float32(1.0),), {}, ValueError, "2D"),  # 0-d
        ((np.zeros((0, 5)),), {}, ValueError, "empty"),  # no rows
        ((np.zeros((5, 0)),), {}, ValueError, "empty"),  # no columns
        ((GOOD, np.zeros((5, 4))), {}, ValueError, "shape"),  # transposed mask
        ((GOOD, np.zeros(20)), {}, ValueError, "shape"),
        ((GOOD.astype(complex),), {}, TypeError, "complex"),
        ((GOOD.astype(bool),), {}, TypeError, "boolean"),
        ((GOOD.astype(object),), {}, TypeError, "dtype"),
        ((np.array([["a", "b"]]),), {}, TypeError, "dtype"),
        ((GOOD, np.full((4, 5), "x")), {}, TypeError, "mask"),
        ((GOOD,), {"wrap_around": 1}, TypeError, "wrap_around"),  # int, not bool
        ((GOOD,), {"wrap_around": (True,)}, ValueError, "pair"),
        ((GOOD,), {"wrap_around": (True, False, True)}, ValueError, "pair"),
        ((GOOD,), {"wrap_around": (True, 0)}, TypeError, "wrap_around"),
        ((GOOD,), {"wrap_around": "yes"}, TypeError, "wrap_around"),
        ((GOOD,), {"seed": -1}, ValueError, "2**32"),
        ((GOOD,), {"seed": 2**32}, ValueError, "2**32"),  # one past the largest
        ((GOOD,), {"seed": 1.0}, TypeError, "seed"),
        ((GOOD,), {"seed": True}, TypeError, "bool"),
        ((GOOD,), {"seed": "3"}, TypeError, "seed"),
    ],
)
def test_errors(args, kwargs, error, words):
    with pytest.raises(error, match=re.escape(words)):
        phasemerge.unwrap(*args, **kwargs)


@pytest.mark.parametrize(
    "shape",
    [
        (2**31, 1),  # a dimension that a signed 32-bit integer cannot hold
        (1, 2**31),
        (40000, 40000),  # each dimension fits, the pixel count does not
    ],
)
def test_too_large_is_refused_before_any_copy(shape):
    # A broadcast view costs no memory; a copy of it would need gigabytes.
    huge = np.broadcast_to(np.float32(0), shape)
    assert np.prod(shape) > _engine.MAX_PIXELS
    with pytest.raises(ValueError, match="2\\*\\*31|at most"):
        phasemerge.unwrap(huge)


def test_engine_out_of_memory_is_memory_error(tmp_path):
    # Under an address-space limit that fits the Python side's arrays but not the
    # engine's tables (about 64 bytes a pixel), the engine's allocation fails.
    script = textwrap.dedent(
        """
        import resource
        import numpy as np
        import phasemerge
        from phasemerge import _engine
        phase = np.zeros((6000, 6000), np.float32)
        with open("/proc/self/status") as status:
            size = next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize"))
        limit = size + 1024 ** 3
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
        try:
            phasemerge.unwrap(phase, seed=0)
        except MemoryError as exc:
            print("MemoryError", exc)
        else:
            print("no error")
        """)
    if not os.path.exists("/proc/self/status"):
        pytest.skip("needs /proc to measure the address space")
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("MemoryError"), run.stdout


def test_unbuilt_package_imports_and_says_it_was_not_built(tmp_path):
    # The Python sources alone, as in a source tree that was never built.
    package = tmp_path / "phasemerge"
    package.mkdir()
    for name in os.listdir(os.path.dirname(phasemerge.__file__)):
        if name.endswith(".py"):
            shutil.copy(os.path.join(os.path.dirname(phasemerge.__file__), name), package)
    script = textwrap.dedent(
        """
        import numpy as np
        import phasemerge
        try:
            phasemerge.unwrap(np.zeros((3, 3)))
        except ImportError as exc:
            print(exc)
        """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         cwd=tmp_path, env={**os.environ, "PYTHONPATH": str(tmp_path)},
                         timeout=60)
    assert run.returncode == 0, run.stderr
    assert "phasemerge was not built" in run.stdout
    assert "libphasemerge_engine.so" in run.stdout
