"""Bad inputs through every route: phasemerge.unwrap, the command line, the module.

Every row must fail with a clear error (its type and a fragment of its message), run
no engine (the C library's rand() stream, from which an unseeded engine run draws one
value a pixel, is left where it was, and an output sentinel is unchanged), and leave
the caller's arrays or files as they were.
"""

import copy
import ctypes
import importlib.util
import json
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import phasemerge
from cli_runs import one_error_line, run_cli

LIBC = ctypes.CDLL(None)
LIBC.srand.argtypes = [ctypes.c_uint]
LIBC.srand.restype = None
LIBC.rand.argtypes = []
LIBC.rand.restype = ctypes.c_int


def engine_ran(call):
    """Runs ``call`` and tells whether anything drew from rand() meanwhile."""
    LIBC.srand(4321)
    first = LIBC.rand()
    LIBC.srand(4321)
    call()
    return LIBC.rand() != first


def raises(error, fragment, call):
    def attempt():
        with pytest.raises(error, match=re.escape(fragment)):
            call()

    return attempt


def snapshot(value):
    """A copy to compare with after the call; None for views too large to copy (they
    are read-only broadcasts, which nothing can write)."""
    if isinstance(value, np.ndarray):
        return None if value.size > 10**6 else (value.copy(), value.flags.writeable)
    return copy.deepcopy(value)


def assert_unchanged(value, before):
    if before is None:
        return
    if isinstance(value, np.ndarray):
        data, writeable = before
        assert value.tobytes() == data.tobytes() and value.dtype == data.dtype
        assert value.flags.writeable == writeable
    else:
        assert value == before


def smooth(rows=6, columns=7):
    y, x = np.mgrid[0:rows, 0:columns]
    return np.angle(np.exp(1j * (0.9 * x + 0.7 * y))).astype(np.float32)


def huge(shape):
    # A zero-stride view: any shape, no memory.
    return np.broadcast_to(np.float32(0.25), shape)


# --- phasemerge.unwrap -------------------------------------------------------------------

GOOD = smooth()

