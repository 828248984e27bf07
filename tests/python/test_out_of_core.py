"""File to file, tile by tile (--tiles with zarr stores and GeoTIFFs): the command line's
output against the numpy whole-frame strict call bit for bit, what the files keep,
failures that leave nothing in place, the progress bar, and a dask.distributed cluster."""

import re
import threading
import warnings

import numpy as np
import pytest

import phasemerge
import samples
from cli_runs import one_error_line, run_cli, stderr_on_a_terminal

zarr = pytest.importorskip("zarr")
rasterio = pytest.importorskip("rasterio")
pytest.importorskip("dask.array")

SEED = 1
SHAPE = (200, 300)
TILES = (64, 64)  # uneven: 200 = 3 x 64 + 8, 300 = 4 x 64 + 44
NODATA = -9999.0


@pytest.fixture(scope="module")
def phase():
    rng = np.random.default_rng(23)
    truth = 3 * samples.smooth_surface(*SHAPE) + rng.normal(0, 0.5, SHAPE)
    return samples.wrap(truth).astype(np.float32)


@pytest.fixture(scope="module")
def holes():
    """Excluded pixels: a block across a tile corner, and scattered ones."""
    hidden = np.random.default_rng(5).random(SHAPE) < 0.05
    hidden[50:90, 100:170] = True
    return hidden


TRANSFORM = (30.0, 0.0, 500000.0, 0.0, -30.0, 4100000.0)


def write_geotiff(path, bands, nodata=None):
    from affine import Affine

    bands = bands if bands.ndim == 3 else bands[np.newaxis]
    with rasterio.open(path, "w", driver="GTiff", height=bands.shape[1],
                       width=bands.shape[2], count=bands.shape[0], dtype=bands.dtype.name,
                       crs="EPSG:32633", transform=Affine(*TRANSFORM), nodata=nodata,
                       compress="deflate") as target:
        target.write(bands)
        target.set_band_unit(1, "rad")


def write_zarr(path, data, name=None, **attributes):
    if name is None:
        array = zarr.create_array(store=str(path), shape=data.shape, dtype=data.dtype,
                                  chunks=(50, 70))
    else:
        group = zarr.open_group(store=str(path), mode="w")
        group.attrs["title"] = "test group"
        array = group.create_array(name, shape=data.shape, dtype=data.dtype, chunks=(50, 70))
    array[...] = data
    array.attrs.update(attributes)


def read_output(path, name=None):
    """(data, what the file keeps)."""
    if str(path).endswith(".zarr"):
        found = zarr.open(store=str(path), mode="r")
        group = None
        if name is not None:
            group, found = found.attrs.asdict(), found[name]
        return found[...], dict(attrs=found.attrs.asdict(), chunks=found.chunks, group=group)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", rasterio.errors.NotGeoreferencedWarning)
        source = rasterio.open(path)
    with source:
        data = source.read()
        kept = dict(crs=source.crs and source.crs.to_string(),
                    transform=tuple(source.transform)[:6],
                    nodata=source.nodata, units=source.units[0])
    return (data[0] if data.shape[0] == 1 else data), kept


def strict(phase, hidden=None, fill=np.nan, **options):
    """The numpy whole-frame strict call, as the command line writes it."""
    result, labels = phasemerge.unwrap(phase, mask=hidden, order="strict", seed=SEED,
                                       return_labels=True, **options)
    return np.ma.filled(result, fill), labels


def tiles_arguments(tiles=TILES):
    return ["--tiles", *tiles, "--workers", 2, "-q"]


# Each case: the input (its format and what it carries), its selection file, the output
# format, options. Every result equals the untiled strict call bit for bit.
CASES = {
    "zarr to zarr": dict(source="zarr", output="out.zarr"),
    "zarr group, nodata, labels": dict(source="zarr group", output="out.zarr", labels=True),
    "zarr, mask store, wrap": dict(source="zarr", output="out.zarr", mask="zarr",
                                   options=["--wrap-x", "--wrap-y"]),
    "GeoTIFF to GeoTIFF": dict(source="tif", output="out.tif"),
    "GeoTIFF nodata, labels": dict(source="tif nodata", output="out.tif", labels=True),
    "GeoTIFF, valid npy, spilled": dict(source="tif", output="out.tif", valid="npy",
                                        options=["--memory", "20kB"]),
    "GeoTIFF to zarr, wrap x": dict(source="tif", output="out.zarr", options=["--wrap-x"]),
    "zarr to GeoTIFF, odd tiles": dict(source="zarr", output="out.tif", tiles=(37, 300)),
}


