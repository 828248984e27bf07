"""Reading and writing phase arrays by file extension, keeping what surrounds the data.

Each reader returns a :class:`Stored`: the array, which two of its axes form one frame
(every other axis indexes frames), the value that marks missing pixels, and whatever
the format carries around the data (georeferencing, an affine, attributes). A writer
given a ``Stored`` of the same family as the output writes that back with the new
data. The libraries are imported on first use; each optional one is named, with its
extra, when it is missing.

Every format family is one module of this package (npy, tiff, nifti, hdf5, netcdf),
which registers a :class:`Format` in REGISTRY: its extensions, library, what it keeps,
and its probe, reader and writer; :func:`format_table` lists them. A new format is a
new module and its line in REGISTRY. What they share lives in ``common`` (records,
errors, axis rules) and ``files`` (the temporary file renamed over every output).
"""

import struct
import zlib

import numpy as np

from . import hdf5, netcdf, nifti, npy, tiff, zarr_store
from .common import (KINDS, FileFormatError, Format, Kind, Stored, band_axis,
                     default_frame_axes, extension, kind_of, missing_library, pick_frame,
                     require_file, unreadable)
from . import files
from .files import (OutputError, OutputGroup, replace_atomically, replace_directory_atomically,
                    same_file)

# What the format libraries raise for a damaged file, beside OSError: a damaged header
# (ValueError, KeyError, struct.error, and AttributeError where h5netcdf follows a
# dimension that is not there), data cut short (EOFError), compressed data that does
# not decompress (zlib.error), HDF5's and GDAL's own errors (RuntimeError).
LIBRARY_ERRORS = (ValueError, TypeError, KeyError, IndexError, AttributeError, EOFError,
                  RuntimeError, ArithmeticError, struct.error, zlib.error)

# The one list of formats: everything below, and the command line, reads it.
REGISTRY = {module.FORMAT.name: module.FORMAT for module in (npy, tiff, nifti, hdf5, netcdf,
                                                               zarr_store)}

FAMILIES = {name: entry.extensions for name, entry in REGISTRY.items()}
FORMATS = tuple(ext for entry in REGISTRY.values() for ext in entry.extensions)

__all__ = ["FAMILIES", "FORMATS", "KINDS", "REGISTRY", "FileFormatError", "Format", "Kind",
           "OutputError", "OutputGroup", "Stored", "band_axis", "check_folder_writable",
           "check_format", "check_writer", "default_frame_axes", "extension", "family",
           "missing_library", "format_table", "output_partial", "pick_frame", "probe", "read",
           "read_lazy", "replace_atomically", "replace_directory_atomically",
           "replace_output", "same_file", "tiff_route", "write", "LAZY_FAMILIES"]

tiff_route = tiff.route


def format_table():
    """One line per format: its extensions, the library (and extra) it needs, and what
    an output of the input's format keeps around the data."""
    return [f"{' '.join(entry.extensions)}: {entry.needs}; keeps {entry.keeps}"
            for entry in REGISTRY.values()]


def family(path):
    """The name of the registered format that ``path``'s extension names, or None."""
    ext = extension(path)
    return next((name for name, exts in FAMILIES.items() if ext in exts), None)


def check_format(path, formats=FORMATS):
    """Raise FileFormatError unless ``path`` ends in one of ``formats``."""
    if extension(path) not in formats:
        raise FileFormatError(f"{path}: unsupported extension {extension(path) or '(none)'!r}; "
                              f"use {', '.join(formats)}")


def _entry(path):
    check_format(path)
    return REGISTRY[family(path)]


def _reading(entry, path, read):
    """``read()``, with whatever a library raises for a damaged file turned into one
    FileFormatError that names the file."""
    try:
        return read()
    except (FileFormatError, ImportError, MemoryError):
        raise
    except OSError as exc:
        if exc.filename is not None:  # a missing or unreadable file, named already
            raise
        raise unreadable(path, entry.noun, exc) from None
    except LIBRARY_ERRORS as exc:
        raise unreadable(path, entry.noun, exc) from None


def probe(path, name=None):
    """(family, shape) of the file at ``path``, from its header alone where the format
    allows (shape None where it cannot say): lets a caller refuse an image, or find a
    missing library, before reading gigabytes. ``name`` picks the HDF5 dataset or the
    NetCDF variable."""
    entry = _entry(path)
    require_file(path)
    return _reading(entry, path, lambda: entry.probe(path, name))