API_ROWS = [
    # (id, phase, mask, keywords, error, message fragment)
    ("phase None", None, None, {}, TypeError, "got dtype object"),
    ("phase a string", "0.5", None, {}, TypeError, "got dtype <U3"),
    ("phase a dict", {"a": 1}, None, {}, TypeError, "got dtype object"),
    ("phase ragged rows", [[0.1, 0.2], [0.3]], None, {}, ValueError, "inhomogeneous"),
    ("phase 1D", np.zeros(6), None, {}, ValueError,
     "at least 2 dimensions for 2 frame axes; got 1 dimension"),
    ("phase 0-d", np.float32(1), None, {}, ValueError, "got 0 dimension"),
    ("phase 2D, three axes", GOOD, None, {"axes": (0, 1, 2)}, ValueError,
     "at least 3 dimensions for 3 frame axes; got 2"),
    # the smallest empty shapes, one per axis
    ("phase 0 rows", np.zeros((0, 7)), None, {}, ValueError, "empty (shape (0, 7))"),
    ("phase 0 columns", np.zeros((6, 0)), None, {}, ValueError, "empty (shape (6, 0))"),
    ("stack of empty frames", np.zeros((3, 6, 0)), None, {}, ValueError,
     "empty (shape (3, 6, 0))"),
    ("phase bool", GOOD > 0, None, {}, TypeError, "not booleans"),
    ("phase object", GOOD.astype(object), None, {}, TypeError, "got dtype object"),
    ("phase datetime64", np.zeros((6, 7), "M8[s]"), None, {}, TypeError, "datetime64"),
    ("phase structured", np.zeros((6, 7), [("a", "f4")]), None, {}, TypeError, "[('a'"),
    ("phase bytes", b"\x00" * 8, None, {}, TypeError, "got dtype |S8"),
    # transposed: same pixel count, other shape
    ("mask transposed", GOOD, np.zeros((7, 6), bool), {}, ValueError,
     "mask shape (7, 6) differs from phase shape (6, 7)"),
    ("mask flat", GOOD, np.zeros(42, bool), {}, ValueError, "mask shape (42,)"),
    ("mask one row short", GOOD, np.zeros((5, 7), bool), {}, ValueError,
     "neither the frame's shape (6, 7) nor broadcastable"),
    # a stack's mask of neither the frame's nor the stack's shape
    ("stack mask of two frames", np.zeros((3, 6, 7)), np.zeros((2, 6, 7)), {}, ValueError,
     "mask shape (2, 6, 7) differs from phase shape (3, 6, 7)"),
    ("mask strings", GOOD, np.full((6, 7), "x"), {}, TypeError, "mask must be boolean or numeric"),
    ("mask of None", GOOD, [[None] * 7] * 6, {}, TypeError, "got dtype object"),
    ("mask complex", GOOD, np.zeros((6, 7), complex), {}, TypeError, "got dtype complex128"),
    ("mask and valid", GOOD, np.zeros((6, 7)), {"valid": np.ones((6, 7))}, ValueError,
     "mask= (true = excluded) or valid= (true = use the pixel), not both"),
    ("valid strings", GOOD, None, {"valid": np.full((6, 7), "x")}, TypeError,
     "valid must be boolean or numeric"),
    ("valid transposed", GOOD, None, {"valid": np.ones((7, 6))}, ValueError,
     "valid shape (7, 6) differs"),
    # a frame with one pixel more than the engine indexes
    ("2**31 x 1 view", huge((2**31, 1)), None, {}, ValueError,
     "2147483648 pixels; the engine handles at most 1073741823"),
    # 2**32 pixels: 0 when multiplied in 32 bits, must not pass as small
    ("65536 x 65536 view", huge((65536, 65536)), None, {}, ValueError,
     "4294967296 pixels; the engine handles at most 1073741823"),
    # 65537**2 wraps to 131073 in 32 bits
    ("65537 x 65537 view", huge((65537, 65537)), None, {}, ValueError, "4295098369 pixels"),
    # one past the largest image, alone and in a stack
    ("32768 x 32768 view", huge((32768, 32768)), None, {}, ValueError, "1073741824 pixels"),
    ("stack of 32768 x 32768 views", huge((2, 32768, 32768)), None, {}, ValueError,
     "1073741824 pixels"),
    # a huge mask view for a small phase is a mismatch, found without a copy
    ("mask 65536 x 65536 view", GOOD, np.broadcast_to(False, (65536, 65536)), {}, ValueError,
     "mask shape (65536, 65536)"),
    ("axes repeated", GOOD, None, {"axes": (1, 1)}, ValueError, "name the same axis twice"),
    ("axes repeated, negative", GOOD, None, {"axes": (0, -2)}, ValueError, "same axis twice"),
    ("axes out of range", GOOD, None, {"axes": (0, 2)}, ValueError,
     "axis 2 is out of range for phase of 2 dimensions"),
    ("axes below range", GOOD, None, {"axes": (-3, 1)}, ValueError, "axis -3 is out of range"),
    ("axes one", GOOD, None, {"axes": (0,)}, ValueError, "2 axes (images) or 3 (volumes); got 1"),
    ("axes four", np.zeros((2, 2, 6, 7)), None, {"axes": (0, 1, 2, 3)}, ValueError, "got 4"),
    ("axes an int", GOOD, None, {"axes": 1}, TypeError, "a sequence of 2 or 3 axes; got 1"),
    ("axes None", GOOD, None, {"axes": None}, TypeError, "got NoneType"),
    ("axes floats", GOOD, None, {"axes": (0.0, 1.0)}, TypeError, "axis numbers; got float"),
    ("axes bools", GOOD, None, {"axes": (False, True)}, TypeError, "got the bool False"),
    ("axes names for an ndarray", GOOD, None, {"axes": ("y", "x")}, TypeError,
     "need an xarray DataArray"),
    ("seed -1", GOOD, None, {"seed": -1}, ValueError, "0 <= seed < 2**32"),
    ("seed 2**32", GOOD, None, {"seed": 2**32}, ValueError, "0 <= seed < 2**32"),
    ("seed a string", GOOD, None, {"seed": "3"}, TypeError, "got str"),
    ("seed a float", GOOD, None, {"seed": 1.0}, TypeError, "got float"),
    ("seed a bool", GOOD, None, {"seed": True}, TypeError, "not a bool"),
    ("workers 0", GOOD, None, {"workers": 0}, ValueError, "workers must not be 0"),
    ("workers far below -1", GOOD, None, {"workers": -10**6}, ValueError,
     "workers=-1000000 leaves no thread"),
    ("workers a float", GOOD, None, {"workers": 2.0}, TypeError, "workers must be an integer"),
    ("workers a bool", GOOD, None, {"workers": True}, TypeError, "not a bool"),
    ("workers None", GOOD, None, {"workers": None}, TypeError, "got NoneType"),
    ("wrap_around 1", GOOD, None, {"wrap_around": 1}, TypeError, "a bool or a sequence of bools"),
    ("wrap_around a string", GOOD, None, {"wrap_around": "yes"}, TypeError, "wrap_around"),
    ("wrap_around single", GOOD, None, {"wrap_around": (True,)}, ValueError, "got 1 values"),
    ("wrap_around triple", GOOD, None, {"wrap_around": (True,) * 3}, ValueError,
     "one per frame axis (2 here); got 3 values"),
    ("wrap_around with an int", GOOD, None, {"wrap_around": (True, 0)}, TypeError,
     "wrap_around"),
    ("wrap_around pair for a volume", np.zeros((2, 3, 6, 7)), None,
     {"axes": (1, 2, 3), "wrap_around": (True, False)}, ValueError, "(3 here); got 2"),
]


