"""The formats whose files carry more than an array: GeoTIFF (rasterio), NIfTI (nibabel),
HDF5 (h5py) and NetCDF (xarray with h5netcdf). Reached through :mod:`phasemerge.io`."""

import contextlib
import warnings

import numpy as np

from . import io
from .io import FileFormatError, Stored

# Compression and layout settings of a NetCDF variable that describe only how it is
# stored, and so carry over to the unwrapped variable. Its packing (dtype,
# scale_factor, add_offset) does not: the unwrapped phase would be rounded, or
# overflow the packed type.
NETCDF_STORAGE = ("zlib", "complevel", "compression", "compression_opts", "shuffle",
                  "fletcher32", "chunksizes")

# HDF5 attributes that hold references into the file they were read from: meaningless
# in another file, and h5py cannot copy them.
HDF5_REFERENCE_ATTRIBUTES = frozenset({"DIMENSION_LIST", "REFERENCE_LIST"})


def shape(kind, path, name):
    return {"nifti": _nifti_shape, "hdf5": _hdf5_shape, "netcdf": _netcdf_shape}[kind](
        path, name)


def read(kind, path, name, band):
    if kind == "geotiff":
        return read_geotiff(path, band)
    return {"nifti": _read_nifti, "hdf5": _read_hdf5, "netcdf": _read_netcdf}[kind](
        path, name, band)


def write(kind, path, array, like, labels):
    writer = {"tiff": write_geotiff, "nifti": _write_nifti, "hdf5": _write_hdf5,
              "netcdf": _write_netcdf}[kind]
    writer(path, array, like, labels)


def _band(stored_family, shape_, band, path):
    """The axis and 0-based index that ``band`` picks, or None for no band."""
    if band is None:
        return None
    axis = io.band_axis(stored_family, shape_, path)
    if not 1 <= band <= shape_[axis]:
        raise FileFormatError(f"{path}: band {band} out of range: it holds bands 1 to "
                              f"{shape_[axis]}")
    return axis, band - 1


# --- GeoTIFF ---------------------------------------------------------------------------

def _rasterio():
    return io._require(io._rasterio(), "GeoTIFF files", "rasterio", "geo")


@contextlib.contextmanager
def _plain_tiff_quiet(rasterio):
    # A TIFF without georeferencing is fine here; rasterio warns about it on every open.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", rasterio.errors.NotGeoreferencedWarning)
        yield


def _open_raster(path):
    rasterio = _rasterio()
    try:
        with _plain_tiff_quiet(rasterio):
            return rasterio.open(path)
    except rasterio.errors.RasterioIOError as exc:
        raise FileFormatError(f"{path}: not a readable GeoTIFF ({exc})") from None


def geotiff_shape(path):
    with _open_raster(path) as source:
        if source.count == 1:
            return (source.height, source.width)
        return (source.count, source.height, source.width)


def read_geotiff(path, band=None):
    with _open_raster(path) as source:
        if band is not None and not 1 <= band <= source.count:
            raise FileFormatError(f"{path}: band {band} out of range: it holds bands 1 "
                                  f"to {source.count}")
        bands = list(range(1, source.count + 1)) if band is None else [band]
        data = source.read(bands)
        meta = {
            "profile": dict(source.profile),
            "tags": source.tags(),
            "band_tags": [source.tags(index) for index in bands],
            "descriptions": [source.descriptions[index - 1] for index in bands],
            "units": [source.units[index - 1] for index in bands],
        }
        nodata = source.nodata
    if data.shape[0] == 1:
        data = data[0]
    return Stored(data, "geotiff", io.default_frame_axes("geotiff", data.ndim), nodata, meta)


