"""Files of every format through the command line: the unwrapped data, and what the
format keeps around it (georeferencing, nodata, affine and header, attributes)."""

import numpy as np
import pytest

import phasemerge
import phasemerge.io
from samples import ramp, stack

SEED = 1


def expected(phase, mask=None, axes=(-2, -1)):
    """The API's result for the file's data, with excluded pixels as NaN."""
    result = phasemerge.unwrap(phase, mask, axes=axes, seed=SEED)
    return np.ma.filled(result.astype(np.float64), np.nan)


def assert_same_values(written, wanted):
    np.testing.assert_array_equal(np.isnan(written), np.isnan(wanted))
    np.testing.assert_array_equal(written[~np.isnan(written)], wanted[~np.isnan(wanted)])


# --- every registered format ----------------------------------------------------------

@pytest.mark.parametrize("kind, dtype", [("result", np.float32), ("labels", np.int32),
                                         ("residues", np.int8), ("components", np.int32)])
@pytest.mark.parametrize("ext", phasemerge.io.FORMATS)
def test_every_registered_format_gives_back_what_it_was_given(tmp_path, ext, kind, dtype):
    path = tmp_path / f"out{ext}"
    try:
        phasemerge.io.check_writer(path)
    except phasemerge.io.FileFormatError as exc:
        pytest.skip(str(exc))
    data = (stack(2, 6, 7) * 10).astype(dtype)
    phasemerge.io.write(path, data, kind=kind)
    assert phasemerge.io.probe(path)[1] in (data.shape, None)
    stored = phasemerge.io.read(path)
    assert stored.data.dtype == dtype
    np.testing.assert_array_equal(stored.data, data)
    assert [entry.name for entry in tmp_path.iterdir()] == [path.name]  # nothing else left
    assert any(ext in line.split(":")[0].split() for line in phasemerge.io.format_table())


# --- GeoTIFF ---------------------------------------------------------------------------

def write_geotiff(path, bands, nodata, **extra):
    rasterio = pytest.importorskip("rasterio")
    from affine import Affine

    transform = Affine(30.0, 0.0, 500000.0, 0.0, -30.0, 4100000.0)  # 30 m pixels
    profile = dict(driver="GTiff", height=bands.shape[1], width=bands.shape[2],
                   count=bands.shape[0], dtype=bands.dtype.name, crs="EPSG:32633",
                   transform=transform, nodata=nodata, compress="deflate", **extra)
    with rasterio.open(path, "w", **profile) as target:
        target.write(bands)
        target.update_tags(source="test orbit 12")
        for index in range(bands.shape[0]):
            target.set_band_description(index + 1, f"interferogram {index + 1}")
            target.set_band_unit(index + 1, "rad")
            target.update_tags(index + 1, pair=f"pair {index + 1}")


@pytest.mark.parametrize("nodata", [0.0, -9999.0, None])
def test_geotiff_keeps_georeferencing_and_excludes_nodata(cli, tmp_path, nodata):
    rasterio = pytest.importorskip("rasterio")
    bands = stack(2).astype(np.float32)
    holes = np.zeros(bands.shape, bool)
    holes[0, 3:6, 4:9] = holes[1, 10, :] = True  # band 2: a row cut across
    bands[holes] = np.nan if nodata is None else nodata
    write_geotiff(tmp_path / "in.tif", bands, nodata)
    # Every pixel equal to the nodata value is excluded, a true 0.0 of the ramp as well.
    holes = np.isnan(bands) if nodata is None else bands == nodata

    run = cli("unwrap", "in.tif", "-o", "out.tif", "--labels", "labels.tif", "-q")
    assert run.returncode == 0, run.stderr
    with rasterio.open(tmp_path / "out.tif") as out, rasterio.open(tmp_path / "in.tif") as src:
        assert (out.crs, out.transform) == (src.crs, src.transform)
        assert out.compression == src.compression and out.count == 2
        assert out.tags()["source"] == "test orbit 12"
        assert out.descriptions == src.descriptions and out.units == ("rad", "rad")
        assert out.tags(2)["pair"] == "pair 2"
        data = out.read()
        if nodata is None:
            assert np.isnan(out.nodata)  # NaN fill, and said so
        else:
            assert out.nodata == nodata
            np.testing.assert_array_equal(data[holes], nodata)
    assert data.dtype == np.float32
    wanted = expected(bands, holes)
    np.testing.assert_array_equal(data[~holes], wanted[~holes])
    with rasterio.open(tmp_path / "labels.tif") as labels:
        assert (labels.crs, labels.transform, labels.nodata) == (src.crs, src.transform, 0)
        assert labels.dtypes == ("int32", "int32")
        values = labels.read()
    np.testing.assert_array_equal(values == 0, holes)
    assert values[1].max() == 2  # the cut row splits band 2 in two regions


