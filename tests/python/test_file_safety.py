"""What the files of a user are through a write that fails, and what a damaged file
tells: every output goes through a temporary file renamed over the target once
complete, so a failure part way leaves the target byte for byte as it was and no file
behind; every damaged file is refused with its name; big-endian data reads right."""

import errno
import json
import os
import signal
import stat
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import phasemerge
from phasemerge import io
from cli_runs import one_error_line
from samples import ramp

SENTINEL = b"the user's only copy\n"
LIMIT = 5120  # bytes: the file-size limit of the failing writes, below every output here
# Child processes under a file-size limit leave the installed bytecode alone.
NO_BYTECODE = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")


def listing(folder):
    return {path.name: path.read_bytes() for path in folder.iterdir()}


def write_geotiff_source(path):
    rasterio = pytest.importorskip("rasterio")
    profile = dict(driver="GTiff", height=8, width=8, count=1, dtype="float32",
                   crs="EPSG:32633", nodata=-9999.0,
                   transform=rasterio.Affine(30.0, 0.0, 5e5, 0.0, -30.0, 4.1e6))
    with rasterio.open(path, "w", **profile) as target:
        target.write(np.zeros((1, 8, 8), np.float32))


def limited(limit=LIMIT):
    """A child process's set-up: writes past ``limit`` bytes fail with EFBIG (the signal
    that would kill the process ignored, as `ulimit -f` in a shell with `trap '' XFSZ`)."""
    import resource

    def set_up():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))

    return set_up


# --- a write that fails part way, in every format ----------------------------------------

# (output, the library it needs, the file its metadata comes from or None)
LIMITED_ROWS = [
    ("out.npy", None, None),
    ("out.tif", "tifffile", None),
    ("geo.tif", "rasterio", "source.tif"),
    ("out.nii", "nibabel", None),
    ("out.nii.gz", "nibabel", None),
    ("out.h5", "h5py", None),
    ("out.nc", "h5netcdf", None),
]

LIMITED_WRITER = textwrap.dedent(
    """
    import json, sys
    import numpy as np
    from phasemerge import io
    report = {}
    data = np.random.default_rng(3).normal(size=(64, 64))  # 32 KiB, and incompressible
    for output, source in json.loads(sys.argv[1]):
        like = io.read(source) if source else None
        try:
            io.write(output, data.astype(np.float32) if like else data, like)
            report[output] = ["written"]
        except Exception as exc:
            report[output] = [type(exc).__name__, getattr(exc, "errno", None), str(exc)]
    print(json.dumps(report))
    """)


@pytest.fixture(scope="module")
def limited_writes(tmp_path_factory):
    """One child process that writes every row's output over an existing file, under a
    file-size limit: (folder, its files before, the child's report)."""
    folder = tmp_path_factory.mktemp("limited")
    rows = [(output, source) for output, library, source in LIMITED_ROWS
            if library is None or phasemerge_can(library)]
    if any(source for _, source in rows):
        write_geotiff_source(folder / "source.tif")
    for output, _ in rows:
        (folder / output).write_bytes(SENTINEL)
    before = listing(folder)
    run = subprocess.run([sys.executable, "-c", LIMITED_WRITER, json.dumps(rows)],
                         cwd=folder, capture_output=True, text=True, timeout=120,
                         preexec_fn=limited(), env=NO_BYTECODE)
    assert run.returncode == 0, run.stderr  # no library crashed the process
    return folder, before, json.loads(run.stdout.strip().splitlines()[-1])


def phasemerge_can(library):
    import importlib.util

    return importlib.util.find_spec(library) is not None


@pytest.mark.parametrize("output, library, source", LIMITED_ROWS,
                         ids=[row[0] for row in LIMITED_ROWS])
def test_write_failing_part_way_leaves_the_existing_file_and_nothing_else(
        limited_writes, output, library, source):
    if library is not None:
        pytest.importorskip(library)
    folder, before, report = limited_writes
    assert report[output] == ["OutputError", errno.EFBIG, f"file too large writing {output}"]
    assert listing(folder) == before  # the target as it was, no temporary file left


