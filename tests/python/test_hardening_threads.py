"""Concurrent calls: many threads unwrapping at once, through the API and the module.

The engine runs with the interpreter lock released, so calls from different threads
overlap for real on images of this size (tens of milliseconds each). A call shares
nothing with another but the C library's rand(): seeded API calls must therefore give
exactly what the same calls give one after another, and unseeded ones must still be
valid unwrappings.
"""

import threading

import numpy as np
import pytest

import phasemerge

THREADS = 16
SIZE = 256
CALLS_PER_THREAD = 3

# The engine adds whole turns of 2 pi rounded to single precision (bits 0x40C90FDB),
# forming the sum in double precision and rounding it once to single precision.
TWO_PI_F32 = np.float32(6.28318548)
assert TWO_PI_F32.view(np.uint32) == 0x40C90FDB


def smooth_truth(index, rows=SIZE, columns=SIZE):
    """A surface of many turns with slopes below 1.2 rad a pixel, different per index."""
    y, x = np.mgrid[0:rows, 0:columns].astype(np.float64)
    slope_x = 0.15 + 0.05 * (index % 7)
    slope_y = 0.4 - 0.03 * (index % 5)
    bump = (2.0 + index % 3) * np.sin(2 * np.pi * x / columns * (1 + index % 2))
    return slope_x * x + slope_y * y + bump * np.cos(2 * np.pi * y / rows)


def wrapped_of(truth):
    return np.angle(np.exp(1j * truth)).astype(np.float32)


def mask_for(index, rows=SIZE, columns=SIZE):
    """A random sprinkle plus a bar that leaves the rest connected around it."""
    rng = np.random.default_rng(100 + index)
    mask = rng.random((rows, columns)) < 0.05
    top = 30 + 5 * index
    mask[top : top + 6, 20 : columns - 20] = True
    return mask


def run_together(jobs):
    """Runs every job in its own thread, all released at once; returns their results
    in job order and re-raises the first failure."""
    barrier = threading.Barrier(len(jobs))
    results = [None] * len(jobs)
    errors = []

    def runner(position, job):
        try:
            barrier.wait()
            results[position] = job()
        except BaseException as error:  # reported in the main thread
            errors.append(error)

    threads = [threading.Thread(target=runner, args=(i, job)) for i, job in enumerate(jobs)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]
    return results


def whole_turns(wrapped, out):
    """Per-pixel integer k with out == float32(float64(wrapped) + float64(TWO_PI_F32) * k),
    or an assertion error naming the first pixel where no such k exists."""
    step = np.float64(TWO_PI_F32)
    k = np.rint((out.astype(np.float64) - wrapped.astype(np.float64)) / step)
    rebuilt = (wrapped.astype(np.float64) + step * k).astype(np.float32)
    bad = np.argwhere(rebuilt.view(np.uint32) != out.view(np.uint32))
    assert bad.size == 0, f"not a whole number of turns at pixel {tuple(map(int, bad[0]))}"
    return k.astype(np.int64)


def assert_smooth_across_clear_neighbours(clear, data, labels=None):
    for first, second in ((np.s_[:-1, :], np.s_[1:, :]), (np.s_[:, :-1], np.s_[:, 1:])):
        both = clear[first] & clear[second]
        step = np.abs(data[second].astype(np.float64) - data[first])
        assert np.all(step[both] < np.pi)
        if labels is not None:
            assert np.all(labels[first][both] == labels[second][both])


