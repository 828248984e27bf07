"""Multi-echo phase: unwrap_echoes, field_map, magnitude_mask and the echoes subcommand.

The phantom is a small head-like ellipsoid with a field of a few hundred Hz, a smooth
offset at echo time zero and magnitude decaying with T2*: every echo can be unwrapped in
space on its own, so what is checked is what the echo path adds, the turns between
echoes, the offset and the fit.
"""

import json

import numpy as np
import pytest

import phasemerge
from cli_runs import run_cli
from phasemerge import echoes as echo_module

TURN = 2 * np.pi
UNIFORM = (0.004, 0.008, 0.012, 0.016)  # first echo time = spacing: a whole ratio
SHIFTED = (0.003, 0.0075, 0.012, 0.0165)  # t1 / (t2 - t1) = 2/3


def phantom(times=UNIFORM, noise=0.03, shape=(24, 24, 12), bipolar_step=None, seed=0):
    """(phase, magnitude, truth, field Hz, offset, object) with echoes first, float32."""
    rng = np.random.default_rng(seed)
    x, y, z = np.meshgrid(*[np.linspace(-n / 24, n / 24, n) for n in shape], indexing="ij")
    inside = (x / 0.9) ** 2 + (y / 0.8) ** 2 + (z / 0.45) ** 2 < 1
    bump = np.exp(-((x - 0.2) ** 2 + (y + 0.3) ** 2 + z ** 2) / 0.4)
    field = 200 * x * y + 150 * bump - 60 * z + 30
    offset = 0.9 * np.sin(x + 1) + 0.5 * y * z + 0.8
    t = np.asarray(times)[:, None, None, None]
    truth = offset + TURN * field * t
    if bipolar_step is not None:
        even = (np.arange(len(times)) % 2 == 1)[:, None, None, None]
        truth = truth + even * bipolar_step(x, y, z)
    signal = inside * np.exp(-t / 0.04)
    noisy = signal * np.exp(1j * truth) + noise * (rng.normal(size=truth.shape)
                                                   + 1j * rng.normal(size=truth.shape))
    return (np.angle(noisy).astype(np.float32), np.abs(noisy).astype(np.float32), truth,
            field, offset, inside)


def turns(out, truth):
    return np.rint((np.ma.getdata(out).astype(np.float64) - truth) / TURN).astype(int)


@pytest.fixture(scope="module")
def uniform():
    return phantom(UNIFORM)


@pytest.mark.parametrize("times", [UNIFORM, SHIFTED], ids=["whole-ratio", "shifted"])
def test_every_voxel_is_on_the_true_turn_where_each_echo_alone_is_not(times):
    phase, magnitude, truth, _, offset, inside = phantom(times)
    result = phasemerge.unwrap_echoes(phase, times, magnitude)
    np.testing.assert_array_equal(result.valid, inside)  # the automatic mask
    assert np.all(turns(result.phase, truth)[:, inside] == 0)
    error = np.angle(np.exp(1j * (result.offset - offset)))[inside]
    assert np.abs(error).max() < 0.35 and np.sqrt(np.mean(error ** 2)) < 0.1
    # Each echo unwrapped alone is right in space but off by whole turns between echoes.
    alone = np.stack([turns(phasemerge.unwrap(phase[e], ~inside, axes=(0, 1, 2),
                                              quality=magnitude[e]), truth[e])
                      for e in range(len(times))])[:, inside]
    assert all(len(np.unique(echo)) == 1 for echo in alone)
    assert len(np.unique(alone[:, 0])) > 1


def test_the_field_map_costs_only_what_the_noise_costs(uniform):
    phase, magnitude, truth, field, _, inside = uniform
    result = phasemerge.unwrap_echoes(phase, UNIFORM, magnitude, return_field_map=True)
    on_truth = phase + TURN * np.rint((truth - phase) / TURN)
    ideal = phasemerge.field_map(on_truth, UNIFORM, magnitude, ~inside, offset=result.offset)
    np.testing.assert_allclose(result.field_map[inside], ideal.hz[inside], atol=1e-3)
    np.testing.assert_allclose(result.field_map_std[inside], ideal.std_hz[inside], rtol=1e-3,
                               atol=1e-4)
    assert np.all(np.isnan(result.field_map[~inside]))
    rms = np.sqrt(np.mean((result.field_map[inside] - field[inside]) ** 2))
    assert rms < 3.0  # Hz, of a field of +-200 Hz
    # With a fitted intercept the fit needs no offset and is unbiased; its standard error
    # describes its actual error.
    free = phasemerge.field_map(np.ma.getdata(result.phase), UNIFORM, magnitude, result.mask)
    error = free.hz[inside] - field[inside]
    assert abs(np.mean(error)) < 0.5
    assert 0.5 < np.sqrt(np.mean(error ** 2)) / np.sqrt(np.mean(free.std_hz[inside] ** 2)) < 2