def test_geotiff_band_picks_one_band_with_its_description(cli, tmp_path):
    rasterio = pytest.importorskip("rasterio")
    bands = stack(3).astype(np.float32)
    write_geotiff(tmp_path / "in.tif", bands, -9999.0)
    run = cli("unwrap", "in.tif", "--band", 2, "-o", "out.tif", "-q")
    assert run.returncode == 0, run.stderr
    with rasterio.open(tmp_path / "out.tif") as out:
        assert out.count == 1 and out.descriptions == ("interferogram 2",)
        assert out.tags(1)["pair"] == "pair 2"
        np.testing.assert_array_equal(out.read(1), expected(bands[1]))


def test_geotiff_to_npy_writes_the_nodata_value_where_excluded(cli, tmp_path):
    bands = stack(1).astype(np.int16)  # integer phase: -3..3, within one turn
    bands[0, 0, :5] = -32768
    write_geotiff(tmp_path / "in.tif", bands, -32768)
    run = cli("unwrap", "in.tif", "-o", "out.npy", "-q")
    assert run.returncode == 0, run.stderr
    out = np.load(tmp_path / "out.npy")
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out[0, :5], -32768.0)


def test_plain_tiff_needs_no_rasterio(cli, tmp_path):
    tifffile = pytest.importorskip("tifffile")
    frames = stack(2).astype(np.float32)
    tifffile.imwrite(tmp_path / "in.tif", frames, photometric="minisblack")
    run = cli("unwrap", "in.tif", "-o", "out.tif", "--labels", "labels.tif", "-q",
              blocked=("rasterio",))
    assert run.returncode == 0, run.stderr
    np.testing.assert_array_equal(tifffile.imread(tmp_path / "out.tif"), expected(frames))
    assert tifffile.imread(tmp_path / "labels.tif").shape == frames.shape


# --- NIfTI -----------------------------------------------------------------------------

def test_nifti_volume_with_slices_is_unwrapped_slice_by_slice_keeping_affine_and_header(
        cli, tmp_path):
    nibabel = pytest.importorskip("nibabel")
    volume = np.moveaxis(stack(3, 20, 24), 0, -1).astype(np.float32)  # x, y, z
    affine = np.diag([2.0, 2.5, 3.0, 1.0])
    affine[:3, 3] = (-20, -30, 10)
    image = nibabel.Nifti1Image(volume, affine)
    image.header["descrip"] = b"phase echo 1"
    image.header.set_xyzt_units("mm", "sec")
    image.to_filename(tmp_path / "in.nii.gz")

    run = cli("unwrap", "in.nii.gz", "-o", "out.nii.gz", "--labels", "labels.nii", "--slices",
              "-q")
    assert run.returncode == 0, run.stderr
    out = nibabel.load(tmp_path / "out.nii.gz")
    np.testing.assert_array_equal(out.affine, affine)
    assert out.header["descrip"] == b"phase echo 1"
    assert out.header.get_xyzt_units() == ("mm", "sec")
    data = np.asanyarray(out.dataobj)
    assert data.dtype == np.float32 and data.shape == (20, 24, 3)
    # A slice is the first two axes: each is the API's 2D result of that slice.
    for k in range(3):
        np.testing.assert_array_equal(data[:, :, k], expected(volume[:, :, k]))
    labels = nibabel.load(tmp_path / "labels.nii")
    np.testing.assert_array_equal(labels.affine, affine)
    assert labels.get_data_dtype() == np.int32


def test_nifti_scaled_integers_are_read_as_the_values_they_stand_for(cli, tmp_path):
    nibabel = pytest.importorskip("nibabel")
    # A scanner's habit: phase stored as integers -4096..4095 with a slope to radians.
    _, wrapped = ramp(20, 24)
    stored = np.round(wrapped / np.pi * 4096).astype(np.int16)[..., np.newaxis]
    image = nibabel.Nifti1Image(stored, np.eye(4))
    image.header.set_data_dtype(np.int16)
    image.header.set_slope_inter(np.pi / 4096, 0.0)
    image.to_filename(tmp_path / "in.nii")
    run = cli("unwrap", "in.nii", "-o", "out.nii", "-q")
    assert run.returncode == 0, run.stderr
    assert "warning" not in run.stderr  # radians after scaling: no unwrapped-input warning
    out = nibabel.load(tmp_path / "out.nii")
    data = np.asanyarray(out.dataobj)
    radians = np.asanyarray(nibabel.load(tmp_path / "in.nii").dataobj)
    np.testing.assert_allclose(data[..., 0], expected(radians[..., 0]), rtol=0, atol=1e-12)
    # Whole turns were added to the scaled values, not to the stored integers.
    turns = (data - radians) / (2 * np.pi)
    np.testing.assert_allclose(turns, np.round(turns), atol=1e-9)