@pytest.mark.parametrize("row", API_ROWS, ids=[row[0] for row in API_ROWS])
def test_api_refuses_bad_input_before_the_engine_and_leaves_it_alone(row):
    _, phase, mask, keywords, error, fragment = row
    # Unseeded unless the row is about the seed: only such a run shows in rand().
    keywords = {"seed": None, **keywords}
    before = snapshot(phase), snapshot(mask), snapshot(keywords.get("valid"))
    call = raises(error, fragment, lambda: phasemerge.unwrap(phase, mask, **keywords))
    assert not engine_ran(call)
    assert_unchanged(phase, before[0])
    assert_unchanged(mask, before[1])
    assert_unchanged(keywords.get("valid"), before[2])


def test_engine_ran_sees_an_unseeded_run():
    # The check above is only worth something if an engine run does move rand().
    assert engine_ran(lambda: phasemerge.unwrap(GOOD, seed=None))
    assert not engine_ran(lambda: phasemerge.unwrap(GOOD))


@pytest.mark.parametrize(
    "make_phase, make_mask",
    [
        # both read-only and contiguous
        (lambda: GOOD.copy(), lambda: np.eye(6, 7, dtype=bool)),
        # a zero-stride row repeated: read-only and not contiguous
        (lambda: np.broadcast_to(GOOD[2], (6, 7)), lambda: np.broadcast_to(False, (6, 7))),
        # float64 input goes through a cast, mask of 0/1 floats
        (lambda: GOOD.astype(np.float64), lambda: np.eye(6, 7)),
    ],
)
def test_api_takes_read_only_input_and_returns_a_new_writable_array(make_phase, make_mask):
    phase, mask = make_phase(), make_mask()
    phase.flags.writeable = mask.flags.writeable = False
    before = snapshot(phase), snapshot(mask)
    result = phasemerge.unwrap(phase, mask, seed=3)
    expected = phasemerge.unwrap(np.array(phase), np.array(mask), seed=3)
    np.testing.assert_array_equal(np.ma.getdata(result), np.ma.getdata(expected))
    np.testing.assert_array_equal(np.ma.getmaskarray(result), np.ma.getmaskarray(expected))
    data = np.ma.getdata(result)
    assert data.flags.writeable and not np.shares_memory(data, phase)
    assert_unchanged(phase, before[0])
    assert_unchanged(mask, before[1])


# --- the command line --------------------------------------------------------------------

SENTINEL = b"earlier output, to be left alone"


def write_npy_header_only(path, shape):
    """A .npy whose header promises ``shape`` float32 but holds 64 bytes of data."""
    with open(path, "wb") as stream:
        np.lib.format.write_array_header_1_0(
            stream, {"descr": "<f4", "fortran_order": False, "shape": shape})
        stream.write(b"\x00" * 64)


def prepare(folder):
    np.save(folder / "good.npy", smooth())
    np.save(folder / "flat.npy", np.zeros(42, np.float32))
    np.save(folder / "scalar.npy", np.float32(0.5))
    np.save(folder / "cube.npy", np.stack([smooth()] * 3))
    np.save(folder / "bool.npy", smooth() > 0)
    np.save(folder / "text.npy", np.full((6, 7), "x"))
    np.save(folder / "empty.npy", np.zeros((0, 7), np.float32))
    np.save(folder / "objects.npy", np.array([[1, None]], dtype=object), allow_pickle=True)
    np.save(folder / "transposed.npy", np.zeros((7, 6), np.uint8))
    (folder / "not_numpy.npy").write_text("0.1 0.2\n0.3 0.4\n")
    write_npy_header_only(folder / "huge.npy", (65536, 65536))
    # Files that only their library can tell apart from junk: as junk, they are refused
    # by the library, or, with the library missing, for want of it.
    for name in ("junk.nii.gz", "junk.h5", "junk.nc", "junk.tif"):
        (folder / name).write_bytes(b"not a file of that format\n" * 4)
    if importlib.util.find_spec("tifffile"):
        import tifffile

        # Georeferenced by one tag (the model pixel scale): enough to need rasterio.
        tifffile.imwrite(folder / "geo.tif", smooth(),
                         extratags=[(33550, "d", 3, (30.0, 30.0, 0.0), False)])
    if importlib.util.find_spec("h5py"):
        import h5py

        with h5py.File(folder / "two.h5", "w") as handle:
            handle["phase"], handle["coherence"] = smooth(), np.ones((6, 7))
    (folder / "out.npy").write_bytes(SENTINEL)


# The library that reads (or, for geo.tif and two.h5, wrote) each of these files: a row
# that names one is skipped where that library is missing, unless the row is about
# its absence.
NEEDS = {"geo.tif": "tifffile", "two.h5": "h5py", "junk.tif": "tifffile",
         "junk.nii.gz": "nibabel", "junk.h5": "h5py", "junk.nc": "xarray"}


PLOT = "pip install 'phasemerge[plot]'"

