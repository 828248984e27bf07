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


# The whole-frame tables of a SIDE x SIDE frame take 29 bytes a pixel (274 MB here); each
# worker may hold less than that, beside the 100 MB or so its interpreter takes.
SIDE = 3072
WORKER_MEMORY = "250MB"


@pytest.fixture(scope="module")
def small_workers():
    pytest.importorskip("distributed")
    # A worker over its limit is stopped and restarted (and the test fails), never paused.
    with samples.local_cluster(3, memory_limit=WORKER_MEMORY,
                               config={"distributed.worker.memory.pause": False}) as client:
        yield client


def test_a_frame_larger_than_any_worker_unwraps_on_a_cluster(small_workers):
    da = pytest.importorskip("dask.array")
    phase = da.map_blocks(_noisy_block, chunks=((SIDE // 6,) * 6,) * 2, dtype=np.float32)
    lazy = phasemerge.unwrap(phase, order="strict", seed=2)
    # Block by block, so that no task assembles the whole result either.
    blocks = small_workers.gather(small_workers.compute(lazy.to_delayed().tolist()))
    result = np.block(blocks)
    frame = phase.compute(scheduler="threads")
    samples.assert_same_bits(result, phasemerge.unwrap(frame, order="strict", seed=2, workers=2))
    assert len(small_workers.scheduler_info()["workers"]) == 3


# --- dask tiles: every option against the numpy strict call ---------------------------------


@pytest.fixture(scope="module")
def field():
    """A noisy 150 x 170 frame with a decorrelated patch across a tile corner, a quality
    map low on the patch and a masked block, for uneven 40 x 50 tiles."""
    rng = np.random.default_rng(23)
    truth = samples.smooth_surface(150, 170) + rng.normal(0, 0.5, (150, 170))
    truth[74:86, 94:106] = rng.uniform(-np.pi, np.pi, (12, 12))
    phase = samples.wrap(truth).astype(np.float32)
    quality = 0.5 + 0.5 * rng.random(phase.shape)
    quality[74:86, 94:106] = 0.01
    mask = np.zeros(phase.shape, bool)
    mask[38:63, 45:120] = True  # across tile seams
    return phase, quality, mask


DASK_OPTION_ROWS = {
    "quality": lambda p, q, m: dict(quality=q),
    "dask quality": lambda p, q, m: dict(quality=_lazy(q, (30, 70))),
    "quality broadcast from a row": lambda p, q, m: dict(quality=q[:1] + 0.1),
    "smooth 3": lambda p, q, m: dict(smooth=3),
    "smooth 5": lambda p, q, m: dict(smooth=5),
    "smooth 63 wider than the tiles": lambda p, q, m: dict(smooth=63),
    "fringe 5": lambda p, q, m: dict(smooth=5, fringe=True),
    "fringe 25 wider than the tiles": lambda p, q, m: dict(smooth=25, fringe=True),
    "auto": lambda p, q, m: dict(smooth="auto"),
    "wrapped smooth 5": lambda p, q, m: dict(smooth=5, wrap_around=True),
    "wrapped fringe 7": lambda p, q, m: dict(smooth=7, fringe=True, wrap_around=(False, True)),
    "wrapped auto": lambda p, q, m: dict(smooth="auto", wrap_around=(True, False)),
    "mask smooth 5": lambda p, q, m: dict(smooth=5, mask=m),
    "valid auto": lambda p, q, m: dict(smooth="auto", valid=~m),
    "mask quality smooth labels": lambda p, q, m: dict(quality=q, smooth=3, mask=m,
                                                       return_labels=True),
    "nan quality": lambda p, q, m: dict(quality=q, nan=True),
    "nan auto quality": lambda p, q, m: dict(quality=q, smooth="auto", nan=True),
    "quality fringe 25 wider than the tiles": lambda p, q, m: dict(quality=q, smooth=25,
                                                                   fringe=True),
    "seed 7": lambda p, q, m: dict(seed=7, mask=m),
    "largest seed": lambda p, q, m: dict(seed=2**32 - 1, quality=q),
    "float64 smooth": lambda p, q, m: dict(smooth=5, float64=True),
    "complex auto": lambda p, q, m: dict(smooth="auto", complex=True),
}


def _lazy(array, chunks):
    da = pytest.importorskip("dask.array")
    return da.from_array(array, chunks=chunks)


@pytest.mark.parametrize("row", list(DASK_OPTION_ROWS), ids=list(DASK_OPTION_ROWS))
def test_dask_tiles_take_every_option_as_the_numpy_strict_call(field, row):
    dask = pytest.importorskip("dask")
    phase, quality, mask = field
    options = DASK_OPTION_ROWS[row](phase, quality, mask)
    phase = phase.copy()
    if options.pop("nan", False):
        phase[::7, ::11] = np.nan
    if options.pop("float64", False):
        phase = phase.astype(np.float64) * (1 + 1e-9)
    if options.pop("complex", False):
        phase = (np.exp(1j * phase.astype(np.float64)) * 2.5).astype(np.complex64)
    whole_quality = options.get("quality")
    if whole_quality is not None and not isinstance(whole_quality, np.ndarray):
        whole_quality = whole_quality.compute()
    want = phasemerge.unwrap(phase, order="strict", **dict(options, quality=whole_quality))
    lazy = phasemerge.unwrap(_lazy(phase, (40, 50)), order="strict", **options)
    with dask.config.set(scheduler="threads", num_workers=2):
        if options.get("return_labels"):
            np.testing.assert_array_equal(lazy[1].compute(), want[1])
            lazy, want = lazy[0], want[0]
        assert lazy.chunks == ((40, 40, 40, 30), (50, 50, 50, 20))
        samples.assert_same_bits(lazy.compute(), np.ma.filled(want, np.nan))


@pytest.mark.parametrize("options", [dict(quality=True), dict(smooth=3), dict(smooth="auto")])
def test_the_option_rows_change_the_result(field, options):
    """The rows above test something: each option changes this frame's result."""
    phase, quality, _ = field
    if options.get("quality"):
        options = dict(quality=quality)
    plain = phasemerge.unwrap(phase, order="strict")
    assert not np.array_equal(plain, phasemerge.unwrap(phase, order="strict", **options))


def _warnings_of(call):
    with pytest.warns(UserWarning) as caught:
        call()
    return [(type(w.message), str(w.message), getattr(w.message, "density", None))
            for w in caught]


@pytest.mark.parametrize("case", ["residues", "residues of the guide", "residues of auto",
                                  "stack", "not radians", "all masked", "all valid-excluded",
                                  "all nan"])
def test_dask_tiles_warn_as_the_numpy_call(case):
    dask = pytest.importorskip("dask")
    rng = np.random.default_rng(8)
    phase = rng.uniform(-np.pi, np.pi, (60, 70)).astype(np.float32)
    options = {}
    if case == "residues of the guide":
        options["smooth"] = 3
    elif case == "residues of auto":
        options["smooth"] = "auto"
    elif case == "stack":
        phase = np.stack([phase, np.zeros_like(phase), phase[::-1]])
    elif case == "not radians":
        phase = phase * 10
    elif case == "all masked":
        options["mask"] = np.ones(phase.shape, bool)
    elif case == "all valid-excluded":
        options["valid"] = np.zeros(phase.shape, bool)
    elif case == "all nan":
        phase[:] = np.nan
    want = _warnings_of(lambda: phasemerge.unwrap(phase, order="strict", **options))
    lazy = phasemerge.unwrap(_lazy(phase, (1, 25, 30) if phase.ndim == 3 else (25, 30)),
                             order="strict", **options)
    with dask.config.set(scheduler="threads", num_workers=2):
        got = _warnings_of(lazy.compute)
    assert got == want and len(want) == 1


@pytest.mark.parametrize("keywords, error, fragment, when", [
    (dict(return_components=True), TypeError, "trust components are found over whole frames",
     "call"),
    (dict(quality=np.ones((3, 170))), ValueError, "does not broadcast", "call"),
    (dict(quality=np.ones((150, 170), bool)), TypeError, "not booleans", "call"),
    (dict(quality=np.ma.ones((150, 170))), TypeError, "plain array", "call"),
    (dict(quality=np.full((150, 170), -1.0)), ValueError,
     r"finite and non-negative at every included pixel; (2000|800|1500|600) pixel\(s\) "
     r"of the tile at row \d+, column \d+ are not, the first at row \d+, column \d+ of "
     r"the frame \(value -1.0\)", "compute"),
    (dict(quality=np.where(np.eye(150, 170) > 0, np.nan, 1.0)), ValueError,
     r"the first at row (\d+), column \1 of the frame \(value nan\)", "compute"),
])
def test_dask_tiles_refuse_what_they_cannot_take(field, keywords, error, fragment, when):
    dask = pytest.importorskip("dask")
    phase = field[0]
    keywords = dict(keywords)
    rows, columns = keywords.pop("crop", phase.shape)
    lazy_phase = _lazy(phase[:rows, :columns], (40, 50))
    with dask.config.set(scheduler="threads", num_workers=2):
        if when == "call":
            with pytest.raises(error, match=fragment):
                phasemerge.unwrap(lazy_phase, order="strict", **keywords)
        else:
            lazy = phasemerge.unwrap(lazy_phase, order="strict", **keywords)
            with pytest.raises(error, match=fragment):
                lazy.compute()


# Each case: a frame cut from the field, its wrap-around, its chunks and guide. Along a
# wrapping axis of 1 to 3 pixels (and one shorter than the guide's widest box, where the
# frame's boxes meet themselves across the edge) the guide and the residues of dask tiles
# follow the whole-frame call.
SHORT_WRAP_CASES = {
    "width 1, no guide": ((40, 1), True, (7, 1), None),
    "width 1, smooth 3": ((40, 1), True, (7, 1), dict(smooth=3)),
    "width 2, smooth 3": ((40, 2), (False, True), (5, 1), dict(smooth=3)),
    "width 2, smooth 5, masked": ((40, 2), True, (9, 2), dict(smooth=5, masked=True)),
    "width 3, smooth 5, tiles of one": ((12, 3), True, (1, 1), dict(smooth=5)),
    "width 3, smooth 3, columns of one": ((40, 3), True, (8, 1), dict(smooth=3)),
    "width 3, fringe 3": ((40, 3), True, (8, 2), dict(smooth=3, fringe=True)),
    "height 2, auto": ((2, 60), (True, False), (1, 16), dict(smooth="auto")),
    "height 3, auto, both wrap": ((3, 45), True, (2, 9), dict(smooth="auto")),
    "4 rows, smooth 5": ((4, 170), True, (40, 50), dict(smooth=5)),
    "18 columns, auto": ((150, 18), (False, True), (40, 50), dict(smooth="auto")),
}


@pytest.mark.parametrize("case", SHORT_WRAP_CASES)
def test_short_wrapping_axes_give_the_whole_frame_call(field, case):
    """The dask tiles' result and the file path's residue map, lazily and tile by tile,
    against the numpy whole-frame calls."""
    import warnings

    dask = pytest.importorskip("dask")
    from phasemerge import out_of_core

    shape, wrap, chunks, options = SHORT_WRAP_CASES[case]
    options = dict(options or {})
    phase = field[0][:shape[0], :shape[1]].copy()
    mask = None
    if options.pop("masked", False):
        mask = np.zeros(shape, bool)
        mask[::5, 0] = True
    wraps = (wrap, wrap) if isinstance(wrap, bool) else wrap
    keywords = dict(options, wrap_around=wrap, mask=mask)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", phasemerge.ResidueWarning)
        want, want_labels = phasemerge.unwrap(phase, order="strict", return_labels=True,
                                              **keywords)
        # The file path's residue map takes the box and auto guides (no fringe=).
        want_residues = phasemerge.residues(phase, mask, wrap_around=wrap,
                                            smooth=options.get("smooth"))
        lazy, labels = phasemerge.unwrap(_lazy(phase, chunks), order="strict",
                                         return_labels=True, **keywords)
        residue_map = out_of_core.lazy_residues(
            _lazy(phase, chunks), None if mask is None else _lazy(mask, chunks),
            chunks=chunks, wrap_around=wraps, smooth=options.get("smooth"))
        with dask.config.set(scheduler="threads", num_workers=2):
            samples.assert_same_bits(lazy.compute(), np.ma.filled(want, np.nan))
            np.testing.assert_array_equal(labels.compute(), want_labels)
            assert residue_map.chunks == _lazy(phase, chunks).chunks
            np.testing.assert_array_equal(residue_map.compute(), want_residues)


def test_dask_quality_and_smooth_need_the_strict_order(field):
    phase, quality, _ = field
    for keywords in (dict(quality=quality), dict(smooth=3)):
        with pytest.raises(TypeError, match="only under order='strict'"):
            phasemerge.unwrap(_lazy(phase, (40, 50)), **keywords)
# --- volumes in blocks ----------------------------------------------------------------------

@pytest.fixture(scope="module")
def noisy_volume():
    rng = np.random.default_rng(29)
    z, y, x = np.mgrid[0:9, 0:21, 0:26]
    truth = 0.5 * x + 0.3 * y + 0.8 * z + 4 * np.sin(0.2 * x + 0.3 * z) + rng.normal(0, 0.6, z.shape)
    return samples.wrap(truth).astype(np.float32)


def _walls(shape):
    """Slices walled every third column but for one hole each: pieces of blocks that only
    connect through other blocks."""
    mask = np.zeros(shape, bool)
    mask[:, :, 2::3] = True
    mask[shape[0] // 2, shape[1] // 2, 2::3] = False
    return mask


@pytest.mark.parametrize("tiles", [(1, 1, 1), (2, 5, 7), (4, 21, 3), (20, 40, 40)])
@pytest.mark.parametrize("case", ["plain", "walls", "wrapped", "quality", "smooth", "labels",
                                  "nan", "rand"])
def test_volume_blocks_give_the_strict_call_bit_for_bit(noisy_volume, libc, tiles, case):
    phase = noisy_volume.copy()
    options = dict(axes=(0, 1, 2), workers=3)
    if case == "walls":
        options["mask"] = _walls(phase.shape)
    elif case == "wrapped":
        options["wrap_around"] = (True, False, True)
    elif case == "quality":
        options["quality"] = np.random.default_rng(4).random(phase.shape)
    elif case == "smooth":
        options["smooth"] = 3
    elif case == "labels":
        options["return_labels"] = True
        options["mask"] = _walls(phase.shape)
    elif case == "nan":
        phase[::3, ::7, ::5] = np.nan
    elif case == "rand":
        options["seed"] = None
    libc.srand(8)
    whole = phasemerge.unwrap(phase, order="strict", **options)
    libc.srand(8)
    blocked = phasemerge.unwrap(phase, tiles=tiles, **options)
    if case == "labels":
        np.testing.assert_array_equal(blocked[1], whole[1])
        whole, blocked = whole[0], blocked[0]
    samples.assert_same_bits(blocked, whole)


def test_volume_stacks_and_dask_volumes_are_blocked_volume_by_volume(noisy_volume):
    da = pytest.importorskip("dask.array")
    stack = np.stack([noisy_volume, -noisy_volume])
    whole = phasemerge.unwrap(stack, axes=(1, 2, 3), order="strict")
    samples.assert_same_bits(phasemerge.unwrap(stack, axes=(1, 2, 3), tiles=(3, 8, 8), workers=3),
                             whole)
    lazy = phasemerge.unwrap(da.from_array(stack, chunks=(1, 3, 10, 10)), axes=(1, 2, 3),
                             tiles=(4, 6, 9))
    expected = np.ma.filled(whole.astype(np.float32), np.nan)
    samples.assert_same_bits(lazy.compute(), expected)


@pytest.mark.parametrize("keywords, error, fragment", [
    (dict(tiles=(2, 2)), ValueError, r"a volume takes tiles=\(slices, rows, columns\)"),
    (dict(tiles=(2, 2, 2, 2)), TypeError, "triple"),
    (dict(tiles=(0, 2, 2)), ValueError, "positive"),
    (dict(tiles=(2, 2.5, 2)), TypeError, "integers"),
    (dict(tiles=(2, 2, 2), order="default"), ValueError, "strict order only"),
    (dict(tiles=(2, 2, 2), axes=(1, 2)), TypeError, "triple .* cuts volumes"),
])
def test_bad_volume_blocks_are_refused(keywords, error, fragment):
    phase = np.zeros((3, 4, 5), np.float32)
    keywords = dict(dict(axes=(0, 1, 2)), **keywords)
    with pytest.raises(error, match=fragment):
        phasemerge.unwrap(phase, **keywords)
# --- frames beyond the engine's per-frame limit ---------------------------------------------

# 2**33 pixels: beyond 32-bit pixel indices; tiles of 2**29 pixels, within the limit.
HUGE_FRAME = (2**17, 2**16)
HUGE_TILES = (2**14, 2**15)


def test_dask_tiled_path_takes_frames_beyond_the_engine_limit_and_whole_calls_refuse():
    da = pytest.importorskip("dask.array")
    lazy_phase = da.zeros(HUGE_FRAME, dtype=np.float32, chunks=HUGE_TILES)
    unwrapped, labels = phasemerge.unwrap(lazy_phase, order="strict", seed=1,
                                          return_labels=True)
    assert unwrapped.shape == labels.shape == HUGE_FRAME
    assert unwrapped.chunks == lazy_phase.chunks and unwrapped.dtype == np.float32
    rechunked = phasemerge.unwrap(da.zeros(HUGE_FRAME, dtype=np.float32, chunks=2**16),
                                  tiles=HUGE_TILES, seed=1)
    assert rechunked.chunks == lazy_phase.chunks
    with pytest.raises(ValueError, match="a tile of phase has 1073741824 pixels; the dask "
                                         "tiled path takes tiles of at most 1073741823"):
        phasemerge.unwrap(lazy_phase, tiles=(2**15, 2**15), seed=1)
    view = np.broadcast_to(np.float32(0), HUGE_FRAME)
    for whole in (view, da.zeros(HUGE_FRAME, dtype=np.float32, chunks=HUGE_TILES)):
        for options in ({}, {"tiles": HUGE_TILES}):
            if isinstance(whole, np.ndarray) or not options:
                with pytest.raises(ValueError, match="8589934592 pixels; the engine handles "
                                                     "at most 1073741823; larger 2D frames "
                                                     "unwrap on the dask tiled path"):
                    phasemerge.unwrap(whole, seed=1, **options)


def _far_stages(phase, mask, scores, height, width, row0, column0, row_cuts, column_cuts):
    """The block `phase` at (row0, column0) of a frame masked elsewhere, cut at the given
    rows and columns of the block, through the tile stages and the dask graph's own
    reduction and output: the block's unwrapped phase and labels."""
    from phasemerge import _tiles
    from phasemerge import tiles as tile_graph

    rows, columns = phase.shape
    row_starts = sorted({0, row0} | {row0 + cut for cut in row_cuts})
    column_starts = sorted({0, column0} | {column0 + cut for cut in column_cuts})
    frame = dict(height=height, width=width, wrap_x=False, wrap_y=False)

    def padded(block, fill, place):
        top, left = int(place["row0"] > 0), int(place["column0"] > 0)
        out = np.full((place["rows"] + top + (place["row0"] + place["rows"] < height),
                       place["columns"] + left + (place["column0"] + place["columns"] < width)),
                      fill, block.dtype)
        r, c = place["row0"] - row0 - top, place["column0"] - column0 - left
        for pr in range(out.shape[0]):
            for pc in range(out.shape[1]):
                if 0 <= r + pr < rows and 0 <= c + pc < columns:
                    out[pr, pc] = block[r + pr, c + pc]
        return out

    places, summaries = [], []
    # A tile without a clear pixel has nothing for the global step, whatever its size.
    lone = dict(row0=0, column0=0, rows=1, columns=1, **frame)
    empty = _tiles.summarise_tile(np.zeros((2, 2), np.float32), np.ones((2, 2), np.uint8),
                                  np.zeros((2, 2), np.float32), **lone)
    for i, r0 in enumerate(row_starts):
        for j, c0 in enumerate(column_starts):
            r1 = row_starts[i + 1] if i + 1 < len(row_starts) else height
            c1 = column_starts[j + 1] if j + 1 < len(column_starts) else width
            place = dict(row0=r0, column0=c0, rows=r1 - r0, columns=c1 - c0, **frame)
            if r0 < row0 or c0 < column0:
                summaries.append(empty)
                continue
            inputs = (padded(phase, 0, place), padded(mask, 1, place), padded(scores, 0, place))
            places.append((len(summaries), place, inputs))
            summaries.append(_tiles.summarise_tile(*inputs, **place))
    answers = tile_graph._join(summaries, row_starts, column_starts, frame)
    integrated = {k: tile_graph._integrate(*inputs, answers, k, place)
                  for k, place, inputs in places}
    regions = tile_graph._regions([tile_graph._pieces(item) for item in integrated.values()],
                                  True)
    unwrapped = np.empty(phase.shape, np.float32)
    labels = np.empty(phase.shape, np.int32)
    for k, place, inputs in places:
        at = (slice(place["row0"] - row0, place["row0"] - row0 + place["rows"]),
              slice(place["column0"] - column0, place["column0"] - column0 + place["columns"]))
        unwrapped[at], labels[at] = tile_graph._finish(
            phase[at], mask[at] != 0, integrated[k], regions, np.float32, True)
    return unwrapped, labels


@pytest.mark.parametrize("masked", [False, True])
def test_tiles_far_beyond_32_bit_pixel_indices_unwrap_as_the_block_alone(noisy, masked):
    """The same block and scores alone in one tile, and cut into four tiles in the corner
    of a frame of about 2**36 pixels: the same phase and labels (roots, first pixels and sizes
    cross the tiles as frame pixels far beyond 32 bits)."""
    pytest.importorskip("dask")
    phase = noisy[:23, :19]
    mask = _stripes(phase.shape).astype(np.uint8) if masked else np.zeros(phase.shape, np.uint8)
    # Few distinct scores: ties, ordered by the links' construction ranks.
    scores = (np.random.default_rng(5).integers(0, 6, phase.shape) * 0.5).astype(np.float32)
    alone = _far_stages(phase, mask, scores, *phase.shape, 0, 0, [], [])
    # A multiple of 2**32 pixels falls inside the block: indices cut to 32 bits would wrap
    # there and lose the order of the block's pixels.
    width = 2**18 + 3
    height = 2**36 // width + 12
    far = _far_stages(phase, mask, scores, height, width, height - 23, width - 19, [9], [11])
    samples.assert_same_bits(far[0], alone[0])
    np.testing.assert_array_equal(far[1], alone[1])
    assert np.unique(alone[1]).size > (3 if masked else 1) - 1


# --- dask tiles: the shape of the graph -------------------------------------------------------


def _ancestors(dependencies, key):
    seen, stack = set(), [key]
    while stack:
        for found in dependencies[stack.pop()]:
            if found not in seen:
                seen.add(found)
                stack.append(found)
    return seen


@pytest.mark.parametrize("chunks, wrap_around", [((8, 9), False), ((3, 2), True), ((1, 30), True)])
def test_dask_passes_read_their_tiles_afresh_and_no_pass_reads_another_tiles_output(
        noisy, chunks, wrap_around):
    # Holding every tile's tables (or source blocks) between the global steps, or scoring
    # each tile from its neighbours' scores, makes a frame larger than the cluster's memory
    # spill or stall: each pass must depend on the tiles' source only through blocks read
    # after the global step before it.
    da = pytest.importorskip("dask.array")
    lazy = phasemerge.unwrap(da.from_array(noisy[:24, :30], chunks=chunks), order="strict",
                             wrap_around=wrap_around, seed=3)
    dependencies = lazy.__dask_graph__().get_all_dependencies()

    def stage(key):
        name = key[0] if isinstance(key, tuple) else key
        for part in ("first", "join", "second", "regions", "finish"):
            if name.startswith(f"phasemerge-tile-{part}-") and len(name.split("-")) == 4:
                return part
        return None

    passes = {part: [key for key in dependencies if stage(key) == part]
              for part in ("first", "join", "second", "regions", "finish")}
    tiles = len(lazy.chunks[0]) * len(lazy.chunks[1])
    assert [len(passes[part]) for part in passes] == [tiles, 1, tiles, 1, tiles]
    for key in passes["first"]:
        assert not any(stage(found) for found in _ancestors(dependencies, key))
    for part, step in (("second", passes["join"][0]), ("finish", passes["regions"][0])):
        for key in passes[part]:
            for read in dependencies[key]:
                if stage(read) is None:
                    assert step in _ancestors(dependencies, read), (part, read)
