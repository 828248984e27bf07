"""Trust: the fringe guide and smooth='auto', components, phase noise and bridges."""

import math
import warnings

import numpy as np
import pytest

import phasemerge
import samples
from cli_runs import run_cli

TURN = 2 * math.pi


def right_share(unwrapped, truth, where=None):
    """The share of pixels on the most common whole-turn offset from the truth."""
    turns = np.rint((np.ma.getdata(unwrapped) - truth) / TURN)
    if where is not None:
        turns = turns[where]
    _, counts = np.unique(turns, return_counts=True)
    return counts.max() / turns.size


@pytest.fixture(scope="module")
def steep():
    """Fringes rising to 2.6 rad per pixel along x, with 0.3 rad of noise."""
    rng = np.random.default_rng(4)
    y, x = np.mgrid[0:160, 0:240].astype(float)
    truth = 2.6 * x ** 2 / (2 * 240) + 0.4 * y
    return samples.wrap(truth + rng.normal(0, 0.3, truth.shape)).astype(np.float32), truth


@pytest.fixture(scope="module")
def banks():
    """A smooth surface, two banks cut by an unmasked band of uniform phase (columns 140
    to 179); returns (wrapped, truth, band)."""
    rng = np.random.default_rng(8)
    y, x = np.mgrid[0:200, 0:320].astype(float)
    truth = 0.05 * x + 0.03 * y + 2.5 * np.sin(x / 70) * np.cos(y / 50)
    phase = truth + rng.normal(0, 0.3, truth.shape)
    band = (x >= 140) & (x < 180)
    phase[band] = rng.uniform(-np.pi, np.pi, int(band.sum()))
    return samples.wrap(phase).astype(np.float32), truth, band


# --- the fringe guide -------------------------------------------------------------------------


@pytest.mark.parametrize("options, good", [
    (dict(smooth=3), False), (dict(smooth=9), False),
    (dict(smooth=5, fringe=True), True), (dict(smooth=9, fringe=True), True),
    (dict(smooth="auto"), True)])
def test_steep_fringes_need_the_fringe_guide(steep, options, good):
    wrapped, truth = steep
    share = right_share(phasemerge.unwrap(wrapped, **options), truth)
    if good:
        assert share > 0.9999
    else:
        assert share < 0.9