def test_axis_and_complex_input_change_nothing(uniform):
    phase, magnitude, truth, _, _, inside = uniform
    first = phasemerge.unwrap_echoes(phase, UNIFORM, magnitude, return_field_map=True)
    last = phasemerge.unwrap_echoes(np.moveaxis(phase, 0, -1), UNIFORM,
                                    np.moveaxis(magnitude, 0, -1), axis=-1,
                                    return_field_map=True)
    np.testing.assert_array_equal(np.moveaxis(np.ma.getdata(last.phase), -1, 0),
                                  np.ma.getdata(first.phase))
    np.testing.assert_array_equal(np.moveaxis(np.ma.getmaskarray(last.phase), -1, 0),
                                  np.ma.getmaskarray(first.phase))
    np.testing.assert_array_equal(last.field_map, first.field_map)
    # An echo axis between the spatial axes.
    middle = phasemerge.unwrap_echoes(np.moveaxis(phase, 0, 2), UNIFORM,
                                      np.moveaxis(magnitude, 0, 2), axis=2)
    np.testing.assert_array_equal(np.moveaxis(np.ma.getdata(middle.phase), 2, 0),
                                  np.ma.getdata(first.phase))
    np.testing.assert_array_equal(np.moveaxis(np.ma.getmaskarray(middle.phase), 2, 0),
                                  np.ma.getmaskarray(first.phase))
    signal = magnitude * np.exp(1j * phase.astype(np.float64))
    from_complex = phasemerge.unwrap_echoes(signal, UNIFORM)
    assert np.all(turns(from_complex.phase, truth)[:, inside] == 0)
    assert from_complex.phase.dtype == np.float64


def test_workers_do_not_change_the_result(uniform, monkeypatch):
    phase, magnitude, _, _, _, _ = uniform
    monkeypatch.setattr(echo_module, "_PIECE", 512)  # many pieces on the small phantom
    one = phasemerge.unwrap_echoes(phase, UNIFORM, magnitude, workers=1, return_field_map=True)
    three = phasemerge.unwrap_echoes(phase, UNIFORM, magnitude, workers=3,
                                     return_field_map=True)
    np.testing.assert_array_equal(np.ma.getdata(one.phase), np.ma.getdata(three.phase))
    np.testing.assert_array_equal(one.field_map_std, three.field_map_std)


def plain_place(table, times, template, start, offset, magnitude):
    """The temporal step voxel by voxel, as written in place_echoes' contract."""
    out = table.astype(np.float64).copy()
    order = sorted(range(len(times)), key=lambda e: (abs(times[e] - times[template]), e))
    for v in range(table.shape[1]):
        placed_t, placed_y, placed_w = [times[template]], [start[v]], [magnitude[template, v] ** 2]
        out[template, v] = table[template, v] + TURN * round(
            (start[v] + offset[v] - table[template, v]) / TURN)
        for e in order[1:]:
            slope = (sum(w * t * y for w, t, y in zip(placed_w, placed_t, placed_y))
                     / sum(w * t * t for w, t in zip(placed_w, placed_t)))
            here = table[e, v] - offset[v]
            k = round((times[e] * slope - here) / TURN)
            placed_t.append(times[e])
            placed_y.append(here + TURN * k)
            placed_w.append(magnitude[e, v] ** 2)
            out[e, v] = table[e, v] + TURN * k
    return out


def temporal_case(voxels=300, seed=4):
    """(table, times, start, offset, magnitude): five echoes, the template echo 2."""
    rng = np.random.default_rng(seed)
    times = np.array([0.002, 0.005, 0.009, 0.0125, 0.02])
    field = rng.uniform(-300, 300, voxels)
    offset = rng.uniform(-np.pi, np.pi, voxels)
    truth = offset + TURN * field * times[:, None] + rng.normal(0, 0.2, (5, voxels))
    table = np.angle(np.exp(1j * truth))
    magnitude = rng.uniform(0.2, 1.0, (5, voxels))
    start = truth[2] - offset + TURN * rng.integers(-1, 2, voxels)
    return table, times, start, offset, magnitude


