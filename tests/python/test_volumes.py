"""Volumes through the Python API: axes=(-3, -2, -1) unwraps each 3D volume as one body.

The engine's 3D method is checked bit for bit against its plain reference in the C++
tests; these check what the API adds: the layout of the axes, the wrap-around flags in
axis order, masks, labels, stacks of volumes and the depth-1 rule.
"""

import numpy as np
import pytest

import phasemerge

TURN = 2 * np.pi
VOLUME_AXES = (-3, -2, -1)


def wrap(field):
    return np.angle(np.exp(1j * field)).astype(np.float32)


def smooth_field(depth=12, height=10, width=14):
    """A smooth field of tens of radians that climbs 2.5 rad per slice: every slice
    spans less than a turn of its own, the volume many turns."""
    z, y, x = np.meshgrid(np.arange(depth), np.arange(height), np.arange(width), indexing="ij")
    return 2.5 * z + 0.3 * x - 0.25 * y + 0.6 * np.sin(0.5 * x) * np.cos(0.4 * y)


def turns_from(unwrapped, field, where=Ellipsis):
    """Whole turns between the result and the field, at ``where``."""
    data = np.ma.getdata(unwrapped)[where].astype(np.float64)
    return np.rint((data - field[where]) / TURN).astype(int)


def test_a_smooth_volume_comes_back_as_itself_plus_one_offset():
    field = smooth_field()
    out = phasemerge.unwrap(wrap(field), axes=VOLUME_AXES)
    turns = turns_from(out, field)
    assert np.all(turns == turns.flat[0])
    np.testing.assert_allclose(out - TURN * turns, field, atol=1e-4)
    # Neighbours along every axis differ by less than pi.
    for axis in range(3):
        assert np.abs(np.diff(out, axis=axis)).max() < np.pi


def test_slice_by_slice_leaves_the_slices_apart_and_the_volume_joins_them():
    field = smooth_field()
    wrapped = wrap(field)
    slices = turns_from(phasemerge.unwrap(wrapped), field)
    volume = turns_from(phasemerge.unwrap(wrapped, axes=VOLUME_AXES), field)
    # Each slice on its own is right up to its own offset, and the offsets differ.
    assert all(np.all(s == s.flat[0]) for s in slices)
    assert len({int(s.flat[0]) for s in slices}) > 1
    assert len(np.unique(volume)) == 1


def test_the_result_does_not_depend_on_the_number_of_workers():
    rng = np.random.default_rng(3)
    wrapped = wrap(smooth_field(16, 12, 10) + rng.normal(0, 0.9, (16, 12, 10)))
    one = phasemerge.unwrap(wrapped, axes=VOLUME_AXES, workers=1)
    three = phasemerge.unwrap(wrapped, axes=VOLUME_AXES, workers=3)
    np.testing.assert_array_equal(one.view(np.uint32), three.view(np.uint32))


def test_axes_in_any_order_name_the_same_volume():
    rng = np.random.default_rng(4)
    wrapped = wrap(smooth_field(6, 7, 8) + rng.normal(0, 0.8, (6, 7, 8)))
    expected = phasemerge.unwrap(wrapped, axes=(0, 1, 2))
    # The volume stored with its axes reversed, named in the same (z, y, x) order.
    reversed_ = phasemerge.unwrap(np.ascontiguousarray(wrapped.transpose(2, 1, 0)), axes=(2, 1, 0))
    np.testing.assert_array_equal(reversed_.transpose(2, 1, 0), expected)


def test_leading_axes_are_frames_of_volumes():
    rng = np.random.default_rng(5)
    stack = wrap(smooth_field(5, 6, 7)[None] + rng.normal(0, 0.7, (3, 5, 6, 7)))
    together, labels = phasemerge.unwrap(stack, axes=VOLUME_AXES, workers=2, return_labels=True)
    for k in range(3):
        alone, alone_labels = phasemerge.unwrap(stack[k], axes=VOLUME_AXES, return_labels=True)
        np.testing.assert_array_equal(together[k], alone)
        np.testing.assert_array_equal(labels[k], alone_labels)