# --- HDF5 ------------------------------------------------------------------------------

def write_hdf5(path):
    h5py = pytest.importorskip("h5py")
    phase = stack(3)
    with h5py.File(path, "w") as handle:
        handle.attrs["mission"] = "test"
        group = handle.create_group("ifg")
        dataset = group.create_dataset("phase", data=phase, compression="gzip",
                                       compression_opts=4, chunks=(1, 10, 12))
        dataset.attrs["units"] = "rad"
        dataset.attrs["wavelength"] = 0.0556
        group.create_dataset("coherence", data=np.ones(phase.shape, np.float32))
    return phase


def test_hdf5_dataset_is_chosen_by_name_and_written_with_its_attributes(cli, tmp_path):
    h5py = pytest.importorskip("h5py")
    phase = write_hdf5(tmp_path / "in.h5")
    run = cli("unwrap", "in.h5", "--dataset", "ifg/phase", "-o", "out.h5", "-q")
    assert run.returncode == 0, run.stderr
    with h5py.File(tmp_path / "out.h5", "r") as handle:
        assert handle.attrs["mission"] == "test"
        dataset = handle["ifg/phase"]
        assert dataset.attrs["units"] == "rad" and dataset.attrs["wavelength"] == 0.0556
        assert dataset.compression == "gzip" and dataset.chunks == (1, 10, 12)
        np.testing.assert_array_equal(dataset[()], expected(phase))


def test_hdf5_with_several_datasets_needs_a_name(cli, tmp_path):
    write_hdf5(tmp_path / "in.h5")
    run = cli("unwrap", "in.h5", "-o", "out.h5")
    assert run.returncode == 1
    assert "(ifg/coherence, ifg/phase); pick one with --dataset NAME" in run.stderr
    assert not (tmp_path / "out.h5").exists()


# --- NetCDF ----------------------------------------------------------------------------

NETCDF_COORDS = {"time": np.array(["2024-01-01", "2024-01-13", "2024-01-25"], "M8[ns]"),
                 "y": 4100000.0 - 30 * np.arange(20), "x": 500000.0 + 30 * np.arange(24)}


def write_netcdf(path):
    xarray = pytest.importorskip("xarray")
    pytest.importorskip("h5netcdf")
    phase = stack(3)
    phase[1, 4, 5] = np.nan  # stored as the _FillValue, read back as NaN: excluded
    dataset = xarray.Dataset(
        {"phase": (("time", "y", "x"), phase, {"units": "rad", "long_name": "wrapped"}),
         "coherence": (("time", "y", "x"), np.ones(phase.shape, np.float32))},
        coords=NETCDF_COORDS, attrs={"title": "test stack"})
    encoding = {"phase": {"_FillValue": -9999.0, "zlib": True, "complevel": 3}}
    dataset.to_netcdf(path, engine="h5netcdf", encoding=encoding)
    return phase


def test_netcdf_variable_keeps_dims_coords_and_attributes(cli, tmp_path):
    xarray = pytest.importorskip("xarray")
    phase = write_netcdf(tmp_path / "in.nc")
    run = cli("unwrap", "in.nc", "--var", "phase", "-o", "out.nc", "--labels", "labels.nc",
              "-q")
    assert run.returncode == 0, run.stderr
    with xarray.open_dataset(tmp_path / "out.nc", engine="h5netcdf") as out:
        variable = out["phase"]
        assert variable.dims == ("time", "y", "x")
        for name, values in NETCDF_COORDS.items():
            np.testing.assert_array_equal(out[name].values, values)
        assert variable.attrs["units"] == "rad" and out.attrs["title"] == "test stack"
        assert variable.encoding.get("zlib") or variable.encoding.get("compression")
        mask = np.isnan(phase)
        assert_same_values(variable.values, expected(phase, mask))
    with xarray.open_dataset(tmp_path / "labels.nc", engine="h5netcdf") as labels:
        assert labels["labels"].dtype == np.int32
        assert labels["labels"].dims == ("time", "y", "x")
        assert labels["labels"].values[1, 4, 5] == 0


# --- labels and residues: their own names and descriptions -----------------------------

