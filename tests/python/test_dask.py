"""dask arrays: lazy in, lazy out, blocks of whole frames, the same bits as numpy input
on the threaded scheduler and on a LocalCluster of worker processes."""

import re
import sys

import numpy as np
import pytest

import phasemerge
from samples import bits

da = pytest.importorskip("dask.array")
dask = pytest.importorskip("dask")


def expected(stack, mask=None, **keywords):
    """What numpy input gives, with NaN where excluded (a dask result has no mask)."""
    result = phasemerge.unwrap(stack, mask, **keywords)
    if keywords.get("return_labels"):
        result, labels = result
        return np.ma.filled(result, np.nan), labels
    return np.ma.filled(result, np.nan)


def threaded(*arrays):
    return dask.compute(*arrays, scheduler="threads")


@pytest.mark.parametrize(
    "chunks",
    [
        (1, 20, 24),  # a frame a block
        (2, 20, 24),  # blocks of two frames, the last one short
        (5, 20, 24),  # one block
        (2, 7, 10),  # frames split across blocks: rechunked to whole frames
    ],
)
def test_same_bits_as_numpy_however_the_stack_is_chunked(noisy_stack, chunks):
    stack, mask = noisy_stack
    lazy = phasemerge.unwrap(da.from_array(stack, chunks=chunks), mask, seed=5)
    assert isinstance(lazy, da.Array)
    assert lazy.shape == stack.shape and lazy.dtype == np.float32
    # Whole frames in every block; the frame index keeps the caller's chunks.
    assert lazy.chunks[1:] == ((20,), (24,))
    assert lazy.chunks[0] == da.from_array(stack, chunks=chunks).chunks[0]
    (result,) = threaded(lazy)
    np.testing.assert_array_equal(bits(result), bits(expected(stack, mask, seed=5)))


def test_nothing_is_computed_until_asked_and_each_block_once(noisy_stack, monkeypatch):
    stack, _ = noisy_stack
    loads, runs = [], []
    unwrap_block = phasemerge.numpy_path.unwrap

    def load():
        loads.append(1)
        return stack

    def counted(block, *arguments, **keywords):
        runs.append(block.shape)
        return unwrap_block(block, *arguments, **keywords)

    monkeypatch.setattr(phasemerge.numpy_path, "unwrap", counted)
    source = da.from_delayed(dask.delayed(load)(), stack.shape, stack.dtype).rechunk(
        (2, 20, 24))
    lazy, labels = phasemerge.unwrap(source, return_labels=True)
    assert loads == [] and runs == []
    result, labels = threaded(lazy, labels)
    # Both results from one unwrapping of each of the three blocks.
    assert loads == [1] and sorted(runs) == [(1, 20, 24), (2, 20, 24), (2, 20, 24)]
    np.testing.assert_array_equal(bits(result), bits(expected(stack)))


def test_labels_are_a_second_lazy_array(noisy_stack):
    stack, mask = noisy_stack
    lazy, labels = phasemerge.unwrap(da.from_array(stack, chunks=(2, 10, 24)), mask,
                                     return_labels=True)
    assert isinstance(labels, da.Array) and labels.dtype == np.int32
    assert labels.chunks == lazy.chunks
    result, label_values = threaded(lazy, labels)
    want, want_labels = expected(stack, mask, return_labels=True)
    np.testing.assert_array_equal(bits(result), bits(want))
    np.testing.assert_array_equal(label_values, want_labels)
    # Computed alone, each gives the same.
    np.testing.assert_array_equal(threaded(labels)[0], want_labels)


@pytest.mark.parametrize(
    "make_mask",
    [
        lambda mask: da.from_array(mask, chunks=(3, 5, 6)),  # lazy, other chunks
        lambda mask: mask[0],  # a numpy frame mask shared by every frame
        lambda mask: da.from_array(mask[0], chunks=(10, 12)),  # a lazy frame mask
    ],
)
def test_masks_numpy_or_lazy(noisy_stack, make_mask):
    stack, mask = noisy_stack
    given = make_mask(mask)
    lazy = phasemerge.unwrap(da.from_array(stack, chunks=(2, 20, 24)), given)
    numpy_mask = given.compute() if isinstance(given, da.Array) else given
    np.testing.assert_array_equal(bits(threaded(lazy)[0]), bits(expected(stack, numpy_mask)))


# One rule for valid= whatever holds it: only a clear yes uses a pixel; 0 and NaN do not.
VALID_FLAGS = [
    ("bool", lambda mask: ~mask),
    ("float NaN", lambda mask: np.where(mask, np.nan, 0.5)),
    ("float zero", lambda mask: np.where(mask, 0.0, -2.0)),
    ("int16", lambda mask: np.where(mask, 0, 3).astype(np.int16)),
]


@pytest.mark.parametrize("lazy_phase", [False, True], ids=["numpy phase", "lazy phase"])
@pytest.mark.parametrize("make_valid", [row[1] for row in VALID_FLAGS],
                         ids=[row[0] for row in VALID_FLAGS])
def test_valid_and_a_lazy_mask_with_a_numpy_phase(noisy_stack, make_valid, lazy_phase):
    stack, mask = noisy_stack
    phase = da.from_array(stack, chunks=(2, 20, 24)) if lazy_phase else stack
    lazy = phasemerge.unwrap(phase, valid=da.from_array(make_valid(mask), chunks=(1, 20, 24)))
    assert isinstance(lazy, da.Array)
    np.testing.assert_array_equal(bits(threaded(lazy)[0]), bits(expected(stack, mask)))
    # numpy valid= says the same
    np.testing.assert_array_equal(
        bits(np.ma.filled(phasemerge.unwrap(stack, valid=make_valid(mask)), np.nan)),
        bits(expected(stack, mask)))