def make_input(folder, phase, holes, source):
    """(INPUT and its options, the excluded pixels, the value written there)."""
    if source == "zarr":
        write_zarr(folder / "in.zarr", phase, units="rad")
        return ["in.zarr"], None, np.nan
    if source == "zarr group":
        data = np.where(holes, np.float32(NODATA), phase)
        write_zarr(folder / "in.zarr", data, name="phase", units="rad", nodata=NODATA)
        return ["in.zarr", "--dataset", "phase"], holes, NODATA
    if source == "tif nodata":
        write_geotiff(folder / "in.tif", np.where(holes, np.float32(NODATA), phase), NODATA)
        return ["in.tif"], holes, NODATA
    write_geotiff(folder / "in.tif", phase)
    return ["in.tif"], None, np.nan


@pytest.mark.parametrize("case", CASES)
def test_file_to_file_gives_the_strict_call_bit_for_bit_keeping_the_files_metadata(
        tmp_path, phase, holes, case):
    row = CASES[case]
    arguments, hidden, fill = make_input(tmp_path, phase, holes, row["source"])
    if row.get("mask") == "zarr":
        write_zarr(tmp_path / "mask.zarr", holes.astype(np.uint8))
        arguments += ["--mask", "mask.zarr"]
        hidden = holes
    if row.get("valid") == "npy":
        np.save(tmp_path / "valid.npy", ~holes)
        arguments += ["--valid", "valid.npy"]
        hidden = holes
    output = row["output"]
    labels_output = "labels" + output[3:]
    arguments += ["-o", output] + row.get("options", [])
    if row.get("labels"):
        arguments += ["--labels", labels_output]
    wrap = ("--wrap-y" in arguments, "--wrap-x" in arguments)
    run = run_cli(tmp_path, ["unwrap", *arguments, *tiles_arguments(row.get("tiles", TILES))])
    assert run.returncode == 0, run.stderr
    want, want_labels = strict(phase, hidden, fill, wrap_around=wrap)
    name = "phase" if row["source"] == "zarr group" else None
    written, kept = read_output(tmp_path / output, name)
    samples.assert_same_bits(written, want)
    if output.endswith(".tif") and row["source"].startswith("tif"):
        assert (kept["crs"], kept["transform"], kept["units"]) == ("EPSG:32633", TRANSFORM,
                                                                   "rad")
        assert kept["nodata"] == fill or np.isnan(kept["nodata"]) and np.isnan(fill)
    if output.endswith(".zarr"):
        assert kept["chunks"] == tuple(row.get("tiles", TILES))
        if row["source"].startswith("zarr"):
            assert kept["attrs"]["units"] == "rad"
        if name is not None:
            assert kept["group"] == {"title": "test group"}
            assert kept["attrs"]["nodata"] == NODATA
    if row.get("labels"):
        labels, _ = read_output(tmp_path / labels_output, "labels" if name else None)
        np.testing.assert_array_equal(labels, want_labels)
    # Nothing but the inputs and the outputs: no partial file, no spilled data.
    leftovers = {entry.name for entry in tmp_path.iterdir()} - {
        "in.zarr", "in.tif", "mask.zarr", "valid.npy", output, labels_output}
    assert not leftovers


