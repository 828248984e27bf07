"""Reading and writing phase arrays by file extension, keeping what surrounds the data.

Each reader returns a :class:`Stored`: the array, which two of its axes form one frame
(every other axis indexes frames), the value that marks missing pixels, and whatever
the format carries around the data (georeferencing, an affine, attributes). A writer
given a ``Stored`` of the same family as the output writes that back with the new
data. The libraries are imported on first use; each optional one is named, with its
extra, when it is missing.

    .npy                  numpy
    .tif .tiff            tifffile (plain and multi-page TIFFs); rasterio for GeoTIFFs
    .nii .nii.gz          nibabel
    .h5 .hdf5             h5py, one dataset chosen by name
    .nc                   xarray with h5netcdf, one variable chosen by name
"""

import dataclasses
import os

import numpy as np

NPY = (".npy",)
TIFF = (".tif", ".tiff")
NIFTI = (".nii", ".nii.gz")
HDF5 = (".h5", ".hdf5")
NETCDF = (".nc",)
FORMATS = NPY + TIFF + NIFTI + HDF5 + NETCDF

FAMILIES = {"npy": NPY, "tiff": TIFF, "nifti": NIFTI, "hdf5": HDF5, "netcdf": NETCDF}

# TIFF tags that only georeferenced or GDAL-written files carry: model pixel scale,
# tie points, transformation, the GeoKey directory, GDAL's metadata and nodata.
# A TIFF with any of them goes through rasterio so that none of it is dropped.
GEO_TAGS = frozenset({33550, 33922, 34264, 34735, 42112, 42113})

SOURCE_TREE = "from the phasemerge source tree"


class FileFormatError(ValueError):
    """A path whose extension names no supported format, a file that holds no usable
    array, or a format whose library is not installed."""


def missing_library(what, package, extra):
    """The error for a format or feature whose optional library is not installed."""
    return FileFormatError(f"{what} need {package}: pip install '.[{extra}]' {SOURCE_TREE}")


@dataclasses.dataclass
class Stored:
    """An array read from a file and what its format keeps around it."""

    data: np.ndarray
    family: str  # a key of FAMILIES, or "geotiff" for a TIFF read through rasterio
    frame_axes: tuple  # the axes that form one frame, in the data's axis numbering
    nodata: object = None  # the value marking missing pixels, or None
    meta: dict = dataclasses.field(default_factory=dict)

    @property
    def frame_shape(self):
        return tuple(self.data.shape[axis] for axis in self.frame_axes)


def extension(path):
    """The lower-case extension of ``path``, ``.nii.gz`` counted as one."""
    name = os.fspath(path).lower()
    if name.endswith(".nii.gz"):
        return ".nii.gz"
    return os.path.splitext(name)[1]


def family(path):
    ext = extension(path)
    return next((name for name, exts in FAMILIES.items() if ext in exts), None)


def check_format(path, formats=FORMATS):
    """Raise FileFormatError unless ``path`` ends in one of ``formats``."""
    if extension(path) not in formats:
        raise FileFormatError(f"{path}: unsupported extension {extension(path) or '(none)'!r}; "
                              f"use {', '.join(formats)}")


def default_frame_axes(family_name, ndim, count=2):
    """The ``count`` axes (2 for images, 3 for volumes) that form one frame, by
    default, for an array of ``ndim`` axes.

    NIfTI volumes are stored x, y, z(, t): a slice is the first two axes, a volume the
    first three. Everything else follows numpy's habit (rows, columns last), which is
    also how rasters store bands and NetCDF files store time series (band or time first).
    """
    if ndim < count:
        return None
    if family_name == "nifti":
        return tuple(range(count))
    return tuple(range(ndim - count, ndim))


# --- library imports --------------------------------------------------------------------

def _tifffile():
    try:
        import tifffile
    except ImportError:
        return None
    return tifffile


