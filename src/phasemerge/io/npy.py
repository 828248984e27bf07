"""numpy's .npy files: the array alone."""

import numpy as np

from .common import FileFormatError, Format, Stored, band_axis, default_frame_axes, pick_frame

NAME = "npy"


def _require_npy(path, stream):
    # np.load takes anything without the magic string for a pickle, and would say so:
    # a misleading message for a file that is simply something else.
    if stream.read(6) != b"\x93NUMPY":
        raise FileFormatError(f"{path}: not a .npy file")
    stream.seek(0)


def probe(path, name=None):
    with open(path, "rb") as stream:
        _require_npy(path, stream)
        try:
            version = np.lib.format.read_magic(stream)
            if version == (1, 0):
                shape, _, _ = np.lib.format.read_array_header_1_0(stream)
            elif version == (2, 0):
                shape, _, _ = np.lib.format.read_array_header_2_0(stream)
            else:
                return NAME, None
        except ValueError as exc:
            raise FileFormatError(f"{path}: not a plain .npy array ({exc})") from None
    return NAME, tuple(shape)


def read(path, name=None, band=None):
    with open(path, "rb") as stream:
        _require_npy(path, stream)
        try:
            data = np.load(stream, allow_pickle=False)
        except (ValueError, EOFError) as exc:  # pickled objects, a damaged header
            raise FileFormatError(f"{path}: not a plain .npy array ({exc})") from None
    if band is not None:
        data = pick_frame(data, band_axis(NAME, data.shape, path), band, path)
    return Stored(data, NAME, default_frame_axes(NAME, data.ndim))


def write(path, array, like, kind):
    # Through a file object: np.save given a name appends ".npy" unless the name ends
    # in exactly that, which would turn "A.NPY" into "A.NPY.npy".
    with open(path, "wb") as stream:
        np.save(stream, array, allow_pickle=False)


def check_writer(source_family=None):
    pass


FORMAT = Format(NAME, ".npy file", (".npy",), "numpy", "the array", (), probe, read, write,
                check_writer)