CLI_ROWS = [
    # (id, arguments, exit status, stderr fragment, modules made unimportable,
    #  address space headroom in MiB or None)
    ("missing input", ["unwrap", "nowhere.npy", "-o", "out.npy"], 1,
     "No such file or directory", (), None),
    ("missing TIFF input", ["unwrap", "nowhere.tif", "-o", "out.npy"], 1,
     "nowhere.tif: No such file or directory", (), None),
    ("input not a .npy", ["unwrap", "not_numpy.npy", "-o", "out.npy"], 1, "not a .npy file",
     (), None),
    ("input extension", ["unwrap", "good.txt", "-o", "out.npy"], 2,
     "unsupported extension '.txt'", (), None),
    # only .nii counts before .gz
    ("input .tar.gz", ["unwrap", "good.tar.gz", "-o", "out.npy"], 2,
     "unsupported extension '.gz'", (), None),
    ("input 1D", ["unwrap", "flat.npy", "-o", "out.npy"], 1,
     "expected a 2D array or a stack of them, found shape (42,)", (), None),
    ("input 0-d", ["unwrap", "scalar.npy", "-o", "out.npy"], 1, "found shape ()", (), None),
    ("input bool", ["unwrap", "bool.npy", "-o", "out.npy"], 1, "got dtype bool", (), None),
    ("input strings", ["unwrap", "text.npy", "-o", "out.npy"], 1, "got dtype <U1", (), None),
    ("input empty", ["unwrap", "empty.npy", "-o", "out.npy"], 1,
     "phase is empty (shape (0, 7))", (), None),
    ("input pickled objects", ["unwrap", "objects.npy", "-o", "out.npy"], 1,
     "not a plain .npy array", (), None),
    # the header claims 2**32 pixels: refused from the header, before 16 GiB are read
    # (the address-space limit makes any attempt to read it fail differently)
    ("input 65536 x 65536 header", ["unwrap", "huge.npy", "-o", "out.npy"], 1,
     "huge.npy: 65536 x 65536 is 4294967296 pixels; the engine handles at most 1073741823",
     (), 512),
    ("input junk NIfTI", ["unwrap", "junk.nii.gz", "-o", "out.npy"], 1,
     "junk.nii.gz: not a readable NIfTI image", (), None),
    ("input junk HDF5", ["unwrap", "junk.h5", "-o", "out.npy"], 1,
     "junk.h5: not a readable HDF5 file", (), None),
    ("input junk NetCDF", ["unwrap", "junk.nc", "-o", "out.npy"], 1,
     "junk.nc: not a readable NetCDF file", (), None),
    ("input junk TIFF", ["unwrap", "junk.tif", "-o", "out.npy"], 1,
     "junk.tif: not a readable TIFF", (), None),
    ("HDF5 of two datasets, none named", ["unwrap", "two.h5", "-o", "out.npy"], 1,
     "two.h5: holds 2 datasets (coherence, phase); pick one with --dataset NAME", (), None),
    ("HDF5 dataset not there", ["unwrap", "two.h5", "--dataset", "phse", "-o", "out.npy"], 1,
     "two.h5: no dataset 'phse'; it holds: coherence, phase", (), None),
    ("--dataset for a .npy", ["unwrap", "good.npy", "--dataset", "x", "-o", "out.npy"], 2,
     "--dataset names a dataset of an HDF5 input; good.npy is not one", (), None),
    ("--var for an HDF5", ["unwrap", "two.h5", "--var", "phase", "-o", "out.npy"], 2,
     "--var names a variable of a NetCDF input", (), None),
    ("mask transposed", ["unwrap", "good.npy", "--mask", "transposed.npy", "-o", "out.npy"], 1,
     "transposed.npy: mask shape (7, 6) differs from the phase shape (6, 7)", (), None),
    ("mask of no frame's shape", ["unwrap", "cube.npy", "--mask", "transposed.npy", "-o",
                                  "out.npy"], 1,
     "mask shape (7, 6) differs from the phase shape (3, 6, 7) and from its frame shape "
     "(6, 7)", (), None),
    ("mask strings", ["unwrap", "good.npy", "--mask", "text.npy", "-o", "out.npy"], 1,
     "text.npy: mask must be boolean or numeric", (), None),
    ("valid strings", ["unwrap", "good.npy", "--valid", "text.npy", "-o", "out.npy"], 1,
     "text.npy: valid must be boolean or numeric", (), None),
    ("mask missing", ["unwrap", "good.npy", "--mask", "nowhere.npy", "-o", "out.npy"], 1,
     "No such file or directory", (), None),
    ("mask and valid", ["unwrap", "good.npy", "--mask", "good.npy", "--valid", "good.npy",
                        "-o", "out.npy"], 2,
     "argument --valid: not allowed with argument --mask", (), None),
    ("seed -1", ["unwrap", "good.npy", "-o", "out.npy", "--seed", "-1"], 2,
     "argument --seed: must satisfy 0 <= seed < 2**32; got -1", (), None),
    # one past the largest seed
    ("seed 2**32", ["unwrap", "good.npy", "-o", "out.npy", "--seed", str(2**32)], 2,
     "0 <= seed < 2**32", (), None),
    ("seed text", ["unwrap", "good.npy", "-o", "out.npy", "--seed", "abc"], 2,
     "not an integer: 'abc'", (), None),
    ("seed 1.5", ["unwrap", "good.npy", "-o", "out.npy", "--seed", "1.5"], 2,
     "not an integer: '1.5'", (), None),
    ("workers 0", ["unwrap", "good.npy", "-o", "out.npy", "--workers", "0"], 2,
     "argument --workers: must not be 0: give a positive number of threads, or -1 "
     "for every core", (), None),
    # The API's rule: -1 is every core, -2 all but one, and so on down to the cores there are.
    ("workers far below -1", ["unwrap", "good.npy", "-o", "out.npy", "--workers", "-100000"],
     2, "argument --workers: workers=-100000 leaves no thread: this process may use", (),
     None),
    ("workers a float", ["unwrap", "good.npy", "-o", "out.npy", "--workers", "2.0"], 2,
     "argument --workers: not an integer: '2.0'", (), None),
    ("smooth even", ["unwrap", "good.npy", "-o", "out.npy", "--smooth", "4"], 2,
     "argument --smooth: must be 0 (none) or an odd window size from 1 to 65535; got 4", (),
     None),
    ("smooth past the limit", ["unwrap", "good.npy", "-o", "out.npy", "--smooth", "70001"], 2,
     "argument --smooth: must be 0 (none) or an odd window size from 1 to 65535; got 70001",
     (), None),
    ("band 0", ["unwrap", "cube.npy", "-o", "out.npy", "--band", "0"], 2,
     "bands count from 1: 0", (), None),
    # one past the last band
    ("band 4 of 3", ["unwrap", "cube.npy", "-o", "out.npy", "--band", "4"], 1,
     "cube.npy: band 4 out of range: it holds bands 1 to 3", (), None),
    ("band of a single frame", ["unwrap", "good.npy", "-o", "out.npy", "--band", "1"], 1,
     "good.npy: holds a single frame of shape (6, 7); a band can only be picked from a "
     "stack", (), None),
    ("output folder missing", ["unwrap", "good.npy", "-o", "no/such/out.npy"], 1,
     "no such directory", (), None),
    ("output extension", ["unwrap", "good.npy", "-o", "out.csv"], 2,
     "unsupported extension '.csv'", (), None),
    ("preview extension", ["unwrap", "good.npy", "-o", "out.npy", "--preview", "p.jpg"], 2,
     ".png", (), None),
    ("no output", ["unwrap", "good.npy"], 2,
     "the following arguments are required: -o/--output", (), None),
    # Missing libraries: found before anything is read or written.
    ("preview without matplotlib", ["unwrap", "good.npy", "-o", "new.npy", "--preview",
                                    "p.png"], 1, f"pictures need matplotlib: {PLOT}",
     ("matplotlib",), None),
    ("TIFF labels without tifffile or rasterio",
     ["unwrap", "good.npy", "-o", "new.npy", "--labels", "labels.tif"], 1,
     "TIFF files need tifffile (or rasterio): pip install 'phasemerge[tiff]'",
     ("tifffile", "rasterio"), None),
    ("GeoTIFF without rasterio", ["unwrap", "geo.tif", "-o", "new.tif"], 1,
     "geo.tif is a GeoTIFF: keeping its georeferencing and nodata needs rasterio: pip "
     "install 'phasemerge[geo]'", ("rasterio",), None),
    ("NIfTI without nibabel", ["unwrap", "junk.nii.gz", "-o", "new.npy"], 1,
     "NIfTI files need nibabel: pip install 'phasemerge[mri]'",
     ("nibabel",), None),
    ("NIfTI output without nibabel", ["unwrap", "good.npy", "-o", "new.nii"], 1,
     "NIfTI files need nibabel", ("nibabel",), None),
    ("HDF5 without h5py", ["unwrap", "junk.h5", "-o", "new.npy"], 1,
     "HDF5 files need h5py: pip install 'phasemerge[hdf5]'",
     ("h5py",), None),
    ("NetCDF without xarray", ["unwrap", "junk.nc", "-o", "new.npy"], 1,
     "NetCDF files need xarray and h5netcdf: pip install 'phasemerge[netcdf]'",
     ("xarray",), None),
    ("demo without matplotlib", ["demo", "--out", "d.png"], 1,
     f"pictures need matplotlib: {PLOT}", ("matplotlib",), None),
    ("demo size", ["demo", "--size", "4"], 2, "--size: must be between 16 and 8192: 4", (),
     None),
    ("demo picture extension", ["demo", "--out", "demo.pdf"], 2,
     "demo.pdf: the demo writes a PNG; use a .png name", (), None),
    ("unknown command", ["frobnicate"], 2, "invalid choice: 'frobnicate'", (), None),
    ("no command", [], 2, "the following arguments are required: COMMAND", (), None),
]


