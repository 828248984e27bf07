"""HDF5 files (.h5, .hdf5) through h5py: one dataset chosen by name, written back with
its attributes, the file's attributes, compression and chunks."""

import contextlib
import io
import posixpath

import numpy as np

from .common import (FileFormatError, Format, Stored, band_index, default_frame_axes, require,
                     unreadable)
from .files import write_bytes

NAME = "hdf5"
NOUN = "HDF5 file"

# HDF5 attributes that hold references into the file they were read from: meaningless
# in another file, and h5py cannot copy them.
REFERENCE_ATTRIBUTES = frozenset({"DIMENSION_LIST", "REFERENCE_LIST"})


def _h5py():
    return require("h5py", "HDF5 files", "h5py", "hdf5")


@contextlib.contextmanager
def _open(path):
    h5py = _h5py()
    try:
        handle = h5py.File(path, "r")
    except OSError as exc:
        raise unreadable(path, NOUN, exc) from None
    with handle:
        yield h5py, handle


def _dataset(h5py, handle, path, name):
    names = []
    handle.visititems(lambda key, item: names.append(key)
                      if isinstance(item, h5py.Dataset) else None)
    listing = ", ".join(names[:12]) + (", ..." if len(names) > 12 else "")
    if name is None:
        if len(names) != 1:
            raise FileFormatError(f"{path}: holds {len(names)} datasets ({listing or 'none'});"
                                  f" pick one with --dataset NAME")
        name = names[0]
    item = handle.get(name)
    if not isinstance(item, h5py.Dataset):
        raise FileFormatError(f"{path}: no dataset {name!r}; it holds: {listing or 'none'}")
    return item


def probe(path, name=None):
    with _open(path) as (h5py, handle):
        return NAME, tuple(_dataset(h5py, handle, path, name).shape)


def read(path, name=None, band=None):
    with _open(path) as (h5py, handle):
        dataset = _dataset(h5py, handle, path, name)
        picked = band_index(NAME, dataset.shape, band, path)
        data = dataset[()]
        if picked is not None:
            data = np.take(data, picked[1], axis=picked[0])
        meta = {
            "name": dataset.name,
            "attrs": _copyable(dataset.attrs),
            "root_attrs": _copyable(handle.attrs),
            "compression": dataset.compression,
            "compression_opts": dataset.compression_opts,
            "shuffle": dataset.shuffle,
            "chunks": dataset.chunks,
        }
    return Stored(np.asarray(data), NAME, default_frame_axes(NAME, np.ndim(data)), None, meta)


def _copyable(attributes):
    return {key: value for key, value in attributes.items()
            if key not in REFERENCE_ATTRIBUTES}


def dataset_name(like, kind):
    """The input's dataset name for the result; for labels and residues their own name,
    in the input's group."""
    if like is None:
        return kind.variable
    if kind.name == "result":
        return like.meta["name"]
    return posixpath.join(posixpath.dirname(like.meta["name"]), kind.variable)


def write(path, array, like, kind):
    h5py = _h5py()
    options = {}
    if like is not None and like.meta["compression"] is not None:
        options.update(compression=like.meta["compression"],
                       compression_opts=like.meta["compression_opts"],
                       shuffle=like.meta["shuffle"])
    chunks = like.meta["chunks"] if like is not None else None
    if chunks is not None and len(chunks) == array.ndim:
        options["chunks"] = tuple(min(c, s) for c, s in zip(chunks, array.shape))
    # Built in memory, and written out by Python: HDF5 that meets a full disk can leave
    # its objects in a state that crashes the interpreter when they are freed.
    image = io.BytesIO()
    with h5py.File(image, "w") as handle:
        if like is not None:
            handle.attrs.update(like.meta["root_attrs"])
        dataset = handle.create_dataset(dataset_name(like, kind), data=array, **options)
        if kind.name != "result":
            dataset.attrs.update(long_name=kind.long_name, description=kind.description)
        elif like is not None:
            dataset.attrs.update(like.meta["attrs"])
    write_bytes(path, image.getbuffer())


def check_writer(source_family=None):
    _h5py()


FORMAT = Format(NAME, NOUN, (".h5", ".hdf5"), "h5py, extra [hdf5]",
                "the dataset's name and attributes, the file's attributes, compression "
                "and chunks", (NAME,), probe, read, write, check_writer)
