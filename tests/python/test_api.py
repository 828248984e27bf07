"""phasemerge.unwrap on numpy arrays: values, dtypes, masks, complex input, seeds, labels,
advice. Stacks and axes: test_stacks.py; dask and xarray: test_dask.py, test_xarray.py;
bad inputs: the API table of test_bad_inputs.py."""

import concurrent.futures
import ctypes
import os
import platform
import shutil
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import phasemerge
from samples import TWO_PI, assert_same_bits, bits, smooth_surface, turns_against, wrap

GLIBC = platform.libc_ver()[0] == "glibc"


# --- values and dtypes --------------------------------------------------------------


def test_smooth_surface_is_recovered_up_to_one_offset():
    truth = smooth_surface()
    result = phasemerge.unwrap(wrap(truth).astype(np.float32))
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
        (np.longdouble, np.longdouble),  # wider floats keep their width
        (np.int16, np.float64),  # integers become float64, as in numpy arithmetic
        (np.uint8, np.float64),  # unsigned: no negative values at all
        (np.int64, np.float64),
        (np.complex64, np.float32),  # the phase of complex input: its real part's type
        (np.complex128, np.float64),
    ],
)
def test_result_dtype(dtype, expected):
    phase = np.array([[0, 1, 2, 3], [3, 2, 1, 0], [1, 2, 3, 2]])
    if np.dtype(dtype).kind == "c":
        value, phase = np.exp(1j * phase).astype(dtype), phase
    else:
        value = phase.astype(dtype)
    result = phasemerge.unwrap(value)
    assert result.dtype == expected
    q = (result.astype(np.float64) - phase.astype(np.float64)) / TWO_PI
    np.testing.assert_allclose(q, np.rint(q), atol=1e-6)


def test_list_input_is_accepted():
    result = phasemerge.unwrap([[0.0, 3.0], [3.0, -3.0]])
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
    result = phasemerge.unwrap(np.ma.MaskedArray(data, mask=own), extra)

    expected_mask = own | (extra != 0) | ~np.isfinite(wrapped)
    assert isinstance(result, np.ma.MaskedArray)
    np.testing.assert_array_equal(np.ma.getmaskarray(result), expected_mask)
    # Excluded pixels keep exactly their input value, NaN and inf included.
    np.testing.assert_array_equal(result.data[expected_mask], data[expected_mask])
    clear_turns = turns_against(result, truth)[~expected_mask]
    assert len(np.unique(clear_turns)) == 1


def test_all_clear_gives_plain_array():
    phase = wrap(smooth_surface(8, 8))
    assert type(phasemerge.unwrap(phase, np.zeros((8, 8)))) is np.ndarray
    assert type(phasemerge.unwrap(phase, valid=np.ones((8, 8)))) is np.ndarray


def test_float64_beyond_float32_range_is_excluded():
    phase = wrap(smooth_surface(8, 8))
    phase[3, 3] = 1e300  # becomes inf in the engine's float32 copy
    result = phasemerge.unwrap(phase)
    assert result.mask.sum() == 1 and result.mask[3, 3]
    assert result.data[3, 3] == 1e300


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.float16])
def test_excluded_pixels_keep_their_input_bit_for_bit(dtype):
    # -0.0 must stay -0.0 (an addition of zero turns would make it +0.0), and a NaN
    # keeps its payload.
    phase = wrap(smooth_surface(12, 14)).astype(dtype)
    mask = np.zeros(phase.shape, bool)
    mask[2:5, 3:9] = True
    phase[2, 3:6] = -0.0
    phase[3, 4] = np.inf
    unsigned = np.dtype(f"u{np.dtype(dtype).itemsize}")
    phase[4, 8] = (np.array([np.nan], dtype).view(unsigned) | unsigned.type(5)).view(dtype)[0]
    phase[9, 1] = np.nan  # excluded without the mask
    result = phasemerge.unwrap(phase, mask)
    excluded = mask.copy()
    excluded[9, 1] = True
    np.testing.assert_array_equal(np.ma.getmaskarray(result), excluded)
    # float16 comes back as float32, which holds every float16 value exactly.
    expected = phase.astype(np.ma.getdata(result).dtype)
    np.testing.assert_array_equal(bits(result)[excluded], bits(expected)[excluded])
    assert np.signbit(np.ma.getdata(result)[2, 3:6]).all()