@pytest.mark.parametrize("row", CLI_ROWS, ids=[row[0] for row in CLI_ROWS])
def test_command_line_reports_bad_input_on_one_line_and_writes_nothing(tmp_path, row):
    _, arguments, status, fragment, blocked, headroom = row
    if headroom is not None and not os.path.exists("/proc/self/status"):
        pytest.skip("needs /proc to measure the address space")
    for name in arguments:
        library = NEEDS.get(name)
        if library and library not in blocked and not importlib.util.find_spec(library):
            pytest.skip(f"{name} needs {library}")
    prepare(tmp_path)
    files = {path.name: path.read_bytes() for path in tmp_path.iterdir()}
    if arguments[:1] == ["unwrap"]:
        arguments = ["unwrap", "-q"] + arguments[1:]
    run = run_cli(tmp_path, arguments, blocked, headroom)
    assert run.returncode == status, run.stderr
    assert fragment in one_error_line(run)
    # Inputs as they were, the earlier output not overwritten, nothing new written.
    assert {path.name: path.read_bytes() for path in tmp_path.iterdir()} == files


# --- the compiled module ---------------------------------------------------------------

W, H = 8, 8  # 64 pixels


@pytest.fixture(scope="module")
def binding():
    from phasemerge import _legacy

    return _legacy.ffi, _legacy.lib