def test_a_stack_of_bands_unwraps_band_by_band_and_band_picks_one(tmp_path, phase):
    bands = np.stack([phase, -phase[::-1]])
    write_geotiff(tmp_path / "in.tif", bands)
    run = run_cli(tmp_path, ["unwrap", "in.tif", "-o", "out.tif", *tiles_arguments()])
    assert run.returncode == 0, run.stderr
    written, _ = read_output(tmp_path / "out.tif")
    samples.assert_same_bits(written, strict(bands)[0])
    run = run_cli(tmp_path, ["unwrap", "in.tif", "-o", "two.zarr", "--band", 2,
                             *tiles_arguments()])
    assert run.returncode == 0, run.stderr
    samples.assert_same_bits(read_output(tmp_path / "two.zarr")[0], strict(bands[1])[0])


@pytest.mark.parametrize("output", ["out.zarr", "out.tif"])
def test_a_failure_mid_write_keeps_the_old_output_and_leaves_nothing_else(
        tmp_path, phase, monkeypatch, output):
    from phasemerge import cli, out_of_core

    write_zarr(tmp_path / "in.zarr", phase)
    old = np.zeros((2, 3), np.float32)
    if output.endswith(".zarr"):
        write_zarr(tmp_path / output, old)
        writer = out_of_core._ZarrTiles
    else:
        write_geotiff(tmp_path / output, old)
        writer = phasemerge.io.tiff.WindowWriter
    before = read_output(tmp_path / output)
    written = []
    real_write = writer.write
    counting = threading.Lock()  # tiles are written from several threads

    def failing_write(self, index, block):
        with counting:
            if len(written) >= 5:
                raise OSError(5, "Input/output error")
            written.append(index)
        real_write(self, index, block)

    monkeypatch.setattr(writer, "write", failing_write)
    monkeypatch.chdir(tmp_path)
    assert cli.main(["unwrap", "in.zarr", "-o", output, *map(str, tiles_arguments())]) == 1
    assert len(written) == 5
    after = read_output(tmp_path / output)
    np.testing.assert_array_equal(after[0], before[0])
    assert {entry.name for entry in tmp_path.iterdir()} == {"in.zarr", output}
    # Without the fault the old output is replaced whole.
    monkeypatch.setattr(writer, "write", real_write)
    assert cli.main(["unwrap", "in.zarr", "-o", output, *map(str, tiles_arguments())]) == 0
    samples.assert_same_bits(read_output(tmp_path / output)[0], strict(phase)[0])
    assert {entry.name for entry in tmp_path.iterdir()} == {"in.zarr", output}


def _tile_totals(shown):
    """The totals of every tqdm bar drawn, and the largest count each reached (tqdm
    redraws ten times a second at most, so a quick run shows few counts)."""
    counts = [tuple(map(int, found)) for found in re.findall(r"(\d+)/(\d+) \[", shown)]
    return {total for _, total in counts}, max((done for done, _ in counts), default=0)


class CountingBar:
    """Stands for the tile bar: its total, and the tiles counted on it."""

    def __init__(self, args, total):
        self.total, self.n, self.closed = total, 0, False
        made.append(self)

    def update(self, count):
        assert not self.closed
        self.n += count

    def close(self):
        self.closed = True


made = []


@pytest.fixture
def bars(monkeypatch):
    from phasemerge import cli

    made.clear()
    monkeypatch.setattr(cli, "_tile_bar", CountingBar)
    return made


@pytest.mark.parametrize("source, tiles, count", [("in.zarr", TILES, 20),
                                                  ("in.tif", (200, 7), 43)])
def test_the_progress_bar_counts_every_tile_once(tmp_path, phase, bars, monkeypatch, source,
                                                 tiles, count):
    from phasemerge import cli

    write_zarr(tmp_path / "in.zarr", phase)
    write_geotiff(tmp_path / "in.tif", phase)
    monkeypatch.chdir(tmp_path)
    assert cli.main(["unwrap", source, "-o", "out.zarr", *map(str, tiles_arguments(tiles))]) == 0
    assert [(bar.total, bar.n, bar.closed) for bar in bars] == [(count, count, True)]


def test_the_progress_bar_is_drawn_on_a_terminal(tmp_path, phase):
    write_zarr(tmp_path / "in.zarr", phase)
    shown = stderr_on_a_terminal(tmp_path, "unwrap", "in.zarr", "-o", "out.tif", "--tiles",
                                 "64", "64", "--workers", "2")
    assert _tile_totals(shown)[0] == {20}
    assert "tile" in shown


