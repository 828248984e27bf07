"""Reading and writing 2D arrays by file extension: .npy, and .tif/.tiff via tifffile."""

import os

import numpy as np

NPY = (".npy",)
TIFF = (".tif", ".tiff")
FORMATS = NPY + TIFF


class FileFormatError(ValueError):
    """A path whose extension names no supported format, or a file that holds no array."""


def extension(path):
    return os.path.splitext(os.fspath(path))[1].lower()


def check_format(path, formats=FORMATS):
    """Raise FileFormatError unless ``path`` ends in one of ``formats``."""
    if extension(path) not in formats:
        raise FileFormatError(f"{path}: unsupported extension {extension(path) or '(none)'!r}; "
                              f"use {', '.join(formats)}")


def _tifffile():
    try:
        import tifffile
    except ImportError:
        raise FileFormatError("TIFF files need the tifffile package: "
                              "pip install 'phasemerge[tiff]'") from None
    return tifffile


def _require_npy(path, stream):
    # np.load takes anything without the magic string for a pickle, and would say so:
    # a misleading message for a file that is simply something else.
    if stream.read(6) != b"\x93NUMPY":
        raise FileFormatError(f"{path}: not a .npy file")
    stream.seek(0)


def _open_tiff(path):
    """tifffile, once ``path`` is known to exist (tifffile's own message is vaguer)."""
    tifffile = _tifffile()
    if not os.path.exists(path):
        raise FileNotFoundError(2, "No such file or directory", os.fspath(path))
    return tifffile


def _tiff_error(path, exc):
    return FileFormatError(f"{path}: not a readable TIFF ({exc})")


def stored_shape(path):
    """The shape that the file at ``path`` declares, read from its header alone, or None
    where the header cannot say (a newer .npy header version, an unusual TIFF). Lets a
    caller refuse an image before reading gigabytes of it."""
    check_format(path)
    if extension(path) in NPY:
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
    tifffile = _open_tiff(path)
    try:
        with tifffile.TiffFile(path) as tiff:
            return tuple(tiff.series[0].shape) if tiff.series else None
    except (ValueError, TypeError) as exc:
        raise _tiff_error(path, exc) from None


def read_array(path):
    """The array stored in ``path``. OSError for a missing or unreadable file."""
    check_format(path)
    if extension(path) in NPY:
        with open(path, "rb") as stream:
            _require_npy(path, stream)
            try:
                return np.load(stream, allow_pickle=False)
            except (ValueError, EOFError) as exc:  # pickled objects, a damaged header
                raise FileFormatError(f"{path}: not a plain .npy array ({exc})") from None
    tifffile = _open_tiff(path)
    try:
        return tifffile.imread(path)
    except (ValueError, TypeError) as exc:  # tifffile's own errors are ValueErrors
        raise _tiff_error(path, exc) from None


def write_array(path, array):
    """Write ``array`` to ``path`` in the format its extension names."""
    check_format(path)
    array = np.asarray(array)
    if extension(path) in NPY:
        # Through a file object: np.save given a name appends ".npy" unless the name
        # ends in exactly that, which would turn "A.NPY" into "A.NPY.npy".
        with open(path, "wb") as stream:
            np.save(stream, array, allow_pickle=False)
    else:
        _tifffile().imwrite(path, array)