def test_depth_one_is_the_image():
    rng = np.random.default_rng(6)
    image = wrap(rng.normal(0, 1.0, (9, 11)).cumsum(axis=1))
    expected = phasemerge.unwrap(image, wrap_around=(True, False))
    # The z flag has no effect on one slice.
    for z_flag in (False, True):
        volume = phasemerge.unwrap(image[None], axes=VOLUME_AXES, wrap_around=(z_flag, True, False))
        np.testing.assert_array_equal(volume[0].view(np.uint32), expected.view(np.uint32))


def slab_cut(axis):
    """A 6 x 7 x 8 volume cut in two by a masked slab across ``axis``, so that its halves
    meet only across that axis's edges."""
    mask = np.zeros((6, 7, 8), bool)
    index = [slice(None)] * 3
    index[axis] = 2
    mask[tuple(index)] = True
    return mask


@pytest.mark.parametrize("axis", [0, 1, 2])
@pytest.mark.parametrize("wrapped_axis", [None, 0, 1, 2])
def test_wrap_around_flags_join_the_edges_of_their_own_axis(axis, wrapped_axis):
    mask = slab_cut(axis)
    phase = np.zeros(mask.shape, np.float32)
    flags = tuple(a == wrapped_axis for a in range(3))
    _, labels = phasemerge.unwrap(phase, mask, axes=VOLUME_AXES, wrap_around=flags,
                                  return_labels=True)
    regions = 1 if wrapped_axis == axis else 2
    assert labels.max() == regions
    assert np.all((labels == 0) == mask)


def test_one_flag_wraps_every_axis():
    mask = slab_cut(0) | slab_cut(1) | slab_cut(2)
    _, labels = phasemerge.unwrap(np.zeros(mask.shape, np.float32), mask, axes=VOLUME_AXES,
                                  wrap_around=True, return_labels=True)
    assert labels.max() == 1


def test_masked_voxels_keep_their_input_and_regions_are_labelled_largest_first():
    field = smooth_field(8, 9, 10)
    wrapped = wrap(field)
    mask = np.zeros(field.shape, bool)
    mask[:, :, 6] = True            # the slab: x < 6 and x > 6 are two regions
    mask[3, 4, 2] = True            # one voxel inside the larger region
    wrapped[3, 4, 2] = np.nan
    wrapped[5, 5, 5] = -0.0
    mask[5, 5, 5] = True
    out, labels = phasemerge.unwrap(wrapped, mask, axes=VOLUME_AXES, return_labels=True)
    assert isinstance(out, np.ma.MaskedArray)
    np.testing.assert_array_equal(np.ma.getmaskarray(out), mask)
    np.testing.assert_array_equal(np.ma.getdata(out)[mask].view(np.uint32),
                                  wrapped[mask].view(np.uint32))
    assert np.all(labels[mask] == 0)
    assert np.all(labels[:, :, :6][~mask[:, :, :6]] == 1)
    assert np.all(labels[:, :, 7:] == 2)
    # Each region is the field up to its own offset.
    for label in (1, 2):
        turns = turns_from(out, field, labels == label)
        assert np.all(turns == turns[0])


def test_wrap_around_needs_one_flag_per_axis():
    with pytest.raises(ValueError, match="wrap_around"):
        phasemerge.unwrap(np.zeros((3, 3, 3), np.float32), axes=VOLUME_AXES,
                          wrap_around=(True, False))