@pytest.fixture(scope="module")
def cluster():
    pytest.importorskip("distributed")
    with samples.local_cluster(2, memory_limit="400MB") as client:
        yield client


def test_a_scheduler_address_computes_the_tiles_on_that_cluster(tmp_path, phase, holes,
                                                                 cluster, bars, monkeypatch):
    from phasemerge import cli

    write_geotiff(tmp_path / "in.tif", np.where(holes, np.float32(NODATA), phase), NODATA)
    stripes = np.zeros(SHAPE, bool)
    stripes[::9] = True
    write_zarr(tmp_path / "mask.zarr", stripes)
    monkeypatch.chdir(tmp_path)  # the workers read the files by their absolute paths
    assert cli.main(["unwrap", "in.tif", "-o", "out.zarr", "--labels", "labels.tif",
                     "--mask", "mask.zarr", "--tiles", "64", "64", "--scheduler",
                     cluster.scheduler.address]) == 0
    assert [(bar.total, bar.n, bar.closed) for bar in bars] == [(20, 20, True)]
    want, want_labels = strict(phase, holes | stripes, NODATA)
    samples.assert_same_bits(read_output(tmp_path / "out.zarr")[0], want)
    labels, kept = read_output(tmp_path / "labels.tif")
    np.testing.assert_array_equal(labels, want_labels)
    assert kept["crs"] == "EPSG:32633" and kept["nodata"] == 0


@pytest.mark.parametrize("arguments, fragment", [
    (["in.zarr", "-o", "out.zarr", "--scheduler", "tcp://127.0.0.1:1"],
     "--scheduler is for file-to-file runs"),
    (["in.zarr", "-o", "out.npy", "--tiles", 64, 64, "--memory", "1MB"],
     "--memory is for file-to-file runs"),
    (["in.zarr", "-o", "out.zarr", "--tiles", 64, 64, "--memory", "1MB", "--scheduler",
      "tcp://127.0.0.1:1"], "--memory bounds the local scheduler"),
    (["in.zarr", "-o", "out.zarr", "--dataset", "phase"], "holds one array, not a group"),
])
def test_options_that_do_not_fit_the_run_say_what_does(tmp_path, phase, arguments, fragment):
    write_zarr(tmp_path / "in.zarr", phase)
    run = run_cli(tmp_path, ["unwrap", *arguments, "-q"])
    assert run.returncode == 1
    assert fragment in one_error_line(run)
    assert {entry.name for entry in tmp_path.iterdir()} == {"in.zarr"}


def test_a_bad_memory_size_is_a_usage_error(tmp_path, phase):
    write_zarr(tmp_path / "in.zarr", phase)
    run = run_cli(tmp_path, ["unwrap", "in.zarr", "-o", "out.zarr", "--tiles", 64, 64,
                             "--memory", "lots"])
    assert run.returncode == 2 and "not a size" in run.stderr


def test_options_that_need_the_whole_frame_unwrap_in_memory(tmp_path, phase):
    write_geotiff(tmp_path / "in.tif", phase)
    run = run_cli(tmp_path, ["unwrap", "in.tif", "-o", "out.tif", "--residues", "res.tif",
                             *tiles_arguments()])
    assert run.returncode == 0, run.stderr
    samples.assert_same_bits(read_output(tmp_path / "out.tif")[0], strict(phase)[0])


@pytest.mark.parametrize("arguments, blocked", [
    (["in.zarr", "-o", "out.npy"], ("zarr",)),
    (["in.npy", "-o", "out.zarr", "--tiles", 64, 64], ("zarr",)),
    (["in.tif", "-o", "out.tif", "--tiles", 64, 64], ("dask", "dask.array")),
    (["in.tif", "-o", "out.tif", "--tiles", 64, 64], ("zict",)),
])
def test_without_the_zarr_extra_the_error_names_it(tmp_path, phase, arguments, blocked):
    write_zarr(tmp_path / "in.zarr", phase)
    write_geotiff(tmp_path / "in.tif", phase)
    np.save(tmp_path / "in.npy", phase)
    run = run_cli(tmp_path, ["unwrap", *arguments, "-q"], blocked=blocked)
    assert run.returncode == 1
    assert "pip install 'phasemerge[zarr]'" in one_error_line(run)


