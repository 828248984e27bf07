"""NetCDF files (.nc) through xarray and h5netcdf: one variable chosen by name, written
back with its dimensions, coordinates, attributes, the file's attributes and its
compression."""

import contextlib

from .common import FileFormatError, Format, Stored, band_index, default_frame_axes, require

NAME = "netcdf"

# Compression and layout settings of a NetCDF variable that describe only how it is
# stored, and so carry over to the unwrapped variable. Its packing (dtype,
# scale_factor, add_offset) does not: the unwrapped phase would be rounded, or
# overflow the packed type.
STORAGE = ("zlib", "complevel", "compression", "compression_opts", "shuffle", "fletcher32",
           "chunksizes")


def _xarray():
    require("h5netcdf", "NetCDF files", "xarray and h5netcdf", "netcdf")  # xarray's engine
    return require("xarray", "NetCDF files", "xarray and h5netcdf", "netcdf")


@contextlib.contextmanager
def _open(path):
    xarray = _xarray()
    try:
        dataset = xarray.open_dataset(path)
    except (ValueError, OSError) as exc:
        if isinstance(exc, FileNotFoundError):
            raise
        raise FileFormatError(f"{path}: not a readable NetCDF file ({exc})") from None
    with dataset:
        yield dataset


def _variable(dataset, path, name):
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


def probe(path, name=None):
    with _open(path) as dataset:
        return NAME, tuple(_variable(dataset, path, name).shape)


def read(path, name=None, band=None):
    with _open(path) as dataset:
        variable = _variable(dataset, path, name)
        picked = band_index(NAME, variable.shape, band, path)
        if picked is not None:
            variable = variable.isel({variable.dims[picked[0]]: picked[1]})
        # Packed values (scale_factor, add_offset) arrive unpacked, and _FillValue as
        # NaN, which the unwrapping excludes.
        variable = variable.load()
        meta = {"template": variable, "attrs": dict(dataset.attrs),
                "encoding": dict(variable.encoding)}
    data = variable.values
    return Stored(data, NAME, default_frame_axes(NAME, data.ndim), None, meta)


def write(path, array, like, kind):
    xarray = _xarray()
    if like is None:
        variable = xarray.DataArray(array, name=kind.variable)
        attributes = {}
    else:
        variable = like.meta["template"].copy(data=array)
        if kind.name != "result":
            variable = variable.rename(kind.variable)
        encoding = like.meta["encoding"]
        variable.encoding = {key: encoding[key] for key in STORAGE if key in encoding}
        attributes = like.meta["attrs"]
    if kind.name != "result":
        variable.attrs = {"long_name": kind.long_name, "description": kind.description}
        # Every value is data: 0 marks excluded pixels (labels) or no residue.
        variable.encoding["_FillValue"] = None
    dataset = variable.to_dataset()
    dataset.attrs = dict(attributes)
    dataset.to_netcdf(path, engine="h5netcdf")


def check_writer(source_family=None):
    _xarray()


FORMAT = Format(NAME, (".nc",), "xarray and h5netcdf, extra [netcdf]",
                "the variable's name, dimensions, coordinates and attributes, the file's "
                "attributes and compression", (NAME,), probe, read, write, check_writer)
