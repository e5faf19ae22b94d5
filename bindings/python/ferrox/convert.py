"""Vectorised conversion of channel words (numpy), bit for bit as the library.

A channel writes singles either as TI C30 words or as IEEE singles (the
PREMIUM_P board, board type 3), and its 64-bit time counters as two words,
high word first, or low word first (PREMIUM_P).

C30 word: bits 31..24 exponent e (two's complement), bit 23 sign s, bits
22..0 fraction f; value (1 + f/2^23) * 2^e for s = 0, (-2 + f/2^23) * 2^e for
s = 1; exponents -128 and -127 give +0.
"""
import numpy as np

BOARD_TYPE_IEEE = 3


def c30_bits_to_ieee_bits(words):
    """C30 words -> IEEE single bit patterns (uint32 array)."""
    c30 = np.asarray(words, dtype=np.uint32)
    x = c30 << np.uint32(8)
    y = x.view(np.int32) >> np.int32(8)          # sign and fraction as a signed number
    magnitude = np.abs(y).view(np.uint32)       # f, or 2^23 - f (2^23 for f = 0 carries)
    exponent = ((c30 >> np.uint32(1)) + np.uint32(0x3F800000)) & np.uint32(0x7F800000)
    bits = (exponent + magnitude) | (x & np.uint32(0x80000000))
    keep = (c30 >> np.uint32(25)) != np.uint32(0x40)   # exponents -128 and -127 give +0
    return np.where(keep, bits, np.uint32(0))


def ieee_bits_to_c30_bits(bits):
    """IEEE single bit patterns -> C30 words (zeros and subnormals to the C30 zero,
    infinities and NaNs saturated), as the library's IEEEBitsToC30Bits."""
    b = np.atleast_1d(np.asarray(bits, dtype=np.uint32))
    s = b >> np.uint32(31)
    ex = (b >> np.uint32(23)) & np.uint32(0xFF)
    m = b & np.uint32(0x7FFFFF)
    neg = np.uint32(0) - s
    borrow = s & (m == 0).astype(np.uint32)
    e = (ex - np.uint32(127) - borrow) & np.uint32(0xFF)
    f = ((m ^ neg) - neg) & np.uint32(0x7FFFFF)
    general = (e << np.uint32(24)) | (s << np.uint32(23)) | f
    out = np.where(ex == 0, np.uint32(0x80000000), general)
    out = np.where(ex == 0xFF, np.uint32(0x7F7FFFFF) + s, out).astype(np.uint32)
    return out if np.ndim(bits) else out[0]


def words_to_single(words, board_type):
    """Channel words -> float32 array, as OV_ConvertChannelNumericIntoSingle."""
    w = np.asarray(words, dtype=np.uint32)
    if board_type == BOARD_TYPE_IEEE:
        return w.view(np.float32).copy()
    return c30_bits_to_ieee_bits(w).view(np.float32)


def time_counters(first, second, board_type):
    """Two words per counter (as sent) -> int64 counters, as
    OV_ConvertTimeChannelNumericIntoTimebases."""
    a = np.asarray(first, dtype=np.uint32).astype(np.uint64)
    b = np.asarray(second, dtype=np.uint32).astype(np.uint64)
    hi, lo = (b, a) if board_type == BOARD_TYPE_IEEE else (a, b)
    return ((hi << np.uint64(32)) | lo).view(np.int64)


def time_seconds(first, second, timebase, board_type):
    """Two words per counter -> seconds (float64), as
    OV_ConvertTimeChannelNumericIntoSeconds: counter * timebase (a single)."""
    return time_counters(first, second, board_type).astype(np.float64) * \
        float(np.float32(timebase))
