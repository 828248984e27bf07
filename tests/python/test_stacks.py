"""Stacks of frames: frame axes, frame-shaped and broadcast masks, labels per frame, seeds
and workers that do not change a bit."""

import numpy as np
import pytest

import phasemerge
from samples import assert_same_bits, bits, smooth_surface, turns_against, wrap


def frame_of(array, axes, index):
    """The frame at ``index`` (a tuple over the non-frame axes, in their order), as the
    2D image that the engine sees: rows along axes[0], columns along axes[1]."""
    axes = [axis % array.ndim for axis in axes]
    others = [axis for axis in range(array.ndim) if axis not in axes]
    selection = [slice(None)] * array.ndim
    for axis, position in zip(others, index):
        selection[axis] = position
    frame = array[tuple(selection)]
    # What is left keeps the frame axes in ascending order; put them in axes' order.
    remaining = sorted(axes)
    return np.transpose(frame, [remaining.index(axis) for axis in axes])


def frame_indices(shape, axes):
    axes = [axis % len(shape) for axis in axes]
    others = [shape[axis] for axis in range(len(shape)) if axis not in axes]
    return list(np.ndindex(*others))


LAYOUTS = [
    # (shape, axes): where the frames lie
    ((5, 20, 24), (-2, -1)),  # frames first, the default
    ((20, 24, 5), (0, 1)),  # frames last
    ((20, 5, 24), (0, 2)),  # frames in the middle
    ((24, 20, 5), (1, 0)),  # frames last, each frame transposed
    ((2, 20, 3, 24), (1, 3)),  # two frame-indexing axes
    ((20, 24), (-2, -1)),  # one image: no frame axis at all
]


def layout_stack(noisy_stack, shape, axes):
    """The fixture's frames and masks laid out as ``shape`` with frames on ``axes``."""
    stack, mask = noisy_stack
    count = len(frame_indices(shape, axes))
    frames = np.concatenate([stack, stack[:, ::-1]])[:count]  # enough distinct frames
    masks = np.concatenate([mask, mask[:, :, ::-1]])[:count]
    phase = np.empty(shape, np.float32)
    excluded = np.empty(shape, bool)
    for k, index in enumerate(frame_indices(shape, axes)):
        frame_of(phase, axes, index)[...] = frames[k]
        frame_of(excluded, axes, index)[...] = masks[k]
    return phase, excluded


@pytest.mark.parametrize("shape, axes", LAYOUTS, ids=[f"{s}-{a}" for s, a in LAYOUTS])
@pytest.mark.parametrize("seed", [1, 987654321])
def test_every_frame_equals_the_call_on_that_frame_alone(noisy_stack, shape, axes, seed):
    phase, excluded = layout_stack(noisy_stack, shape, axes)
    result, labels = phasemerge.unwrap(phase, excluded, axes=axes, seed=seed,
                                       return_labels=True)
    assert result.shape == labels.shape == shape
    for index in frame_indices(shape, axes):
        alone, alone_labels = phasemerge.unwrap(frame_of(phase, axes, index),
                                                frame_of(excluded, axes, index), seed=seed,
                                                return_labels=True)
        assert_same_bits(frame_of(result, axes, index), alone)
        np.testing.assert_array_equal(frame_of(labels, axes, index), alone_labels)


def test_frames_differ_so_the_comparison_can_see_a_mix_up(noisy_stack):
    # Guards the test above: a result that took another frame's data, mask or labels
    # would differ.
    stack, mask = noisy_stack
    results = [phasemerge.unwrap(stack[k], mask[k]) for k in range(len(stack))]
    for k in range(1, len(stack)):
        assert not np.array_equal(bits(results[0]), bits(results[k]))


@pytest.mark.parametrize("workers", [2, 3, 5, 8, -1])
def test_workers_do_not_change_a_bit(noisy_stack, workers):
    stack, mask = noisy_stack  # 5 frames: fewer, as many and more workers than frames
    one = phasemerge.unwrap(stack, mask, workers=1, return_labels=True)
    many = phasemerge.unwrap(stack, mask, workers=workers, return_labels=True)
    assert_same_bits(many[0], one[0])
    np.testing.assert_array_equal(many[1], one[1])
    single = phasemerge.unwrap(stack[2], mask[2], workers=workers)
    assert_same_bits(single, one[0][2])