def band_scene(seed, size=128, width=25):
    """A smooth surface with 0.4 rad of noise (a corner of one of about ten turns over
    four times the size, bending by up to 0.0013 rad per pixel squared), cut by an
    unmasked, winding band of uniform phase `width` pixels wide (about three times the
    9 x 9 box of "auto"); returns (wrapped, truth, band)."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:size, 0:size] / (4 * size - 1)
    f = (np.sin(2.4 * x + 0.3) * np.cos(1.9 * y - 0.4) + 0.8 * (x - 0.4) ** 2
         + 0.6 * np.exp(-((x - 0.3) ** 2 + (y - 0.7) ** 2) / 0.04))
    truth = 60.0 * (f - f.min()) / (f.max() - f.min()) - 30.0
    phase = truth + rng.normal(0, 0.4, truth.shape)
    column = np.arange(size)[None, :]
    centre = size / 2 + 0.05 * size * np.sin(24 * y)
    band = np.abs(column - centre) < width / 2
    phase[band] = rng.uniform(-np.pi, np.pi, int(band.sum()))
    return samples.wrap(phase).astype(np.float32), truth, band


@pytest.mark.parametrize("seed", [0, 1, 2, 3])
def test_auto_carries_the_surface_across_a_decorrelated_band(seed):
    # Where the band is wider than the largest ordinary box, its guide would carry the
    # band's noise and leave the banks a turn apart as often as not; the widened box
    # continues the surface from both banks.
    wrapped, truth, band = band_scene(seed)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", phasemerge.ResidueWarning)
        one = phasemerge.unwrap(wrapped, smooth="auto")
        many = phasemerge.unwrap(wrapped, smooth="auto", workers=3)
    assert right_share(one, truth, ~band) == 1.0
    samples.assert_same_bits(many, one)


@pytest.mark.parametrize("options", [dict(smooth=7, fringe=True), dict(smooth="auto")])
def test_fringe_guide_same_for_every_worker_count_and_frame_alone(steep, options):
    wrapped, _ = steep
    stack = np.stack([wrapped, wrapped[::-1, ::-1].copy()])
    mask = np.zeros(stack.shape, bool)
    mask[:, 40:50, 60:90] = True
    one = phasemerge.unwrap(stack, mask, wrap_around=(False, True), **options)
    for workers in (2, 3):
        many = phasemerge.unwrap(stack, mask, wrap_around=(False, True), workers=workers,
                                 **options)
        samples.assert_same_bits(np.ma.getdata(many), np.ma.getdata(one))
    alone = phasemerge.unwrap(stack[1], mask[1], wrap_around=(False, True), **options)
    samples.assert_same_bits(np.ma.getdata(alone), np.ma.getdata(one[1]))
    # Every output is still its input plus whole turns.
    turns = (np.ma.getdata(one) - stack) / TURN
    assert np.allclose(turns, np.rint(turns), atol=1e-4)


def test_residues_of_the_fringe_guide(steep):
    wrapped, _ = steep
    box = phasemerge.residues(wrapped, smooth=9, return_density=True)[1]
    fringe = phasemerge.residues(wrapped, smooth=9, fringe=True, return_density=True)[1]
    auto = phasemerge.residues(wrapped, smooth="auto", return_density=True)[1]
    assert fringe < box / 10 and auto < box / 10


@pytest.mark.parametrize("options, error, text", [
    (dict(smooth="fast"), ValueError, "'auto'"),
    (dict(fringe=True), ValueError, "needs a window"),
    (dict(smooth=65, fringe=True), ValueError, "up to 63"),
    (dict(smooth=5, fringe=1), TypeError, "bool"),
    (dict(smooth="auto", axes=(0, 1, 2)), ValueError, "2D frames"),
    (dict(return_components=True, axes=(0, 1, 2)), ValueError, "2D frames"),
])
def test_bad_trust_arguments(options, error, text):
    with pytest.raises(error, match=text):
        phasemerge.unwrap(np.zeros((4, 8, 8), np.float32), **options)


def test_dask_and_xarray_give_the_numpy_results(steep):
    dask_array = pytest.importorskip("dask.array")
    xarray = pytest.importorskip("xarray")
    wrapped, _ = steep
    stack = np.stack([wrapped, wrapped[::-1].copy(), wrapped[:, ::-1].copy()])
    mask = np.zeros(wrapped.shape, bool)
    mask[10:20, 30:60] = True
    expected = phasemerge.unwrap(stack, mask, smooth="auto", return_labels=True,
                                 return_components=True)
    lazy = phasemerge.unwrap(dask_array.from_array(stack, chunks=(1, 80, 80)), mask,
                             smooth="auto", return_labels=True, return_components=True)
    assert all(isinstance(part, dask_array.Array) for part in lazy)
    for got, want in zip(lazy, expected):
        samples.assert_same_bits(got.compute(), np.ma.filled(want, np.nan)
                                 if isinstance(want, np.ma.MaskedArray) else want)
    array = xarray.DataArray(stack, dims=("t", "y", "x"), name="phase")
    held = phasemerge.unwrap(array, mask, smooth="auto", return_components=True, bridge=True)
    assert held[1].name == "phase_components" and held[1].dims == ("t", "y", "x")
    np.testing.assert_array_equal(held[1].values, expected[2])
    assert isinstance(held[2], list)
    with pytest.raises(TypeError, match="numpy input"):
        phasemerge.unwrap(dask_array.zeros((8, 8), chunks=4), smooth="auto", bridge=True)


def test_residue_warning_names_the_new_options():
    rng = np.random.default_rng(3)
    wrapped = samples.wrap(rng.normal(0, 1.4, (64, 64))).astype(np.float32)
    with pytest.warns(phasemerge.ResidueWarning) as caught:
        phasemerge.unwrap(wrapped)
    text = str(caught[0].message)
    assert "smooth=auto" in text and "return_components=True" in text
    # With smooth="auto" the warning names the guide in use and does not advise it again.
    noise = rng.uniform(-np.pi, np.pi, (64, 64)).astype(np.float32)
    with pytest.warns(phasemerge.ResidueWarning) as caught:
        phasemerge.unwrap(noise, smooth="auto")
    assert caught[0].message.smooth == "auto"
    text = str(caught[0].message)
    assert "the guide that follows the fringes" in text and "smooth=auto" not in text


# --- components -------------------------------------------------------------------------------


def ramp_with_patch(offset_turns, size=(120, 150), patch=(slice(30, 70), slice(40, 90))):
    rng = np.random.default_rng(1)
    y, x = np.mgrid[0:size[0], 0:size[1]].astype(float)
    truth = 0.21 * x + 0.13 * y
    wrapped = samples.wrap(truth + rng.normal(0, 0.2, truth.shape)).astype(np.float32)
    unwrapped = phasemerge.unwrap(wrapped)
    unwrapped[patch] += offset_turns * TURN
    return wrapped, unwrapped, truth, patch


def test_a_patch_a_turn_off_is_a_component_of_its_own():
    wrapped, unwrapped, truth, patch = ramp_with_patch(1)
    found = phasemerge.components(wrapped, unwrapped)
    assert found.dtype == np.int32 and found.shape == wrapped.shape
    inside = np.zeros(wrapped.shape, bool)
    inside[patch] = True
    # A rim of a few pixels along the patch's edge is doubtful (boxes straddle it).
    assert set(np.unique(found[inside])) <= {0, 2} and (found[inside] == 2).mean() > 0.7
    assert set(np.unique(found[~inside])) <= {0, 1} and (found[~inside] == 1).mean() > 0.95
    # Every non-zero component is right on its own.
    for label in range(1, found.max() + 1):
        assert right_share(unwrapped, truth, found == label) == 1.0
    # Below the minimum size the patch is set to 0 and does not regrow.
    small = phasemerge.components(wrapped, unwrapped, min_size=5000)
    assert (small[inside] == 0).all() and small.max() == 1


@pytest.fixture(scope="module")
def four_looks():
    """A ramp in four looks of coherence 0.3 (phase noise of about 1.3 rad, residues at
    about one loop in six), unwrapped with smooth="auto"; returns (wrapped, unwrapped,
    truth)."""
    rng = np.random.default_rng(0)
    y, x = np.mgrid[0:160, 0:160].astype(float)
    truth = 0.25 * x + 0.15 * y
    a = rng.normal(size=(4,) + truth.shape) + 1j * rng.normal(size=(4,) + truth.shape)
    b = rng.normal(size=a.shape) + 1j * rng.normal(size=a.shape)
    second = 0.3 * a + math.sqrt(1 - 0.3 ** 2) * b
    wrapped = np.angle((a * np.conj(second)).sum(0) * np.exp(1j * truth)).astype(np.float32)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", phasemerge.ResidueWarning)
        unwrapped = phasemerge.unwrap(wrapped, smooth="auto")
    return wrapped, unwrapped, truth


def test_components_set_apart_the_wrong_pixels_of_noisy_coherent_phase(four_looks):
    # The result is right but for pixels that noise left near half a turn and a few
    # small patches; the components must leave them out of the largest component while
    # still covering most of the image (the noise limit leaves coherent phase alone).
    wrapped, unwrapped, truth = four_looks
    turns = np.rint((unwrapped - truth) / TURN)
    _, counts = np.unique(turns, return_counts=True)
    wrong = turns != np.unique(turns)[np.argmax(counts)]
    assert 100 < wrong.sum() < 0.02 * wrong.size

    def figures(**options):
        found = phasemerge.components(wrapped, unwrapped, **options)
        return (wrong & (found == 1)).sum() / wrong.sum(), (found > 0).mean()

    leaked, covered = figures()
    assert leaked < 0.03 and covered > 0.85
    # Without the pixel-offset test the noisy pixels keep consistent links and leak in.
    assert figures(max_pixel_offset=10)[0] > 0.05
    # A lower noise limit takes coherent phase for decorrelated: at 1.45 rad a tenth of
    # this ramp reads so.
    assert figures(max_noise=1.45)[1] < covered - 0.05


def test_components_of_stacks_axes_and_excluded_pixels():
    wrapped, unwrapped, _, patch = ramp_with_patch(-1)
    mask = np.zeros(wrapped.shape, bool)
    mask[:, 100:103] = True
    stack = np.stack([wrapped, wrapped.T.copy().T])
    unwrapped_stack = np.stack([unwrapped, unwrapped])
    one = phasemerge.components(wrapped, unwrapped, mask)
    assert (one[mask] == 0).all()
    many = phasemerge.components(stack, unwrapped_stack, mask, workers=2)
    np.testing.assert_array_equal(many[0], one)
    np.testing.assert_array_equal(many[1], one)
    moved = phasemerge.components(np.moveaxis(stack, 0, -1), np.moveaxis(unwrapped_stack, 0, -1),
                                  mask, axes=(0, 1))
    np.testing.assert_array_equal(np.moveaxis(moved, -1, 0), many)
    # A masked result counts as excluded where it is masked.
    hidden = np.ma.MaskedArray(unwrapped, mask=mask)
    np.testing.assert_array_equal(phasemerge.components(wrapped, hidden), one)


@pytest.mark.parametrize("options, error", [
    (dict(min_size=-1), ValueError), (dict(min_fraction=2.0), ValueError),
    (dict(max_deviation=0), ValueError), (dict(max_noise="x"), TypeError),
    (dict(min_size=True), TypeError), (dict(cluster_residues=-1), ValueError),
    (dict(cluster_residues=2.5), TypeError), (dict(cluster_density=0), ValueError),
    (dict(cluster_density=1.5), ValueError), (dict(cluster_noise=-1), ValueError),
    (dict(max_pixel_offset=0), ValueError)])
def test_bad_component_settings(options, error):
    wrapped, unwrapped, _, _ = ramp_with_patch(0)
    with pytest.raises(error):
        phasemerge.components(wrapped, unwrapped, **options)


def test_components_shape_mismatch():
    wrapped, unwrapped, _, _ = ramp_with_patch(0)
    with pytest.raises(ValueError, match="shape"):
        phasemerge.components(wrapped, unwrapped[:10])


def test_unwrap_returns_components_after_labels():
    wrapped, _, truth, _ = ramp_with_patch(0)
    unwrapped, labels, found = phasemerge.unwrap(wrapped, return_labels=True,
                                                 return_components=True)
    samples.assert_same_bits(unwrapped, phasemerge.unwrap(wrapped))
    assert labels.max() == 1 and found.max() == 1 and (found == 1).mean() > 0.99
    np.testing.assert_array_equal(found, phasemerge.components(wrapped, unwrapped))


@pytest.mark.parametrize("sigma", [0.3, 0.8])
def test_phase_noise_estimates_the_noise(steep, sigma):
    _, truth = steep
    rng = np.random.default_rng(6)
    wrapped = samples.wrap(truth + rng.normal(0, sigma, truth.shape))
    noise = phasemerge.phase_noise(wrapped, window=9)
    assert noise.dtype == np.float32
    assert abs(np.median(noise[10:-10, 10:-10]) - sigma) < 0.25 * sigma
    mask = np.zeros(wrapped.shape, bool)
    mask[5, 5] = True
    assert np.isnan(phasemerge.phase_noise(wrapped, mask)[5, 5])


# --- bridges --------------------------------------------------------------------------------


def test_bridge_puts_banks_across_a_band_on_one_turn(banks):
    wrapped, truth, band = banks
    unwrapped = np.ma.getdata(phasemerge.unwrap(wrapped, smooth=5))
    shares = []
    for turns in (-1, 0, 1):
        moved = unwrapped.copy()
        moved[:, 180:] += turns * TURN  # the right bank moved, as an unlucky path leaves it
        shares.append(right_share(moved, truth, ~band))
        found = phasemerge.components(wrapped, moved)
        bridged, taken = phasemerge.bridge_components(moved, found)
        assert right_share(bridged, truth, ~band) > 0.999
        assert len(taken) == 1 and taken[0].confidence > 0.8
        assert (taken[0].first, taken[0].second) == (1, 2)
    assert sorted(shares)[1] < 0.7  # two of the three start wrong
    # Regions that a mask separates are bridged the same way.
    moved = np.ma.MaskedArray(unwrapped.copy(), mask=band)
    moved[:, 180:] += TURN
    found = phasemerge.components(wrapped, moved, band)
    bridged, taken = phasemerge.bridge_components(moved, found)
    assert right_share(bridged, truth, ~band) > 0.999 and len(taken) == 1
    assert isinstance(bridged, np.ma.MaskedArray)
    np.testing.assert_array_equal(np.ma.getmaskarray(bridged), band)
    # Through unwrap() itself, whatever the path did.
    result, components, bridges = phasemerge.unwrap(wrapped, smooth=5, return_components=True,
                                                    bridge=True)
    assert right_share(result, truth, ~band) > 0.999
    assert isinstance(bridges, list) and all(isinstance(b, phasemerge.Bridge) for b in bridges)


# The input as callers hold it: another dtype, another memory order, frames on other axes.
INPUT_LAYOUTS = {
    "float64": lambda a: (a.astype(np.float64), {}, [(Ellipsis,)]),
    "fortran order": lambda a: (np.asfortranarray(a), {}, [(Ellipsis,)]),
    "frames last": lambda a: (np.stack([a, a], axis=-1), dict(axes=(0, 1)),
                              [(Ellipsis, 0), (Ellipsis, 1)]),
}


@pytest.mark.parametrize("layout", INPUT_LAYOUTS)
@pytest.mark.parametrize("options", [{}, dict(smooth=5)])
def test_unwrap_components_and_bridges_whatever_the_input_layout(banks, layout, options):
    wrapped, _, _ = banks
    expected, found, taken = phasemerge.unwrap(wrapped, return_components=True, bridge=True,
                                               **options)
    phase, axes, frames = INPUT_LAYOUTS[layout](wrapped)
    result, got, bridges = phasemerge.unwrap(phase, return_components=True, bridge=True,
                                             **axes, **options)
    turns = np.rint((np.asarray(expected, np.float64) - wrapped) / TURN)
    for k, frame in enumerate(frames):
        np.testing.assert_array_equal(got[frame], found)
        np.testing.assert_array_equal(
            np.rint((np.asarray(result[frame], np.float64) - phase[frame]) / TURN), turns)
        assert [b._replace(frame=0) for b in bridges if b.frame == k] == taken


@pytest.mark.parametrize("case", ["half turn", "too far"])
def test_no_bridge_without_confidence(banks, case):
    wrapped, truth, band = banks
    unwrapped = np.ma.getdata(phasemerge.unwrap(wrapped, smooth=5)).copy()
    if case == "half turn":
        # The right bank half a turn off: facing pixels split between two turn counts.
        unwrapped[:, 180:] += TURN / 2
        wrapped = samples.wrap(unwrapped).astype(np.float32)
        found = phasemerge.components(wrapped, unwrapped)
    else:
        found = phasemerge.components(wrapped, unwrapped)
        # Two components 210 columns apart, beyond the farthest gap a bridge spans.
        found[:, 40:250] = 0
        found[:, 250:] = np.where(found[:, 250:] > 0, 2, 0)
        unwrapped[:, 250:] += TURN
    bridged, taken = phasemerge.bridge_components(unwrapped, found)
    assert taken == []
    samples.assert_same_bits(bridged, unwrapped)


def _bank_cases(banks):
    """(name, unwrapped, labels) of bridging problems on the banks fixture."""
    wrapped, truth, band = banks
    unwrapped = np.ma.getdata(phasemerge.unwrap(wrapped, smooth=5)).copy()
    shifted = unwrapped.copy()
    shifted[:, 180:] += TURN
    yield "right bank a turn up", shifted, phasemerge.components(wrapped, shifted)
    masked = np.ma.MaskedArray(unwrapped.copy(), mask=band)
    masked[:, 180:] -= 2 * TURN
    yield "masked band", masked, phasemerge.components(wrapped, masked, band)
    # Three strips cut by two bands, each strip on turns of its own: a chain of bridges.
    strips = unwrapped.copy()
    labels = np.zeros(strips.shape, np.int32)
    labels[:, :130], labels[:, 190:250], labels[:, 290:] = 1, 3, 2
    strips[:, 190:250] += TURN
    strips[:, 250:] -= 3 * TURN
    yield "three strips", strips, labels
    half = unwrapped.copy()
    half[:, 180:] += TURN / 2
    yield "half a turn", half, phasemerge.components(wrapped, shifted)
    # A stack along the first axis, float32, the second frame shifted the other way.
    stack = np.stack([shifted, unwrapped - np.where(band | (np.arange(320) < 180), 0, TURN)])
    found = np.stack([phasemerge.components(wrapped, frame) for frame in stack])
    yield "stack of two", stack.astype(np.float32), found


def test_engine_bridges_match_the_reference_estimator(banks):
    from phasemerge import trust

    for name, unwrapped, labels in _bank_cases(banks):
        fast = trust._bridge(unwrapped, labels, (-2, -1), trust._engine_bridges)
        plain = trust._bridge(unwrapped, labels, (-2, -1), trust._reference_bridges)
        samples.assert_same_bits(fast[0], plain[0])
        assert fast[1] == plain[1], name
        taken = {"half a turn": 0, "three strips": 2, "stack of two": 2}.get(name, 1)
        assert len(fast[1]) == taken, name
        moved = any(bridge.turns != 0 for bridge in fast[1])
        assert moved != np.array_equal(np.ma.getdata(fast[0]), np.ma.getdata(unwrapped)), name


@pytest.mark.parametrize("labels, error, text", [
    (lambda shape: np.full(shape, -1), ValueError, "between 0 and"),
    (lambda shape: np.full(shape, 2.0 ** 31), TypeError, "integers"),
    (lambda shape: np.full(shape, 2 ** 31, np.int64), ValueError, "between 0 and"),
    (lambda shape: np.ones(shape[:1], np.int32), ValueError, "shape"),
])
def test_bridge_refuses_bad_labels(labels, error, text):
    unwrapped = np.zeros((6, 7))
    with pytest.raises(error, match=text):
        phasemerge.bridge_components(unwrapped, labels(unwrapped.shape))


def test_command_line_components_and_auto(tmp_path, steep):
    wrapped, truth = steep
    np.save(tmp_path / "in.npy", wrapped)
    pytest.importorskip("matplotlib")
    done = run_cli(tmp_path, ["unwrap", "in.npy", "-o", "out.npy", "--smooth", "auto",
                              "--components", "comp.npy", "--preview", "p.png", "-q"])
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "p.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    out = np.load(tmp_path / "out.npy")
    samples.assert_same_bits(out, phasemerge.unwrap(wrapped, smooth="auto"))
    np.testing.assert_array_equal(np.load(tmp_path / "comp.npy"),
                                  phasemerge.components(wrapped, out))
    # With --residues as well, the residue map and the components are each their own.
    both = run_cli(tmp_path, ["unwrap", "in.npy", "-o", "out2.npy", "--smooth", "auto",
                              "--components", "comp2.npy", "--residues", "res.npy",
                              "--preview", "p2.png", "-q"])
    assert both.returncode == 0, both.stderr
    np.testing.assert_array_equal(np.load(tmp_path / "comp2.npy"), np.load(tmp_path / "comp.npy"))
    np.testing.assert_array_equal(np.load(tmp_path / "res.npy"),
                                  phasemerge.residues(wrapped, smooth="auto"))
    rng = np.random.default_rng(3)
    np.save(tmp_path / "noisy.npy", samples.wrap(rng.normal(0, 1.4, (64, 64))))
    noisy = run_cli(tmp_path, ["unwrap", "noisy.npy", "-o", "n.npy", "-q"])
    assert "--smooth auto" in noisy.stderr and "--components FILE" in noisy.stderr
    bad = run_cli(tmp_path, ["unwrap", "in.npy", "-o", "x.npy", "--smooth", "fast"])
    assert bad.returncode == 2



# --- the binding's trust entries --------------------------------------------------------------


def _trust_arrays():
    wrapped = samples.wrap(np.add.outer(np.arange(12.0), np.arange(14.0)) * 0.3)
    wrapped = wrapped[None].astype(np.float32)
    return wrapped, np.zeros(wrapped.shape, np.uint8), np.zeros(wrapped.shape, np.int32)


# (id, the call on the arrays of _trust_arrays: wrapped, mask, turns)
OVERLAPPING_OUTPUTS = [
    ("components over turns", lambda w, m, t: phasemerge._core.components(w, m, t, t)),
    ("components over wrapped",
     lambda w, m, t: phasemerge._core.components(w, m, t, w.view(np.int32))),
    ("noise over wrapped", lambda w, m, t: phasemerge._core.phase_noise(w, m, w)),
]


@pytest.mark.parametrize("call", [row[1] for row in OVERLAPPING_OUTPUTS],
                         ids=[row[0] for row in OVERLAPPING_OUTPUTS])
def test_trust_entries_refuse_an_output_over_an_input(call):
    wrapped, mask, turns = _trust_arrays()
    before = wrapped.copy(), turns.copy()
    with pytest.raises(ValueError, match="out overlaps another array of the call"):
        call(wrapped, mask, turns)
    samples.assert_same_bits(wrapped, before[0])
    np.testing.assert_array_equal(turns, before[1])


def _bridge_arrays():
    values = np.zeros((1, 6, 7))
    labels = np.ones(values.shape, np.int32)
    included = np.ones(values.shape, np.uint8)
    return values, labels, included


@pytest.mark.parametrize("change, error, text", [
    (lambda v, l, i, t, s: (v, l, i, v.view(np.int64), s), ValueError,
     "turns overlaps another array of the call"),
    (lambda v, l, i, t, s: (v, l[:, :3], i, t, s), ValueError, "shape of values"),
    (lambda v, l, i, t, s: (v, l, i, t, {**s, "minimum_pairs": 0}), ValueError,
     "bridge settings"),
    (lambda v, l, i, t, s: (v, l, i, t, {**s, "maximum_turns": math.inf}), ValueError,
     "bridge settings"),
])
def test_bridge_entry_refusals(change, error, text):
    from phasemerge import trust

    values, labels, included = _bridge_arrays()
    turns = np.full(values.shape, 5, np.int64)
    v, l, i, t, settings = change(values, labels, included, turns, trust._engine_settings())
    with pytest.raises(error, match=text):
        phasemerge._core.bridges(v, l, i, t, **settings)
    samples.assert_same_bits(values, np.zeros((1, 6, 7)))
    np.testing.assert_array_equal(turns, 5)
