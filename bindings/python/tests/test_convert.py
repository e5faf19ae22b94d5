"""Vectorised conversions against the library's per-point calls."""
import ctypes

import numpy as np
import pytest

import ferrox
from ferrox import _lib

N = 20000


def library_singles(words, board_type):
    lib = _lib.lib()
    # The library writes into the array itself: a float that went through a
    # Python float would have its signalling NaNs quieted.
    out = np.zeros(len(words), dtype=np.uint32)
    base = out.ctypes.data
    for k, w in enumerate(words):
        p = ctypes.cast(base + 4 * k, ctypes.POINTER(_lib.Single))
        assert lib.OV_ConvertChannelNumericIntoSingle(int(w), p, board_type) == 0
    return out.view(np.float32)


def special_words():
    # Exponents -128, -127, -1, 0, 127 with sign 0/1 and fractions 0, 1, max.
    w = []
    for e in (0x80, 0x81, 0xFF, 0x00, 0x7F, 0x7E, 0x01):
        for s in (0, 1):
            for f in (0, 1, 0x7FFFFF, 0x400000):
                w.append((e << 24) | (s << 23) | f)
    return np.array(w, dtype=np.uint32)


@pytest.mark.parametrize("board_type", [0, 2, 3])  # C30 boards, and the IEEE board
def test_singles_bit_for_bit(board_type):
    rng = np.random.default_rng(board_type + 1)
    words = np.concatenate([special_words(), rng.integers(0, 2**32, N, dtype=np.uint32)])
    mine = ferrox.words_to_single(words, board_type)
    lib = library_singles(words, board_type)
    # Compare bits, not values: NaNs and signed zeros count.
    assert np.array_equal(mine.view(np.uint32), lib.view(np.uint32))


def test_ieee_to_c30_round_trip_of_representable_values():
    rng = np.random.default_rng(7)
    c30 = rng.integers(0, 2**32, N, dtype=np.uint32)
    exp = c30 >> 24
    c30 = c30[(exp != 0x80) & (exp != 0x81) & (exp != 0x7F)]  # zeros, and the -2^128 edge
    ieee = ferrox.c30_bits_to_ieee_bits(c30)
    assert np.array_equal(ferrox.ieee_bits_to_c30_bits(ieee), c30)


@pytest.mark.parametrize("board_type", [0, 3])  # high word first, low word first
def test_time_counters_bit_for_bit(board_type):
    rng = np.random.default_rng(11 + board_type)
    pairs = rng.integers(0, 2**32, (N // 4, 2), dtype=np.uint32)
    pairs[:4] = [[0, 0], [0xFFFFFFFF, 0xFFFFFFFF], [1, 0], [0, 1]]
    timebase = np.float32(2.5e-5)
    mine = ferrox.time_seconds(pairs[:, 0], pairs[:, 1], timebase, board_type)
    counters = ferrox.time_counters(pairs[:, 0], pairs[:, 1], board_type)
    lib = _lib.lib()
    sec, cnt = ctypes.c_double(), ctypes.c_int64()
    for k in range(len(pairs)):
        words = (_lib.Cardinal * 2)(int(pairs[k, 0]), int(pairs[k, 1]))
        assert lib.OV_ConvertTimeChannelNumericIntoSeconds(words, ctypes.byref(sec), timebase,
                                                           board_type) == 0
        assert lib.OV_ConvertTimeChannelNumericIntoTimebases(words, ctypes.byref(cnt),
                                                             board_type) == 0
        assert counters[k] == cnt.value
        assert np.float64(mine[k]).view(np.uint64) == np.float64(sec.value).view(np.uint64)
