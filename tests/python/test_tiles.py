"""order="strict" and tiles=: tiled results against the untiled strict call bit for bit,
the first-pixel rule, the default order against the strict one, and bad arguments."""

import numpy as np
import pytest

import phasemerge
import samples


@pytest.fixture(scope="module")
def noisy():
    rng = np.random.default_rng(17)
    truth = samples.smooth_surface(61, 83) + rng.normal(0, 0.6, (61, 83))
    return samples.wrap(truth).astype(np.float32)


def _stripes(shape):
    y, x = np.mgrid[0:shape[0], 0:shape[1]]
    return (y + x // 3) % 5 == 0


def _corridor(shape):
    """Every other row walled but for one gap at alternate ends: one region that winds
    through every tile."""
    mask = np.zeros(shape, bool)
    for r in range(1, shape[0], 2):
        mask[r] = True
        mask[r, -1 if (r // 2) % 2 == 0 else 0] = False
    return mask


@pytest.mark.parametrize("tiles", [(1, 1), (7, 5), (16, 16), (61, 10), (200, 200)])
@pytest.mark.parametrize("case", ["plain", "stripes", "corridor", "wrapped", "quality",
                                  "smooth", "labels", "float64", "nan"])
def test_tiles_give_the_strict_call_bit_for_bit(noisy, tiles, case):
    phase = noisy.copy()
    options = dict(workers=2)
    if case == "stripes":
        options["mask"] = _stripes(phase.shape)
    elif case == "corridor":
        options["mask"] = _corridor(phase.shape)
    elif case == "wrapped":
        options["wrap_around"] = (True, True)
    elif case == "quality":
        options["quality"] = np.random.default_rng(3).random(phase.shape)
    elif case == "smooth":
        options["smooth"] = 3
    elif case == "labels":
        options["return_labels"] = True
        options["mask"] = _stripes(phase.shape)
    elif case == "float64":
        phase = phase.astype(np.float64)
    elif case == "nan":
        phase[::7, ::11] = np.nan
    whole = phasemerge.unwrap(phase, order="strict", **options)
    tiled = phasemerge.unwrap(phase, tiles=tiles, **options)
    if case == "labels":
        np.testing.assert_array_equal(tiled[1], whole[1])
        whole, tiled = whole[0], tiled[0]
    samples.assert_same_bits(tiled, whole)


def test_stacks_are_tiled_frame_by_frame(noisy):
    stack = np.stack([noisy, noisy[::-1], -noisy])
    whole = phasemerge.unwrap(stack, order="strict", workers=3)
    samples.assert_same_bits(phasemerge.unwrap(stack, tiles=(9, 14), workers=3), whole)
    samples.assert_same_bits(phasemerge.unwrap(stack[1], tiles=(9, 14)), whole[1])


def test_first_included_pixel_of_every_region_keeps_its_input(noisy):
    mask = _stripes(noisy.shape)
    unwrapped, labels = phasemerge.unwrap(noisy, mask=mask, order="strict",
                                          return_labels=True)
    flat_labels = labels.ravel()
    regions, first = np.unique(flat_labels, return_index=True)
    first = first[regions > 0]
    assert first.size > 5
    np.testing.assert_array_equal(np.ma.getdata(unwrapped).ravel()[first], noisy.ravel()[first])


def test_default_and_strict_differ_by_whole_turns_per_region_only(noisy):
    default, labels = phasemerge.unwrap(noisy, return_labels=True)
    strict, strict_labels = phasemerge.unwrap(noisy, order="strict", return_labels=True)
    np.testing.assert_array_equal(labels, strict_labels)
    turns = samples.turns_against(strict, np.ma.getdata(default))
    # Only where tied links close a residue loop may the two orders disagree; on this
    # noisy surface that is a few pixels at most.
    offset = np.bincount(turns.ravel() + 100).argmax() - 100
    assert np.count_nonzero(turns != offset) < 0.01 * turns.size


def test_dask_input_takes_the_same_options(noisy):
    da = pytest.importorskip("dask.array")
    stack = np.stack([noisy, -noisy])
    lazy = phasemerge.unwrap(da.from_array(stack, chunks=(1, 20, 20)), tiles=(13, 17))
    expected = np.ma.filled(phasemerge.unwrap(stack, order="strict").astype(np.float32), np.nan)
    samples.assert_same_bits(lazy.compute(), expected)


@pytest.mark.parametrize("keywords, error, fragment", [
    (dict(order="fast"), ValueError, "order must be one of"),
    (dict(order=1), ValueError, "order must be one of"),
    (dict(order="default", tiles=(4, 4)), ValueError, "strict order only"),
    (dict(tiles=4), TypeError, "pair"),
    (dict(tiles=(4, 4, 4)), TypeError, "pair"),
    (dict(tiles=(0, 4)), ValueError, "positive"),
    (dict(tiles=(4, -1)), ValueError, "positive"),
    (dict(tiles=(4.0, 4)), TypeError, "two integers"),
    (dict(tiles=(True, 4)), TypeError, "bool"),
    (dict(tiles=(2, 2), axes=(0, 1, 2)), ValueError, "2D frames only"),
])
def test_bad_order_and_tiles_are_refused(keywords, error, fragment):
    phase = np.zeros((3, 4, 5), np.float32)
    with pytest.raises(error, match=fragment):
        phasemerge.unwrap(phase, **keywords)


# --- dask: chunks as tiles ------------------------------------------------------------------


@pytest.mark.parametrize("chunks, wrap_around, masked", [
    ((13, 17), False, False),
    ((13, 17), (True, True), True),
    ((1, 30), (False, True), True),
    ((20, 1), (True, False), False),
    ((61, 83), True, True),
    ((5, 40), False, True),
])
def test_dask_chunks_are_tiles_and_give_the_strict_call(noisy, chunks, wrap_around, masked):
    da = pytest.importorskip("dask.array")
    if 1 in chunks:
        noisy = noisy[:20, :30]  # many tiles of one line: a small frame keeps the graph small
    mask = _corridor(noisy.shape) if masked else None
    lazy, labels = phasemerge.unwrap(da.from_array(noisy, chunks=chunks), mask=mask,
                                     order="strict", wrap_around=wrap_around, seed=4,
                                     return_labels=True)
    assert lazy.chunks == da.from_array(noisy, chunks=chunks).chunks
    want, want_labels = phasemerge.unwrap(noisy, mask=mask, order="strict", seed=4,
                                          wrap_around=wrap_around, return_labels=True)
    samples.assert_same_bits(lazy.compute(), np.ma.filled(want, np.nan))
    np.testing.assert_array_equal(labels.compute(), want_labels)


def test_dask_tiles_argument_rechunks_stacks_and_float64(noisy):
    da = pytest.importorskip("dask.array")
    stack = np.stack([noisy, -noisy]).astype(np.float64)
    lazy = phasemerge.unwrap(da.from_array(stack, chunks=(1, 61, 83)), tiles=(20, 30))
    assert lazy.chunks[1:] == ((20, 20, 20, 1), (30, 30, 23))
    expected = np.ma.filled(phasemerge.unwrap(stack, order="strict"), np.nan)
    samples.assert_same_bits(lazy.compute(), expected)


@pytest.mark.parametrize("dtype", [np.complex64, np.float16, np.int16])
def test_dask_tiles_take_every_phase_dtype_as_numpy_does(noisy, dtype):
    da = pytest.importorskip("dask.array")
    if dtype == np.complex64:
        phase = np.exp(1j * noisy).astype(dtype)
        phase[3, 4] = 0  # no phase: excluded
    elif dtype == np.int16:
        phase = np.rint(noisy).astype(dtype)
    else:
        phase = noisy.astype(dtype)
    lazy = phasemerge.unwrap(da.from_array(phase, chunks=(16, 20)), order="strict")
    expected = np.ma.filled(phasemerge.unwrap(phase, order="strict"), np.nan)
    samples.assert_same_bits(lazy.compute(), expected)


def test_dask_strict_needs_a_seed(noisy):
    da = pytest.importorskip("dask.array")
    with pytest.raises(ValueError, match="integer seed"):
        phasemerge.unwrap(da.from_array(noisy, chunks=20), order="strict", seed=None)


def _noisy_block(block_info=None):
    """A block of a large noisy frame, made where it is needed."""
    (row0, row1), (column0, column1) = block_info[None]["array-location"]
    side = block_info[None]["shape"][0]
    y, x = np.mgrid[row0:row1, column0:column1] / side
    rng = np.random.default_rng(row0 * 100003 + column0)
    truth = 60.0 * x * y + rng.normal(0, 0.6, x.shape)
    return samples.wrap(truth).astype(np.float32)


# The whole-frame tables of a SIDE x SIDE frame take 29 bytes a pixel (122 MB here); each
# worker may hold less than that.
SIDE = 2048
WORKER_MEMORY = "120MB"


@pytest.fixture(scope="module")
def small_workers():
    distributed = pytest.importorskip("distributed")
    import dask

    # A worker over its limit is stopped and restarted (and the test fails), never paused.
    with dask.config.set({"distributed.worker.memory.pause": False}):
        # The scheduler's HTTP routes on a free port (not 8787, which another cluster
        # on the machine may hold).
        cluster = distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                                           memory_limit=WORKER_MEMORY, dashboard_address=None,
                                           silence_logs=50,
                                           scheduler_kwargs={"dashboard_address": ":0"})
        client = distributed.Client(cluster)
        try:
            yield client
        finally:
            client.close()
            cluster.close()


def test_a_frame_larger_than_any_worker_unwraps_on_a_cluster(small_workers):
    da = pytest.importorskip("dask.array")
    phase = da.map_blocks(_noisy_block, chunks=((512,) * 4, (512,) * 4), dtype=np.float32)
    lazy = phasemerge.unwrap(phase, order="strict", seed=2)
    # Block by block, so that no task assembles the whole result either.
    blocks = small_workers.gather(small_workers.compute(lazy.to_delayed().tolist()))
    result = np.block(blocks)
    frame = phase.compute(scheduler="threads")
    samples.assert_same_bits(result, phasemerge.unwrap(frame, order="strict", seed=2, workers=2))
    assert len(small_workers.scheduler_info()["workers"]) == 3