@pytest.mark.parametrize("place", [echo_module.place_echoes, echo_module.place],
                         ids=["numpy", "compiled"])
def test_the_temporal_step_matches_its_plain_reference(place):
    table, times, start, offset, magnitude = temporal_case()
    out = table.copy()
    place(table, times, 2, start, offset[None], np.ones(table.shape[1], bool), out, magnitude, 1e-3)
    expected = plain_place(table, times, 2, start, offset, magnitude)
    np.testing.assert_array_equal(np.rint((out - table) / TURN), np.rint((expected - table) / TURN))
    np.testing.assert_allclose(out, expected, rtol=0, atol=1e-12)


def echo_table(values, layout):
    """``values`` (echoes, voxels) as a table of that layout: echoes first, or the
    transposed view of a voxels-first array (the NIfTI order)."""
    if layout == "echoes first":
        return np.ascontiguousarray(values)
    return np.ascontiguousarray(values.T).T


@pytest.mark.parametrize("layout", ["echoes first", "echoes last"])
@pytest.mark.parametrize("work, weights, parities, floor", [
    (np.float32, np.float32, 1, 1e-3),
    (np.float32, np.float64, 2, 1e-3),
    (np.float64, np.float32, 1, 0.0),
    (np.float64, np.float64, 2, 0.05),
    (np.float32, None, 1, 0.0),
    (np.float64, np.uint16, 1, 7.5),
    (np.float32, np.float16, 2, 0.3),
    (np.float64, ">f4", 1, 1e-3),
])
def test_the_compiled_temporal_step_equals_the_numpy_one(layout, work, weights, parities, floor):
    table, times, start, offset, magnitude = temporal_case(voxels=2000, seed=7)
    table = echo_table(table.astype(work), layout)
    if weights is None:
        magnitude = None
    else:
        scale = 1000 if np.dtype(weights).kind == "u" else 1
        magnitude = echo_table((magnitude * scale).astype(weights), layout)
        magnitude[:, :40] = 0  # no magnitude: the floor, or equal weights without one
    offsets = np.stack([offset, offset[::-1]])[:parities]
    included = np.random.default_rng(1).random(table.shape[1]) > 0.3
    outs = [np.full_like(table, np.nan), echo_table(np.full(table.shape, np.nan, work), layout)]
    numpy_map = echo_module.place_echoes(table, times, 2, start, offsets, included, outs[0],
                                         magnitude, floor, field=True, threads=2)
    compiled_map = echo_module.place(table, times, 2, start, offsets, included, outs[1],
                                     magnitude, floor, field=True, threads=3)
    np.testing.assert_array_equal(outs[1], outs[0])
    np.testing.assert_array_equal(outs[1][:, ~included], table[:, ~included])
    for compiled, reference in zip(compiled_map, numpy_map):
        assert compiled.dtype == work
        np.testing.assert_array_equal(compiled, reference.astype(work))
    assert np.isnan(compiled_map[0][~included]).all()
    assert np.isfinite(compiled_map[0][included]).all()


@pytest.mark.parametrize("layout", ["echoes first", "echoes last"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int16])
def test_the_compiled_survey_equals_the_numpy_one(layout, dtype):
    rng = np.random.default_rng(2)
    values = rng.uniform(0, 50, (4, 6, 7, 5)).astype(dtype)
    if values.dtype.kind == "f":
        values[1, 0, 0, 0] = np.nan
        values[3, 2, 1, 1] = -np.inf
    values[2, 4, 4, 4] = -1
    if layout == "echoes last":
        values = np.moveaxis(np.ascontiguousarray(np.moveaxis(values, 0, -1)), -1, 0)
    for magnitude in (False, True):
        compiled = echo_module.survey(values, 2, magnitude=magnitude)
        reference = echo_module._survey(values, 2, magnitude=magnitude)
        pairs = zip(compiled, reference) if magnitude else [(compiled, reference)]
        for got, expected in pairs:
            np.testing.assert_array_equal(got, expected)
    assert echo_module.survey(values, 1, magnitude=True)[0][4, 4, 4]  # a negative magnitude


@pytest.mark.parametrize("shape, size", [((9, 8, 7), 7), ((3, 20), 7), ((30,), 5), ((5, 1, 4), 3),
                                         ((12, 10, 6), 1)])