def assert_valid_unwrapping(wrapped, mask, result, labels, truth):
    """What holds for any correct result of a smooth input, whatever rand() gave."""
    assert isinstance(result, np.ma.MaskedArray) and result.dtype == np.float32
    np.testing.assert_array_equal(np.ma.getmaskarray(result), mask)
    data = np.ma.getdata(result)
    clear = ~mask
    # Excluded pixels keep their input, bit for bit.
    assert np.array_equal(data[mask].view(np.uint32), wrapped[mask].view(np.uint32))
    whole_turns(wrapped[clear], data[clear])
    # Clear neighbours are always joined, so on a smooth input they agree to within
    # pi and share their region.
    assert_smooth_across_clear_neighbours(clear, data, labels)
    # Within a region the result is the truth plus one constant number of turns.
    for region in np.unique(labels[clear]):
        offsets = (data[labels == region] - truth[labels == region]) / (2 * np.pi)
        assert np.ptp(np.rint(offsets)) == 0
        np.testing.assert_allclose(offsets, np.rint(offsets), atol=1e-3)


@pytest.fixture(scope="module")
def inputs():
    cases = []
    for index in range(THREADS):
        truth = smooth_truth(index)
        cases.append((truth, wrapped_of(truth), mask_for(index)))
    return cases


@pytest.fixture(scope="module")
def noisy_inputs(inputs):
    """The same surfaces with strong noise: loops of links disagree, so the order of
    the links, and with it the seed, changes the result."""
    rng = np.random.default_rng(7)
    return [(wrapped_of(truth + rng.normal(0, 1.0, truth.shape)), mask)
            for truth, _, mask in inputs]


def test_whole_turn_check_rejects_results_off_by_one_unit_in_the_last_place():
    wrapped = np.array([3.0, -3.0, 0.5], np.float32)
    good = (wrapped.astype(np.float64) + np.float64(TWO_PI_F32) * np.array([0, 1, -2])).astype(
        np.float32)
    np.testing.assert_array_equal(whole_turns(wrapped, good), [0, 1, -2])
    nudged = good.copy()
    nudged[1] = np.nextafter(nudged[1], np.float32(10))
    with pytest.raises(AssertionError, match=r"pixel \(1,\)"):
        whole_turns(wrapped, nudged)
    # Summed in single precision (two roundings) the value differs from the engine's
    # single rounding of the double sum; the check must take only the latter.
    start = np.array([-2.991], np.float32)
    single = start + TWO_PI_F32 * np.float32(3)
    double = (start.astype(np.float64) + np.float64(TWO_PI_F32) * 3).astype(np.float32)
    assert single[0] != double[0]
    np.testing.assert_array_equal(whole_turns(start, double), [3])
    with pytest.raises(AssertionError, match="not a whole number"):
        whole_turns(start, single)


@pytest.mark.parametrize(
    "masked, wrap_around",
    [
        (True, False),         # masks mix scored and seed-scored pixels: the seed decides
        (False, (True, True)),  # both edges joined and nothing masked: every pixel scored
    ],
)
def test_seeded_calls_in_many_threads_equal_the_same_calls_made_in_turn(
        noisy_inputs, masked, wrap_around):
    calls = []
    for index, (wrapped, mask) in enumerate(noisy_inputs):
        calls.append((wrapped, mask if masked else None, 1000 + 7919 * index))

    def call(wrapped, mask, seed):
        return phasemerge.unwrap(wrapped, mask, wrap_around=wrap_around, seed=seed,
                                 return_labels=True)

    expected = [call(*arguments) for arguments in calls]
    if masked:
        # Where the seed decides, a thread that drew another call's numbers would show.
        wrapped, mask, seed = calls[0]
        assert np.any(np.ma.getdata(call(wrapped, mask, seed + 1)[0])
                      != np.ma.getdata(expected[0][0]))

    def job(arguments):
        return lambda: [call(*arguments) for _ in range(CALLS_PER_THREAD)]

    for arguments, (want, want_labels), runs in zip(calls, expected,
                                                     run_together([job(a) for a in calls])):
        for result, labels in runs:
            assert type(result) is type(want) and result.dtype == want.dtype
            assert np.ma.getdata(result).tobytes() == np.ma.getdata(want).tobytes()
            np.testing.assert_array_equal(np.ma.getmaskarray(result), np.ma.getmaskarray(want))
            assert labels.tobytes() == want_labels.tobytes()
    # The inputs differ, so equal results would mean the threads saw one another's data.
    assert len({np.ma.getdata(r).tobytes() for r, _ in expected}) == THREADS


