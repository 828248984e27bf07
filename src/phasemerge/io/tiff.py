"""TIFFs: plain and multi-page ones through tifffile, GeoTIFFs (and any TIFF where
tifffile is missing) through rasterio, keeping georeferencing, nodata, compression,
tags, band descriptions and units."""

import contextlib
import warnings

import numpy as np

from .common import (INSTALL_EXTRA, FileFormatError, Format, Stored, band_axis,
                     default_frame_axes, missing_library, optional, pick_frame, require,
                     require_file, unreadable)
from .files import write_bytes

NAME = "tiff"
GEOTIFF = "geotiff"  # the Stored family of a TIFF read through rasterio

# TIFF tags that only georeferenced or GDAL-written files carry: model pixel scale,
# tie points, transformation, the GeoKey directory, GDAL's metadata and nodata.
# A TIFF with any of them goes through rasterio so that none of it is dropped.
GEO_TAGS = frozenset({33550, 33922, 34264, 34735, 42112, 42113})


def _rasterio():
    return require("rasterio", "GeoTIFF files", "rasterio", "geo")


def _tiff_error(path, exc):
    return unreadable(path, "TIFF", exc)


def _tiff_is_geo(path, tifffile):
    """Whether the TIFF at ``path`` carries georeferencing or GDAL metadata."""
    try:
        with tifffile.TiffFile(path) as tiff:
            return bool(GEO_TAGS & {tag.code for tag in tiff.pages[0].tags.values()})
    except (ValueError, TypeError, IndexError) as exc:
        raise _tiff_error(path, exc) from None


def route(path):
    """"tiff" (tifffile) or "geotiff" (rasterio) for the TIFF at ``path``.

    A GeoTIFF without rasterio is refused rather than read without its georeferencing,
    which would be written back stripped.
    """
    require_file(path)
    tifffile, rasterio = optional("tifffile"), optional("rasterio")
    if tifffile is None:
        if rasterio is None:
            raise missing_library("TIFF files", "tifffile (or rasterio)", "tiff")
        return GEOTIFF
    if not _tiff_is_geo(path, tifffile):
        return NAME
    if rasterio is None:
        raise FileFormatError(
            f"{path} is a GeoTIFF: keeping its georeferencing and nodata needs rasterio: "
            f"{INSTALL_EXTRA.format(extra='geo')}")
    return GEOTIFF


def probe(path, name=None):
    if route(path) == GEOTIFF:
        with _open_raster(path) as source:
            if source.count == 1:
                return GEOTIFF, (source.height, source.width)
            return GEOTIFF, (source.count, source.height, source.width)
    try:
        with optional("tifffile").TiffFile(path) as tiff:
            return NAME, tuple(tiff.series[0].shape) if tiff.series else None
    except (ValueError, TypeError) as exc:
        raise _tiff_error(path, exc) from None


def read(path, name=None, band=None):
    if route(path) == GEOTIFF:
        return _read_geotiff(path, band)
    try:
        data = optional("tifffile").imread(path)
    except (ValueError, TypeError) as exc:  # tifffile's own errors are ValueErrors
        raise _tiff_error(path, exc) from None
    if band is not None:
        data = pick_frame(data, band_axis(NAME, data.shape, path), band, path)
    return Stored(data, NAME, default_frame_axes(NAME, data.ndim))


def write(path, array, like, kind):
    if like is None or like.family != GEOTIFF:
        tifffile = optional("tifffile")
        if tifffile is not None:
            # Said outright: tifffile would take a stack of 3 or 4 frames for colours.
            tifffile.imwrite(path, array, photometric="minisblack")
            return
        like = None
    _write_geotiff(path, array, like, kind)


def check_writer(source_family=None):
    if source_family == GEOTIFF:
        _rasterio()
    elif optional("tifffile") is None and optional("rasterio") is None:
        raise missing_library("TIFF files", "tifffile (or rasterio)", "tiff")


# --- rasterio ----------------------------------------------------------------------------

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
        raise unreadable(path, "GeoTIFF", exc) from None


def _band_list(source, band, path):
    if band is not None and not 1 <= band <= source.count:
        raise FileFormatError(f"{path}: band {band} out of range: it holds bands 1 "
                              f"to {source.count}")
    return list(range(1, source.count + 1)) if band is None else [band]


def _meta(source, bands):
    return {
        "profile": dict(source.profile),
        "tags": source.tags(),
        "band_tags": [source.tags(index) for index in bands],
        "descriptions": [source.descriptions[index - 1] for index in bands],
        "units": [source.units[index - 1] for index in bands],
    }


def _read_geotiff(path, band=None):
    with _open_raster(path) as source:
        bands = _band_list(source, band, path)
        data = source.read(bands)
        meta = _meta(source, bands)
        nodata = source.nodata
    if data.shape[0] == 1:
        data = data[0]
    return Stored(data, GEOTIFF, default_frame_axes(GEOTIFF, data.ndim), nodata, meta)


def _read_window(path, bands, block_info=None):
    """One block of a lazily read raster: its bands' window, opened for it alone (a
    dask task may run in any process)."""
    rasterio = _rasterio()
    location = block_info[None]["array-location"]
    (row0, row1), (column0, column1) = location[-2:]
    window = rasterio.windows.Window(column0, row0, column1 - column0, row1 - row0)
    chosen = bands[location[0][0]:location[0][1]] if len(location) == 3 else bands[0]
    with _plain_tiff_quiet(rasterio), rasterio.open(path) as source:
        return source.read(chosen, window=window)