def test_the_compiled_box_sums_equal_the_numpy_ones(shape, size):
    rng = np.random.default_rng(3)
    phasor = (rng.normal(size=shape) + 1j * rng.normal(size=shape)).astype(np.complex64)
    expected = echo_module._box_sum(phasor.copy(), size)
    echo_module.box_sums(phasor, size, 3)
    np.testing.assert_array_equal(phasor, expected)


def test_the_wrap_in_threaded_pieces_is_the_formula(monkeypatch):
    monkeypatch.setattr(echo_module, "_PIECE", 1000)
    values = np.random.default_rng(5).normal(0, 30, (17, 13, 11))
    values[0, 0, :3] = [np.pi, -np.pi, 3 * np.pi]
    expected = values - TURN * np.floor((values + np.pi) / TURN)
    np.testing.assert_array_equal(echo_module._wrapped(values, 3), expected)


@pytest.mark.parametrize("change, error, match", [
    (lambda a: a.update(out=a["phase"]), ValueError, "overlap"),
    (lambda a: a.update(out=a["out"].astype(np.float64)), TypeError, "dtype"),
    (lambda a: a.update(order=np.array([0, 0, 1, 2, 3], np.int32)), ValueError, "every echo"),
    (lambda a: a.update(start=a["start"][:-1]), ValueError, "shape"),
    (lambda a: a.update(hz=None), ValueError, "together"),
    (lambda a: a.update(phase=a["phase"].astype(np.float16)), TypeError, "float32"),
    (lambda a: a.update(phase=a["phase"][:, ::-1], out=a["out"][:, ::-1]), ValueError,
     "negative"),
])
def test_the_compiled_step_refuses_inconsistent_tables(change, error, match):
    table, times, start, offset, magnitude = temporal_case(voxels=50)
    arguments = dict(phase=table.astype(np.float32), magnitude=magnitude.astype(np.float32),
                     out=np.zeros((5, 50), np.float32), times=times,
                     order=np.array([2, 1, 3, 0, 4], np.int32), start=start, offsets=offset[None],
                     included=np.ones(50, np.uint8), floor=0.0, hz=np.empty(50, np.float32),
                     std=np.empty(50, np.float32), workers=1)
    change(arguments)
    with pytest.raises(error, match=match):
        echo_module._stages().place(**arguments)


def test_already_unwrapped_echoes_are_made_consistent(uniform):
    phase, magnitude, truth, _, _, inside = uniform
    alone = np.stack([np.ma.getdata(phasemerge.unwrap(phase[e], ~inside, axes=(0, 1, 2)))
                      for e in range(4)])
    assert len({int(turns(alone[e], truth[e])[inside][0]) for e in range(4)}) > 1
    result = phasemerge.unwrap_echoes(alone, UNIFORM, magnitude, ~inside, unwrapped=True)
    assert np.all(turns(result.phase, truth)[:, inside] == 0)
    # Every output is its input plus whole turns.
    steps = (np.ma.getdata(result.phase) - alone) / TURN
    np.testing.assert_allclose(steps, np.rint(steps), atol=1e-4)


def test_one_echo_is_the_spatial_unwrap_alone(uniform):
    phase, magnitude, _, _, _, inside = uniform
    result = phasemerge.unwrap_echoes(phase[:1], UNIFORM[:1], magnitude[:1], ~inside)
    alone = phasemerge.unwrap(phase[0], ~inside, axes=(0, 1, 2), quality=magnitude[0])
    shift = (np.ma.getdata(result.phase[0]) - np.ma.getdata(alone))[inside] / TURN
    assert np.allclose(shift, np.rint(shift), atol=1e-4) and len(np.unique(np.rint(shift))) == 1
    np.testing.assert_array_equal(result.offset, 0)
    # Excluded voxels keep their input.
    np.testing.assert_array_equal(np.ma.getdata(result.phase)[0][~inside], phase[0][~inside])