def _rasterio():
    try:
        import rasterio
    except ImportError:
        return None
    return rasterio


def _require(module, what, package, extra):
    if module is None:
        raise missing_library(what, package, extra)
    return module


def _nibabel():
    try:
        import nibabel
    except ImportError:
        raise missing_library("NIfTI files", "nibabel", "mri") from None
    return nibabel


def _h5py():
    try:
        import h5py
    except ImportError:
        raise missing_library("HDF5 files", "h5py", "hdf5") from None
    return h5py


def _xarray():
    try:
        import h5netcdf  # noqa: F401  (xarray's engine for NetCDF-4 files)
        import xarray
    except ImportError:
        raise missing_library("NetCDF files", "xarray and h5netcdf", "netcdf") from None
    return xarray


def _exists(path):
    # Several libraries word a missing file vaguely, or as a format problem.
    if not os.path.exists(path):
        raise FileNotFoundError(2, "No such file or directory", os.fspath(path))


# --- probing: what a file is, from its header ----------------------------------------------

def _require_npy(path, stream):
    # np.load takes anything without the magic string for a pickle, and would say so:
    # a misleading message for a file that is simply something else.
    if stream.read(6) != b"\x93NUMPY":
        raise FileFormatError(f"{path}: not a .npy file")
    stream.seek(0)


def _tiff_error(path, exc):
    return FileFormatError(f"{path}: not a readable TIFF ({exc})")


def _tiff_is_geo(path, tifffile):
    """Whether the TIFF at ``path`` carries georeferencing or GDAL metadata."""
    try:
        with tifffile.TiffFile(path) as tiff:
            return bool(GEO_TAGS & {tag.code for tag in tiff.pages[0].tags.values()})
    except (ValueError, TypeError, IndexError) as exc:
        raise _tiff_error(path, exc) from None


def tiff_route(path):
    """"tiff" (tifffile) or "geotiff" (rasterio) for the TIFF at ``path``.

    A GeoTIFF without rasterio is refused rather than read without its georeferencing,
    which would be written back stripped.
    """
    _exists(path)
    tifffile, rasterio = _tifffile(), _rasterio()
    if tifffile is None:
        _require(rasterio, "TIFF files", "tifffile (or rasterio)", "tiff")
        return "geotiff"
    if not _tiff_is_geo(path, tifffile):
        return "tiff"
    if rasterio is None:
        raise FileFormatError(
            f"{path} is a GeoTIFF: keeping its georeferencing and nodata needs rasterio: "
            f"pip install '.[geo]' {SOURCE_TREE}")
    return "geotiff"


def _npy_shape(path):
    with open(path, "rb") as stream:
        _require_npy(path, stream)
        try:
            version = np.lib.format.read_magic(stream)
            if version == (1, 0):
                shape, _, _ = np.lib.format.read_array_header_1_0(stream)
            elif version == (2, 0):
                shape, _, _ = np.lib.format.read_array_header_2_0(stream)
            else:
                return None
        except ValueError as exc:
            raise FileFormatError(f"{path}: not a plain .npy array ({exc})") from None
    return tuple(shape)


def probe(path, name=None):
    """(family, shape) of the file at ``path``, from its header alone where the format
    allows (shape None where it cannot say): lets a caller refuse an image, or find a
    missing library, before reading gigabytes. ``name`` picks the HDF5 dataset or the
    NetCDF variable."""
    check_format(path)
    kind = family(path)
    _exists(path)
    if kind == "npy":
        return kind, _npy_shape(path)
    if kind == "tiff":
        route = tiff_route(path)
        if route == "geotiff":
            from . import io_formats

            return route, io_formats.geotiff_shape(path)
        try:
            with _tifffile().TiffFile(path) as tiff:
                return route, tuple(tiff.series[0].shape) if tiff.series else None
        except (ValueError, TypeError) as exc:
            raise _tiff_error(path, exc) from None
    from . import io_formats

    return kind, io_formats.shape(kind, path, name)