def read_lazy(path, band=None, tiles=None):
    """A dask array of the raster (bands, rows, columns; one band: rows, columns) whose
    every block is one window of one band, read when computed: ``tiles`` (rows, columns)
    large, else the file's own blocks."""
    import os

    import dask.array as da

    with _open_raster(path) as source:
        bands = _band_list(source, band, path)
        meta = _meta(source, bands)
        nodata = source.nodata
        dtype = np.dtype(source.dtypes[bands[0] - 1])
        height, width = source.height, source.width
        block_rows, block_columns = tiles or source.block_shapes[0]
    chunks = ((block_rows, block_columns) if len(bands) == 1
              else (1, block_rows, block_columns))
    shape = (height, width) if len(bands) == 1 else (len(bands), height, width)
    data = da.map_blocks(_read_window, os.path.abspath(path), bands, dtype=dtype,
                         chunks=da.core.normalize_chunks(chunks, shape),
                         meta=np.empty((0,) * len(shape), dtype))
    return Stored(data, GEOTIFF, default_frame_axes(GEOTIFF, data.ndim), nodata, meta)


def _profile(like, kind, count, height, width, dtype):
    """The creation profile of a raster of ``kind``: ``like``'s georeferencing,
    compression and layout, with the nodata value that its pixels use where excluded."""
    profile = dict(like.meta["profile"]) if like is not None else {}
    profile.update(driver="GTiff", count=count, height=height, width=width,
                   dtype=np.dtype(dtype).name)
    if kind.name != "result":
        profile["nodata"] = kind.excluded
    elif like is not None and like.nodata is not None:
        profile["nodata"] = like.nodata
    else:
        profile["nodata"] = np.nan  # excluded pixels are NaN; say so to GIS tools
    if np.dtype(dtype).kind != "f" and profile.get("predictor") == 3:
        profile["predictor"] = 2  # floating-point prediction applies to floats only
    return profile


def _write_geotiff(path, array, like, kind):
    """A GeoTIFF with ``like``'s georeferencing, compression and tags, or a plain TIFF
    through rasterio when ``like`` is None."""
    rasterio = _rasterio()
    if array.ndim not in (2, 3):
        raise FileFormatError(f"a raster holds 2D bands; cannot write shape {array.shape}")
    bands = array if array.ndim == 3 else array[np.newaxis]
    profile = _profile(like, kind, *bands.shape, bands.dtype)
    # Built in memory, and written out by Python: GDAL that meets a full disk prints its
    # complaints on stderr and words the error as "see previous exception".
    with _plain_tiff_quiet(rasterio), rasterio.MemoryFile() as memory:
        with memory.open(**profile) as target:
            target.write(bands)
            if like is not None:
                _write_tags(target, like, kind, bands.shape[0])
        write_bytes(path, memory.getbuffer())


# GeoTIFF tiles are multiples of 16 pixels on a side.
TIFF_BLOCK = 16


class WindowWriter:
    """A GeoTIFF written window by window, in any order, by one process: ``write(index,
    block)`` (index: the block's slices, bands first for a stack) takes a lock, so the
    threads of one process may share it. Tiles of a multiple of 16 pixels become the
    file's own blocks; files past 4 GB are BigTIFFs."""

    def __init__(self, path, shape, dtype, like, kind, tiles):
        import threading

        rasterio = _rasterio()
        if like is not None and like.family != GEOTIFF:
            like = None
        if len(shape) not in (2, 3):
            raise FileFormatError(f"a raster holds 2D bands; cannot write shape {shape}")
        self._stack = len(shape) == 3
        count, height, width = shape if self._stack else (1,) + tuple(shape)
        profile = _profile(like, kind, count, height, width, dtype)
        if all(side % TIFF_BLOCK == 0 for side in tiles):
            profile.update(tiled=True, blockysize=tiles[0], blockxsize=tiles[1])
        profile.setdefault("BIGTIFF", "IF_SAFER")
        self._lock = threading.Lock()
        self._window = rasterio.windows.Window.from_slices
        with _plain_tiff_quiet(rasterio):
            self._target = rasterio.open(path, "w", **profile)
        if like is not None:
            _write_tags(self._target, like, kind, count)

    def write(self, index, block):
        rows, columns = index[-2:]
        bands = list(range(index[0].start + 1, index[0].stop + 1)) if self._stack else 1
        with self._lock:
            self._target.write(block, indexes=bands, window=self._window(rows, columns))

    def close(self):
        self._target.close()


def _write_tags(target, like, kind, count):
    target.update_tags(**like.meta["tags"])
    for index in range(count):
        if kind.name != "result":
            target.set_band_description(index + 1, kind.long_name)
            continue
        if like.meta["descriptions"][index]:
            target.set_band_description(index + 1, like.meta["descriptions"][index])
        if like.meta["units"][index]:
            target.set_band_unit(index + 1, like.meta["units"][index])
        target.update_tags(index + 1, **like.meta["band_tags"][index])


FORMAT = Format(NAME, "TIFF", (".tif", ".tiff"),
                "tifffile, extra [tiff]; rasterio for GeoTIFFs, extra [geo]",
                "GeoTIFF georeferencing, nodata, compression, tags, band descriptions and "
                "units", (NAME, GEOTIFF), probe, read, write, check_writer)