def test_bipolar_readouts_get_an_offset_per_parity():
    times = (0.003, 0.006, 0.009, 0.012, 0.015, 0.018)
    phase, magnitude, truth, field, _, inside = phantom(
        times, bipolar_step=lambda x, y, z: 1.2 * x + 0.4)
    result = phasemerge.unwrap_echoes(phase, times, magnitude, bipolar=True,
                                      return_field_map=True)
    assert result.offset.shape == (2,) + inside.shape
    assert np.all(turns(result.phase, truth)[:, inside] == 0)
    assert np.sqrt(np.mean((result.field_map[inside] - field[inside]) ** 2)) < 3.0
    monopolar = phasemerge.unwrap_echoes(phase, times, magnitude, return_field_map=True)
    assert np.sqrt(np.mean((monopolar.field_map[inside] - field[inside]) ** 2)) > 10


def test_the_automatic_mask():
    _, magnitude, _, _, _, inside = phantom(noise=0.05)
    np.testing.assert_array_equal(phasemerge.magnitude_mask(magnitude, axis=0), ~inside)
    np.testing.assert_array_equal(phasemerge.magnitude_mask(magnitude[0]), ~inside)
    assert not phasemerge.magnitude_mask(np.ones((6, 5, 4))).any()
    with_nan = magnitude[0].copy()
    with_nan[0, 0, 0] = np.nan
    assert phasemerge.magnitude_mask(with_nan)[0, 0, 0]


PHASE = np.zeros((3, 6, 5, 4), np.float32)
TIMES = (0.004, 0.008, 0.012)


@pytest.mark.parametrize("call, error, match", [
    (lambda: phasemerge.unwrap_echoes(PHASE, TIMES[:2]), ValueError, "2 time.*3 echo"),
    (lambda: phasemerge.unwrap_echoes(PHASE, (0.008, 0.004, 0.012)), ValueError, "increase"),
    (lambda: phasemerge.unwrap_echoes(PHASE, (0.0, 0.004, 0.008)), ValueError, "positive"),
    (lambda: phasemerge.unwrap_echoes(PHASE, (np.nan, 0.004, 0.008)), ValueError, "finite"),
    (lambda: phasemerge.unwrap_echoes(PHASE, "abc"), TypeError, "seconds"),
    (lambda: phasemerge.unwrap_echoes(PHASE[:1], TIMES[:1], return_field_map=True),
     ValueError, "two or more echoes"),
    (lambda: phasemerge.field_map(PHASE[:1], TIMES[:1]), ValueError, "two or more echoes"),
    (lambda: phasemerge.unwrap_echoes(PHASE, TIMES, np.ones((3, 6, 5))), ValueError,
     "magnitude"),
    (lambda: phasemerge.unwrap_echoes(PHASE, TIMES, -np.ones(PHASE.shape)), ValueError,
     "non-negative"),
    (lambda: phasemerge.unwrap_echoes(PHASE, TIMES, mask=np.zeros((6, 5)), valid=None),
     ValueError, "spatial shape"),
    (lambda: phasemerge.unwrap_echoes(PHASE, TIMES, mask=np.zeros((6, 5, 4)),
                                      valid=np.ones((6, 5, 4))), ValueError, "not both"),
    (lambda: phasemerge.unwrap_echoes(PHASE[:2], TIMES[:2], bipolar=True), ValueError, "three"),
    (lambda: phasemerge.unwrap_echoes(PHASE, TIMES, template=3), ValueError, "template"),
    (lambda: phasemerge.unwrap_echoes(PHASE, TIMES, axis=4), ValueError, "axis"),
    (lambda: phasemerge.unwrap_echoes(PHASE[0, 0], TIMES), ValueError, "spatial axes"),
    (lambda: phasemerge.unwrap_echoes(PHASE, TIMES, offset="zero"), ValueError, "offset"),
    (lambda: phasemerge.unwrap_echoes(PHASE, TIMES, offset=np.zeros((2, 6, 5, 4))),
     ValueError, "offset"),
    (lambda: phasemerge.unwrap_echoes(PHASE.astype(str), TIMES), TypeError, "dtype"),
    (lambda: phasemerge.unwrap_echoes(PHASE, TIMES, offset_smoothing=4), ValueError, "odd"),
])
def test_bad_input_is_refused_clearly(call, error, match):
    with pytest.raises(error, match=match):
        call()


def test_echo_times_in_milliseconds_are_warned_about():
    with pytest.warns(UserWarning, match="seconds"):
        phasemerge.unwrap_echoes(PHASE, (4.0, 8.0, 12.0))


# --- the command line -----------------------------------------------------------------------


