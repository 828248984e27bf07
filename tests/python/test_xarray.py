"""xarray DataArrays: dims, coords, name and attrs kept; NaN where excluded; axes by dim
name; masks as DataArrays matched by dim name; a dask-backed array stays lazy."""

import re

import numpy as np
import pytest

import phasemerge
from samples import bits

xr = pytest.importorskip("xarray")


@pytest.fixture()
def phase_array(noisy_stack):
    stack, _ = noisy_stack
    frames, rows, columns = stack.shape
    return xr.DataArray(
        stack, dims=("time", "y", "x"), name="phase",
        coords={"time": np.arange(frames) * 12.0, "y": np.arange(rows) * 0.5,
                "x": np.arange(columns) * 0.25, "sensor": "A"},
        attrs={"units": "rad", "history": "made by a test"})


def numpy_result(stack, mask=None, **keywords):
    return np.ma.filled(phasemerge.unwrap(stack, mask, **keywords), np.nan)


def test_dims_coords_name_and_attrs_are_kept(phase_array, noisy_stack):
    _, mask = noisy_stack
    original_attrs = dict(phase_array.attrs)
    result = phasemerge.unwrap(phase_array, mask)
    assert isinstance(result, xr.DataArray)
    assert result.dims == phase_array.dims and result.name == "phase"
    xr.testing.assert_identical(result.coords.to_dataset(), phase_array.coords.to_dataset())
    assert result.attrs == {**original_attrs,
                            "unwrapped_by": f"phasemerge {phasemerge.__version__}"}
    assert phase_array.attrs == original_attrs  # the input's attrs are not touched
    # Excluded pixels are NaN, as xarray users expect, not a mask.
    assert isinstance(result.data, np.ndarray) and not np.ma.isMaskedArray(result.data)
    np.testing.assert_array_equal(bits(result.values), bits(numpy_result(phase_array.values, mask)))
    assert np.isnan(result.values[mask]).all()


@pytest.mark.parametrize(
    "axes, numbers",
    [
        (("y", "x"), (1, 2)),
        (("x", "y"), (2, 1)),  # frames transposed
        (("y", -1), (1, 2)),  # names and numbers mixed
        (("time", "x"), (0, 2)),  # frames along y
    ],
)
def test_axes_by_dim_name(phase_array, axes, numbers):
    result = phasemerge.unwrap(phase_array, axes=axes, seed=3)
    np.testing.assert_array_equal(bits(result.values),
                                  bits(numpy_result(phase_array.values, axes=numbers, seed=3)))


def test_unknown_dim_name(phase_array):
    with pytest.raises(ValueError, match=re.escape("'z' is not a dimension of the DataArray "
                                                   "(its dims are ('time', 'y', 'x'))")):
        phasemerge.unwrap(phase_array, axes=("z", "x"))


def test_a_mask_dataarray_is_matched_by_dim_name(phase_array, noisy_stack):
    _, masks = noisy_stack
    frame_mask = xr.DataArray(masks[0].T, dims=("x", "y"))  # other order, no time dim
    result = phasemerge.unwrap(phase_array, frame_mask)
    np.testing.assert_array_equal(bits(result.values),
                                  bits(numpy_result(phase_array.values, masks[0])))
    stranger = xr.DataArray(masks[0], dims=("y", "band"))
    with pytest.raises(ValueError, match=r"\['band'\] are not dims of phase"):
        phasemerge.unwrap(phase_array, stranger)


def test_labels_come_as_a_dataarray(phase_array, noisy_stack):
    _, mask = noisy_stack
    result, labels = phasemerge.unwrap(phase_array, valid=~mask, return_labels=True)
    assert labels.dims == phase_array.dims and labels.name == "phase_labels"
    assert labels.dtype == np.int32
    _, expected = phasemerge.unwrap(phase_array.values, mask, return_labels=True)
    np.testing.assert_array_equal(labels.values, expected)


def test_a_dask_backed_dataarray_stays_lazy(phase_array, noisy_stack):
    da = pytest.importorskip("dask.array")
    _, mask = noisy_stack
    lazy_input = phase_array.chunk({"time": 2, "y": 10})
    result, labels = phasemerge.unwrap(lazy_input, mask, return_labels=True)
    assert isinstance(result.data, da.Array) and isinstance(labels.data, da.Array)
    assert result.chunks[1:] == ((20,), (24,))  # whole frames per block
    computed = result.compute(scheduler="threads")
    np.testing.assert_array_equal(bits(computed.values),
                                  bits(numpy_result(phase_array.values, mask)))
    assert computed.attrs["unwrapped_by"].startswith("phasemerge ")


def test_integer_dataarray_gives_float64_with_nan(phase_array):
    codes = (phase_array * 0 + 1).astype(np.int16)
    codes[0, 0, 0] = 0
    result = phasemerge.unwrap(codes, valid=codes)
    assert result.dtype == np.float64 and np.isnan(result.values[0, 0, 0])
    assert np.isfinite(result.values).sum() == codes.size - 1


# --- nodata declared by the DataArray -------------------------------------------------------

NODATA = -9999.0


def bordered_ramp():
    """(truth, wrapped float32): a ramp of several turns whose first rows and columns are
    NODATA, as a raster's border is."""
    y, x = np.mgrid[0:40, 0:50]
    truth = 0.3 * x + 0.25 * y
    wrapped = np.angle(np.exp(1j * truth)).astype(np.float32)
    wrapped[:6] = NODATA
    wrapped[:, :5] = NODATA
    return truth, wrapped


