"""A slow, deliberately plain re-implementation of the unwrapping engine.

Every stage of the C++ engine is written out here once more, as directly as
possible, so that the tests can compare the two bit for bit.  Nothing here is
tuned: pixels and links are plain records, references between them are list
indices, and every single-precision value is a numpy float32 scalar so that
each intermediate is rounded exactly where the engine rounds it.  Values that
the engine forms in double precision are Python floats.

The pseudo-random source is a copy of glibc's rand() (the TYPE_3 additive
feedback generator), so that seeded engine runs can be reproduced without the
process-wide libc state.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Callable, List, Optional, Sequence

import numpy as np

F32 = np.float32


def _f32_from_bits(bits: int) -> np.float32:
    return np.array([bits], dtype=np.uint32).view(np.float32)[0]


PHASE_PI = _f32_from_bits(0x40490FDB)
PHASE_TWO_PI = _f32_from_bits(0x40C90FDB)
RELIABILITY_SEED_BASE = 9999999.0  # double on purpose
MINIMUM_SEARCH_START = _f32_from_bits(0x4CBEBC20)


# ---------------------------------------------------------------------------
# glibc rand()


class GlibcRandom:
    """glibc's rand() after srand(seed), default TYPE_3 state of 31 words."""

    DEGREE = 31
    SEPARATION = 3

    def __init__(self, seed: int) -> None:
        seed &= 0xFFFFFFFF
        if seed == 0:
            seed = 1
        state = [0] * self.DEGREE
        word = _to_int32(seed)
        state[0] = word
        for i in range(1, self.DEGREE):
            # Schrage's method on a signed 32-bit word; C division truncates
            # towards zero, which Python's // does not.
            hi = word // 127773 if word >= 0 else -((-word) // 127773)
            lo = word - hi * 127773
            word = _to_int32(16807 * lo - 2836 * hi)
            if word < 0:
                word += 2147483647
            state[i] = word
        self._state = [w & 0xFFFFFFFF for w in state]
        self._front = self.SEPARATION
        self._rear = 0
        for _ in range(self.DEGREE * 10):
            self.rand()

    def rand(self) -> int:
        st = self._state
        value = (st[self._front] + st[self._rear]) & 0xFFFFFFFF
        st[self._front] = value
        self._front = (self._front + 1) % self.DEGREE
        self._rear = (self._rear + 1) % self.DEGREE
        return value >> 1

    __call__ = rand


def _to_int32(value: int) -> int:
    value &= 0xFFFFFFFF
    return value - (1 << 32) if value & 0x80000000 else value


# ---------------------------------------------------------------------------
# Records


@dataclass
class PixelNode:
    wrapCount: int
    groupSize: int
    phase: np.float32
    reliability: np.float32
    maskFlag: int
    dilatedFlag: int
    groupHead: int
    groupTail: int
    nextInGroup: Optional[int]


@dataclass
class PixelLink:
    reliability: np.float32
    first: int
    second: int
    wrapStep: int


@dataclass
class UnwrapRun:
    wrapAroundX: int
    wrapAroundY: int
    linkCount: int = 0


@dataclass
class ReferenceResult:
    output: np.ndarray  # float32, width * height
    wrap_counts: np.ndarray  # int32, width * height
    group_heads: np.ndarray  # int32, index of each pixel's group head
    link_count: int


# ---------------------------------------------------------------------------
# Wrap rules


def wrap_phase(x: np.float32) -> np.float32:
    if x > PHASE_PI:
        return F32(x - PHASE_TWO_PI)
    if x < -PHASE_PI:
        return F32(x + PHASE_TWO_PI)
    return x


def wrap_step_between(a: np.float32, b: np.float32) -> int:
    d = F32(a - b)
    if d > PHASE_PI:
        return -1
    if d < -PHASE_PI:
        return 1
    return 0


# ---------------------------------------------------------------------------
# Passes shared by the dilation and the scoring

NEIGHBOUR_NAMES = (
    "left", "right", "up", "down", "up_left", "up_right", "down_left", "down_right",
)


