"""What every format module shares: the errors, the record of an array read from a file,
the record a format registers itself with, the kinds of array written, and the axis
rules. Nothing here imports a format module."""

import dataclasses
import importlib
import os

import numpy as np

# The advice for a missing optional library. pip keeps the installed phasemerge (from a
# wheel or the source tree alike) and installs what the extra lists.
INSTALL_EXTRA = "pip install 'phasemerge[{extra}]'"


class FileFormatError(ValueError):
    """A path whose extension names no supported format, a file that holds no usable
    array, or a format whose library is not installed."""


def missing_library(what, package, extra):
    """The error for a format or feature whose optional library is not installed."""
    return FileFormatError(f"{what} need {package}: {INSTALL_EXTRA.format(extra=extra)}")


def one_line(exc):
    """A library's message as one line: some span several, with advice for other uses,
    and rasterio's points to the error it was raised from."""
    if "see previous exception" in str(exc).lower() and exc.__cause__ is not None:
        exc = exc.__cause__
    text = " ".join(str(exc).split()) or type(exc).__name__
    return text if len(text) <= 300 else text[:297] + "..."


def unreadable(path, noun, exc):
    return FileFormatError(f"{path}: not a readable {noun} ({one_line(exc)})")


def optional(module):
    """The module named ``module``, or None where it is not installed."""
    try:
        return importlib.import_module(module)
    except ImportError:
        return None


def require(module, what, package, extra):
    """The module named ``module``, or the FileFormatError that names its package and
    extra."""
    found = optional(module)
    if found is None:
        raise missing_library(what, package, extra)
    return found


@dataclasses.dataclass
class Stored:
    """An array read from a file and what its format keeps around it."""

    data: np.ndarray
    family: str  # a registered format's name, or "geotiff" for a TIFF read through rasterio
    frame_axes: tuple  # the axes that form one frame, in the data's axis numbering
    nodata: object = None  # the value marking missing pixels, or None
    meta: dict = dataclasses.field(default_factory=dict)

    @property
    def frame_shape(self):
        return tuple(self.data.shape[axis] for axis in self.frame_axes)


@dataclasses.dataclass(frozen=True)
class Format:
    """A format family as the registry knows it: its extensions, the library and extra
    it needs, what it keeps around the data, and its four entries.

    probe(path, name) -> (family, shape or None), from the header where it can
    read(path, name, band) -> Stored
    write(path, array, like, kind): ``like`` is a Stored of one of ``sources`` or None,
        ``kind`` one of KINDS; ``path`` is a temporary file, so a FileFormatError says
        what is wrong with the array without naming it
    check_writer(source_family): raises FileFormatError if the writing library is missing
    """

    name: str
    noun: str  # what a readable file of the format is called in errors: "HDF5 file"
    extensions: tuple
    needs: str  # the library and the extra, as a reader of the docs would want them
    keeps: str
    sources: tuple  # the Stored families whose metadata a write carries over
    probe: object
    read: object
    write: object
    check_writer: object
    directory: bool = False  # whether a file of the format is a folder (a zarr store)


@dataclasses.dataclass(frozen=True)
class Kind:
    """What a written array holds: the unwrapped result, region labels, residues or trust
    components.

    The result takes the input's name, attributes and nodata; the others get their own
    name (beside the input's, in the same group), their own descriptions, and no unit.
    """

    name: str  # "result", "labels", "residues" or "components"
    variable: str  # the dataset or variable name when nothing else gives one
    long_name: str
    description: str
    # The value at excluded pixels that a format should declare as its nodata: 0 for
    # labels and components; None for residues (0 is data there) and for the result,
    # whose excluded pixels carry the input's nodata value or NaN.
    excluded: object
    # Whether the values name regions (a label map, for the formats that say so).
    regions: bool = False


KINDS = {
    kind.name: kind for kind in (
        Kind("result", "phase", "unwrapped phase", "", None),
        Kind("labels", "labels", "region labels",
             "the region each pixel was unwrapped with; 0 marks excluded pixels", 0, True),
        Kind("components", "components", "trust components",
             "the component inside which each pixel's whole turns agree with the others', "
             "the largest first; 0 marks excluded pixels and pixels whose turns are not "
             "established", 0, True),
        Kind("residues", "residues", "phase residues",
             "+1 or -1 where the 2 x 2 loop starting at this pixel sums to a whole turn, "
             "0 elsewhere", None),
    )
}


def kind_of(name):
    try:
        return KINDS[name]
    except KeyError:
        raise ValueError(f"kind must be one of {', '.join(KINDS)}; got {name!r}") from None


def extension(path):
    """The lower-case extension of ``path``, ``.nii.gz`` counted as one."""
    name = os.fspath(path).lower()
    if name.endswith(".nii.gz"):
        return ".nii.gz"
    return os.path.splitext(name)[1]


def require_file(path):
    # Several libraries word a missing file vaguely, or as a format problem.
    if not os.path.exists(path):
        raise FileNotFoundError(2, "No such file or directory", os.fspath(path))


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


def band_axis(stored_family, shape, path):
    """The axis that --band counts along: the first one that indexes frames."""
    frame = default_frame_axes(stored_family, len(shape))
    others = [axis for axis in range(len(shape)) if frame is None or axis not in frame]
    if not others:
        raise FileFormatError(f"{path}: holds a single frame of shape {tuple(shape)}; "
                              f"a band can only be picked from a stack")
    return others[0]


def check_band(band, count, path):
    if not 1 <= band <= count:
        raise FileFormatError(f"{path}: band {band} out of range: it holds bands 1 to {count}")


def band_index(stored_family, shape, band, path):
    """The axis and 0-based index that ``band`` picks, or None for no band: found from
    the shape, before the data is read."""
    if band is None:
        return None
    axis = band_axis(stored_family, shape, path)
    check_band(band, shape[axis], path)
    return axis, band - 1


def pick_frame(data, axis, band, path):
    """``data`` with frame ``band`` (1-based) taken along ``axis``."""
    check_band(band, data.shape[axis], path)
    return np.take(data, band - 1, axis=axis)