@pytest.mark.parametrize("output", ["in.npy", "in.nc"])
def test_command_line_reports_a_failed_write_on_one_line_and_keeps_the_input(tmp_path,
                                                                               output):
    """An output over a copy of the input (the input itself is refused as an output):
    both are whole after a write that failed."""
    _, phase = ramp(64, 64)  # 32 KiB of float64
    if output.endswith(".nc"):
        xarray = pytest.importorskip("xarray")
        pytest.importorskip("h5netcdf")
        xarray.DataArray(phase, dims=("y", "x"), name="phase").to_dataset().to_netcdf(
            tmp_path / output, engine="h5netcdf")
    else:
        np.save(tmp_path / output, phase)
    copy = f"copy-{output}"
    (tmp_path / copy).write_bytes((tmp_path / output).read_bytes())
    before = listing(tmp_path)
    run = subprocess.run([sys.executable, "-m", "phasemerge", "unwrap", output, "-o", copy,
                          "-q"], cwd=tmp_path, capture_output=True, text=True, timeout=120,
                         preexec_fn=limited(), env=NO_BYTECODE)
    assert run.returncode == 1, run.stderr
    assert one_error_line(run) == f"phasemerge: error: file too large writing {copy}"
    assert run.stderr.count("\n") == 1
    assert listing(tmp_path) == before


INTERRUPTED_WRITER = textwrap.dedent(
    """
    import json, os, signal, sys, threading
    import numpy as np
    from phasemerge import io
    report = {}
    data = np.random.default_rng(5).random((1500, 1500))  # 18 MB: a write of some length
    for output in json.loads(sys.argv[1]):
        timer = threading.Timer(0.02, os.kill, (os.getpid(), signal.SIGINT))
        timer.start()
        try:
            io.write(output, data)
            report[output] = "written"
        except KeyboardInterrupt:
            report[output] = "interrupted"
        timer.join()
    print(json.dumps(report))
    """)


def test_interrupt_during_a_write_leaves_the_old_file_or_the_whole_new_one(tmp_path):
    """SIGINT, 20 ms into each write: what is there afterwards is the file as it was, or
    the complete new one, and no partial file; no library crashes the process."""
    outputs = [name for name, library in [("out.npy", None), ("out.h5", "h5py"),
                                          ("out.nc", "h5netcdf")]
               if library is None or phasemerge_can(library)]
    for output in outputs:
        (tmp_path / output).write_bytes(SENTINEL)
    run = subprocess.run([sys.executable, "-c", INTERRUPTED_WRITER, json.dumps(outputs)],
                         cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout.strip().splitlines()[-1])
    assert sorted(path.name for path in tmp_path.iterdir()) == sorted(outputs)
    for output in outputs:
        if report[output] == "interrupted":
            assert (tmp_path / output).read_bytes() == SENTINEL
        else:
            assert io.read(tmp_path / output).data.shape == (1500, 1500)


# --- the temporary file and the rename ---------------------------------------------------

class NoSpace(OSError):
    pass


def fill_then(failure):
    """A writer that writes part of a file, then raises ``failure``."""
    def write(partial):
        with open(partial, "wb") as stream:
            stream.write(b"x" * 1000)
        raise failure

    return write


def full_disk(monkeypatch):
    class Disk:
        f_bavail, f_frsize = 0, 4096

    monkeypatch.setattr(io.files.os, "statvfs", lambda folder: Disk())


FAILURE_ROWS = [
    # (id, the writer's failure, set-up, the error raised, its errno or None)
    ("full disk", OSError(errno.ENOSPC, "No space left on device"), None, io.OutputError,
     errno.ENOSPC),
    ("quota", OSError(errno.EDQUOT, "Disk quota exceeded"), None, io.OutputError,
     errno.EDQUOT),
    # numpy's wording keeps no errno: the disk tells
    ("full disk, no errno", OSError("1048576 requested and 786400 written"), full_disk,
     io.OutputError, errno.ENOSPC),
    ("library error on a full disk", RuntimeError("Can't write data"), full_disk,
     io.OutputError, errno.ENOSPC),
    ("interrupt", KeyboardInterrupt(), None, KeyboardInterrupt, None),
    ("other error", ValueError("cannot write shape (3,)"), None, ValueError, None),
]


@pytest.mark.parametrize("row", FAILURE_ROWS, ids=[row[0] for row in FAILURE_ROWS])
def test_failed_write_raises_its_cause_and_leaves_the_target(tmp_path, monkeypatch, row):
    _, failure, set_up, raised, code = row
    if set_up is not None:
        set_up(monkeypatch)
    target = tmp_path / "out.npy"
    target.write_bytes(SENTINEL)
    with pytest.raises(raised) as caught:
        io.replace_atomically(target, fill_then(failure))
    if raised is io.OutputError:
        assert caught.value.errno == code and caught.value.path == os.fspath(target)
        assert str(caught.value) == f"{os.strerror(code).lower()} writing {target}"
    else:
        assert caught.value is failure
    assert listing(tmp_path) == {"out.npy": SENTINEL}