def write_geotiff(path, array, like, labels):
    """A GeoTIFF with ``like``'s georeferencing, compression and tags, or a plain TIFF
    through rasterio when ``like`` is None."""
    rasterio = _rasterio()
    if array.ndim not in (2, 3):
        raise FileFormatError(f"{path}: a raster holds 2D bands; cannot write shape "
                              f"{array.shape}")
    bands = array if array.ndim == 3 else array[np.newaxis]
    profile = dict(like.meta["profile"]) if like is not None else {}
    profile.update(driver="GTiff", count=bands.shape[0], height=bands.shape[1],
                   width=bands.shape[2], dtype=bands.dtype.name)
    if labels:
        profile["nodata"] = 0  # the label of excluded pixels
    elif like is not None and like.nodata is not None:
        profile["nodata"] = like.nodata
    else:
        profile["nodata"] = np.nan  # excluded pixels are NaN; say so to GIS tools
    if bands.dtype.kind != "f" and profile.get("predictor") == 3:
        profile["predictor"] = 2  # floating-point prediction applies to floats only
    with _plain_tiff_quiet(rasterio), rasterio.open(path, "w", **profile) as target:
        target.write(bands)
        if like is None:
            return
        target.update_tags(**like.meta["tags"])
        if labels:
            return
        for index in range(bands.shape[0]):
            if like.meta["descriptions"][index]:
                target.set_band_description(index + 1, like.meta["descriptions"][index])
            if like.meta["units"][index]:
                target.set_band_unit(index + 1, like.meta["units"][index])
            target.update_tags(index + 1, **like.meta["band_tags"][index])


# --- NIfTI -----------------------------------------------------------------------------

def _load_nifti(path):
    nibabel = io._nibabel()
    try:
        return nibabel.load(path)
    except (nibabel.filebasedimages.ImageFileError, ValueError, EOFError, OSError) as exc:
        if isinstance(exc, FileNotFoundError):
            raise
        raise FileFormatError(f"{path}: not a readable NIfTI image ({exc})") from None


def _nifti_shape(path, name):
    return tuple(_load_nifti(path).shape)


def _read_nifti(path, name, band):
    image = _load_nifti(path)
    try:
        # Scaled as the header says (scl_slope, scl_inter): the values the scanner meant.
        data = np.asanyarray(image.dataobj)
    except (ValueError, EOFError, OSError) as exc:
        raise FileFormatError(f"{path}: not a readable NIfTI image ({exc})") from None
    picked = _band("nifti", data.shape, band, path)
    if picked is not None:
        data = np.take(data, picked[1], axis=picked[0])
    meta = {"class": type(image), "affine": image.affine, "header": image.header.copy()}
    return Stored(data, "nifti", io.default_frame_axes("nifti", data.ndim), None, meta)


def _write_nifti(path, array, like, labels):
    nibabel = io._nibabel()
    if like is None:
        image = nibabel.Nifti1Image(array, np.eye(4))
    else:
        header = like.meta["header"].copy()
        header.set_data_dtype(array.dtype)
        # The input's scaling described its stored integers; the result is stored as is.
        header.set_slope_inter(1.0, 0.0)
        image = like.meta["class"](array, like.meta["affine"], header)
    image.to_filename(path)


# --- HDF5 ------------------------------------------------------------------------------

@contextlib.contextmanager
def _open_hdf5(path):
    h5py = io._h5py()
    try:
        handle = h5py.File(path, "r")
    except OSError as exc:
        raise FileFormatError(f"{path}: not a readable HDF5 file ({exc})") from None
    with handle:
        yield h5py, handle


def _hdf5_dataset(h5py, handle, path, name):
    names = []
    handle.visititems(lambda key, item: names.append(key)
                      if isinstance(item, h5py.Dataset) else None)
    listing = ", ".join(names[:12]) + (", ..." if len(names) > 12 else "")
    if name is None:
        if len(names) != 1:
            raise FileFormatError(f"{path}: holds {len(names)} datasets ({listing or 'none'});"
                                  f" pick one with --dataset NAME")
        name = names[0]
    item = handle.get(name)
    if not isinstance(item, h5py.Dataset):
        raise FileFormatError(f"{path}: no dataset {name!r}; it holds: {listing or 'none'}")
    return item


def _hdf5_shape(path, name):
    with _open_hdf5(path) as (h5py, handle):
        return tuple(_hdf5_dataset(h5py, handle, path, name).shape)


