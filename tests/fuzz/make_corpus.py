#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the fuzz target into tests/fuzz/corpus.

The layout is the one fuzz_unwrap.cpp decodes: width, height, flag x, flag y,
seed (4 bytes, little endian), mask mode, phase mode, mask data, phase data.
A side byte below 192 stands for 1 + byte % 16, one from 192 up for 1 + byte % 64.
Flag bytes 0..3 stand for 0, 1, 2, -1; a byte with the top bit set is followed by a
raw 32-bit value. Phase palette bytes 0..231 are an even grid over about [-pi, pi]
(115 is 0.0, 0 is -pi, 230 is +pi); 232 and up are the special values.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")

FLAG = {0: 0, 1: 1, 2: 2, -1: 3}
# Special palette entries (byte values), in the order of kSpecialBits.
QNAN, NEG_QNAN, QNAN_PAYLOAD, SNAN, SNAN2, INF, NEG_INF, ZERO, NEG_ZERO = range(232, 241)
SUBNORMAL, NEG_SUBNORMAL, MAX_SUBNORMAL, FLT_MIN, BIG, NEG_BIG, FMAX, NEG_FMAX = range(241, 249)
PI, NEG_PI, ABOVE_PI, SEARCH_START, ABOVE_START, TEN_MILLION, NEG_TEN_MILLION = range(249, 256)


def side(n):
    return n - 1 if n <= 16 else 192 + n - 1


def header(width, height, fx, fy, seed, mask_mode, phase_mode):
    return bytes([side(width), side(height), FLAG[fx], FLAG[fy]]) + struct.pack("<I", seed) + bytes(
        [mask_mode, phase_mode])


def sparse(entries):
    data = bytes([len(entries)])
    for index, value in entries:
        data += struct.pack("<H", index) + bytes([value])
    return data


def palette_near(x):
    """Palette byte of the grid value nearest to x (radians)."""
    return max(0, min(231, round(x / 3.14159274 * 115) + 115))


def write(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


def main():
    os.makedirs(OUT, exist_ok=True)
    # Two pixels 3.0 and -3.0: one link with a wrap step.
    write("two_pixels", header(2, 1, 0, 0, 1, 0, 0) + bytes([palette_near(3.0), palette_near(-3.0)]))
    # The same pair with the second pixel masked 1, then 2.
    write("two_pixels_mask1", header(2, 1, 0, 0, 1, 1, 0) + bytes([0, 1]) +
          bytes([palette_near(3.0), palette_near(-3.0)]))
    write("two_pixels_mask2", header(2, 1, 0, 0, 1, 1, 0) + bytes([0, 2]) +
          bytes([palette_near(3.0), palette_near(-3.0)]))
    # Every pixel masked 1: all outputs are the search start.
    write("all_masked", header(3, 3, 0, 0, 7, 1, 0) + bytes([1] * 9) + bytes([115] * 9))
    # A wrapped ramp over 8 x 8, both edges wrapping.
    write("ramp_wrapped_8x8", header(8, 8, 1, 1, 42, 0, 1) + bytes([24, 0xF0, 0]) + sparse([]))
    # A 16 x 16 ramp with a few masked pixels and special values dropped in.
    write("ramp_specials_16x16", header(16, 16, 0, 1, 3, 3, 1) +
          sparse([(17, 1), (18, 2), (40, 3), (200, 1)]) + bytes([40, 20, 5]) +
          sparse([(5, QNAN), (6, INF), (60, NEG_ZERO), (61, SUBNORMAL), (90, FMAX), (91, NEG_BIG),
                  (120, SNAN), (121, PI), (122, NEG_PI)]))
    # Raw bits, among them the NaN pattern the target uses as its unwritten-element marker
    # and a signalling NaN that becomes that pattern when quieted.
    raw = [0x7FC0DEAD, 0x7F80DEAD, 0x40400000, 0xC0400000, 0x80000000, 0x00000001, 0x7F7FFFFF,
           0xFF800000, 0x3F800000, 0x4CBEBC20, 0x4CBEBC21, 0xBF800000, 0x40490FDB, 0xC0490FDB,
           0x00000000, 0x3E800000]
    write("raw_bits_4x4", header(4, 4, 1, 0, 99, 1, 2) + bytes([0, 0, 1, 0, 2, 0, 0, 255] * 2) +
          b"".join(struct.pack("<I", v) for v in raw))
    # One column wrapping onto itself, with flags -1 and raw 5 on the other axis.
    write("one_column_wrap", bytes([0, 5, FLAG[1], 0x80]) + struct.pack("<i", 5) +
          struct.pack("<I", 11) + bytes([0, 0]) + bytes([palette_near(v) for v in
                                                          (3.0, -3.0, 1.0, -2.2, 0.0, 3.1)]))
    # 64 x 64 noisy ramp with flags -1 and 2, which act as 0.
    write("noisy_ramp_64x64", header(64, 64, -1, 2, 5, 0, 3) + bytes([60, 200, 10]) +
          bytes((i * 37) % 256 for i in range(64 * 64)))
    # Odd sides above 16, a masked stripe and a few specials.
    write("odd_sides_37x23", header(37, 23, 1, 0, 123, 3, 1) +
          sparse([(37 * r + 20, 255) for r in range(23)]) + bytes([70, 250, 3]) +
          sparse([(100, NEG_INF), (400, QNAN_PAYLOAD), (800, ABOVE_PI)]))
    # Isolated clear pixels between masked ones: regions of one, all the same size.
    write("checkerboard_9x7", header(9, 7, 1, 1, 8, 1, 0) +
          bytes([(r + c) % 2 for r in range(7) for c in range(9)]) +
          bytes((r * 9 + c) * 5 % 232 for r in range(7) for c in range(9)))
    # Two clear halves of equal size split by a masked column (byte 2).
    write("equal_halves_5x4", header(5, 4, 0, 0, 4, 1, 0) +
          bytes([2 if c == 2 else 0 for r in range(4) for c in range(5)]) +
          bytes([palette_near(3.0 - 1.3 * c) for r in range(4) for c in range(5)]))
    # Clear pixels all at or above the search start: mask-1 pixels receive it.
    write("none_below_start", header(3, 1, 0, 0, 2, 1, 0) + bytes([0, 1, 0]) +
          bytes([SEARCH_START, 115, ABOVE_START]))


if __name__ == "__main__":
    main()
