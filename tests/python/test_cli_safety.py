"""The command line with a user's files and time: an output that is an input or another
output is refused before anything is read, an output folder that refuses files is found
before the computation, a full disk is one line, Ctrl-C stops the run within a second
with nothing written, and whatever fails, every file that was there is there byte for
byte. Also: big-endian input, NIfTI volumes as one body, progress on one frame."""

import contextlib
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import phasemerge
from cli_runs import one_error_line, run_cli, stderr_on_a_terminal
from samples import ramp

OLD = b"an output from last week\n"
# Child processes under a file-size limit leave the installed bytecode alone.
NO_BYTECODE = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")


def listing(folder):
    """Every file under ``folder`` and its bytes; a symbolic link as the name it holds."""
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            if os.path.islink(path):
                found[os.path.relpath(path, folder)] = ("link", os.readlink(path))
                continue
            with open(path, "rb") as stream:
                found[os.path.relpath(path, folder)] = stream.read()
    return found


@pytest.fixture
def folder(tmp_path):
    """A folder holding in.npy (a wrapped ramp), mask.npy and an old out.npy."""
    _, phase = ramp(30, 40)
    np.save(tmp_path / "in.npy", phase)
    np.save(tmp_path / "mask.npy", np.zeros(phase.shape, bool))
    (tmp_path / "out.npy").write_bytes(OLD)
    return tmp_path


# --- outputs that are inputs, or each other ----------------------------------------------

def hard_link(folder, name, target):
    os.link(folder / target, folder / name)


def soft_link(folder, name, target):
    os.symlink(target, folder / name)


def nothing(folder):
    pass


# (id, set-up, arguments after "unwrap", the usage error's fragment)
SAME_FILE_ROWS = [
    ("output is the input", nothing, ["in.npy", "-o", "in.npy"],
     "-o in.npy is an input (INPUT in.npy)"),
    ("output is the input by another path", nothing, ["in.npy", "-o", "./in.npy"],
     "-o ./in.npy is the same file as an input (INPUT in.npy)"),
    ("labels are the output", nothing, ["in.npy", "-o", "out.npy", "--labels", "out.npy"],
     "--labels out.npy is an output (-o out.npy)"),
    ("residues are the mask", nothing,
     ["in.npy", "-o", "new.npy", "--mask", "mask.npy", "--residues", "mask.npy"],
     "--residues mask.npy is an input (--mask mask.npy)"),
    ("output is a hard link to the input", lambda f: hard_link(f, "hard.npy", "in.npy"),
     ["in.npy", "-o", "hard.npy"], "-o hard.npy is the same file as an input (INPUT in.npy)"),
    ("output is a symbolic link to the input", lambda f: soft_link(f, "soft.npy", "in.npy"),
     ["in.npy", "-o", "soft.npy"], "-o soft.npy is the same file as an input (INPUT in.npy)"),
    ("labels are a link to an output not written yet",
     lambda f: soft_link(f, "soft.npy", "new.npy"),
     ["in.npy", "-o", "new.npy", "--labels", "soft.npy"],
     "--labels soft.npy is the same file as an output (-o new.npy)"),
    ("quality is the labels", nothing,
     ["in.npy", "-o", "new.npy", "--quality", "mask.npy", "--labels", "mask.npy"],
     "--labels mask.npy is an input (--quality mask.npy)"),
]


@pytest.mark.parametrize("set_up, arguments, fragment",
                         [row[1:] for row in SAME_FILE_ROWS],
                         ids=[row[0] for row in SAME_FILE_ROWS])
def test_an_output_that_is_an_input_or_another_output_is_a_usage_error(
        folder, set_up, arguments, fragment):
    set_up(folder)
    before = listing(folder)
    run = run_cli(folder, ["unwrap", *arguments])
    assert run.returncode == 2, run.stderr
    assert run.stderr.strip().splitlines()[-1] == (
        f"phasemerge: error: {fragment}; choose another name")
    assert listing(folder) == before