def test_unseeded_calls_in_many_threads_are_valid_unwrappings(inputs):
    before = [(wrapped.copy(), mask.copy()) for _, wrapped, mask in inputs]

    def job(wrapped, mask):
        return lambda: [phasemerge.unwrap(wrapped, mask, seed=None, return_labels=True)
                        for _ in range(CALLS_PER_THREAD)]

    outcomes = run_together([job(wrapped, mask) for _, wrapped, mask in inputs])
    for (truth, wrapped, mask), runs, (wrapped_before, mask_before) in zip(
            inputs, outcomes, before):
        for result, labels in runs:
            assert_valid_unwrapping(wrapped, mask, result, labels, truth)
        assert wrapped.tobytes() == wrapped_before.tobytes()
        np.testing.assert_array_equal(mask, mask_before)


# --- the compiled module, called directly ----------------------------------------------


@pytest.fixture(scope="module")
def binding():
    from phasemerge import _legacy

    return _legacy.ffi, _legacy.lib


def module_call(binding, wrapped, mask_bytes, wrap_x, wrap_y):
    """One lib.unwrap2D on fresh arrays; returns the output array."""
    ffi, lib = binding
    rows, columns = wrapped.shape
    out = np.full(wrapped.shape, np.nan, np.float32)
    result = lib.unwrap2D(ffi.from_buffer("float[]", wrapped), ffi.from_buffer("float[]", out),
                          ffi.from_buffer("unsigned char[]", mask_bytes), columns, rows,
                          wrap_x, wrap_y)
    assert result is None
    return out


def test_module_calls_in_many_threads_with_every_pixel_scored_equal_calls_in_turn(
        binding, inputs):
    # With both edges joined and nothing masked every pixel gets a computed score, so
    # the shared rand() stream cannot change the result: it must match bit for bit.
    clear = np.zeros((SIZE, SIZE), np.uint8)
    expected = [module_call(binding, wrapped, clear, 1, 1) for _, wrapped, _ in inputs]

    def job(wrapped):
        return lambda: [module_call(binding, wrapped, clear.copy(), 1, 1)
                        for _ in range(CALLS_PER_THREAD)]

    outcomes = run_together([job(wrapped) for _, wrapped, _ in inputs])
    for (_, wrapped, _), want, runs in zip(inputs, expected, outcomes):
        whole_turns(wrapped, want)
        for out in runs:
            assert out.tobytes() == want.tobytes()


def test_masked_module_calls_in_many_threads_are_valid_unwrappings(binding, inputs):
    def mask_bytes(mask, index):
        # 1 (filled with the minimum clear phase) on the bar, 2 (kept) on the sprinkle.
        data = mask.astype(np.uint8) * 2
        top = 30 + 5 * index
        data[top : top + 6, 20 : SIZE - 20] = 1
        return data

    masks = [mask_bytes(mask, index) for index, (_, _, mask) in enumerate(inputs)]

    def job(wrapped, data):
        return lambda: [module_call(binding, wrapped, data, 0, 0)
                        for _ in range(CALLS_PER_THREAD)]

    outcomes = run_together([job(wrapped, data) for (_, wrapped, _), data in zip(inputs, masks)])
    for (_, wrapped, _), data, runs in zip(inputs, masks, outcomes):
        clear = data == 0
        for out in runs:
            turns = whole_turns(wrapped[clear], out[clear])
            assert np.array_equal(out[data == 2].view(np.uint32),
                                  wrapped[data == 2].view(np.uint32))
            assert np.all(out[data == 1] == out[clear].min())
            assert_smooth_across_clear_neighbours(clear, out)
            assert np.ptp(turns) > 0  # the input really wraps
