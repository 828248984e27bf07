"""xarray input: the DataArray's data unwrapped by the numpy or the dask path, given
back with the DataArray's dims, coords, name and attrs."""

import math
import sys
import warnings

import numpy as np

from . import arguments, dask_path, numpy_path

_UNWRAPPED_ATTRIBUTE = "unwrapped_by"

# Where a DataArray declares the value that marks its missing pixels. Attributes describe
# the data as it is (rioxarray's default read, xarray's without mask_and_scale); the
# encoding describes the file, whose missing pixels were decoded to NaN on reading.
_NODATA_ATTRIBUTES = ("_FillValue", "missing_value", "nodatavals")
_ENCODING_CARRIED = ("_FillValue", "missing_value", "grid_mapping")


def is_dataarray(value):
    module = sys.modules.get("xarray")
    return module is not None and isinstance(value, module.DataArray)


def _dataarray_flags(flags, array):
    """A mask or valid DataArray as plain data laid out along ``array``'s dims (matched by
    name, not by coordinates); anything else as it is."""
    if not is_dataarray(flags):
        return flags
    strangers = [dim for dim in flags.dims if dim not in array.dims]
    if strangers:
        raise ValueError(f"the mask's dims {strangers} are not dims of phase "
                         f"{tuple(array.dims)}")
    missing = [dim for dim in array.dims if dim not in flags.dims]
    return flags.expand_dims(missing).transpose(*array.dims).data


def declared_nodata(array):
    """The values that ``array``'s attributes (or rioxarray's ``rio.nodata``) declare as
    missing, NaN left out (it is excluded as every non-finite value is)."""
    declared = []
    for key in _NODATA_ATTRIBUTES:
        if array.attrs.get(key) is not None:
            declared.extend(np.ravel(np.asarray(array.attrs[key])).tolist())
    if "rioxarray" in sys.modules:  # its accessor exists only once it is imported
        try:
            nodata = array.rio.nodata
        except Exception:  # a DataArray that rioxarray cannot describe declares nothing
            nodata = None
        if nodata is not None:
            declared.append(nodata)
    values = []
    for value in declared:
        if isinstance(value, (int, float, complex, np.number)) and not (
                isinstance(value, (float, np.floating)) and math.isnan(value)):
            if value not in values:
                values.append(value)
    return values


def _nodata_pixels(data, nodata):
    """True where ``data`` equals one of the ``nodata`` values, or None for none."""
    hits = None
    for value in nodata:
        equal = data == value
        hits = equal if hits is None else hits | equal
    return hits


def _excluding(hits, data, mask, valid, axes):
    """(mask, valid) with the ``hits`` pixels excluded as well."""
    if hits is None:
        return mask, valid
    excluded, what = arguments.excluded_by(mask, valid)
    if excluded is not None:
        hits = arguments.flags_layout(excluded, data.shape, axes, what) | hits
    return hits, None


def _declared_back(array):
    """The attributes and encoding of the result: the input's, its missing pixels now
    declared as NaN, the one value they hold; an encoded nodata value stays, to encode
    the NaN again when the result is written."""
    attrs = dict(array.attrs)
    for key in _NODATA_ATTRIBUTES:
        if attrs.get(key) is not None:
            count = np.size(attrs[key])
            attrs[key] = (math.nan,) * count if key == "nodatavals" else math.nan
    encoding = {key: array.encoding[key] for key in _ENCODING_CARRIED
                if key in array.encoding}
    return attrs, encoding


def unwrap(array, mask, valid, axes, wrap_around, seed, workers, return_labels, stacklevel,
           progress=None, **options):
    """The unwrapped DataArray, then, as DataArrays of its dims, the labels with
    ``return_labels`` and the components with ``components``, then the bridges taken
    with ``bridge``. ``options`` are the numpy path's (the dask path's for lazy data);
    ``progress`` is the numpy path's."""
    import xarray

    from . import __version__

    axes = arguments.frame_axes(axes, array.ndim, array.dims)
    mask, valid = _dataarray_flags(mask, array), _dataarray_flags(valid, array)
    data = array.data
    arguments.check_exclusion_arguments(mask, valid)
    nodata = declared_nodata(array)
    hits = _nodata_pixels(data, nodata)
    mask, valid = _excluding(hits, data, mask, valid, axes)
    if dask_path.is_dask(data) or dask_path.is_dask(mask) or dask_path.is_dask(valid):
        result = dask_path.unwrap(data, mask, valid, axes, wrap_around, seed, workers,
                                  return_labels, **options)
    else:
        advise = True
        if hits is not None and hits.all():
            # The numpy path would blame the mask that the nodata value became.
            warnings.warn(f"every pixel is excluded, nothing was unwrapped: every value "
                          f"equals the nodata value the DataArray declares "
                          f"({', '.join(map(str, nodata))})", UserWarning,
                          stacklevel=stacklevel + 1)
            advise = False
        result = numpy_path.unwrap(data, mask, valid, axes, wrap_around, seed, workers,
                                   return_labels, advise=advise, stacklevel=stacklevel + 1,
                                   progress=progress, **options)
    outputs = list(result) if isinstance(result, tuple) else [result]
    stamp = f"phasemerge {__version__}"
    attrs, encoding = _declared_back(array)
    attrs[_UNWRAPPED_ATTRIBUTE] = stamp
    unwrapped = xarray.DataArray(numpy_path.filled(outputs[0]), dims=array.dims,
                                 coords=array.coords, name=array.name, attrs=attrs)
    unwrapped.encoding.update(encoding)
    wrapped = [unwrapped]
    names = ["labels"] * bool(return_labels) + ["components"] * bool(options.get("components"))
    for name, values in zip(names, outputs[1:]):
        full = name if array.name is None else f"{array.name}_{name}"
        wrapped.append(xarray.DataArray(values, dims=array.dims, coords=array.coords,
                                        name=full, attrs={_UNWRAPPED_ATTRIBUTE: stamp}))
    wrapped += outputs[1 + len(names):]
    return wrapped[0] if len(wrapped) == 1 else tuple(wrapped)