def read_hdf5_extra(path, name):
    """(names of the datasets, attributes of ``name``, its values, the file's attributes)."""
    h5py = pytest.importorskip("h5py")
    with h5py.File(path, "r") as handle:
        names = []
        handle.visititems(lambda key, item: names.append(key)
                          if isinstance(item, h5py.Dataset) else None)
        return names, dict(handle[name].attrs), handle[name][()], dict(handle.attrs)


def read_netcdf_extra(path, name):
    xarray = pytest.importorskip("xarray")
    with xarray.open_dataset(path, engine="h5netcdf", mask_and_scale=False) as dataset:
        variable = dataset[name]
        assert variable.dims == ("time", "y", "x")
        np.testing.assert_array_equal(dataset["x"].values, NETCDF_COORDS["x"])
        return ([str(key) for key in dataset.data_vars], dict(variable.attrs),
                variable.values, dict(dataset.attrs))


EXTRA_ROWS = [
    # (input, its variable, option, the name written, reader, file attributes kept)
    ("in.h5", "ifg/phase", "--labels", "ifg/labels", read_hdf5_extra, {"mission": "test"}),
    ("in.h5", "ifg/phase", "--residues", "ifg/residues", read_hdf5_extra,
     {"mission": "test"}),
    ("in.nc", "phase", "--labels", "labels", read_netcdf_extra, {"title": "test stack"}),
    ("in.nc", "phase", "--residues", "residues", read_netcdf_extra,
     {"title": "test stack"}),
    ("in.h5", "ifg/phase", "--components", "ifg/components", read_hdf5_extra,
     {"mission": "test"}),
    ("in.nc", "phase", "--components", "components", read_netcdf_extra,
     {"title": "test stack"}),
]


@pytest.mark.parametrize("source, variable, option, name, reader, file_attributes",
                         EXTRA_ROWS, ids=[f"{row[0]} {row[2]}" for row in EXTRA_ROWS])
def test_labels_residues_and_components_are_named_and_described_as_what_they_hold(
        cli, tmp_path, source, variable, option, name, reader, file_attributes):
    phase = (write_hdf5 if source.endswith(".h5") else write_netcdf)(tmp_path / source)
    extra = "extra" + source[2:]
    flag = "--dataset" if source.endswith(".h5") else "--var"
    run = cli("unwrap", source, flag, variable, "-o", "out" + source[2:], option, extra, "-q")
    assert run.returncode == 0, run.stderr
    names, attributes, values, kept = reader(tmp_path / extra, name)
    assert names == [name]  # not the phase's name, nor beside a copy of it
    assert attributes["long_name"] == phasemerge.io.KINDS[option[2:]].long_name
    assert attributes["description"] == phasemerge.io.KINDS[option[2:]].description
    assert not {"units", "wavelength", "_FillValue"} & set(attributes)  # the phase's own
    assert kept == file_attributes
    excluded = np.isnan(phase)
    if option == "--labels":
        assert values.dtype == np.int32
        np.testing.assert_array_equal(values == 0, excluded)
    elif option == "--components":
        assert values.dtype == np.int32
        unwrapped = phasemerge.unwrap(phase, excluded)
        np.testing.assert_array_equal(values, phasemerge.components(phase, unwrapped))
        assert (values[excluded] == 0).all()
    else:
        assert values.dtype == np.int8
        np.testing.assert_array_equal(values, phasemerge.residues(phase, excluded))


# --- complex input ---------------------------------------------------------------------

def write_complex(path, z):
    if path.suffix == ".npy":
        np.save(path, z)
    elif path.suffix == ".h5":
        with pytest.importorskip("h5py").File(path, "w") as handle:
            handle["z"] = z
    else:
        pytest.importorskip("tifffile").imwrite(path, z)


@pytest.mark.parametrize("suffix", [".npy", ".tif", ".h5"])
@pytest.mark.parametrize("dtype, written", [(np.complex64, np.float32),
                                            (np.complex128, np.float64)])
def test_complex_input_unwraps_its_angle_and_excludes_zeros(cli, tmp_path, suffix, dtype,
                                                            written):
    truth, _ = ramp()
    z = (3.0 * np.exp(1j * truth)).astype(dtype)
    z[5, 6] = 0  # no phase
    write_complex(tmp_path / f"in{suffix}", z)
    run = cli("unwrap", f"in{suffix}", "-o", "out.npy", "-q")
    assert run.returncode == 0, run.stderr
    out = np.load(tmp_path / "out.npy")
    assert out.dtype == written
    assert np.isnan(out[5, 6]) and np.count_nonzero(np.isnan(out)) == 1
    assert_same_values(out.astype(np.float64), expected(z))