def test_a_same_file_is_refused_before_the_input_is_read(folder):
    (folder / "junk.npy").write_bytes(b"not an array")
    run = run_cli(folder, ["unwrap", "junk.npy", "-o", "junk.npy"])
    assert run.returncode == 2 and "is an input" in run.stderr, run.stderr
    assert (folder / "junk.npy").read_bytes() == b"not an array"


# --- folders that refuse files, and a disk that fills -------------------------------------

@contextlib.contextmanager
def read_only_folder(path):
    """A folder that refuses new files: a read-only tmpfs for root (whom permissions do
    not bind), a folder of mode 0o555 for anyone else."""
    path.mkdir()
    if os.geteuid() != 0:
        path.chmod(0o555)
        try:
            yield path
        finally:
            path.chmod(0o755)
        return
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=64k", "tmpfs",
                              str(path)], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("root without mount: no folder refuses files")
    try:
        yield path
    finally:
        subprocess.run(["umount", str(path)], check=True)


# (id, arguments after "unwrap": ro/ is the read-only folder)
READ_ONLY_ROWS = [
    ("output", ["in.npy", "-o", "ro/new.npy"], "ro/new.npy"),
    ("labels, found before the output is written",
     ["in.npy", "-o", "out.npy", "--labels", "ro/labels.npy"], "ro/labels.npy"),
    ("residues", ["in.npy", "-o", "out.npy", "--residues", "ro/r.npy"], "ro/r.npy"),
    ("preview", ["in.npy", "-o", "out.npy", "--preview", "ro/p.png"], "ro/p.png"),
]


@pytest.mark.parametrize("arguments, output", [row[1:] for row in READ_ONLY_ROWS],
                         ids=[row[0] for row in READ_ONLY_ROWS])
def test_an_output_folder_that_refuses_files_fails_before_anything_is_written(
        folder, arguments, output):
    with read_only_folder(folder / "ro"):
        before = listing(folder)
        run = run_cli(folder, ["unwrap", *arguments])
        assert run.returncode == 1, run.stderr
        line = one_error_line(run)
        assert line.startswith("phasemerge: error: ") and line.endswith(f" writing {output}")
        assert "unwrapping" not in run.stderr  # found before the computation
        assert listing(folder) == before


LIMITED = textwrap.dedent(
    """
    import resource, runpy, signal, sys
    limit = int(sys.argv[1])
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # as `trap '' XFSZ; ulimit -f`
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
    sys.argv = ["phasemerge"] + sys.argv[2:]
    runpy.run_module("phasemerge", run_name="__main__", alter_sys=True)
    """)


@pytest.mark.parametrize("output, library", [("out.npy", None), ("out.tif", "tifffile"),
                                             ("out.nc", "h5netcdf")])
def test_a_disk_that_fills_is_one_line_and_leaves_every_file_as_it_was(folder, output,
                                                                        library):
    if library is not None:
        pytest.importorskip(library)
    (folder / output).write_bytes(OLD)
    _, phase = ramp(64, 64)
    np.save(folder / "in.npy", phase)  # 32 KiB of float64: past the limit of 8 KiB
    before = listing(folder)
    run = subprocess.run([sys.executable, "-c", LIMITED, "8192", "unwrap", "in.npy", "-o",
                          output, "--labels", "labels.npy", "-q"], cwd=folder,
                         capture_output=True, text=True, timeout=120, env=NO_BYTECODE)
    assert run.returncode == 1, run.stderr
    assert one_error_line(run) == f"phasemerge: error: file too large writing {output}"
    assert run.stderr.count("\n") == 1
    assert listing(folder) == before  # the old output kept, no labels, no partial file