def _read_hdf5(path, name, band):
    with _open_hdf5(path) as (h5py, handle):
        dataset = _hdf5_dataset(h5py, handle, path, name)
        picked = _band("hdf5", dataset.shape, band, path)
        data = dataset[()]
        if picked is not None:
            data = np.take(data, picked[1], axis=picked[0])
        meta = {
            "name": dataset.name,
            "attrs": _copyable(dataset.attrs),
            "root_attrs": _copyable(handle.attrs),
            "compression": dataset.compression,
            "compression_opts": dataset.compression_opts,
            "shuffle": dataset.shuffle,
            "chunks": dataset.chunks,
        }
    return Stored(np.asarray(data), "hdf5", io.default_frame_axes("hdf5", np.ndim(data)),
                  None, meta)


def _copyable(attributes):
    return {key: value for key, value in attributes.items()
            if key not in HDF5_REFERENCE_ATTRIBUTES}


def _write_hdf5(path, array, like, labels):
    h5py = io._h5py()
    options = {}
    if like is not None and like.meta["compression"] is not None:
        options.update(compression=like.meta["compression"],
                       compression_opts=like.meta["compression_opts"],
                       shuffle=like.meta["shuffle"])
    chunks = like.meta["chunks"] if like is not None else None
    if chunks is not None and len(chunks) == array.ndim:
        options["chunks"] = tuple(min(c, s) for c, s in zip(chunks, array.shape))
    name = like.meta["name"] if like is not None else ("labels" if labels else "phase")
    with h5py.File(path, "w") as handle:
        if like is not None:
            handle.attrs.update(like.meta["root_attrs"])
        dataset = handle.create_dataset(name, data=array, **options)
        if like is not None and not labels:
            dataset.attrs.update(like.meta["attrs"])


# --- NetCDF ----------------------------------------------------------------------------

@contextlib.contextmanager
def _open_netcdf(path):
    xarray = io._xarray()
    try:
        dataset = xarray.open_dataset(path)
    except (ValueError, OSError) as exc:
        if isinstance(exc, FileNotFoundError):
            raise
        raise FileFormatError(f"{path}: not a readable NetCDF file ({exc})") from None
    with dataset:
        yield dataset


def _netcdf_variable(dataset, path, name):
    names = [str(key) for key in dataset.data_vars]
    if name is None:
        if len(names) != 1:
            raise FileFormatError(f"{path}: holds {len(names)} variables "
                                  f"({', '.join(names) or 'none'}); pick one with --var NAME")
        name = names[0]
    if name not in names:
        raise FileFormatError(f"{path}: no variable {name!r}; it holds: "
                              f"{', '.join(names) or 'none'}")
    return dataset[name]


def _netcdf_shape(path, name):
    with _open_netcdf(path) as dataset:
        return tuple(_netcdf_variable(dataset, path, name).shape)


def _read_netcdf(path, name, band):
    with _open_netcdf(path) as dataset:
        variable = _netcdf_variable(dataset, path, name)
        picked = _band("netcdf", variable.shape, band, path)
        if picked is not None:
            variable = variable.isel({variable.dims[picked[0]]: picked[1]})
        # Packed values (scale_factor, add_offset) arrive unpacked, and _FillValue as
        # NaN, which the unwrapping excludes.
        variable = variable.load()
        meta = {"template": variable, "attrs": dict(dataset.attrs),
                "encoding": dict(variable.encoding)}
    data = variable.values
    return Stored(data, "netcdf", io.default_frame_axes("netcdf", data.ndim), None, meta)


def _write_netcdf(path, array, like, labels):
    xarray = io._xarray()
    if like is None:
        variable = xarray.DataArray(array, name="labels" if labels else "phase")
        attributes = {}
    else:
        template = like.meta["template"]
        variable = template.copy(data=array)
        if labels:
            variable.attrs = {}
        encoding = like.meta["encoding"]
        variable.encoding = {key: encoding[key] for key in NETCDF_STORAGE if key in encoding}
        attributes = like.meta["attrs"]
    if labels:
        variable.encoding["_FillValue"] = None  # 0 marks excluded pixels; nothing is missing
    dataset = variable.to_dataset()
    dataset.attrs = dict(attributes)
    dataset.to_netcdf(path, engine="h5netcdf")