@pytest.fixture
def nifti_echoes(tmp_path, uniform):
    nibabel = pytest.importorskip("nibabel")
    phase, magnitude, *_ = uniform
    affine = np.diag([2.0, 2.0, 3.0, 1.0])
    affine[:3, 3] = (-20, -30, 5)
    nibabel.Nifti1Image(np.moveaxis(phase, 0, -1), affine).to_filename(tmp_path / "ph.nii.gz")
    nibabel.Nifti1Image(np.moveaxis(magnitude, 0, -1), affine).to_filename(
        tmp_path / "mag.nii.gz")
    siemens = np.round(np.moveaxis(phase, 0, -1) * 4096 / np.pi).astype(np.int16)
    nibabel.Nifti1Image(siemens, affine).to_filename(tmp_path / "ph_int.nii.gz")
    for e in range(4):
        nibabel.Nifti1Image(phase[e], affine).to_filename(tmp_path / f"ph_e{e + 1}.nii")
        (tmp_path / f"ph_e{e + 1}.json").write_text(json.dumps({"EchoTime": UNIFORM[e]}))
    return nibabel, affine


def test_the_echoes_command_writes_the_api_result(tmp_path, uniform, nifti_echoes):
    nibabel, affine = nifti_echoes
    phase, magnitude, *_ = uniform
    (tmp_path / "ph.json").write_text(json.dumps({"EchoTimes": list(UNIFORM)}))
    run = run_cli(tmp_path, ["echoes", "ph.nii.gz", "-o", "out.nii.gz", "--magnitude",
                             "mag.nii.gz", "--field-map", "b0.nii.gz", "--used", "used.nii.gz",
                             "--workers", "2"])
    assert run.returncode == 0, run.stderr
    expected = phasemerge.unwrap_echoes(phase, UNIFORM, magnitude, return_field_map=True)
    written = nibabel.load(tmp_path / "out.nii.gz")
    np.testing.assert_array_equal(written.affine, affine)
    np.testing.assert_array_equal(np.asarray(written.dataobj),
                                  np.moveaxis(expected.phase.filled(np.nan), 0, -1))
    np.testing.assert_array_equal(np.asarray(nibabel.load(tmp_path / "b0.nii.gz").dataobj),
                                  expected.field_map)
    np.testing.assert_array_equal(np.asarray(nibabel.load(tmp_path / "used.nii.gz").dataobj),
                                  expected.valid)


def test_the_echoes_command_reads_one_sidecar_per_echo_file(tmp_path, uniform, nifti_echoes):
    nibabel, _ = nifti_echoes
    phase, *_ = uniform
    files = [f"ph_e{e + 1}.nii" for e in range(4)]
    run = run_cli(tmp_path, ["echoes", *files, "-o", "out.nii", "--field-map", "b0.nii", "-q"])
    assert run.returncode == 0, run.stderr
    assert run.stdout == ""
    expected = phasemerge.unwrap_echoes(phase, UNIFORM, return_field_map=True)
    np.testing.assert_array_equal(np.asarray(nibabel.load(tmp_path / "out.nii").dataobj),
                                  np.moveaxis(np.ma.getdata(expected.phase), 0, -1))


@pytest.mark.parametrize("arguments, sidecar, message", [
    (["ph.nii.gz", "-o", "out.nii.gz"], None, "no echo times"),
    (["ph.nii.gz", "-o", "out.nii.gz"], {"EchoTime": 0.004}, "EchoTimes"),
    (["ph.nii.gz", "-o", "out.nii.gz", "--echo-times", "0.004,0.008"], None,
     "2 echo time"),
    (["ph.nii.gz", "-o", "out.nii.gz", "--echo-times", "0.004,0.008,0.012,0.016",
      "--template", "5"], None, "template"),
    (["ph_e1.nii", "-o", "out.nii.gz", "--field-map", "b0.nii.gz"], None, "two or more"),
    (["ph_int.nii.gz", "-o", "out.nii.gz", "--echo-times", "0.004,0.008,0.012,0.016"], None,
     "radians"),
    (["ph_e1.nii", "ph.nii.gz", "-o", "out.nii.gz"], None, "3D volumes of one shape"),
])
def test_the_echoes_command_refuses_in_one_line(tmp_path, nifti_echoes, arguments, sidecar,
                                                message):
    if sidecar is not None:
        (tmp_path / "ph.json").write_text(json.dumps(sidecar))
    run = run_cli(tmp_path, ["echoes", *arguments])
    assert run.returncode == 1
    assert "Traceback" not in run.stderr
    assert message in run.stderr