@pytest.fixture
def small_disk(tmp_path):
    """A folder on a 256 KiB tmpfs (root only), holding a wrapped ramp of 1 MB."""
    if os.geteuid() != 0:
        pytest.skip("mounting a small disk needs root")
    disk = tmp_path / "disk"
    disk.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(disk)],
                      capture_output=True).returncode != 0:
        pytest.skip("no mount here")
    try:
        _, phase = ramp(360, 360)
        np.save(tmp_path / "in.npy", phase)
        (disk / "out.npy").write_bytes(OLD)
        yield tmp_path
    finally:
        subprocess.run(["umount", str(disk)], check=True)


def test_a_full_disk_is_named_as_such(small_disk):
    before = listing(small_disk)
    run = run_cli(small_disk, ["unwrap", "in.npy", "-o", "disk/out.npy", "-q"])
    assert run.returncode == 1, run.stderr
    assert one_error_line(run) == "phasemerge: error: no space left on device writing " \
                                  "disk/out.npy"
    assert listing(small_disk) == before


# --- Ctrl-C --------------------------------------------------------------------------------

def noise_file(path, side):
    """Noise of side x side pixels: long work for the engine, whatever the machine."""
    rng = np.random.default_rng(1)
    np.save(path, rng.uniform(-3.1, 3.1, (side, side)).astype(np.float32))


@contextlib.contextmanager
def started(arguments, folder):
    """The Python child process running ``arguments``, killed if the test fails early."""
    with subprocess.Popen([sys.executable, *arguments], cwd=folder, text=True,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE) as child:
        try:
            yield child
        finally:
            if child.poll() is None:
                child.kill()


def test_ctrl_c_during_the_computation_exits_130_within_a_second_writing_nothing(tmp_path):
    noise_file(tmp_path / "in.npy", 3000)
    (tmp_path / "out.npy").write_bytes(OLD)
    before = listing(tmp_path)
    with started(["-m", "phasemerge", "unwrap", "in.npy", "-o", "out.npy", "--labels",
                  "labels.npy", "--workers", "1"], tmp_path) as child:
        assert "unwrapping in.npy" in child.stderr.readline()
        time.sleep(0.5)  # into the engine's stages
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        child.wait(timeout=60)
        delay = time.monotonic() - sent
        stderr = child.stderr.read()
    assert child.returncode == 130, stderr
    assert stderr.strip() == "phasemerge: interrupted"
    assert delay < 1.0, f"the command stopped {delay:.2f} s after Ctrl-C"
    assert listing(tmp_path) == before


# The command line, with every .npy write held for a few seconds once half of it is on
# disk, and a line on stdout when that point is reached.
HELD_WRITE = textwrap.dedent(
    """
    import runpy, sys, time
    import numpy as np
    from phasemerge.io import npy

    def held(path, array, like, kind):
        with open(path, "wb") as stream:
            np.save(stream, array[: len(array) // 2], allow_pickle=False)
            stream.flush()
            print("writing", flush=True)
            time.sleep(30)

    object.__setattr__(npy.FORMAT, "write", held)  # the record the registry holds
    sys.argv = ["phasemerge"] + sys.argv[1:]
    runpy.run_module("phasemerge", run_name="__main__", alter_sys=True)
    """)


def test_ctrl_c_during_a_write_keeps_the_old_output_and_leaves_no_partial_file(folder):
    before = listing(folder)
    with started(["-c", HELD_WRITE, "unwrap", "in.npy", "-o", "out.npy", "-q"],
                 folder) as child:
        assert child.stdout.readline().strip() == "writing"
        assert len(os.listdir(folder)) == len(before) + 1  # the partial file beside it
        child.send_signal(signal.SIGINT)
        child.wait(timeout=30)
        stderr = child.stderr.read()
    assert child.returncode == 130, stderr
    assert stderr.strip() == "phasemerge: interrupted"
    assert listing(folder) == before


# --- input as the user has it ---------------------------------------------------------------