def test_array_a_format_cannot_hold_is_refused_naming_the_output(tmp_path):
    write_geotiff_source(tmp_path / "source.tif")
    like = io.read(tmp_path / "source.tif")
    with pytest.raises(io.FileFormatError) as caught:
        io.write(tmp_path / "out.tif", np.zeros((2, 2, 8, 8), np.float32), like)
    assert str(caught.value) == (f"{tmp_path / 'out.tif'}: a raster holds 2D bands; cannot "
                                 f"write shape (2, 2, 8, 8)")
    assert [path.name for path in tmp_path.iterdir()] == ["source.tif"]


def test_read_only_file_is_not_replaced(tmp_path, monkeypatch):
    target = tmp_path / "out.npy"
    target.write_bytes(SENTINEL)
    target.chmod(0o444)
    if os.access(target, os.W_OK):  # root: the permission is answered as for anyone else
        monkeypatch.setattr(io.files.os, "access", lambda path, mode: False)
    for check in (io.check_folder_writable, lambda path: io.write(path, np.zeros(3))):
        with pytest.raises(io.OutputError, match="permission denied writing"):
            check(target)
    assert listing(tmp_path) == {"out.npy": SENTINEL}


def test_write_keeps_the_mode_of_the_file_it_replaces_and_the_link_to_it(tmp_path):
    """The file a link points to is replaced, the link stays; a device stays a device."""
    (tmp_path / "data").mkdir()
    real = tmp_path / "data" / "out.nii.gz"
    real.write_bytes(SENTINEL)
    real.chmod(0o640)
    link = tmp_path / "link.nii.gz"
    link.symlink_to(real)
    pytest.importorskip("nibabel")
    io.write(link, np.ones((4, 5), np.float32))
    assert link.is_symlink() and os.readlink(link) == os.fspath(real)
    assert stat.S_IMODE(real.stat().st_mode) == 0o640
    assert real.read_bytes()[:2] == b"\x1f\x8b"  # gzip: the encoding its extension names
    np.testing.assert_array_equal(io.read(link).data, np.ones((4, 5), np.float32))
    assert sorted(path.name for path in (tmp_path / "data").iterdir()) == ["out.nii.gz"]
    if os.path.exists(os.devnull):
        (tmp_path / "null.npy").symlink_to(os.devnull)
        io.write(tmp_path / "null.npy", np.ones(3))  # written to, not renamed over
        assert stat.S_ISCHR(os.stat(os.devnull).st_mode)


def test_same_file_sees_paths_and_links_to_one_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "a.npy").write_bytes(SENTINEL)
    (tmp_path / "b.npy").write_bytes(SENTINEL)
    os.link(tmp_path / "a.npy", tmp_path / "hard.npy")
    os.symlink("a.npy", tmp_path / "soft.npy")
    os.symlink("later.npy", tmp_path / "dangling.npy")
    (tmp_path / "sub").mkdir()
    same = [("a.npy", "a.npy"), ("a.npy", "./sub/../a.npy"), ("a.npy", tmp_path / "a.npy"),
            ("a.npy", "hard.npy"), ("soft.npy", "a.npy"), ("hard.npy", "soft.npy"),
            ("dangling.npy", "later.npy"), ("new.npy", "./new.npy")]
    different = [("a.npy", "b.npy"), ("a.npy", "new.npy"), ("new.npy", "other.npy"),
                 ("dangling.npy", "a.npy")]
    assert [io.same_file(a, b) for a, b in same] == [True] * len(same)
    assert [io.same_file(a, b) for a, b in different] == [False] * len(different)


def test_check_folder_writable_creates_and_removes_a_probe(tmp_path):
    io.check_folder_writable(tmp_path / "out.npy")
    assert list(tmp_path.iterdir()) == []
    (tmp_path / "file").write_bytes(SENTINEL)
    (tmp_path / "dir.npy").mkdir()
    for path, code, fragment in [(tmp_path / "none" / "out.npy", errno.ENOENT,
                                  f"no such directory {tmp_path / 'none'} writing"),
                                 (tmp_path / "file" / "out.npy", errno.ENOENT,
                                  "no such directory"),
                                 (tmp_path / "dir.npy", errno.EISDIR,
                                  "is a directory writing")]:
        with pytest.raises(io.OutputError) as caught:
            io.check_folder_writable(path)
        assert caught.value.errno == code and fragment in str(caught.value)
    assert sorted(path.name for path in tmp_path.iterdir()) == ["dir.npy", "file"]