# --- options tile by tile ----------------------------------------------------------------

def write_input(folder, name, data):
    """``data`` as ``name`` (a zarr store, a GeoTIFF or a .npy file) in ``folder``."""
    if name.endswith(".zarr"):
        write_zarr(folder / name, data)
    elif name.endswith(".tif"):
        write_geotiff(folder / name, data)
    else:
        np.save(folder / name, data)


def coherence():
    """A quality that changes the order of the links everywhere, with a few zeros."""
    values = np.random.default_rng(4).random(SHAPE).astype(np.float32)
    values[::17, ::13] = 0
    return values


# Each case: the input, the quality file (or none), --smooth, a residues output, wrap.
# The result equals the numpy strict call with the same options bit for bit, the residue
# map phasemerge.residues of the same phase, and the run goes tile by tile.
OPTION_CASES = {
    "quality store": dict(source="in.zarr", quality="q.zarr"),
    "quality GeoTIFF, wrap x": dict(source="in.tif", quality="q.tif", wrap=(False, True)),
    "quality npy read whole": dict(source="in.zarr", quality="q.npy"),
    "smooth 5, residues": dict(source="in.zarr", smooth=5, residues="res.zarr"),
    "smooth auto, wrap, residues tif": dict(source="in.tif", smooth="auto",
                                            residues="res.tif", wrap=(True, True)),
    "quality, smooth 3, mask": dict(source="in.tif", quality="q.zarr", smooth=3, mask=True),
    "residues, wrap y": dict(source="in.zarr", residues="res.tif", wrap=(True, False)),
}


@pytest.mark.parametrize("case", OPTION_CASES)
def test_quality_smooth_and_residues_go_tile_by_tile_bit_for_bit(tmp_path, phase, holes,
                                                                  case):
    row = OPTION_CASES[case]
    if "residues" in row:  # a decorrelated blob across tile corners: residues in any guide
        phase = phase.copy()
        blob = np.random.default_rng(8).uniform(-np.pi, np.pi, (60, 70)).astype(np.float32)
        phase[100:160, 30:100] = blob
    write_input(tmp_path, row["source"], phase)
    arguments = [row["source"], "-o", "out.zarr"]
    hidden = None
    if row.get("mask"):
        write_zarr(tmp_path / "mask.zarr", holes.astype(np.uint8))
        arguments += ["--mask", "mask.zarr"]
        hidden = holes
    options = {}
    if "quality" in row:
        write_input(tmp_path, row["quality"], coherence())
        arguments += ["--quality", row["quality"]]
        options["quality"] = coherence()
    if "smooth" in row:
        arguments += ["--smooth", row["smooth"]]
        options["smooth"] = row["smooth"]
    if "residues" in row:
        arguments += ["--residues", row["residues"]]
    wrap = row.get("wrap", (False, False))
    arguments += ["--wrap-y"] * wrap[0] + ["--wrap-x"] * wrap[1]
    run = run_cli(tmp_path, ["unwrap", *arguments, "--tiles", *TILES, "--workers", 2])
    assert run.returncode == 0, run.stderr
    assert "in 20 tiles of 64 x 64, file to file" in run.stderr
    want = strict(phase, hidden, wrap_around=wrap, **options)[0]
    if options:  # the options change the result: a run that dropped them would differ
        assert not np.array_equal(want, strict(phase, hidden, wrap_around=wrap)[0],
                                  equal_nan=True)
    samples.assert_same_bits(read_output(tmp_path / "out.zarr")[0], want)
    if "residues" in row:
        written, _ = read_output(tmp_path / row["residues"])
        expected = phasemerge.residues(phase, hidden, wrap_around=wrap,
                                       smooth=options.get("smooth"))
        assert written.dtype == np.int8 and np.count_nonzero(expected) > 0
        np.testing.assert_array_equal(written, expected)