def noisy_volume(sigma, seed, shape=(20, 18, 16)):
    rng = np.random.default_rng(seed)
    z, y, x = np.meshgrid(*(np.arange(n) for n in shape), indexing="ij")
    field = 0.4 * z + 0.35 * x - 0.3 * y + 2.0 * np.sin(0.15 * (x + z))
    return field, wrap(field + rng.normal(0, sigma, shape))


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_the_guide_moves_voxels_by_whole_turns_only_and_leaves_excluded_ones(dtype):
    field, wrapped = noisy_volume(1.1, seed=8)
    wrapped = wrapped.astype(dtype)
    mask = np.zeros(wrapped.shape, bool)
    mask[5:9, 2:12, 3:6] = True
    result = phasemerge.unwrap(wrapped, mask, axes=VOLUME_AXES, smooth=3, workers=3)
    assert result.dtype == dtype
    turns = (result.data - wrapped) / TURN
    np.testing.assert_allclose(turns[~mask], np.rint(turns[~mask]), atol=1e-5)
    np.testing.assert_array_equal(result.data[mask], wrapped[mask])
    one = phasemerge.unwrap(wrapped, mask, axes=VOLUME_AXES, smooth=3, workers=1)
    np.testing.assert_array_equal(one.data, result.data)


def test_the_guide_finds_the_turns_the_plain_volume_unwrapping_misses():
    field, wrapped = noisy_volume(1.2, seed=9)
    off = {}
    for smooth in (None, 5):
        turns = turns_from(phasemerge.unwrap(wrapped, axes=VOLUME_AXES, smooth=smooth), field)
        off[smooth] = np.mean(turns != np.bincount((turns - turns.min()).ravel()).argmax() + turns.min())
    assert off[None] > 0.01  # the fixture is hard enough
    assert off[5] < 0.01


def steep_volume(sigma=0.7, seed=3, side=24):
    """A quadratic phase whose gradient reaches about 2 rad per voxel along every axis,
    with noise: a 5 x 5 x 5 box of unit phasors cancels over most of it."""
    rng = np.random.default_rng(seed)
    z, y, x = np.meshgrid(*(np.arange(side),) * 3, indexing="ij")
    field = 0.04 * ((x - 4) ** 2 + (y - 2) ** 2 + (z - 6) ** 2) + 0.3 * x
    return field, wrap(field + rng.normal(0, sigma, field.shape))


def share_on_one_offset(result, field):
    turns = turns_from(result, field)
    return np.bincount((turns - turns.min()).ravel()).max() / turns.size


def test_the_fringe_guide_follows_steep_3d_fringes_where_the_box_guide_cancels_them():
    field, wrapped = steep_volume()
    box = share_on_one_offset(phasemerge.unwrap(wrapped, axes=VOLUME_AXES, smooth=5), field)
    fringe = share_on_one_offset(
        phasemerge.unwrap(wrapped, axes=VOLUME_AXES, smooth=5, fringe=True), field)
    assert box < 0.8  # the fixture is hard enough for the box guide
    assert fringe > 0.999


@pytest.mark.parametrize("wrap_around", [False, (False, True, False)])
def test_the_fringe_guide_moves_voxels_by_whole_turns_only_for_any_workers(wrap_around):
    _, wrapped = steep_volume(side=16, seed=4)
    mask = np.zeros(wrapped.shape, bool)
    mask[3:7, 2:12, 5:9] = True
    options = dict(axes=VOLUME_AXES, smooth=5, fringe=True, wrap_around=wrap_around)
    one = phasemerge.unwrap(wrapped, mask, workers=1, **options)
    turns = (one.data.astype(np.float64) - wrapped) / TURN
    np.testing.assert_allclose(turns[~mask], np.rint(turns[~mask]), atol=1e-5)
    np.testing.assert_array_equal(one.data[mask], wrapped[mask])
    two = phasemerge.unwrap(wrapped, mask, workers=2, **options)
    np.testing.assert_array_equal(two.data.view(np.uint32), one.data.view(np.uint32))
    # A stack of two volumes: each its own body, the same bits as alone.
    stack = phasemerge.unwrap(np.stack([wrapped, wrapped]), np.stack([mask, mask]), workers=2,
                              **options)
    np.testing.assert_array_equal(stack.data[1].view(np.uint32), one.data.view(np.uint32))