@pytest.mark.parametrize("dtype", [">f8", ">c16", ">f4"])
def test_big_endian_input_unwraps_as_its_native_order(tmp_path, dtype):
    truth, wrapped = ramp()
    values = np.exp(1j * truth) if dtype[1] == "c" else wrapped
    np.save(tmp_path / "in.npy", values.astype(dtype))
    run = run_cli(tmp_path, ["unwrap", "in.npy", "-o", "out.npy", "-q"])
    assert run.returncode == 0, run.stderr
    native = values.astype(np.dtype(dtype).newbyteorder("="))
    out = np.load(tmp_path / "out.npy")
    assert out.dtype.isnative
    np.testing.assert_array_equal(out, phasemerge.unwrap(native))


def smooth_volume():
    """(truth, wrapped) of a smooth 3D field stored x, y, z, steep enough along z that
    slices unwrapped on their own land on different whole turns."""
    x, y, z = np.mgrid[0:16, 0:14, 0:6]
    truth = 0.55 * x + 0.45 * y + 1.3 * z
    return truth, np.angle(np.exp(1j * truth))


def test_a_nifti_volume_is_one_body_by_default_and_slices_on_request(tmp_path):
    nibabel = pytest.importorskip("nibabel")
    truth, wrapped = smooth_volume()
    nibabel.Nifti1Image(wrapped.astype(np.float32), np.eye(4)).to_filename(
        tmp_path / "in.nii.gz")
    run = run_cli(tmp_path, ["unwrap", "in.nii.gz", "-o", "out.nii.gz", "-q"])
    assert run.returncode == 0, run.stderr
    out = np.asarray(nibabel.load(tmp_path / "out.nii.gz").dataobj)
    body = phasemerge.unwrap(wrapped.astype(np.float32), axes=(0, 1, 2))
    np.testing.assert_array_equal(out, body)
    turns = np.round((out - truth) / (2 * np.pi))
    assert np.all(turns == turns.flat[0])  # one offset for the whole volume

    run = run_cli(tmp_path, ["unwrap", "in.nii.gz", "-o", "slices.nii.gz", "--slices", "-q"])
    assert run.returncode == 0, run.stderr
    slices = np.asarray(nibabel.load(tmp_path / "slices.nii.gz").dataobj)
    for k in range(wrapped.shape[2]):
        np.testing.assert_array_equal(slices[:, :, k],
                                      phasemerge.unwrap(wrapped[:, :, k].astype(np.float32)))


@pytest.mark.parametrize("make, arguments, message", [
    ("nifti", ["--residues", "r.npy"], "--residues works on 2D frames; a NIfTI volume is "
                                       "unwrapped as one body (--slices: slice by slice)"),
    ("nifti", ["--band", "2"], "--band picks one 2D frame of a stack; a NIfTI volume is "
                               "unwrapped as one body"),
    ("npy", ["--slices"], "--slices unwraps a NIfTI volume slice by slice; in.npy is not a "
                          "NIfTI image"),
])
def test_volume_options_that_do_not_fit_say_what_does(tmp_path, make, arguments, message):
    _, wrapped = smooth_volume()
    if make == "nifti":
        nibabel = pytest.importorskip("nibabel")
        nibabel.Nifti1Image(wrapped.astype(np.float32), np.eye(4)).to_filename(
            tmp_path / "in.nii")
        name = "in.nii"
    else:
        np.save(tmp_path / "in.npy", wrapped)
        name = "in.npy"
    run = run_cli(tmp_path, ["unwrap", name, "-o", "out.npy", *arguments])
    assert run.returncode == 1, run.stderr
    assert message in one_error_line(run)
    assert not (tmp_path / "out.npy").exists()


# --- on a terminal ----------------------------------------------------------------------------

def test_one_frame_shows_the_stages_of_the_engine_on_a_terminal(tmp_path):
    np.save(tmp_path / "in.npy", ramp(600, 600)[1])
    shown = stderr_on_a_terminal(tmp_path, "unwrap", "in.npy", "-o", "out.npy")
    assert "%|" in shown and "phasemerge (output)" in shown  # the bar, named by a stage
    assert stderr_on_a_terminal(tmp_path, "unwrap", "in.npy", "-o", "out.npy", "-q") == ""