def test_a_quality_the_tiles_refuse_is_one_error_line_naming_the_file(tmp_path, phase):
    write_zarr(tmp_path / "in.zarr", phase)
    bad = coherence()
    bad[150, 250] = -1
    write_zarr(tmp_path / "q.zarr", bad)
    run = run_cli(tmp_path, ["unwrap", "in.zarr", "-o", "out.zarr", "--quality", "q.zarr",
                             *tiles_arguments()])
    assert run.returncode == 1
    line = one_error_line(run)
    assert "q.zarr" in line and "row 150, column 250" in line
    assert {entry.name for entry in tmp_path.iterdir()} == {"in.zarr", "q.zarr"}


@pytest.mark.parametrize("option", [["--components", "comp.zarr"],
                                    ["--components", "comp.tif", "--preview", "p.png"]])
def test_options_of_whole_frames_unwrap_in_memory_where_the_frames_fit(
        tmp_path, phase, monkeypatch, capsys, option):
    from phasemerge import cli, out_of_core

    pytest.importorskip("matplotlib")
    write_zarr(tmp_path / "in.zarr", phase)
    monkeypatch.chdir(tmp_path)
    arguments = ["unwrap", "in.zarr", "-o", "out.zarr", *option, *map(str, tiles_arguments())]
    # 200 x 300 float32 pixels need about 3 MB in memory.
    monkeypatch.setattr(out_of_core, "available_memory", lambda: 2_000_000)
    assert cli.main(arguments) == 1
    error = capsys.readouterr().err
    assert f"{option[0]} needs whole frames in memory" in error
    assert "about 2.98 MiB, and 1.91 MiB is available; leave out" in error
    assert {entry.name for entry in tmp_path.iterdir()} == {"in.zarr"}
    monkeypatch.setattr(out_of_core, "available_memory", lambda: 1 << 30)
    assert cli.main(arguments) == 0
    samples.assert_same_bits(read_output(tmp_path / "out.zarr")[0], strict(phase)[0])
    assert cli.main(arguments + ["--scheduler", "tcp://127.0.0.1:1"]) == 1
    assert f"{option[0]} needs whole frames in memory" in capsys.readouterr().err


def test_a_preview_is_drawn_from_the_tiles_as_the_run_in_memory_draws_it(tmp_path, phase,
                                                                         holes):
    pytest.importorskip("matplotlib")
    write_geotiff(tmp_path / "in.tif", np.where(holes, np.float32(NODATA), phase), NODATA)
    tiled = run_cli(tmp_path, ["unwrap", "in.tif", "-o", "out.zarr", "--preview", "t.png",
                               "--tiles", *TILES, "--workers", 2])
    whole = run_cli(tmp_path, ["unwrap", "in.tif", "-o", "out.npy", "--preview", "w.png",
                               "--order", "strict", "-q"])
    assert tiled.returncode == whole.returncode == 0, tiled.stderr + whole.stderr
    assert "file to file" in tiled.stderr and "wrote t.png" in tiled.stderr
    assert (tmp_path / "t.png").read_bytes() == (tmp_path / "w.png").read_bytes()