def _is_folder(path):
    entry = REGISTRY.get(family(path))
    return entry is not None and entry.directory


def check_folder_writable(path):
    """Raise OutputError unless ``path`` can be written: its folder takes new files, and
    what is there may be replaced (a zarr store by a store, anything else by a file)."""
    files.check_folder_writable(path, directory=_is_folder(path))


def replace_output(path, write, group=None):
    """``write(partial)`` into a temporary file or folder beside ``path``, put in its
    place once complete (:func:`replace_atomically`, or for a zarr store
    :func:`replace_directory_atomically`); with ``group`` (an :class:`OutputGroup`),
    put in place together with the group's other outputs when it closes."""
    if group is not None:
        group.write(path, write, directory=_is_folder(path))
    elif _is_folder(path):
        replace_directory_atomically(path, write)
    else:
        replace_atomically(path, write)


def output_partial(group, path):
    """The hidden file or folder of ``group`` (an :class:`OutputGroup`) to write
    ``path``'s content into, put in place when the group closes."""
    return group.partial(path, directory=_is_folder(path))


def check_writer(path, source_family=None):
    """Raise FileFormatError if the library that writes ``path`` (given the family of the
    file its metadata comes from) is missing: called before anything is written."""
    entry = REGISTRY.get(family(path))
    if entry is not None:
        entry.check_writer(source_family)


def read(path, name=None, band=None):
    """The array in ``path`` as a :class:`Stored`. ``name`` picks the HDF5 dataset or
    NetCDF variable; ``band`` (1-based) one frame of a stack. OSError for a missing or
    unreadable file."""
    entry = _entry(path)
    require_file(path)
    stored = _reading(entry, path, lambda: entry.read(path, name, band))
    if not stored.data.dtype.isnative:
        # Byte-swapped once, here: numpy and the engine then see the machine's order.
        stored.data = stored.data.astype(stored.data.dtype.newbyteorder("="))
    return stored


def write(path, array, like=None, kind="result", group=None):
    """Write ``array`` to ``path`` in the format its extension names, through a temporary
    file renamed over ``path`` once complete (:func:`replace_atomically`): a failure
    leaves ``path`` as it was, and OutputError says when the disk is the cause.

    ``kind`` says what ``array`` holds: "result" (unwrapped phase), "labels",
    "residues" or "components". Where ``like`` (the Stored it was computed from) is of a
    family the output format can describe, what surrounds its data is written around
    ``array``: the result takes the input's name, attributes and nodata; the others get
    names and descriptions of their own, beside the input's. With ``group`` (an
    :class:`OutputGroup`) the file is put in place together with the group's other
    outputs, when the group closes.
    """
    entry = _entry(path)
    what = kind_of(kind)
    array = np.asarray(array)
    if like is not None and like.family not in entry.sources:
        like = None
    try:
        replace_output(path, lambda partial: entry.write(partial, array, like, what), group)
    except FileFormatError as exc:
        raise FileFormatError(f"{path}: {exc}") from None


# The families read lazily, tile by tile, for the file-to-file path (phasemerge.out_of_core):
# zarr stores, and TIFFs read through rasterio.
LAZY_FAMILIES = (zarr_store.NAME, tiff.GEOTIFF)


def read_lazy(path, name=None, band=None, tiles=None):
    """The array in ``path`` as a :class:`Stored` whose data is a dask array, read when
    computed: a zarr store in its own chunks, a GeoTIFF in windows of ``tiles`` (rows,
    columns) per band. Only for LAZY_FAMILIES."""
    entry = _entry(path)
    require_file(path)
    if entry is zarr_store.FORMAT:
        stored = _reading(entry, path, lambda: zarr_store.read_lazy(path, name, band))
    elif entry is tiff.FORMAT and tiff.route(path) == tiff.GEOTIFF:
        stored = _reading(entry, path, lambda: tiff.read_lazy(path, band, tiles))
    else:
        raise FileFormatError(f"{path}: only zarr stores and GeoTIFFs are read tile by tile")
    if not stored.data.dtype.isnative:
        stored.data = stored.data.astype(stored.data.dtype.newbyteorder("="))
    return stored