def module_arrays():
    wrapped = smooth(H, W)
    out = np.full((H, W), 7.0, np.float32)  # the sentinel
    mask = np.zeros((H, W), np.uint8)
    mask[3, 3] = 1
    return wrapped, out, mask


def float_buffer(ffi, array):
    return ffi.from_buffer("float[]", array)


def byte_buffer(ffi, array):
    return ffi.from_buffer("unsigned char[]", array)


def call(w=float_buffer, o=float_buffer, m=byte_buffer, width=W, height=H, wrap_x=0, wrap_y=0,
         count=7):
    """The arguments of one lib.unwrap2D call, built from fresh arrays: each array argument
    is made by a function of (ffi, array); ``count`` cuts or pads the argument list."""
    def build(ffi, wrapped, out, mask):
        arguments = (w(ffi, wrapped), o(ffi, out), m(ffi, mask), width, height, wrap_x, wrap_y)
        return (arguments + (0,) * count)[:count]

    return build


def short_list(ffi, array):
    return array.ravel().tolist()[:-1]  # one element short of 64


MODULE_ROWS = [
    # (id, arguments, keywords, error or None for a call that must return None, fragment)
    ("six arguments", call(count=6), {}, TypeError,
     "unwrap2D() takes exactly 7 arguments (6 given)"),
    ("eight arguments", call(count=8), {}, TypeError, "exactly 7 arguments (8 given)"),
    ("keyword argument", call(count=6), {"wrap_y": 0}, TypeError, "takes no keyword arguments"),
    ("width a string", call(width="8"), {}, TypeError, "an integer is required"),
    ("width a float", call(width=8.0), {}, TypeError, "an integer is required"),
    ("width None", call(width=None), {}, TypeError, "an integer is required"),
    # one past INT_MAX, one below INT_MIN
    ("width 2**31", call(width=2**31), {}, OverflowError,
     "integer 2147483648 does not fit '32-bit int'"),
    ("height -2**31 - 1", call(height=-2**31 - 1), {}, OverflowError,
     "integer -2147483649 does not fit"),
    ("wrap flag 2**40", call(wrap_x=2**40), {}, OverflowError, "does not fit"),
    ("wrapped None", call(w=lambda ffi, a: None), {}, TypeError,
     "ctype 'float *' must be a cdata pointer, not NoneType"),
    ("out None", call(o=lambda ffi, a: None), {}, TypeError, "not NoneType"),
    ("mask None", call(m=lambda ffi, a: None), {}, TypeError,
     "ctype 'unsigned char *' must be a cdata pointer, not NoneType"),
    ("wrapped NULL", call(w=lambda ffi, a: ffi.NULL), {}, ValueError,
     "argument 0 (wrapped) is a NULL pointer but the image has 64 pixels"),
    ("out NULL", call(o=lambda ffi, a: ffi.NULL), {}, ValueError,
     "argument 1 (out) is a NULL pointer"),
    ("mask NULL", call(m=lambda ffi, a: ffi.NULL), {}, ValueError,
     "argument 2 (mask) is a NULL pointer"),
    ("wrapped a numpy array", call(w=lambda ffi, a: a), {}, TypeError, "not numpy.ndarray"),
    ("wrapped as double[]",
     call(w=lambda ffi, a: ffi.from_buffer("double[]", a.astype(np.float64))), {}, TypeError,
     "must be a pointer to same type, not cdata 'double[]'"),
    ("out as int[]", call(o=lambda ffi, a: ffi.new("int[64]")), {}, TypeError,
     "not cdata 'int[64]'"),
    ("wrapped a short list", call(w=short_list), {}, ValueError,
     "argument 0 (wrapped) holds 63 elements but width x height is 8 x 8 = 64"),
    ("mask a short list", call(m=short_list), {}, ValueError,
     "argument 2 (mask) holds 63 elements"),
    # cdata arrays and bytes know their length even though the backend passes them
    # directly; one element short must be refused like a short list
    ("out a cdata array one short", call(o=lambda ffi, a: ffi.new("float[63]")), {},
     ValueError, "argument 1 (out) holds 63 elements"),
    ("wrapped a buffer one short",
     call(w=lambda ffi, a: ffi.from_buffer("float[]", a.ravel()[:-1])), {}, ValueError,
     "argument 0 (wrapped) holds 63 elements"),
    ("mask a bytes object one short", call(m=lambda ffi, a: bytes(a.ravel()[:-1])), {},
     ValueError, "argument 2 (mask) holds 63 elements"),
    ("wrapped item not a number", call(w=lambda ffi, a: a.ravel().tolist()[:-1] + ["x"]), {},
     TypeError, "must be real number, not str"),
    ("mask item 256", call(m=lambda ffi, a: a.ravel().tolist()[:-1] + [256]), {},
     OverflowError, "integer 256 does not fit 'unsigned char'"),
    # the result would be written into a temporary copy and lost
    ("out a list", call(o=lambda ffi, a: a.ravel().tolist()), {}, TypeError,
     "argument 1 (out) must be writable memory"),
    ("out a tuple", call(o=lambda ffi, a: tuple(a.ravel().tolist())), {}, TypeError,
     "argument 1 (out) must be writable memory"),
    ("mask a string", call(m=lambda ffi, a: "abc"), {}, TypeError,
     "must be a bytes or list or tuple, not str"),
    ("mask an int", call(m=lambda ffi, a: 7), {}, TypeError, "cdata pointer, not int"),
    # 2**32 pixels with 64-element arrays: 0 in 32-bit arithmetic
    ("65536 x 65536, tiny arrays", call(width=65536, height=65536), {}, ValueError,
     "image of 65536 x 65536 pixels is too large: at most 1073741823"),
    # 65537**2 wraps to 131073 in 32 bits
    ("65537 x 65537, tiny arrays", call(width=65537, height=65537), {}, ValueError,
     "too large"),
    # 2**30 pixels, one past the largest image
    ("32768 x 32768, tiny arrays", call(width=32768, height=32768), {}, ValueError,
     "too large"),
    ("2**31-1 x 2, tiny arrays", call(width=2**31 - 1, height=2), {}, ValueError, "too large"),
    # sizes below 1 are an empty image: nothing is read or written, nothing raised
    ("width 0", call(width=0), {}, None, None),
    ("height 0", call(height=0), {}, None, None),
    ("-3 x -4", call(width=-3, height=-4), {}, None, None),
    # both negative: a positive product of 2**32, still an empty image
    ("-65536 x -65536", call(width=-65536, height=-65536), {}, None, None),
    ("-1 x 8", call(width=-1), {}, None, None),
]


