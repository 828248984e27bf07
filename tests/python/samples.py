"""Small inputs and comparisons shared by the Python tests."""

import numpy as np

TWO_PI = 2 * np.pi


def wrap(phase):
    """``phase`` wrapped into [-pi, pi]."""
    return np.angle(np.exp(1j * phase))


def smooth_surface(rows=48, columns=64):
    """A surface spanning many turns, with slopes well below pi per pixel."""
    y, x = np.mgrid[0:rows, 0:columns]
    return 0.35 * x + 0.2 * y + 6.0 * np.exp(-((x - 40) ** 2 + (y - 20) ** 2) / 150.0)


def turns_against(result, truth):
    """Whole turns between result and truth on every pixel that the result does not
    mask (which must be the truth plus whole turns); 0 under the mask."""
    clear = ~np.ma.getmaskarray(result)
    q = np.where(clear, (np.ma.getdata(result).astype(np.float64) - truth) / TWO_PI, 0.0)
    k = np.rint(q)
    np.testing.assert_allclose(q, k, atol=1e-4)
    return k.astype(np.int64)


def bits(array):
    """The bit patterns of a float array (or a MaskedArray's data), so that -0.0 and
    NaN payloads count in comparisons. For long double, whose padding bytes carry
    nothing, the value and the sign bit stand in for the pattern."""
    data = np.ascontiguousarray(np.ma.getdata(array))
    if data.dtype.kind == "f" and data.dtype.itemsize in (2, 4, 8):
        return data.view(np.dtype(f"u{data.dtype.itemsize}"))
    if data.dtype.kind == "f":
        return np.stack([data.astype(np.float64).view(np.uint64), np.signbit(data)])
    return data


def assert_same_bits(actual, expected):
    assert np.ma.getdata(actual).dtype == np.ma.getdata(expected).dtype
    assert np.ma.getdata(actual).shape == np.ma.getdata(expected).shape
    np.testing.assert_array_equal(bits(actual), bits(expected))
    np.testing.assert_array_equal(np.ma.getmaskarray(actual), np.ma.getmaskarray(expected))


def ramp(rows=30, columns=40, slope=(0.3, 0.4)):
    """(truth, wrapped float64): a tilted plane of several turns and its wrapped phase."""
    y, x = np.mgrid[0:rows, 0:columns]
    truth = slope[0] * y + slope[1] * x
    return truth, np.angle(np.exp(1j * truth))


def stack(frames=3, rows=20, columns=24):
    """(frames, rows, columns) float64 wrapped phase, each frame a different plane."""
    return np.stack([ramp(rows, columns, (0.2 + 0.1 * k, 0.5 - 0.1 * k))[1]
                     for k in range(frames)])


# The scheduler_kwargs of a test's LocalCluster: without a dashboard its scheduler still
# serves a few HTTP routes, on port 8787 unless told otherwise, which another cluster on
# the machine may hold (and the warning about that is an error here).
FREE_HTTP_PORT = {"dashboard_address": "127.0.0.1:0"}