@pytest.mark.parametrize(
    "valid, excluded",
    [
        ([[1, 1, 0], [1, 2, 1]], [[0, 0, 1], [0, 0, 0]]),  # non-zero uses a pixel
        ([[True, False, True], [True, True, True]], [[0, 1, 0], [0, 0, 0]]),
        ([[1.0, np.nan, 0.5], [1.0, 0.0, 1.0]], [[0, 1, 0], [0, 1, 0]]),  # NaN: not valid
        (np.ma.MaskedArray([[1, 1, 1], [1, 1, 1]], mask=[[0, 0, 0], [0, 1, 0]]),
         [[0, 0, 0], [0, 1, 0]]),  # a masked entry says nothing: excluded
    ],
)
def test_valid_marks_the_pixels_to_use(valid, excluded):
    phase = np.array([[0.1, 0.5, 1.0], [1.4, 2.0, 2.5]])
    result = phasemerge.unwrap(phase, valid=valid)
    np.testing.assert_array_equal(np.ma.getmaskarray(result), np.array(excluded, bool))
    assert_same_bits(result, phasemerge.unwrap(phase, np.array(excluded, bool)))


# --- complex input -------------------------------------------------------------------------


def test_complex_input_unwraps_its_angle_and_excludes_zero_and_non_finite():
    truth = smooth_surface(20, 24)
    z = (1.5 + np.cos(truth)) * np.exp(1j * truth)  # amplitude does not matter
    z[3, 4] = 0
    z[5, 6] = complex(np.nan, 1.0)
    z[7, 8] = complex(1.0, np.inf)
    result = phasemerge.unwrap(z, seed=7)
    expected_mask = np.zeros(z.shape, bool)
    expected_mask[3, 4] = expected_mask[5, 6] = expected_mask[7, 8] = True
    np.testing.assert_array_equal(np.ma.getmaskarray(result), expected_mask)
    assert_same_bits(result, phasemerge.unwrap(np.angle(z), expected_mask, seed=7))
    assert len(np.unique(turns_against(result, truth)[~expected_mask])) == 1


# --- advice ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "arguments, fragment",
    [
        # a mask in the "1 = valid" convention
        ({"mask": np.ones((6, 7), np.uint8)}, "pass it as valid= instead"),
        ({"valid": np.zeros((6, 7), bool)}, "pass it as mask= instead"),
        ({"phase": np.full((6, 7), np.nan)}, "no finite value"),
        ({"phase": np.zeros((6, 7), complex)}, "no finite non-zero value"),
        ({"phase": np.ma.MaskedArray(np.zeros((6, 7)), mask=True)}, "its own mask"),
        # every frame of a stack
        ({"phase": np.zeros((3, 6, 7)), "mask": np.ones((6, 7))}, "valid="),
    ],
)
def test_every_pixel_excluded_warns_with_the_likely_cause(arguments, fragment):
    phase = arguments.pop("phase", np.zeros((6, 7)))
    with pytest.warns(UserWarning, match="every pixel is excluded") as record:
        result = phasemerge.unwrap(phase, **arguments)
    assert len(record) == 1 and fragment in str(record[0].message)
    assert record[0].filename == __file__  # points at the caller
    assert np.ma.getmaskarray(result).all()
    np.testing.assert_array_equal(np.ma.getdata(result), np.ma.getdata(phase))


def test_a_partly_excluded_stack_does_not_warn():
    stack = np.zeros((2, 6, 7))
    mask = np.zeros(stack.shape, bool)
    mask[0] = True  # one whole frame, not the whole call
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert np.ma.getmaskarray(phasemerge.unwrap(stack, mask))[0].all()


PI32 = np.float32(np.pi)  # rounds up: just beyond pi


@pytest.mark.parametrize(
    "phase, warns",
    [
        (np.array([[-PI32, PI32], [0, 1]], np.float32), False),  # [-pi, pi], float32 ends
        (np.array([[-np.pi, np.pi], [0, 1]]), False),
        (np.array([[0, np.nextafter(2 * np.pi, 0)], [1, 2]]), False),  # [0, 2 pi)
        (np.array([[-np.pi, np.pi], [0, 1]], np.float16), False),  # float16 rounding
        (np.array([[-180.0, 180.0], [0, 90]]), True),  # degrees
        (np.array([[0, 4095], [17, 2048]], np.uint16), True),  # integer phase codes
        (np.array([[0, 255], [1, 2]], np.uint8), True),
        (np.array([[0.0, 3 * np.pi], [1, 2]]), True),  # one and a half turns
        (np.array([[0.0, 2 * np.pi * 1.02], [1, 2]]), True),  # clearly beyond one turn
    ],
)
def test_input_that_is_not_wrapped_radians_warns_once(phase, warns):
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        phasemerge.unwrap(np.stack([phase] * 3))  # a stack: one warning for the call
    messages = [str(item.message) for item in record]
    if not warns:
        assert messages == []
        return
    assert len(messages) == 1 and "expects wrapped phase in radians" in messages[0]
    span = float(phase.max()) - float(phase.min())
    assert f"span {span:.6g}" in messages[0] and "Scale the input to radians" in messages[0]
    assert record[0].filename == __file__