@pytest.mark.parametrize("row", MODULE_ROWS, ids=[row[0] for row in MODULE_ROWS])
def test_module_refuses_bad_input_before_the_engine_and_leaves_the_arrays(binding, row):
    ffi, lib = binding
    _, build, keywords, error, fragment = row
    wrapped, out, mask = module_arrays()
    before = [snapshot(a) for a in (wrapped, out, mask)]
    arguments = build(ffi, wrapped, out, mask)
    if error is None:
        def call():
            assert lib.unwrap2D(*arguments, **keywords) is None
    else:
        call = raises(error, fragment, lambda: lib.unwrap2D(*arguments, **keywords))
    assert not engine_ran(call)
    for array, saved in zip((wrapped, out, mask), before):
        assert_unchanged(array, saved)


def test_module_refuses_a_bytes_mask_shorter_than_the_image(binding):
    ffi, lib = binding
    wrapped, out, mask = module_arrays()
    # 63 bytes plus the terminating NUL that every bytes object has: the engine's read
    # of byte 64 stays inside the object, but the call must still be refused.
    short = bytes(mask.ravel()[:-1])
    call = raises(ValueError, "argument 2 (mask) holds 63 elements",
                  lambda: lib.unwrap2D(ffi.from_buffer("float[]", wrapped),
                                       ffi.from_buffer("float[]", out), short, W, H, 0, 0))
    assert not engine_ran(call)
    assert np.all(out == 7.0)


def test_module_takes_a_bytes_mask_of_the_image_size(binding):
    ffi, lib = binding
    wrapped, out, mask = module_arrays()
    expected = out.copy()
    lib.unwrap2D(ffi.from_buffer("float[]", wrapped), ffi.from_buffer("float[]", expected),
                 ffi.from_buffer("unsigned char[]", mask), W, H, 1, 1)
    data = bytes(mask.ravel())
    lib.unwrap2D(ffi.from_buffer("float[]", wrapped), ffi.from_buffer("float[]", out), data,
                 W, H, 1, 1)
    assert out.tobytes() == expected.tobytes() and data == bytes(mask.ravel())


