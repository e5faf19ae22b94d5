#!/usr/bin/python3
"""Points per second of the Python package's vectorised conversion of data
rows (time from two words, two singles), against the library's per-point calls
(OV_ConvertTimeChannelNumericIntoSeconds, OV_ConvertChannelNumericIntoSingle)
through ctypes as the floor, measured in the same run. Goal: 1e6 points/s.

    FERROX_LIBRARY=build/x64/lib/libFerrox64.so /usr/bin/python3 bench/bench_python_convert.py
"""
import ctypes
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bindings",
                                "python"))
import numpy as np  # noqa: E402

import ferrox  # noqa: E402
from ferrox import _lib  # noqa: E402


def best(f, repeat=5):
    t = []
    for _ in range(repeat):
        s = time.perf_counter()
        f()
        t.append(time.perf_counter() - s)
    return min(t)


def main():
    rng = np.random.default_rng(1)
    n = 1_000_000
    rows = rng.integers(0, 2**32, (n, 4), dtype=np.uint32)  # time hi, time lo, Ewe, I
    lib = _lib.lib()
    for board, name in ((0, "C30"), (3, "IEEE")):
        def vectorised():
            ferrox.time_seconds(rows[:, 0], rows[:, 1], 2.5e-5, board)
            ferrox.words_to_single(rows[:, 2], board)
            ferrox.words_to_single(rows[:, 3], board)

        m = 20000
        sub = np.ascontiguousarray(rows[:m])
        base = sub.ctypes.data
        sec, f = ctypes.c_double(), _lib.Single()

        def per_point():
            for k in range(m):
                p = ctypes.cast(base + 16 * k, ctypes.POINTER(_lib.Cardinal))
                lib.OV_ConvertTimeChannelNumericIntoSeconds(p, ctypes.byref(sec), 2.5e-5, board)
                lib.OV_ConvertChannelNumericIntoSingle(int(sub[k, 2]), ctypes.byref(f), board)
                lib.OV_ConvertChannelNumericIntoSingle(int(sub[k, 3]), ctypes.byref(f), board)

        v = n / best(vectorised)
        floor = m / best(per_point, 3)
        print("%-4s vectorised %.3g points/s, per-point library calls %.3g points/s, "
              "ratio %.0fx, goal 1e6 points/s %s" % (name, v, floor, v / floor,
                                                    "met" if v >= 1e6 else "NOT met"))
        # The line tools/bench.sh reads (bench/bench_common.h gives the form).
        print("FIGURE python_convert_%s %.6g points/s %.6g %.4g >1e6points/s"
              % (name.lower(), v, floor, v / floor), flush=True)


if __name__ == "__main__":
    main()