def test_blocks_take_the_whole_volumes_fringe_guide():
    _, wrapped = steep_volume(side=14, seed=5)
    options = dict(axes=VOLUME_AXES, smooth=3, fringe=True, order="strict")
    strict = phasemerge.unwrap(wrapped, **options)
    blocks = phasemerge.unwrap(wrapped, tiles=(4, 5, 6), workers=2, **options)
    np.testing.assert_array_equal(blocks.view(np.uint32), strict.view(np.uint32))


@pytest.mark.parametrize("options, text", [
    (dict(smooth="auto"), "smooth='auto' works on 2D frames"),
    (dict(smooth=5, fringe=True, return_components=True), "return_components and bridge"),
    (dict(smooth=65, fringe=True), "up to 63"),
    (dict(smooth=4, fringe=True), "odd"),
])
def test_volumes_refuse_the_guides_made_of_images_only(options, text):
    with pytest.raises(ValueError, match=text):
        phasemerge.unwrap(np.zeros((4, 6, 6), np.float32), axes=VOLUME_AXES, **options)


def test_dask_blocks_of_whole_volumes_take_the_fringe_guide():
    da = pytest.importorskip("dask.array")
    _, wrapped = steep_volume(side=10, seed=6)
    stack = np.stack([wrapped, wrapped[::-1]])
    expected = phasemerge.unwrap(stack, axes=VOLUME_AXES, smooth=3, fringe=True)
    lazy = phasemerge.unwrap(da.from_array(stack, chunks=(1, 10, 10, 10)), axes=VOLUME_AXES,
                             smooth=3, fringe=True)
    np.testing.assert_array_equal(np.asarray(lazy.compute()).view(np.uint32),
                                  np.ma.getdata(expected).view(np.uint32))


# --- the command line --------------------------------------------------------------------

def test_the_command_line_unwraps_a_volume_as_one_body_with_3d(cli, tmp_path):
    field = smooth_field()
    np.save(tmp_path / "in.npy", wrap(field))
    mask = np.zeros(field.shape, bool)
    mask[:, 0, 0] = mask[4, 5, 6] = True
    np.save(tmp_path / "mask.npy", mask)
    for flags, out in (((), "slices.npy"), (("--3d",), "volume.npy")):
        run = cli("unwrap", "in.npy", "-o", out, "--mask", "mask.npy", "-q", *flags)
        assert run.returncode == 0, run.stderr
    # With --3d a frame is the whole volume: a mask of one slice's shape does not fit.
    np.save(tmp_path / "slice_mask.npy", mask[0])
    run = cli("unwrap", "in.npy", "-o", "x.npy", "--mask", "slice_mask.npy", "--3d")
    assert run.returncode != 0 and "mask shape (10, 14) differs" in run.stderr
    clear = ~mask
    volume = np.load(tmp_path / "volume.npy")
    assert np.isnan(volume[~clear]).all()
    assert len(np.unique(turns_from(volume, field, clear))) == 1
    assert len(np.unique(turns_from(np.load(tmp_path / "slices.npy"), field, clear))) > 1


def test_the_command_line_smooths_a_volume_over_a_box_with_3d(cli, tmp_path):
    field, wrapped = noisy_volume(1.0, seed=10, shape=(8, 9, 10))
    np.save(tmp_path / "in.npy", wrapped)
    run = cli("unwrap", "in.npy", "-o", "out.npy", "--3d", "--smooth", "3", "--wrap-z", "-q")
    assert run.returncode == 0, run.stderr
    expected = phasemerge.unwrap(wrapped, axes=VOLUME_AXES, smooth=3,
                                 wrap_around=(True, False, False))
    np.testing.assert_array_equal(np.load(tmp_path / "out.npy"), expected)


def test_the_command_line_wrap_z_joins_the_first_and_last_slices(cli, tmp_path):
    np.save(tmp_path / "in.npy", np.zeros((6, 4, 5), np.float32))
    np.save(tmp_path / "mask.npy", slab_cut(0)[:, :4, :5])
    regions = {}
    for flags in ((), ("--wrap-z",)):
        run = cli("unwrap", "in.npy", "-o", "out.npy", "--mask", "mask.npy", "--labels",
                  "labels.npy", "--3d", "-q", *flags)
        assert run.returncode == 0, run.stderr
        regions[flags] = int(np.load(tmp_path / "labels.npy").max())
    assert regions == {(): 2, ("--wrap-z",): 1}