@pytest.mark.skipif(os.name != "posix" or os.geteuid() == 0,
                    reason="needs a user whom folder permissions bind")
def test_check_folder_writable_refuses_a_read_only_folder(tmp_path):
    folder = tmp_path / "ro"
    folder.mkdir()
    folder.chmod(0o555)
    try:
        with pytest.raises(io.OutputError, match="permission denied writing"):
            io.check_folder_writable(folder / "out.npy")
        with pytest.raises(io.OutputError, match="permission denied writing"):
            io.write(folder / "out.npy", np.zeros((2, 2)))
    finally:
        folder.chmod(0o755)
    assert list(folder.iterdir()) == []


# --- damaged files -----------------------------------------------------------------------

def scramble(path, at, count):
    """Overwrite ``count`` bytes of ``path`` from the fraction ``at`` of its length."""
    data = bytearray(path.read_bytes())
    start = int(len(data) * at)
    data[start:start + count] = np.random.default_rng(9).integers(0, 256, count,
                                                                   np.uint8).tobytes()
    path.write_bytes(bytes(data))


def cut(path, count):
    path.write_bytes(path.read_bytes()[:-count])


def smooth_image():
    return np.add.outer(np.arange(64.0), np.arange(64.0)).astype(np.float32)


def noisy_image():
    return np.random.default_rng(2).random((64, 64), dtype=np.float32)


def make_npy(path):
    np.save(path, noisy_image())
    cut(path, 10)


def make_tiled_tiff(path):
    pytest.importorskip("tifffile").imwrite(path, noisy_image(), tile=(16, 16),
                                            compression="zlib")
    scramble(path, 0.4, 200)


def make_geotiff(path):
    rasterio = pytest.importorskip("rasterio")
    with rasterio.open(path, "w", driver="GTiff", height=64, width=64, count=1,
                       dtype="float32", crs="EPSG:32633", transform=rasterio.Affine(
                           30.0, 0.0, 0.0, 0.0, -30.0, 0.0), tiled=True, blockxsize=16,
                       blockysize=16, compress="deflate") as target:
        target.write(smooth_image()[np.newaxis])
    scramble(path, 0.4, 200)


def make_nifti(damage):
    def make(path):
        nibabel = pytest.importorskip("nibabel")
        nibabel.Nifti1Image(noisy_image()[..., np.newaxis], np.eye(4)).to_filename(path)
        damage(path)

    return make


def make_hdf5(damage, **options):
    def make(path):
        h5py = pytest.importorskip("h5py")
        with h5py.File(path, "w") as handle:
            handle.create_dataset("phase", data=noisy_image(), **options)
        damage(path)

    return make


def make_netcdf(damage):
    def make(path):
        xarray = pytest.importorskip("xarray")
        pytest.importorskip("h5netcdf")
        variable = xarray.DataArray(noisy_image(), dims=("y", "x"), name="phase")
        variable.to_dataset().to_netcdf(path, engine="h5netcdf")
        damage(path)

    return make


def drop_dimension(path):
    with pytest.importorskip("h5py").File(path, "a") as handle:
        del handle["x"]


DAMAGED_ROWS = [
    # (file name, how it is made, what the message says after the name)
    ("cut.npy", make_npy, "not a plain .npy array"),
    ("tiles.tif", make_tiled_tiff, "not a readable TIFF (Error -3 while decompressing"),
    ("tiles-geo.tif", make_geotiff,
     "not a readable TIFF (tiles-geo.tif, band 1: IReadBlock failed"),
    ("scrambled.nii.gz", make_nifti(lambda path: scramble(path, 0.6, 50)),
     "not a readable NIfTI image (CRC check failed"),
    ("last-byte.nii.gz", make_nifti(lambda path: cut(path, 1)),
     "not a readable NIfTI image (Compressed file ended"),
    ("cut.nii", make_nifti(lambda path: cut(path, 100)), "not a readable NIfTI image"),
    ("cut.h5", make_hdf5(lambda path: cut(path, 1000)), "not a readable HDF5 file"),
    ("chunks.h5", make_hdf5(lambda path: scramble(path, 0.5, 400), compression="gzip",
                            chunks=(16, 16)), "not a readable HDF5 file"),
    ("empty.nc", lambda path: path.write_bytes(b""), "not a readable NetCDF file"),
    ("cut.nc", make_netcdf(lambda path: cut(path, 3000)), "not a readable NetCDF file"),
    ("no-dimension.nc", make_netcdf(drop_dimension), "not a readable NetCDF file"),
]


