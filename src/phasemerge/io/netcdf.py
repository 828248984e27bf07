"""NetCDF files (.nc) through xarray and h5netcdf: one variable chosen by name, written
back with its dimensions, coordinates, attributes, the file's attributes and its
compression."""

import contextlib
import io

from .common import (FileFormatError, Format, Stored, band_index, default_frame_axes, require,
                     unreadable)
from .files import write_bytes

NAME = "netcdf"
NOUN = "NetCDF file"

# The first bytes of a classic NetCDF file (formats 1, 2 and 5); every other NetCDF file
# is NetCDF-4, an HDF5 file, which h5netcdf reads.
CLASSIC_SIGNATURES = (b"CDF\x01", b"CDF\x02", b"CDF\x05")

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
    with open(path, "rb") as stream:
        classic = stream.read(4) in CLASSIC_SIGNATURES
    try:
        # Named for NetCDF-4: left to guess, xarray answers a file that is empty or not
        # NetCDF with a page about its backends. Classic files go to whichever reads them.
        # A dimension that the file does not name is numbered as h5netcdf does by
        # default, said outright to keep h5netcdf from warning about its default.
        options = {} if classic else {"engine": "h5netcdf", "phony_dims": "access"}
        dataset = xarray.open_dataset(path, **options)
    except (ValueError, OSError) as exc:
        if isinstance(exc, FileNotFoundError):
            raise
        raise unreadable(path, NOUN, exc) from None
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
    # Built in memory, and written out by Python: h5netcdf that meets a full disk leaves
    # objects that crash the interpreter when they are freed.
    image = io.BytesIO()
    dataset.to_netcdf(image, engine="h5netcdf")
    write_bytes(path, image.getbuffer())


def check_writer(source_family=None):
    _xarray()


FORMAT = Format(NAME, NOUN, (".nc",), "xarray and h5netcdf, extra [netcdf]",
                "the variable's name, dimensions, coordinates and attributes, the file's "
                "attributes and compression", (NAME,), probe, read, write, check_writer)