def test_module_output_from_a_read_only_array(binding):
    ffi, lib = binding
    wrapped, out, mask = module_arrays()
    out.flags.writeable = False
    wrapped.flags.writeable = False
    # cffi itself refuses a read-only buffer when asked for a writable one, before the
    # module is called.
    with pytest.raises(ValueError, match="read-only"):
        ffi.from_buffer("float[]", out, require_writable=True)
    assert np.all(out == 7.0)
    # By default from_buffer does not ask, and the module cannot tell: it passes the
    # pointer to the engine, which writes the result through it. Read-only input is
    # only read.
    reference = np.full((H, W), 7.0, np.float32)
    for target in (reference, out):
        lib.unwrap2D(ffi.from_buffer("float[]", wrapped), ffi.from_buffer("float[]", target),
                     ffi.from_buffer("unsigned char[]", mask), W, H, 1, 1)
    assert not np.all(reference == 7.0)
    assert out.tobytes() == reference.tobytes()
    assert wrapped.tobytes() == smooth(H, W).tobytes()


# --- tables that cannot be allocated -------------------------------------------------------

OUT_OF_MEMORY = textwrap.dedent(
    """
    import json, resource, sys
    import numpy as np
    import phasemerge
    from phasemerge._legacy import ffi, lib
    side = 2000  # 4e6 pixels: about 64 MiB of the caller's arrays, over 100 MiB of tables
    y, x = np.mgrid[0:side, 0:side]
    wrapped = np.angle(np.exp(1j * (0.01 * x + 0.02 * y))).astype(np.float32)
    mask = np.zeros((side, side), np.uint8)
    out = np.full((side, side), 7.0, np.float32)
    copies = wrapped.copy(), mask.copy()
    with open("/proc/self/status") as status:
        size = next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize"))
    limit = size + 60 * 2**20  # room for the API's own arrays, not for the tables
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))

    def outcome(call):
        try:
            call()
            return ["ok", ""]
        except Exception as error:
            return [type(error).__name__, str(error)]

    report = {
        "api": outcome(lambda: phasemerge.unwrap(wrapped, mask)),
        "api labels": outcome(lambda: phasemerge.unwrap(wrapped, seed=1, return_labels=True)),
        "module": outcome(lambda: lib.unwrap2D(
            ffi.from_buffer("float[]", wrapped), ffi.from_buffer("float[]", out),
            ffi.from_buffer("unsigned char[]", mask), side, side, 0, 0)),
    }
    report["out untouched"] = bool(np.all(out == 7.0))
    report["inputs untouched"] = bool(np.array_equal(wrapped, copies[0])
                                      and np.array_equal(mask, copies[1]))
    # The same size fits once the limit is lifted: it was the tables that failed.
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    report["unlimited"] = outcome(lambda: phasemerge.unwrap(wrapped, mask, seed=1))
    print(json.dumps(report))
    """)


@pytest.fixture(scope="module")
def out_of_memory():
    if not os.path.exists("/proc/self/status"):
        pytest.skip("needs /proc to measure the address space")
    environment = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    run = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY], capture_output=True,
                         text=True, env=environment, timeout=300)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize(
    "route, fragment",
    [
        ("api", "the engine could not allocate its tables for a 2000x2000 image"),
        ("api labels", "the engine could not allocate its tables for a 2000x2000 image"),
        ("module", ""),  # the interpreter's own MemoryError, without a message
    ],
)
def test_tables_that_cannot_be_allocated_raise_memory_error(out_of_memory, route, fragment):
    error, message = out_of_memory[route]
    assert error == "MemoryError"
    assert fragment in message if fragment else message == ""


def test_failed_allocation_leaves_the_arrays_and_the_same_size_fits_without_the_limit(
        out_of_memory):
    assert out_of_memory["out untouched"] and out_of_memory["inputs untouched"]
    assert out_of_memory["unlimited"] == ["ok", ""]


def test_command_line_reports_tables_that_cannot_be_allocated(tmp_path):
    if not os.path.exists("/proc/self/status"):
        pytest.skip("needs /proc to measure the address space")
    y, x = np.mgrid[0:2000, 0:2000]
    np.save(tmp_path / "big.npy", np.angle(np.exp(1j * (0.01 * x))).astype(np.float32))
    (tmp_path / "out.npy").write_bytes(SENTINEL)
    files = {path.name: path.read_bytes() for path in tmp_path.iterdir()}
    run = run_cli(tmp_path, ["unwrap", "-q", "big.npy", "-o", "out.npy"], headroom=90)
    assert run.returncode == 1, run.stderr
    assert run.stderr.strip() == ("phasemerge: error: out of memory (the engine could not "
                                  "allocate its tables for a 2000x2000 image)")
    assert {path.name: path.read_bytes() for path in tmp_path.iterdir()} == files