def check_writer(path, source_family=None):
    """Raise FileFormatError if the library that writes ``path`` (given the family of the
    file its metadata comes from) is missing: called before anything is written."""
    kind = family(path)
    if kind == "tiff":
        if source_family == "geotiff":
            _require(_rasterio(), "GeoTIFF files", "rasterio", "geo")
        elif _tifffile() is None and _rasterio() is None:
            raise missing_library("TIFF files", "tifffile (or rasterio)", "tiff")
    elif kind == "nifti":
        _nibabel()
    elif kind == "hdf5":
        _h5py()
    elif kind == "netcdf":
        _xarray()


# --- reading ------------------------------------------------------------------------------

def pick_frame(data, axis, band, path):
    """``data`` with frame ``band`` (1-based) taken along ``axis``."""
    count = data.shape[axis]
    if not 1 <= band <= count:
        raise FileFormatError(f"{path}: band {band} out of range: it holds bands 1 to {count}")
    return np.take(data, band - 1, axis=axis)


def band_axis(stored_family, shape, path):
    """The axis that --band counts along: the first one that indexes frames."""
    frame = default_frame_axes(stored_family, len(shape))
    others = [axis for axis in range(len(shape)) if frame is None or axis not in frame]
    if not others:
        raise FileFormatError(f"{path}: holds a single frame of shape {tuple(shape)}; "
                              f"a band can only be picked from a stack")
    return others[0]


def _read_npy(path):
    with open(path, "rb") as stream:
        _require_npy(path, stream)
        try:
            return np.load(stream, allow_pickle=False)
        except (ValueError, EOFError) as exc:  # pickled objects, a damaged header
            raise FileFormatError(f"{path}: not a plain .npy array ({exc})") from None


def _read_tiff(path):
    try:
        return _tifffile().imread(path)
    except (ValueError, TypeError) as exc:  # tifffile's own errors are ValueErrors
        raise _tiff_error(path, exc) from None


def read(path, name=None, band=None):
    """The array in ``path`` as a :class:`Stored`. ``name`` picks the HDF5 dataset or
    NetCDF variable; ``band`` (1-based) one frame of a stack. OSError for a missing or
    unreadable file."""
    kind, _ = probe(path, name)
    if kind in ("npy", "tiff"):
        data = _read_npy(path) if kind == "npy" else _read_tiff(path)
        if band is not None:
            data = pick_frame(data, band_axis(kind, data.shape, path), band, path)
        return Stored(data, kind, default_frame_axes(kind, data.ndim))
    from . import io_formats

    return io_formats.read(kind, path, name, band)


# --- writing ------------------------------------------------------------------------------

def write(path, array, like=None, labels=False):
    """Write ``array`` to ``path`` in the format its extension names. Where ``like`` (the
    Stored it was computed from) is of the same family, what surrounds its data is
    written around ``array``; ``labels`` says that ``array`` holds region labels, not
    phase, so the phase's own descriptions and units are left out."""
    check_format(path)
    array = np.asarray(array)
    kind = family(path)
    same = like is not None and (like.family == kind
                                 or (kind == "tiff" and like.family == "geotiff"))
    if kind == "npy":
        # Through a file object: np.save given a name appends ".npy" unless the name
        # ends in exactly that, which would turn "A.NPY" into "A.NPY.npy".
        with open(path, "wb") as stream:
            np.save(stream, array, allow_pickle=False)
        return
    from . import io_formats

    if kind == "tiff" and not (same and like.family == "geotiff"):
        tifffile = _tifffile()
        if tifffile is not None:
            # Said outright: tifffile would take a stack of 3 or 4 frames for colours.
            tifffile.imwrite(path, array, photometric="minisblack")
        else:
            io_formats.write_geotiff(path, array, None, labels)
        return
    io_formats.write(kind, path, array, like if same else None, labels)