def _plain_neighbours(r: int, c: int) -> dict:
    return {
        "left": (r, c - 1),
        "right": (r, c + 1),
        "up": (r - 1, c),
        "down": (r + 1, c),
        "up_left": (r - 1, c - 1),
        "up_right": (r - 1, c + 1),
        "down_left": (r + 1, c - 1),
        "down_right": (r + 1, c + 1),
    }


def pass_pixels(width: int, height: int, run: UnwrapRun):
    """Yield (r, c, neighbours) for every pixel of every active pass.

    neighbours maps each of the eight names to a pixel index.  Positions that
    still fall outside the image (only possible on a one-pixel-wide wrapped
    direction) are taken modulo the width and height.
    """

    def finish(r, c, nb):
        return r, c, {k: (rr % height) * width + (cc % width) for k, (rr, cc) in nb.items()}

    # interior
    for r in range(1, height - 1):
        for c in range(1, width - 1):
            yield finish(r, c, _plain_neighbours(r, c))
    if run.wrapAroundX == 1:
        c = 0
        for r in range(1, height - 1):
            nb = _plain_neighbours(r, c)
            nb["left"] = (r, width - 1)
            nb["up_left"] = (r - 1, width - 1)
            nb["down_left"] = (r + 1, width - 1)
            yield finish(r, c, nb)
        c = width - 1
        for r in range(1, height - 1):
            nb = _plain_neighbours(r, c)
            nb["right"] = (r, 0)
            nb["up_right"] = (r - 1, 0)
            nb["down_right"] = (r + 1, 0)
            yield finish(r, c, nb)
    if run.wrapAroundY == 1:
        r = 0
        for c in range(1, width - 1):
            nb = _plain_neighbours(r, c)
            nb["up"] = (height - 1, c)
            nb["up_left"] = (height - 1, c - 1)
            nb["up_right"] = (height - 1, c + 1)
            yield finish(r, c, nb)
        r = height - 1
        for c in range(1, width - 1):
            nb = _plain_neighbours(r, c)
            nb["down"] = (0, c)
            nb["down_left"] = (0, c - 1)
            nb["down_right"] = (0, c + 1)
            yield finish(r, c, nb)


# ---------------------------------------------------------------------------
# Stages


def dilate_mask(mask: Sequence[int], width: int, height: int, run: UnwrapRun) -> List[int]:
    dilated = [1] * (width * height)
    for r, c, nb in pass_pixels(width, height, run):
        i = r * width + c
        if mask[i] == 0 and all(mask[nb[k]] == 0 for k in NEIGHBOUR_NAMES):
            dilated[i] = 0
    return dilated


def seed_pixels(wrapped, mask, dilated, width, height, rand) -> List[PixelNode]:
    table = []
    for i in range(width * height):
        seed = F32(RELIABILITY_SEED_BASE + float(rand()))
        table.append(PixelNode(
            wrapCount=0, groupSize=1, phase=wrapped[i], reliability=seed,
            maskFlag=int(mask[i]), dilatedFlag=dilated[i],
            groupHead=i, groupTail=i, nextInGroup=None,
        ))
    return table


def _term(phi_a: np.float32, phi: np.float32, phi_b: np.float32) -> np.float32:
    return F32(wrap_phase(F32(phi_a - phi)) - wrap_phase(F32(phi - phi_b)))


def score_reliability(wrapped, table: List[PixelNode], width, height, run: UnwrapRun) -> None:
    for r, c, nb in pass_pixels(width, height, run):
        i = r * width + c
        if table[i].dilatedFlag != 0:
            continue
        phi = wrapped[i]
        h = float(_term(wrapped[nb["left"]], phi, wrapped[nb["right"]]))
        v = float(_term(wrapped[nb["up"]], phi, wrapped[nb["down"]]))
        d1 = float(_term(wrapped[nb["up_left"]], phi, wrapped[nb["down_right"]]))
        d2 = float(_term(wrapped[nb["up_right"]], phi, wrapped[nb["down_left"]]))
        table[i].reliability = F32(((h * h + v * v) + d1 * d1) + d2 * d2)


