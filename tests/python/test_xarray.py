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