def test_values_under_the_mask_do_not_count_towards_the_span():
    phase = wrap(smooth_surface(8, 8))
    mask = np.zeros(phase.shape, bool)
    mask[0, :3] = True
    phase[mask] = -9999.0  # a fill value, excluded
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        phasemerge.unwrap(phase, mask)


# --- inputs are left alone ------------------------------------------------------------


@pytest.mark.parametrize(
    "make",
    [
        lambda a: a.astype(np.float32),  # contiguous float32: handed to the engine as is
        lambda a: a.astype(np.float64),
        lambda a: np.asfortranarray(a.astype(np.float32)),  # column-major
        lambda a: np.repeat(a.astype(np.float32), 2, axis=1)[:, ::2],  # strided view
        lambda a: np.ma.MaskedArray(a, mask=a > 2.5),
        lambda a: np.exp(1j * a).astype(np.complex64),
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
    assert_same_bits(result, same)
    assert not np.shares_memory(np.ma.getdata(result), np.ma.getdata(phase))


def test_read_only_input():
    phase = wrap(smooth_surface(16, 16)).astype(np.float32)
    mask = np.zeros(phase.shape, bool)
    mask[4, 4] = True
    phase.setflags(write=False)
    mask.setflags(write=False)
    result = phasemerge.unwrap(phase, mask)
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
    result, labels = phasemerge.unwrap(wrapped, mask, wrap_around=flags, return_labels=True)
    connected = joins is True or joins == f"axis{joined_axis}"
    assert labels.max() == (1 if connected else 2)
    if connected and joins is not True:
        # Joined across the continuous seam only: the whole image is the truth plus
        # one common offset.
        assert len(np.unique(turns_against(result, truth)[~mask])) == 1


# --- seeds ------------------------------------------------------------------------------


def test_seed_is_reproducible_and_matters(seed_sensitive):
    phase, mask = seed_sensitive
    first = phasemerge.unwrap(phase, mask, seed=1)
    # Calls in between, seeded or drawing on the C library's generator, change nothing.
    phasemerge.unwrap(phase, mask, seed=None)
    phasemerge.unwrap(phase, mask, seed=2)
    assert_same_bits(phasemerge.unwrap(phase, mask, seed=1), first)
    # The default seed is 1.
    assert_same_bits(phasemerge.unwrap(phase, mask), first)
    # The image is one where the seed decides: another seed gives another result.
    assert not np.array_equal(phasemerge.unwrap(phase, mask, seed=2).data, first.data)


def test_every_core_is_the_engines_count_for_the_api_and_the_command_line():
    from phasemerge import arguments, cli, engine

    cores = engine.load().available_cores()
    if hasattr(os, "sched_getaffinity"):
        assert cores == len(os.sched_getaffinity(0))
    assert arguments.worker_count(-1) == cores
    assert cli.build_parser().parse_args(["unwrap", "in.npy", "-o", "out.npy", "--workers",
                                          "-1"]).workers == cores
    with pytest.raises(ValueError, match=f"may use {cores} core"):
        arguments.worker_count(-cores - 1)


@pytest.mark.parametrize(
    "seed",
    [
        0,
        2**32 - 1,  # largest unsigned 32-bit value
        np.uint32(7),  # numpy integers are accepted
        np.int64(2**31),  # beyond int32 but within unsigned 32 bits
    ],
)
def test_seed_range(seed_sensitive, seed):
    phase, mask = seed_sensitive
    assert_same_bits(phasemerge.unwrap(phase, mask, seed=seed),
                     phasemerge.unwrap(phase, mask, seed=int(seed)))


def test_seeded_calls_agree_across_threads(seed_sensitive):
    phase, mask = seed_sensitive
    expected = {s: phasemerge.unwrap(phase, mask, seed=s).data for s in (11, 12)}

    def seeded(i):
        s = 11 + i % 2
        return s, [phasemerge.unwrap(phase, mask, seed=s).data for _ in range(5)]

    def unseeded(_):
        # Concurrent calls that use the C library's generator must not disturb the
        # seeded ones.
        for _ in range(5):
            phasemerge.unwrap(phase, mask, seed=None)

    with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
        noise = [pool.submit(unseeded, i) for i in range(2)]
        runs = list(pool.map(seeded, range(8)))
        for future in noise:
            future.result()
    for s, results in runs:
        for result in results:
            np.testing.assert_array_equal(result, expected[s])


@pytest.mark.skipif(not GLIBC, reason="the seeded generator reproduces glibc's rand()")
@pytest.mark.parametrize("seed", [1, 12345, 2**32 - 1])
def test_seed_equals_srand_then_plain_call(libc, seed_sensitive, seed):
    from phasemerge import _legacy

    phase, mask = seed_sensitive
    rows, columns = phase.shape
    out = np.full(phase.shape, -999.0, np.float32)
    # Mask byte 2: the plain rule leaves such pixels at their input, as unwrap does.
    mask_bytes = mask.astype(np.uint8) * 2
    ffi = _legacy.ffi
    libc.srand(seed)
    _legacy.lib.unwrap2D(ffi.from_buffer("float[]", phase), ffi.from_buffer("float[]", out),
                          ffi.from_buffer("unsigned char[]", mask_bytes), columns, rows, 0, 0)
    result = phasemerge.unwrap(phase, mask, seed=seed)
    assert result.data.tobytes() == out.tobytes()
    # seed=None draws from the same shared sequence.
    libc.srand(seed)
    assert phasemerge.unwrap(phase, mask, seed=None).data.tobytes() == out.tobytes()


@pytest.mark.skipif(not GLIBC, reason="glibc's generator starts in srand(1)'s state")
def test_default_seed_equals_the_first_plain_call_of_a_fresh_process(seed_sensitive):
    phase, mask = seed_sensitive
    script = textwrap.dedent(
        """
        import sys
        import numpy as np
        from phasemerge import _legacy
        phase = np.frombuffer(bytes.fromhex(sys.argv[1]), np.float32).reshape(24, 32)
        mask = np.frombuffer(bytes.fromhex(sys.argv[2]), np.uint8).reshape(24, 32)
        out = np.empty_like(phase)
        ffi = _legacy.ffi
        _legacy.lib.unwrap2D(ffi.from_buffer("float[]", phase), ffi.from_buffer("float[]", out),
                              ffi.from_buffer("unsigned char[]", mask), 32, 24, 0, 0)
        print(out.tobytes().hex())
        """)
    run = subprocess.run([sys.executable, "-c", script, phase.tobytes().hex(),
                          (mask.astype(np.uint8) * 2).tobytes().hex()],
                         capture_output=True, text=True, timeout=60, check=True)
    assert phasemerge.unwrap(phase, mask).data.tobytes().hex() == run.stdout.strip()


# --- labels ---------------------------------------------------------------------------


def test_labels_two_regions_largest_first():
    truth = smooth_surface(50, 60)
    mask = np.zeros(truth.shape, bool)
    mask[20:24, :] = True  # rows 0-19 above (1200 pixels), rows 24-49 below (1560)
    result, labels = phasemerge.unwrap(wrap(truth), mask, return_labels=True)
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
    _, labels = phasemerge.unwrap(np.zeros((5, 6)), mask, return_labels=True)
    assert sorted(labels[~mask]) == list(range(1, 16))
    assert np.all(labels[mask] == 0)


# --- the engine's limits --------------------------------------------------------------


def test_engine_out_of_memory_is_memory_error():
    # Under an address-space limit that fits the Python side's arrays but not the
    # engine's tables, the engine's allocation fails.
    script = textwrap.dedent(
        """
        import resource
        import numpy as np
        import phasemerge
        phasemerge.engine.load()
        phase = np.zeros((6000, 6000), np.float32)
        phase[0, 0] = 1  # touched: part of the address space already
        with open("/proc/self/status") as status:
            size = next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize"))
        limit = size + 6000 * 6000 * 8  # the API's arrays, not the engine's tables
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
        try:
            phasemerge.unwrap(phase)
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
    assert run.stdout.strip() == ("MemoryError the engine could not allocate its tables for "
                                  "a 6000x6000 image"), run.stdout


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
    assert "phasemerge._core" in run.stdout


# --- byte order, progress and Ctrl-C ---------------------------------------------------

@pytest.mark.parametrize("dtype", [">f8", ">c16", ">f4", ">i4"])
def test_big_endian_input_gives_the_native_result(dtype):
    truth = smooth_surface(24, 30)
    wrapped = wrap(truth)
    values = np.exp(1j * wrapped) if dtype[1] == "c" else wrapped
    if dtype[1] == "i":
        values = np.round(wrapped * 100) / 100
    native = values.astype(np.dtype(dtype).newbyteorder("="))
    mask = np.zeros(truth.shape, ">f8")
    mask[3:6, 4:9] = 1
    quality = np.linspace(0.2, 1, truth.size).reshape(truth.shape).astype(">f8")
    result, labels = phasemerge.unwrap(values.astype(dtype), mask, quality=quality,
                                       return_labels=True)
    assert result.dtype.isnative and labels.dtype.isnative
    expected, expected_labels = phasemerge.unwrap(native, mask.astype(float),
                                                  quality=quality.astype(float),
                                                  return_labels=True)
    assert_same_bits(np.ma.getdata(result), np.ma.getdata(expected))
    np.testing.assert_array_equal(np.ma.getmaskarray(result), np.ma.getmaskarray(expected))
    np.testing.assert_array_equal(labels, expected_labels)


def test_progress_callable_sees_the_call_through_and_changes_nothing():
    phase = wrap(smooth_surface(300, 400)).astype(np.float32)
    seen = []
    result = phasemerge.unwrap(phase, progress=lambda stage, fraction: seen.append(
        (stage, fraction)))
    assert seen and seen[-1][1] == 1.0
    assert all(isinstance(stage, str) for stage, _ in seen)
    assert_same_bits(result, phasemerge.unwrap(phase))


def test_progress_true_draws_a_bar_on_stderr(capsys):
    phase = wrap(smooth_surface(200, 200)).astype(np.float32)
    assert_same_bits(phasemerge.unwrap(phase, progress=True), phasemerge.unwrap(phase))
    captured = capsys.readouterr()
    assert "phasemerge (output)" in captured.err and captured.out == ""


@pytest.mark.parametrize("progress, error, fragment", [
    ("yes", TypeError, "progress must be a bool or a callable"),
    (1, TypeError, "progress must be a bool or a callable"),
])
def test_progress_of_the_wrong_kind_is_refused(progress, error, fragment):
    with pytest.raises(error, match=fragment):
        phasemerge.unwrap(np.zeros((4, 4)), progress=progress)


def test_progress_is_refused_for_dask_input():
    da = pytest.importorskip("dask.array")
    with pytest.raises(TypeError, match="progress= takes numpy input"):
        phasemerge.unwrap(da.zeros((2, 8, 8), chunks=(1, 8, 8)), progress=True)


# A call that takes the engine seconds, interrupted 0.7 s in by a real SIGINT: it raises
# KeyboardInterrupt, and nothing computes afterwards (no CPU time in the next second).
INTERRUPTED_CALL = textwrap.dedent(
    """
    import os, signal, sys, threading, time
    import numpy as np
    import phasemerge

    kind = sys.argv[1]
    rng = np.random.default_rng(1)
    if kind == "frame":
        phase = rng.uniform(-3.1, 3.1, (3000, 3000)).astype(np.float32)
        call = lambda: phasemerge.unwrap(phase)
    elif kind == "stack":
        phase = rng.uniform(-3.1, 3.1, (4, 2000, 2000)).astype(np.float32)
        call = lambda: phasemerge.unwrap(phase, workers=2)
    else:
        import dask.array as da
        phase = da.from_array(rng.uniform(-3.1, 3.1, (4, 2000, 2000)).astype(np.float32),
                              chunks=(1, 2000, 2000))
        call = lambda: phasemerge.unwrap(phase).compute(scheduler="threads", num_workers=2)
    threading.Timer(0.7, os.kill, (os.getpid(), signal.SIGINT)).start()
    start = time.monotonic()
    try:
        call()
        print("finished")
    except KeyboardInterrupt:
        delay = time.monotonic() - start - 0.7
        used = time.process_time()
        time.sleep(1.0)
        print(f"interrupted {delay:.3f} {time.process_time() - used:.3f}")
    """)


@pytest.mark.parametrize("kind", ["frame", "stack", "dask"])
def test_ctrl_c_raises_keyboard_interrupt_and_leaves_nothing_running(kind):
    if kind == "dask":
        pytest.importorskip("dask.array")
    run = subprocess.run([sys.executable, "-c", INTERRUPTED_CALL, kind], capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    word, delay, busy = run.stdout.split()
    assert word == "interrupted"
    assert float(delay) < 1.0, f"the call raised {delay} s after the signal"
    assert float(busy) < 0.2, f"{busy} s of CPU time after the call had raised"
