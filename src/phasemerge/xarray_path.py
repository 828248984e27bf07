"""xarray input: the DataArray's data unwrapped by the numpy or the dask path, given
back with the DataArray's dims, coords, name and attrs."""

import sys

from . import arguments, dask_path, numpy_path

_UNWRAPPED_ATTRIBUTE = "unwrapped_by"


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


def unwrap(array, mask, valid, axes, wrap_around, seed, workers, return_labels, stacklevel,
           **options):
    """The unwrapped DataArray, then, as DataArrays of its dims, the labels with
    ``return_labels`` and the components with ``components``, then the bridges taken
    with ``bridge``. ``options`` are the numpy path's (the dask path's for lazy data)."""
    import xarray

    from . import __version__

    axes = arguments.frame_axes(axes, array.ndim, array.dims)
    mask, valid = _dataarray_flags(mask, array), _dataarray_flags(valid, array)
    data = array.data
    if dask_path.is_dask(data) or dask_path.is_dask(mask) or dask_path.is_dask(valid):
        result = dask_path.unwrap(data, mask, valid, axes, wrap_around, seed, workers,
                                  return_labels, **options)
    else:
        result = numpy_path.unwrap(data, mask, valid, axes, wrap_around, seed, workers,
                                   return_labels, stacklevel=stacklevel + 1, **options)
    outputs = list(result) if isinstance(result, tuple) else [result]
    stamp = f"phasemerge {__version__}"
    attrs = dict(array.attrs)
    attrs[_UNWRAPPED_ATTRIBUTE] = stamp
    wrapped = [xarray.DataArray(numpy_path.filled(outputs[0]), dims=array.dims,
                                coords=array.coords, name=array.name, attrs=attrs)]
    names = ["labels"] * bool(return_labels) + ["components"] * bool(options.get("components"))
    for name, values in zip(names, outputs[1:]):
        full = name if array.name is None else f"{array.name}_{name}"
        wrapped.append(xarray.DataArray(values, dims=array.dims, coords=array.coords,
                                        name=full, attrs={_UNWRAPPED_ATTRIBUTE: stamp}))
    wrapped += outputs[1 + len(names):]
    return wrapped[0] if len(wrapped) == 1 else tuple(wrapped)