@pytest.mark.parametrize("name, make, fragment", DAMAGED_ROWS,
                         ids=[row[0] for row in DAMAGED_ROWS])
def test_damaged_file_is_refused_on_one_line_that_names_it(tmp_path, monkeypatch, capfd,
                                                           name, make, fragment):
    monkeypatch.chdir(tmp_path)
    make(tmp_path / name)
    capfd.readouterr()
    with pytest.raises(io.FileFormatError) as caught:
        io.read(name)
    message = str(caught.value)
    assert message.startswith(f"{name}: {fragment}") and "\n" not in message
    assert capfd.readouterr() == ("", "")  # no library printed its own complaint


def test_command_line_refuses_a_damaged_file_on_one_line(tmp_path):
    make_nifti(lambda path: cut(path, 1))(tmp_path / "in.nii.gz")
    (tmp_path / "out.npy").write_bytes(SENTINEL)
    before = listing(tmp_path)
    run = subprocess.run([sys.executable, "-m", "phasemerge", "unwrap", "in.nii.gz", "-o",
                          "out.npy", "-q"], cwd=tmp_path, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 1
    assert one_error_line(run).startswith(
        "phasemerge: error: in.nii.gz: not a readable NIfTI image")
    assert listing(tmp_path) == before


# --- byte order --------------------------------------------------------------------------

def big_endian_npy(path, data):
    np.save(path, data)


def big_endian_hdf5(path, data):
    with pytest.importorskip("h5py").File(path, "w") as handle:
        handle["phase"] = data


@pytest.mark.parametrize("dtype, name, save", [(">f8", "in.npy", big_endian_npy),
                                               (">c16", "in.npy", big_endian_npy),
                                               (">f4", "in.h5", big_endian_hdf5)])
def test_big_endian_file_reads_in_the_machine_order_and_unwraps(tmp_path, dtype, name, save):
    truth, wrapped = ramp()
    values = np.exp(1j * truth) if dtype[1] == "c" else wrapped
    save(tmp_path / name, values.astype(dtype))
    data = io.read(tmp_path / name).data
    assert data.dtype == np.dtype(dtype).newbyteorder("=") and data.dtype.isnative
    np.testing.assert_array_equal(data, values.astype(dtype))
    np.testing.assert_array_equal(phasemerge.unwrap(data, seed=1),
                                  phasemerge.unwrap(values.astype(data.dtype), seed=1))


# --- the outputs of one run, put in place together ---------------------------------------

def tree(path):
    """Every file under ``path`` (a file or a folder) by its relative name, with its bytes."""
    if path.is_file():
        return path.read_bytes()
    return {str(entry.relative_to(path)): entry.read_bytes()
            for entry in sorted(path.rglob("*")) if entry.is_file()}


def store_writer(content):
    def write(partial):
        os.makedirs(os.path.join(partial, "chunks"))
        for name in ("zarr.json", os.path.join("chunks", "0.0")):
            with open(os.path.join(partial, name), "wb") as stream:
                stream.write(content)

    return write


def file_writer(content):
    def write(partial):
        with open(partial, "wb") as stream:
            stream.write(content)

    return write


class Fault(Exception):
    pass


# Each row: where the fault comes, and what it is. The outputs: an old file, a new file,
# an old store (a folder) and a new store, in that order. A fault anywhere before the
# last output is in place leaves every old output as it was and no new one.
GROUP_FAULTS = [
    ("writing the third", "write", 2, Fault("the library failed")),
    ("putting the second in place", "replace", 2, OSError(errno.EIO, "I/O error")),
    ("moving the old store aside", "rename", 1, OSError(errno.EIO, "I/O error")),
    ("putting the last in place", "replace", 4, OSError(errno.EIO, "I/O error")),
    ("interrupt putting the second in place", "replace", 2, KeyboardInterrupt()),
    ("flushing to disk", "flush", 3, OSError(errno.EIO, "I/O error")),
]


@pytest.mark.parametrize("row", GROUP_FAULTS, ids=[row[0] for row in GROUP_FAULTS])
def test_a_fault_before_every_output_is_in_place_leaves_every_old_one(tmp_path, monkeypatch,
                                                                      row):
    _, where, count, fault = row
    (tmp_path / "old.npy").write_bytes(SENTINEL)
    store_writer(b"old store")(str(tmp_path / "old.zarr"))
    before = {name: tree(tmp_path / name) for name in ("old.npy", "old.zarr")}
    outputs = [("old.npy", file_writer(b"new file"), False),
               ("new.npy", file_writer(b"new file 2"), False),
               ("old.zarr", store_writer(b"new store"), True),
               ("new.zarr", store_writer(b"new store 2"), True)]
    calls = {"replace": 0, "rename": 0, "flush": 0}

    def counted(name, real):
        def call(*arguments, **keywords):
            calls[name] += 1
            if where == name and calls[name] == count:
                raise fault
            return real(*arguments, **keywords)
        return call

    monkeypatch.setattr(io.files.os, "replace", counted("replace", os.replace))
    monkeypatch.setattr(io.files.os, "rename", counted("rename", os.rename))
    monkeypatch.setattr(io.files, "_flush_to_disk", counted("flush", io.files._flush_to_disk))
    with pytest.raises(type(fault)):
        with io.OutputGroup() as group:
            for index, (name, write, directory) in enumerate(outputs):
                if where == "write" and index == count:
                    raise fault
                group.write(tmp_path / name, write, directory=directory)
    monkeypatch.undo()
    assert sorted(entry.name for entry in tmp_path.iterdir()) == ["old.npy", "old.zarr"]
    assert {name: tree(tmp_path / name) for name in before} == before


def test_outputs_appear_together_flushed_to_disk_before_they_are_renamed(tmp_path,
                                                                         monkeypatch):
    (tmp_path / "old.npy").write_bytes(SENTINEL)
    store_writer(b"old store")(str(tmp_path / "old.zarr"))
    flushed, placed = [], []
    real_flush, real_replace = io.files._flush_to_disk, os.replace

    def flush(path, directory=False):
        flushed.append(os.path.realpath(path))
        real_flush(path, directory)

    def replace(source, target):
        # Everything under what is put in place is on disk already.
        source = os.path.realpath(source)
        inside = [source] + [os.path.join(root, name) for root, folders, names in
                             os.walk(source) for name in folders + names]
        assert set(inside) <= set(flushed), set(inside) - set(flushed)
        placed.append(os.path.basename(target))
        real_replace(source, target)

    monkeypatch.setattr(io.files, "_flush_to_disk", flush)
    monkeypatch.setattr(io.files.os, "replace", replace)
    with io.OutputGroup() as group:
        group.write(tmp_path / "old.npy", file_writer(b"new file"))
        group.write(tmp_path / "old.zarr", store_writer(b"new store"), directory=True)
        group.write(tmp_path / "new.zarr", store_writer(b"new store 2"), directory=True)
        assert placed == [] and (tmp_path / "old.npy").read_bytes() == SENTINEL
    monkeypatch.undo()
    assert placed == ["old.npy", "old.zarr", "new.zarr"]
    assert sorted(entry.name for entry in tmp_path.iterdir()) == ["new.zarr", "old.npy",
                                                                  "old.zarr"]
    assert tree(tmp_path / "old.npy") == b"new file"
    assert tree(tmp_path / "old.zarr") == {"chunks/0.0": b"new store",
                                           "zarr.json": b"new store"}


def test_a_single_store_is_flushed_to_disk_before_it_is_renamed(tmp_path, monkeypatch):
    flushed = []
    real_flush = io.files._flush_to_disk

    def flush(path, directory=False):
        flushed.append(os.path.relpath(os.path.realpath(path), tmp_path))
        real_flush(path, directory)

    monkeypatch.setattr(io.files, "_flush_to_disk", flush)
    io.replace_directory_atomically(tmp_path / "out.zarr", store_writer(b"data"))
    partial = flushed[0].split(os.sep)[0]
    assert partial.startswith(".out.") and partial.endswith(".partial.zarr")
    names = [os.path.join(partial, "chunks", "0.0"), os.path.join(partial, "chunks"),
             os.path.join(partial, "zarr.json"), partial]
    assert set(names) <= set(flushed)
    # files before the folders that name them, the store before the folder it sits in
    assert flushed.index(names[0]) < flushed.index(names[1]) < flushed.index(partial)
    assert flushed[-1] == "."