def test_the_command_line_nifti_volume_is_its_first_three_axes(cli, tmp_path):
    nibabel = pytest.importorskip("nibabel")
    field = smooth_field(9, 8, 7)
    # Stored x, y, z, t: two volumes in time, the second one 1 rad up.
    data = np.stack([field.transpose(2, 1, 0), field.transpose(2, 1, 0) + 1.0], axis=-1)
    nibabel.Nifti1Image(wrap(data), np.diag([2.0, 2.0, 3.0, 1.0])).to_filename(tmp_path / "in.nii.gz")
    run = cli("unwrap", "in.nii.gz", "-o", "out.nii.gz", "--3d", "-q")
    assert run.returncode == 0, run.stderr
    out = np.asarray(nibabel.load(tmp_path / "out.nii.gz").dataobj)
    for t in range(2):
        turns = turns_from(out[..., t], data[..., t])
        assert np.all(turns == turns.flat[0])


@pytest.mark.parametrize("arguments, message", [
    (("--wrap-z",), "--wrap-z joins the slices of a volume: it needs --3d"),
    (("--3d", "--band", "1"), "--band picks one 2D frame"),
    (("--3d", "--residues", "r.npy"), "--residues works on 2D frames"),
    (("--3d", "--components", "c.npy"), "--components and --smooth auto work on 2D frames"),
    (("--3d", "--smooth", "auto"), "--components and --smooth auto work on 2D frames"),
])
def test_the_command_line_refuses_volume_options_that_do_not_fit(cli, tmp_path, arguments, message):
    np.save(tmp_path / "in.npy", np.zeros((3, 4, 5), np.float32))
    run = cli("unwrap", "in.npy", "-o", "out.npy", *arguments)
    assert run.returncode != 0
    assert message in run.stderr


def test_the_command_line_refuses_3d_for_an_image(cli, tmp_path):
    np.save(tmp_path / "in.npy", np.zeros((4, 5), np.float32))
    run = cli("unwrap", "in.npy", "-o", "out.npy", "--3d")
    assert run.returncode != 0
    assert "--3d expects a 3D array" in run.stderr


def test_the_command_line_cuts_a_volume_into_blocks_of_three_sizes(cli, tmp_path):
    rng = np.random.default_rng(6)
    noisy = wrap(smooth_field() + rng.normal(0, 0.7, smooth_field().shape)).astype(np.float32)
    np.save(tmp_path / "in.npy", noisy)
    strict = cli("unwrap", "in.npy", "-o", "strict.npy", "--3d", "--order", "strict", "-q")
    blocked = cli("unwrap", "in.npy", "-o", "blocked.npy", "--3d", "--tiles", 3, 4, 5,
                  "--workers", 2, "-q")
    assert strict.returncode == 0 and blocked.returncode == 0, strict.stderr + blocked.stderr
    np.testing.assert_array_equal(np.load(tmp_path / "blocked.npy").view(np.uint32),
                                  np.load(tmp_path / "strict.npy").view(np.uint32))
    two = cli("unwrap", "in.npy", "-o", "x.npy", "--3d", "--tiles", 4, 5, "-q")
    assert two.returncode == 1 and "a volume takes tiles=(slices, rows, columns)" in two.stderr
    three = cli("unwrap", "in.npy", "-o", "x.npy", "--tiles", 3, 4, 5, "-q")
    assert three.returncode == 1 and "must be a pair (rows, columns)" in three.stderr
    four = cli("unwrap", "in.npy", "-o", "x.npy", "--3d", "--tiles", 2, 3, 4, 5, "-q")
    assert four.returncode == 2 and "--tiles takes ROWS COLUMNS" in four.stderr
    assert not (tmp_path / "x.npy").exists()
