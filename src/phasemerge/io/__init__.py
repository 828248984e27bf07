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

from . import hdf5, netcdf, nifti, npy, tiff
from .common import (KINDS, FileFormatError, Format, Kind, Stored, band_axis,
                     default_frame_axes, extension, kind_of, missing_library, pick_frame,
                     require_file, unreadable)
from .files import OutputError, check_folder_writable, replace_atomically, same_file

# What the format libraries raise for a damaged file, beside OSError: a damaged header
# (ValueError, KeyError, struct.error, and AttributeError where h5netcdf follows a
# dimension that is not there), data cut short (EOFError), compressed data that does
# not decompress (zlib.error), HDF5's and GDAL's own errors (RuntimeError).
LIBRARY_ERRORS = (ValueError, TypeError, KeyError, IndexError, AttributeError, EOFError,
                  RuntimeError, ArithmeticError, struct.error, zlib.error)

# The one list of formats: everything below, and the command line, reads it.
REGISTRY = {module.FORMAT.name: module.FORMAT for module in (npy, tiff, nifti, hdf5, netcdf)}

FAMILIES = {name: entry.extensions for name, entry in REGISTRY.items()}
FORMATS = tuple(ext for entry in REGISTRY.values() for ext in entry.extensions)

__all__ = ["FAMILIES", "FORMATS", "KINDS", "REGISTRY", "FileFormatError", "Format", "Kind",
           "OutputError", "Stored", "band_axis", "check_folder_writable", "check_format",
           "check_writer", "default_frame_axes", "extension", "family", "missing_library",
           "format_table", "pick_frame", "probe", "read", "replace_atomically", "same_file",
           "tiff_route", "write"]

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


def write(path, array, like=None, kind="result"):
    """Write ``array`` to ``path`` in the format its extension names, through a temporary
    file renamed over ``path`` once complete (:func:`replace_atomically`): a failure
    leaves ``path`` as it was, and OutputError says when the disk is the cause.

    ``kind`` says what ``array`` holds: "result" (unwrapped phase), "labels" or
    "residues". Where ``like`` (the Stored it was computed from) is of a family the
    output format can describe, what surrounds its data is written around ``array``:
    the result takes the input's name, attributes and nodata; labels and residues get
    names and descriptions of their own, beside the input's.
    """
    entry = _entry(path)
    what = kind_of(kind)
    array = np.asarray(array)
    if like is not None and like.family not in entry.sources:
        like = None
    try:
        replace_atomically(path, lambda partial: entry.write(partial, array, like, what))
    except FileFormatError as exc:
        raise FileFormatError(f"{path}: {exc}") from None