@pytest.mark.parametrize(
    "make_mask",
    [
        lambda frame_mask, frames: frame_mask,  # the frame's shape, shared
        lambda frame_mask, frames: np.broadcast_to(frame_mask, (frames,) + frame_mask.shape),
        lambda frame_mask, frames: frame_mask[None],  # broadcasts: (1, rows, columns)
    ],
)
def test_a_frame_shaped_mask_is_shared_by_every_frame(noisy_stack, make_mask):
    stack, masks = noisy_stack
    frame_mask = masks[0]
    shared = phasemerge.unwrap(stack, make_mask(frame_mask, len(stack)))
    full = phasemerge.unwrap(stack, np.broadcast_to(frame_mask, stack.shape).copy())
    assert_same_bits(shared, full)


def test_a_frame_mask_lies_along_the_frame_axes_in_the_phase_order(noisy_stack):
    stack, masks = noisy_stack
    frame_mask = masks[1]
    last = np.moveaxis(stack, 0, -1)  # (rows, columns, frames)
    result = phasemerge.unwrap(last, frame_mask, axes=(0, 1))
    expected = phasemerge.unwrap(stack, frame_mask)
    assert_same_bits(np.moveaxis(result, -1, 0), expected)
    # Transposed frames (axes reversed) take the mask in the phase's order all the same.
    transposed = phasemerge.unwrap(last, frame_mask, axes=(1, 0))
    np.testing.assert_array_equal(np.ma.getmaskarray(transposed),
                                  np.broadcast_to(frame_mask[..., None], last.shape))


def test_a_mask_along_the_frame_index_excludes_whole_frames(noisy_stack):
    stack, _ = noisy_stack
    which = np.array([False, True, False, False, True])[:, None, None]
    result = phasemerge.unwrap(stack, which)
    excluded = np.ma.getmaskarray(result)
    assert excluded[[1, 4]].all() and not excluded[[0, 2, 3]].any()
    assert_same_bits(result[0], phasemerge.unwrap(stack[0]))


def test_wrap_around_follows_the_order_of_axes():
    # Continuous across the first and last rows of each frame only.
    rows, columns = 40, 48
    y, x = np.mgrid[0:rows, 0:columns]
    truth = 5.0 * np.sin(2 * np.pi * y / rows) + 0.25 * x
    mask = np.zeros(truth.shape, bool)
    mask[18:22, :] = True  # cuts each frame in two, joined only across the row seam
    phase = np.stack([wrap(truth)] * 2, axis=-1).astype(np.float32)  # (rows, cols, 2)
    for axes, flags in (((0, 1), (True, False)), ((1, 0), (False, True))):
        _, labels = phasemerge.unwrap(phase, mask, axes=axes, wrap_around=flags,
                                      return_labels=True)
        assert labels.max() == 1, (axes, flags)
        _, labels = phasemerge.unwrap(phase, mask, axes=axes, wrap_around=flags[::-1],
                                      return_labels=True)
        assert labels.max() == 2, (axes, flags)


def test_labels_are_numbered_per_frame():
    truth = smooth_surface(20, 24)
    mask = np.zeros((2, 20, 24), bool)
    mask[0, 9:11, :] = True  # frame 0: two regions; frame 1: one
    result, labels = phasemerge.unwrap(np.stack([wrap(truth)] * 2), mask, return_labels=True)
    assert labels[0].max() == 2 and labels[1].max() == 1
    assert len(np.unique(turns_against(result[1], truth))) == 1


def test_a_stack_without_frames_is_an_empty_result():
    result, labels = phasemerge.unwrap(np.zeros((0, 6, 7), np.float32), return_labels=True)
    assert result.shape == labels.shape == (0, 6, 7) and result.dtype == np.float32