def expected_for(wrapped):
    """The API's result on plain numpy input with the border as its mask, NaN there."""
    return numpy_result(wrapped, wrapped == NODATA)


# (id, the attrs or encoding that declare the border, how the data holds it)
DECLARED_ROWS = [
    ("_FillValue", {"_FillValue": np.float32(NODATA)}),
    ("missing_value", {"missing_value": NODATA}),
    ("nodatavals", {"nodatavals": (NODATA,)}),
]


@pytest.mark.parametrize("attrs", [row[1] for row in DECLARED_ROWS],
                         ids=[row[0] for row in DECLARED_ROWS])
def test_a_declared_nodata_value_is_excluded_and_declared_back_as_nan(attrs):
    _, wrapped = bordered_ramp()
    array = xr.DataArray(wrapped, dims=("y", "x"), attrs=dict(attrs, units="rad"))
    result = phasemerge.unwrap(array)
    np.testing.assert_array_equal(result.values, expected_for(wrapped))
    (key, _), = attrs.items()
    declared = np.asarray(result.attrs[key])
    assert np.isnan(declared).all() and declared.size == 1
    assert result.attrs["units"] == "rad" and array.attrs[key] is attrs[key]


def write_bordered_geotiff(path):
    rasterio = pytest.importorskip("rasterio")
    truth, wrapped = bordered_ramp()
    profile = dict(driver="GTiff", height=40, width=50, count=1, dtype="float32",
                   nodata=NODATA, crs="EPSG:32633",
                   transform=rasterio.Affine(30.0, 0.0, 5e5, 0.0, -30.0, 4.1e6))
    with rasterio.open(path, "w", **profile) as target:
        target.write(wrapped[np.newaxis])
    return truth, wrapped


# rioxarray's own use of the affine package, which that package deprecates.
@pytest.mark.filterwarnings("ignore:Use `@` matmul:PendingDeprecationWarning")
def test_rioxarray_default_read_of_a_geotiff_excludes_its_nodata_border(tmp_path, cli):
    rioxarray = pytest.importorskip("rioxarray")
    truth, wrapped = write_bordered_geotiff(tmp_path / "in.tif")
    read = rioxarray.open_rasterio(tmp_path / "in.tif")  # masked=False: -9999 in the data
    result = phasemerge.unwrap(read)
    np.testing.assert_array_equal(result.values[0], expected_for(wrapped))
    clear = wrapped != NODATA
    turns = (result.values[0][clear] - truth[clear]) / (2 * np.pi)
    assert np.ptp(np.round(turns)) == 0  # every valid pixel on one turn
    assert np.isnan(result.rio.nodata)
    # The same pixels and values as the command line on the same file.
    run = cli("unwrap", "in.tif", "-o", "out.tif", "-q")
    assert run.returncode == 0, run.stderr
    written = rioxarray.open_rasterio(tmp_path / "out.tif").values[0]
    np.testing.assert_array_equal(np.where(written == NODATA, np.nan, written),
                                  result.values[0])
    # A masked read holds NaN already; its encoded nodata stays with the result.
    masked = phasemerge.unwrap(rioxarray.open_rasterio(tmp_path / "in.tif", masked=True))
    np.testing.assert_array_equal(masked.values, result.values)
    assert masked.rio.encoded_nodata == NODATA


@pytest.mark.parametrize("mask_and_scale", [True, False])
def test_an_xarray_netcdf_read_excludes_its_fill_value(tmp_path, mask_and_scale):
    pytest.importorskip("h5netcdf")
    _, wrapped = bordered_ramp()
    variable = xr.DataArray(np.where(wrapped == NODATA, np.nan, wrapped), dims=("y", "x"),
                            name="phase")
    variable.encoding["_FillValue"] = NODATA
    variable.to_dataset().to_netcdf(tmp_path / "in.nc", engine="h5netcdf")
    with xr.open_dataset(tmp_path / "in.nc", engine="h5netcdf",
                         mask_and_scale=mask_and_scale) as dataset:
        result = phasemerge.unwrap(dataset["phase"].load())
    np.testing.assert_array_equal(result.values, expected_for(wrapped))
    # Written back, the file declares its fill value, and reads as the same result.
    result.to_dataset().to_netcdf(tmp_path / "out.nc", engine="h5netcdf")
    with xr.open_dataset(tmp_path / "out.nc", engine="h5netcdf") as dataset:
        np.testing.assert_array_equal(dataset["phase"].values, result.values)


def test_a_nodata_value_combines_with_a_mask_and_a_valid_array():
    _, wrapped = bordered_ramp()
    array = xr.DataArray(wrapped, dims=("y", "x"), attrs={"_FillValue": NODATA})
    hole = np.zeros(wrapped.shape, bool)
    hole[20:24, 30:34] = True
    both = (wrapped == NODATA) | hole
    np.testing.assert_array_equal(phasemerge.unwrap(array, hole).values,
                                  numpy_result(wrapped, both))
    np.testing.assert_array_equal(phasemerge.unwrap(array, valid=~hole).values,
                                  numpy_result(wrapped, both))


def test_a_dataarray_of_nodata_alone_warns_that_its_nodata_excludes_everything():
    array = xr.DataArray(np.full((6, 7), NODATA, np.float32), dims=("y", "x"),
                         attrs={"_FillValue": NODATA})
    with pytest.warns(UserWarning, match=re.escape(
            "every value equals the nodata value the DataArray declares (-9999.0)")) as seen:
        result = phasemerge.unwrap(array)
    assert len(seen) == 1 and np.isnan(result.values).all()