@pytest.mark.parametrize(
    "dtype, result_dtype",
    [(np.float64, np.float64), (np.int16, np.float64), (np.float16, np.float32),
     (np.complex64, np.float32)],
)
def test_result_dtype_as_for_numpy(noisy_stack, dtype, result_dtype):
    stack, _ = noisy_stack
    phase = (np.exp(1j * stack) if np.dtype(dtype).kind == "c" else stack * 0.5).astype(dtype)
    lazy = phasemerge.unwrap(da.from_array(phase, chunks=(2, 20, 24)))
    assert lazy.dtype == result_dtype
    result = threaded(lazy)[0]
    assert result.dtype == result_dtype
    np.testing.assert_array_equal(bits(result), bits(expected(phase)))


def test_frame_axes_elsewhere(noisy_stack):
    stack, mask = noisy_stack
    last = np.moveaxis(stack, 0, -1)  # (rows, columns, frames)
    lazy = phasemerge.unwrap(da.from_array(last, chunks=(5, 6, 2)), np.moveaxis(mask, 0, -1),
                             axes=(0, 1))
    assert lazy.chunks[:2] == ((20,), (24,)) and lazy.chunks[2] == (2, 2, 1)
    np.testing.assert_array_equal(
        bits(np.moveaxis(threaded(lazy)[0], -1, 0)), bits(expected(stack, mask)))


@pytest.mark.parametrize(
    "keywords, error, fragment",
    [
        ({"axes": (0, 0)}, ValueError, "same axis twice"),
        ({"axes": (0, 1, 2, 3)}, ValueError, "got 4"),
        ({"wrap_around": (True,) * 3}, ValueError, "(2 here); got 3"),
        ({"mask": np.zeros((4, 20, 24))}, ValueError, "mask shape (4, 20, 24)"),
        ({"mask": da.zeros((20, 24), dtype="U1")}, TypeError, "mask must be boolean or numeric"),
        ({"seed": -1}, ValueError, "2**32"),
    ],
)
def test_bad_arguments_fail_at_the_call_not_at_compute(noisy_stack, keywords, error, fragment):
    stack, _ = noisy_stack
    with pytest.raises(error, match=re.escape(fragment)):
        phasemerge.unwrap(da.from_array(stack, chunks=(2, 20, 24)), **keywords)


def test_volumes_as_numpy_however_the_stack_is_chunked():
    rng = np.random.default_rng(8)
    stack = np.angle(np.exp(1j * rng.normal(0, 1.2, (3, 4, 5, 6)).cumsum(axis=1))).astype(np.float32)
    expected = phasemerge.unwrap(stack, axes=(1, 2, 3))
    result = phasemerge.unwrap(da.from_array(stack, chunks=(1, 2, 5, 3)), axes=(1, 2, 3))
    np.testing.assert_array_equal(bits(result.compute()), bits(expected))


def test_unknown_chunk_sizes_are_refused(noisy_stack):
    stack, _ = noisy_stack
    source = da.from_array(stack, chunks=(2, 20, 24))
    unknown = source[source[:, 0, 0] > -10]  # boolean indexing: sizes unknown until run
    with pytest.raises(ValueError, match="compute_chunk_sizes"):
        phasemerge.unwrap(unknown)


# --- a cluster of worker processes ------------------------------------------------------


@pytest.fixture(scope="module")
def cluster_client():
    distributed = pytest.importorskip("distributed")
    # No dashboard, and the scheduler's HTTP routes on a free port rather than 8787,
    # which another cluster on the machine may hold.
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=None, silence_logs=40,
                                       scheduler_kwargs={"dashboard_address": ":0"})
    client = distributed.Client(cluster)
    try:
        yield client
    finally:
        client.close()
        cluster.close()


def test_local_cluster_of_two_processes_gives_the_same_bits(cluster_client, noisy_stack):
    stack, mask = noisy_stack
    lazy, labels = phasemerge.unwrap(da.from_array(stack, chunks=(1, 10, 24)), mask, seed=9,
                                     return_labels=True)
    result, label_values = cluster_client.compute([lazy, labels], sync=True)
    want, want_labels = expected(stack, mask, seed=9, return_labels=True)
    np.testing.assert_array_equal(bits(result), bits(want))
    np.testing.assert_array_equal(label_values, want_labels)
    # The blocks ran in the worker processes: the API was imported there.
    imported = cluster_client.run(lambda: "phasemerge.api" in sys.modules)
    assert len(imported) == 2 and any(imported.values())


# The noisy-data options and residues() take numpy input: lazy input is refused, not
# computed behind the caller's back.
NUMPY_ONLY = [
    ("quality", lambda phase: phasemerge.unwrap(phase, quality=1.0)),
    ("smooth", lambda phase: phasemerge.unwrap(phase, smooth=3)),
    ("residues", lambda phase: phasemerge.residues(phase)),
]


@pytest.mark.parametrize("call", [row[1] for row in NUMPY_ONLY],
                         ids=[row[0] for row in NUMPY_ONLY])
def test_numpy_only_requests_refuse_lazy_input(noisy_stack, call):
    stack, _ = noisy_stack
    with pytest.raises(TypeError, match=r"numpy input; pass numpy.asarray\(phase\)"):
        call(da.from_array(stack, chunks=(2, 20, 24)))