@pytest.mark.parametrize("shape, chunks, side", [
    ((200, 300), (64, 64), 50),      # a step of 6 across uneven tiles
    ((2, 90, 70), (1, 13, 20), 30),  # a stack: the first frame, a step of 3
    ((90, 70), (90, 70), 2048),      # one tile, every pixel
])
def test_the_preview_gathers_every_step_th_pixel_of_the_first_frame(monkeypatch, shape,
                                                                     chunks, side):
    import dask.array as da

    from phasemerge import out_of_core

    monkeypatch.setattr(out_of_core, "PREVIEW_SIDE", side)
    values = np.random.default_rng(2).normal(size=shape).astype(np.float32)
    preview = out_of_core.PreviewTiles(shape, np.float32)
    for _, index in out_of_core.tile_index(da.from_array(values, chunks=chunks).chunks):
        preview.write(index, values[index])
    step = -(-max(shape[-2:]) // side)
    assert preview.step == step and max(preview.picture.shape) <= side
    first = values[(0,) * (len(shape) - 2)]
    np.testing.assert_array_equal(preview.picture, first[::step, ::step])


# --- the warnings --------------------------------------------------------------------------

# Each case: what excludes every pixel. The file-to-file run warns on one line exactly as
# the run in memory does.
EXCLUDED_CASES = {
    "no finite value": dict(data="nan"),
    "mask of ones": dict(mask=True),
    "valid of zeros": dict(valid=True),
    "nodata everywhere": dict(data="nodata"),
}


@pytest.mark.parametrize("case", EXCLUDED_CASES)
def test_every_pixel_excluded_warns_as_the_run_in_memory_does(tmp_path, phase, case):
    from cli_runs import warning_lines

    row = EXCLUDED_CASES[case]
    data = phase
    if row.get("data") == "nan":
        data = np.full(SHAPE, np.nan, np.float32)
    if row.get("data") == "nodata":
        write_geotiff(tmp_path / "in.tif", np.full(SHAPE, np.float32(NODATA)), NODATA)
    else:
        write_geotiff(tmp_path / "in.tif", data)
    arguments = ["unwrap", "in.tif", "-q"]
    if row.get("mask"):
        write_zarr(tmp_path / "flags.zarr", np.ones(SHAPE, np.uint8))
        arguments += ["--mask", "flags.zarr"]
    if row.get("valid"):
        write_zarr(tmp_path / "flags.zarr", np.zeros(SHAPE, np.uint8))
        arguments += ["--valid", "flags.zarr"]
    tiled = run_cli(tmp_path, arguments + ["-o", "out.zarr", "--tiles", 64, 64])
    whole = run_cli(tmp_path, arguments + ["-o", "out.npy"])
    assert tiled.returncode == whole.returncode == 0, tiled.stderr + whole.stderr
    lines = warning_lines(tiled)
    assert len(lines) == 1 and lines[0].startswith("phasemerge: warning: every pixel is excluded")
    assert lines == warning_lines(whole)
    assert np.isnan(read_output(tmp_path / "out.zarr")[0]).all() or row.get("data") == "nodata"


def test_many_residues_warn_naming_the_options(tmp_path):
    from cli_runs import warning_lines

    noise = np.random.default_rng(3).uniform(-np.pi, np.pi, SHAPE).astype(np.float32)
    write_zarr(tmp_path / "in.zarr", noise)
    tiled = run_cli(tmp_path, ["unwrap", "in.zarr", "-o", "out.zarr", "-q", "--tiles", 64, 64])
    whole = run_cli(tmp_path, ["unwrap", "in.zarr", "-o", "out.npy", "-q"])
    assert tiled.returncode == whole.returncode == 0, tiled.stderr
    lines = warning_lines(tiled)
    assert len(lines) == 1 and "--smooth auto" in lines[0] and "--quality FILE" in lines[0]
    assert lines == warning_lines(whole)


# Each case: the input, a frame or a stack (3 frames), built from noise (many residues),
# NaN (nothing included) and the smooth phase. The file-to-file run warns as the run in
# memory does, on the local scheduler and on a cluster whose workers raise the warnings.
WARNING_CASES = {
    "residues": ["noise"],
    "every pixel excluded": ["nan"],
    "stack, one frame empty": ["phase", "nan", "phase"],
    "stack, residues and two frames empty": ["nan", "noise", "nan"],
}


@pytest.mark.parametrize("where", ["local", "cluster"])
@pytest.mark.parametrize("case", WARNING_CASES)
def test_the_warnings_of_every_scheduler_are_those_of_the_run_in_memory(
        tmp_path, case, where, request):
    from cli_runs import warning_lines

    made = {"noise": np.random.default_rng(3).uniform(-np.pi, np.pi, SHAPE),
            "nan": np.full(SHAPE, np.nan),
            "phase": samples.wrap(3 * samples.smooth_surface(*SHAPE))}
    frames = np.stack([made[name] for name in WARNING_CASES[case]]).astype(np.float32)
    write_geotiff(tmp_path / "in.tif", frames[0] if frames.shape[0] == 1 else frames)
    arguments = ["unwrap", "in.tif", "-q"]
    tiled = arguments + ["-o", "out.zarr", "--tiles", 64, 64]
    if where == "cluster":
        tiled += ["--scheduler", request.getfixturevalue("cluster").scheduler.address]
    tiled = run_cli(tmp_path, tiled)
    whole = run_cli(tmp_path, arguments + ["-o", "out.npy"])
    assert tiled.returncode == whole.returncode == 0, tiled.stderr + whole.stderr
    lines = warning_lines(tiled)
    assert lines == warning_lines(whole)
    names = WARNING_CASES[case]
    empty = names.count("nan")
    assert len(lines) == int("noise" in names) + int(empty > 0), lines
    if 0 < empty < len(names):
        assert f"{empty} of {len(names)} frames have every pixel excluded" in lines[-1]


# --- the outputs of one run appear together ----------------------------------------------

def failing_labels_write(monkeypatch):
    """The labels' writer fails once the result is written."""
    from phasemerge import cli

    real = cli.io.write

    def write(path, array, like=None, kind="result", group=None):
        if kind == "labels":
            raise OSError(5, "Input/output error")
        return real(path, array, like, kind, group)

    monkeypatch.setattr(cli.io, "write", write)


def failing_second_placement(monkeypatch):
    """Putting the second output in place fails once the first is in place."""
    real = phasemerge.io.files.OutputGroup._place
    seen = []

    def place(self, staged, last):
        seen.append(staged.path)
        if len(seen) == 2:
            raise OSError(5, "Input/output error")
        return real(self, staged, last)

    monkeypatch.setattr(phasemerge.io.files.OutputGroup, "_place", place)


# Each row: the run's outputs (result, labels, residues), the fault between them.
TOGETHER_CASES = {
    "in memory, labels writer fails": (["out.npy", "labels.npy"], failing_labels_write),
    "in memory, second rename fails": (["out.tif", "labels.npy", "res.npy"],
                                       failing_second_placement),
    "file to file, second rename fails": (["out.zarr", "labels.tif", "res.zarr"],
                                          failing_second_placement),
    "file to file, residues": (["out.tif", None, "res.tif"], failing_second_placement),
}


@pytest.mark.parametrize("case", TOGETHER_CASES)
def test_a_failure_between_outputs_leaves_every_old_output(tmp_path, phase, monkeypatch,
                                                           capsys, case):
    from phasemerge import cli

    names, fault = TOGETHER_CASES[case]
    write_zarr(tmp_path / "in.zarr", phase)
    old = np.arange(6, dtype=np.float32).reshape(2, 3)
    for name in filter(None, names):
        write_input(tmp_path, name, old)
    before = {name: read_output(tmp_path / name)[0] if not name.endswith(".npy")
              else np.load(tmp_path / name) for name in filter(None, names)}
    arguments = ["unwrap", "in.zarr", "-o", names[0], *map(str, tiles_arguments())]
    for option, name in zip(("--labels", "--residues"), names[1:]):
        if name is not None:
            arguments += [option, name]
    monkeypatch.chdir(tmp_path)
    fault(monkeypatch)
    assert cli.main(arguments) == 1
    assert "Input/output error" in capsys.readouterr().err
    for name, data in before.items():
        now = (np.load(tmp_path / name) if name.endswith(".npy")
               else read_output(tmp_path / name)[0])
        np.testing.assert_array_equal(now, data)
    assert {entry.name for entry in tmp_path.iterdir()} == {"in.zarr", *before}
    monkeypatch.undo()
    monkeypatch.chdir(tmp_path)
    assert cli.main(arguments) == 0
    samples.assert_same_bits(read_output(tmp_path / names[0])[0] if not
                             names[0].endswith(".npy") else np.load(tmp_path / names[0]),
                             strict(phase)[0])
