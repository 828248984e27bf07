"""NIfTI images (.nii, .nii.gz) through nibabel, keeping the affine and the header."""

import gzip
import zlib

import numpy as np

from .common import (Format, Stored, band_index, default_frame_axes, extension, require,
                     unreadable)
from .files import CHUNK_BYTES

NAME = "nifti"
NOUN = "NIfTI image"


def _nibabel():
    return require("nibabel", "NIfTI files", "nibabel", "mri")


def _load(path):
    nibabel = _nibabel()
    try:
        return nibabel.load(path)
    except (nibabel.filebasedimages.ImageFileError, ValueError, EOFError, OSError) as exc:
        if isinstance(exc, FileNotFoundError):
            raise
        raise unreadable(path, NOUN, exc) from None


def _scaled_data(image):
    # Scaled as the header says (scl_slope, scl_inter): the values the scanner meant.
    return np.asanyarray(image.dataobj)


def _read_compressed(path, image):
    """The image and its data, read through a gzip stream that is then read to its end:
    nibabel stops at the last voxel, before the trailer whose checksum and length tell
    a damaged or cut file from a whole one."""
    with gzip.open(path, "rb") as stream:
        image = type(image).from_stream(stream)
        data = _scaled_data(image)
        while stream.read(CHUNK_BYTES):
            pass
    return image, data


def probe(path, name=None):
    return NAME, tuple(_load(path).shape)


def read(path, name=None, band=None):
    image = _load(path)
    try:
        if extension(path) == ".nii.gz":
            image, data = _read_compressed(path, image)
        else:
            data = _scaled_data(image)
    except (ValueError, EOFError, OSError, zlib.error) as exc:
        raise unreadable(path, NOUN, exc) from None
    picked = band_index(NAME, data.shape, band, path)
    if picked is not None:
        data = np.take(data, picked[1], axis=picked[0])
    meta = {"class": type(image), "affine": image.affine, "header": image.header.copy()}
    return Stored(data, NAME, default_frame_axes(NAME, data.ndim), None, meta)


def write(path, array, like, kind):
    nibabel = _nibabel()
    if like is None:
        image = nibabel.Nifti1Image(array, np.eye(4))
    else:
        header = like.meta["header"].copy()
        header.set_data_dtype(array.dtype)
        # The input's scaling described its stored integers; the result is stored as is.
        header.set_slope_inter(1.0, 0.0)
        image = like.meta["class"](array, like.meta["affine"], header)
    if kind.name != "result":
        # The input's description and display range are the phase's, not these values'.
        image.header["descrip"] = kind.long_name.encode()
        image.header["cal_min"] = image.header["cal_max"] = 0
        if kind.name == "labels":
            image.header.set_intent("label")
    image.to_filename(path)


def check_writer(source_family=None):
    _nibabel()


FORMAT = Format(NAME, NOUN, (".nii", ".nii.gz"), "nibabel, extra [mri]",
                "the affine and the header (units, description, orientation)", (NAME,),
                probe, read, write, check_writer)