def _offer(table, links: List[PixelLink], run: UnwrapRun, p: int, q: int) -> None:
    if table[p].maskFlag == 0 and table[q].maskFlag == 0:
        links.append(PixelLink(
            reliability=F32(table[p].reliability + table[q].reliability),
            first=p, second=q,
            wrapStep=wrap_step_between(table[p].phase, table[q].phase),
        ))
        run.linkCount += 1


def link_rows(table, links, width, height, run: UnwrapRun) -> None:
    for r in range(height):
        for c in range(width - 1):
            _offer(table, links, run, r * width + c, r * width + c + 1)
    if run.wrapAroundX == 1:
        for r in range(height):
            _offer(table, links, run, r * width + width - 1, r * width)


def link_columns(table, links, width, height, run: UnwrapRun) -> None:
    for r in range(height - 1):
        for c in range(width):
            _offer(table, links, run, r * width + c, (r + 1) * width + c)
    if run.wrapAroundY == 1:
        for c in range(width):
            _offer(table, links, run, (height - 1) * width + c, c)


FOUND, NOT_FOUND = 0, 1


def choose_pivot(links: List[PixelLink], left: int, right: int):
    """Return (FOUND, pivot) or (NOT_FOUND, None)."""
    n = right - left + 1
    a = links[left].reliability
    m = links[left + (n - 1) // 2].reliability
    last = links[right].reliability
    if m < a:
        a, m = m, a
    if last < a:
        a, last = last, a
    if last < m:
        m, last = last, m
    if a < m:
        return FOUND, m
    if m < last:
        return FOUND, last
    if left + 1 <= right:
        r0 = links[left].reliability
        r1 = links[left + 1].reliability
        if r1 != r0:
            return FOUND, (r1 if r1 > r0 else r0)
    return NOT_FOUND, None


def partition_links(links: List[PixelLink], left: int, right: int, pivot) -> int:
    i, j = left, right
    while i <= j:
        while links[i].reliability < pivot:
            i += 1
            assert i <= right, "forward cursor left the range"
        while not (links[j].reliability < pivot):
            j -= 1
            assert j >= left, "backward cursor left the range"
        if i < j:
            links[i], links[j] = links[j], links[i]
            i += 1
            j -= 1
    return i


def sort_range(links: List[PixelLink], left: int, right: int) -> None:
    while True:
        if right <= left:
            return
        status, pivot = choose_pivot(links, left, right)
        if status == NOT_FOUND:
            return
        s = partition_links(links, left, right, pivot)
        assert left < s <= right
        sort_range(links, left, s - 1)
        left = s


def move_nan_links_to_end(links: List[PixelLink], count: int) -> int:
    """Two-cursor swap of NaN-scored links to the end; returns the NaN-free length."""
    i, j = 0, count - 1
    while True:
        while i <= j and not math.isnan(links[i].reliability):
            i += 1
        while j >= i and math.isnan(links[j].reliability):
            j -= 1
        if i < j:
            links[i], links[j] = links[j], links[i]
            i += 1
            j -= 1
        else:
            return i


def sort_links(links: List[PixelLink], count: int) -> None:
    if count < 2:
        return
    finite = move_nan_links_to_end(links, count)
    sort_range(links, 0, finite - 1)


def _is_alone(table, p: int) -> bool:
    return table[p].nextInGroup is None and table[p].groupHead == p


def merge_groups(links: List[PixelLink], table: List[PixelNode], run: UnwrapRun) -> None:
    for k in range(run.linkCount):
        link = links[k]
        p1, p2, s = link.first, link.second, link.wrapStep
        g1, g2 = table[p1].groupHead, table[p2].groupHead
        if g1 == g2:
            continue
        if _is_alone(table, p2):
            table[table[g1].groupTail].nextInGroup = p2
            table[g1].groupTail = p2
            table[g1].groupSize += 1
            table[p2].groupHead = g1
            table[p2].wrapCount = table[p1].wrapCount - s
        elif _is_alone(table, p1):
            table[table[g2].groupTail].nextInGroup = p1
            table[g2].groupTail = p1
            table[g2].groupSize += 1
            table[p1].groupHead = g2
            table[p1].wrapCount = table[p2].wrapCount + s
        elif table[g1].groupSize > table[g2].groupSize:
            _absorb(table, keeper=g1, joiner=g2,
                    offset=table[p1].wrapCount - s - table[p2].wrapCount)
        else:
            _absorb(table, keeper=g2, joiner=g1,
                    offset=table[p2].wrapCount + s - table[p1].wrapCount)


def _absorb(table, keeper: int, joiner: int, offset: int) -> None:
    table[table[keeper].groupTail].nextInGroup = joiner
    table[keeper].groupTail = table[joiner].groupTail
    table[keeper].groupSize += table[joiner].groupSize
    x = joiner
    while x is not None:
        table[x].wrapCount += offset
        table[x].groupHead = keeper
        x = table[x].nextInGroup


def apply_wrap_counts(table: List[PixelNode]) -> None:
    for node in table:
        node.phase = F32(float(node.phase) + float(PHASE_TWO_PI) * node.wrapCount)


def fill_masked_pixels(table: List[PixelNode], mask) -> None:
    minimum = MINIMUM_SEARCH_START
    for i, node in enumerate(table):
        if node.phase < minimum and mask[i] == 0:
            minimum = node.phase
    for i, node in enumerate(table):
        if mask[i] == 1:
            node.phase = minimum


# ---------------------------------------------------------------------------
# Entry


def unwrap(
    wrapped: np.ndarray,
    mask: np.ndarray,
    width: int,
    height: int,
    wrap_x: int = 0,
    wrap_y: int = 0,
    rand: Optional[Callable[[], int]] = None,
    seed: int = 0,
) -> Optional[ReferenceResult]:
    """Run the ten stages on a flat float32 image and a flat uint8 mask.

    rand supplies one value per pixel; by default a fresh glibc generator
    seeded with seed.  Returns None for an image without pixels (the engine
    writes nothing then).
    """
    if width < 1 or height < 1:
        return None
    n = width * height
    phases = [F32(x) for x in np.asarray(wrapped, dtype=np.float32).reshape(-1)[:n]]
    mask_bytes = [int(b) for b in np.asarray(mask, dtype=np.uint8).reshape(-1)[:n]]
    if rand is None:
        rand = GlibcRandom(seed)
    run = UnwrapRun(wrapAroundX=int(wrap_x), wrapAroundY=int(wrap_y))
    with np.errstate(all="ignore"):
        dilated = dilate_mask(mask_bytes, width, height, run)
        table = seed_pixels(phases, mask_bytes, dilated, width, height, rand)
        score_reliability(phases, table, width, height, run)
        links: List[PixelLink] = []
        link_rows(table, links, width, height, run)
        link_columns(table, links, width, height, run)
        assert len(links) == run.linkCount <= 2 * n
        sort_links(links, run.linkCount)
        merge_groups(links, table, run)
        apply_wrap_counts(table)
        fill_masked_pixels(table, mask_bytes)
        output = np.array([node.phase for node in table], dtype=np.float32)
    return ReferenceResult(
        output=output,
        wrap_counts=np.array([node.wrapCount for node in table], dtype=np.int32),
        group_heads=np.array([node.groupHead for node in table], dtype=np.int32),
        link_count=run.linkCount,
    )


def region_labels(group_heads: np.ndarray, mask: np.ndarray) -> np.ndarray:
    """0 for masked pixels, 1..n for the merged regions, largest first.

    Regions of equal size are numbered in the order of their first pixel.
    """
    mask = np.asarray(mask, dtype=np.uint8).reshape(-1)[: len(group_heads)]
    members: dict = {}
    for i, head in enumerate(group_heads):
        if mask[i] == 0:
            members.setdefault(int(head), []).append(i)
    order = sorted(members.values(), key=lambda pixels: (-len(pixels), pixels[0]))
    labels = np.zeros(len(group_heads), dtype=np.int32)
    for number, pixels in enumerate(order, start=1):
        labels[pixels] = number
    return labels
