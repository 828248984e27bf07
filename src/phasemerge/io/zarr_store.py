"""Zarr stores (folders ending in .zarr): a root array, or a group whose array is named
with --dataset, through zarr (extra [zarr]). The array's attributes (units, nodata and
the rest) and the group's are kept; a store is read whole here, or lazily as a dask
array by :func:`read_lazy`, and written whole or tile by tile (:func:`create`)."""

import numpy as np

from .common import FileFormatError, Format, Stored, band_axis, default_frame_axes, require

NAME = "zarr"

# The attributes that name the value of missing pixels, the first one found counting:
# GDAL's and rioxarray's name, then the CF names that xarray writes.
NODATA_ATTRIBUTES = ("nodata", "_FillValue", "missing_value")


def _zarr():
    return require("zarr", "zarr stores", "zarr", "zarr")


def _open(path, name):
    """(array, group attributes or None, the array's name in its group or None)."""
    zarr = _zarr()
    found = zarr.open(store=str(path), mode="r")
    if isinstance(found, zarr.Array):
        if name is not None:
            raise FileFormatError(f"{path}: holds one array, not a group; leave out "
                                  f"--dataset {name}")
        return found, None, None
    arrays = sorted(found.array_keys())
    if name is None:
        if len(arrays) != 1:
            listed = ", ".join(arrays) if arrays else "none"
            raise FileFormatError(f"{path}: a zarr group of several arrays ({listed}); "
                                  f"name one with --dataset")
        name = arrays[0]
    elif name not in arrays:
        listed = ", ".join(arrays) if arrays else "none"
        raise FileFormatError(f"{path}: no array {name!r} in the group (arrays: {listed})")
    return found[name], found.attrs.asdict(), name


def _nodata(attributes):
    for key in NODATA_ATTRIBUTES:
        value = attributes.get(key)
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            return value
    return None


def _stored(path, array, group_attributes, name, data, band):
    attributes = array.attrs.asdict()
    meta = dict(name=name, attrs=attributes, group_attrs=group_attributes,
                chunks=tuple(array.chunks), band=band)
    return Stored(data, NAME, default_frame_axes(NAME, data.ndim), _nodata(attributes), meta)


def _band(array, band, path):
    """The index that picks frame ``band`` (1-based) of ``array``, or all of it."""
    if band is None:
        return (slice(None),) * len(array.shape)
    axis = band_axis(NAME, array.shape, path)
    if not 1 <= band <= array.shape[axis]:
        raise FileFormatError(f"{path}: band {band} out of range: it holds bands 1 to "
                              f"{array.shape[axis]}")
    return (slice(None),) * axis + (band - 1,)


def probe(path, name=None):
    return NAME, tuple(_open(path, name)[0].shape)


def read(path, name=None, band=None):
    array, group_attributes, found = _open(path, name)
    return _stored(path, array, group_attributes, found, np.asarray(array[_band(array, band, path)]),
                   band)


def read_lazy(path, name=None, band=None):
    """The store's array as a dask array of its own chunks, read when computed (by its
    absolute path: a dask worker may run elsewhere)."""
    import os

    import dask.array as da

    array, group_attributes, found = _open(path, name)
    data = da.from_zarr(os.path.abspath(path), component=found)[_band(array, band, path)]
    return _stored(path, array, group_attributes, found, data, band)


def _layout(like, kind, shape):
    """(group attributes or None, array name or None, array attributes, chunks or None)
    of an output: the input's layout, a group where the input was one."""
    attributes, group_attributes, name, chunks = {}, None, None, None
    if like is not None and like.family == NAME:
        group_attributes = like.meta["group_attrs"]
        name = like.meta["name"]
        if like.meta["band"] is None and len(like.meta["chunks"]) == len(shape):
            chunks = like.meta["chunks"]
        if kind.name == "result":
            attributes = dict(like.meta["attrs"])
        else:
            name = name and kind.variable
            dimensions = like.meta["attrs"].get("_ARRAY_DIMENSIONS")
            if dimensions is not None and like.meta["band"] is None:
                attributes["_ARRAY_DIMENSIONS"] = dimensions
    elif like is not None and like.nodata is not None and kind.name == "result":
        attributes["nodata"] = like.nodata
    if kind.name != "result":
        attributes.update(long_name=kind.long_name, description=kind.description)
    return group_attributes, name, attributes, chunks


def create(path, shape, dtype, like, kind, chunks=None):
    """A new array at ``path`` (a new folder) laid out as ``like``'s, to be filled:
    chunked as ``chunks``, else as ``like``'s, else as zarr chooses."""
    zarr = _zarr()
    group_attributes, name, attributes, kept = _layout(like, kind, shape)
    chunks = chunks or kept or "auto"
    dtype = np.dtype(dtype)
    if kind.excluded is not None:
        fill = kind.excluded
    elif dtype.kind == "f":
        fill = np.nan if like is None or like.nodata is None else like.nodata
    else:
        fill = 0
    if name is None:
        array = zarr.create_array(store=str(path), shape=shape, dtype=dtype, chunks=chunks,
                                  fill_value=fill, overwrite=True)
    else:
        group = zarr.open_group(store=str(path), mode="w")
        group.attrs.update(group_attributes or {})
        array = group.create_array(name, shape=shape, dtype=dtype, chunks=chunks,
                                   fill_value=fill)
    array.attrs.update(attributes)
    return array


def write(path, array, like, kind):
    create(path, array.shape, array.dtype, like, kind)[...] = array


def check_writer(source_family=None):
    _zarr()


FORMAT = Format(NAME, "zarr store", (".zarr",), "zarr, extra [zarr]",
                "the array's and its group's attributes (units, nodata) and chunks",
                (NAME,), probe, read, write, check_writer, directory=True)
