#!/usr/bin/python3
"""Runs a CV and a PEIS on an emulated instrument and saves their plots.

    /usr/bin/python3 examples/python_cv_eis.py [OUTDIR] [ADDRESS]

Without ADDRESS an emulator (ferrox-sim, 20 times faster than real time) is
started on a free loopback address and stopped at the end. From the source
tree the package and the 64-bit build are found on their own; installed with
pip, ferrox is imported from the environment.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bindings",
                                "python"))
import contextlib  # noqa: E402

import ferrox  # noqa: E402


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    os.makedirs(out, exist_ok=True)
    with contextlib.ExitStack() as stack:
        if len(sys.argv) > 2:
            address = sys.argv[2]
        else:
            address = stack.enter_context(ferrox.Emulator(time_scale=20)).address
        box = stack.enter_context(ferrox.connect(address))
        print("instrument at %s: %s" % (address, box.info))
        # CV on channel 1 and PEIS on channel 2 at the same time.
        run = box.start({
            1: ("CV", dict(Ei=0.0, E1=0.6, E2=-0.2, Ef=0.0, Scan_rate=0.1, N_Cycles=2)),
            2: ("PEIS", dict(E_DC=0.0, Amplitude=0.01, Initial_frequency=1e5,
                             Final_frequency=1.0, Points_per_decade=8)),
        })
        data = run.wait()
        for channel, d in data.items():
            stem = os.path.join(out, d.technique.lower())
            d.to_csv(stem + ".csv")
            ferrox.plot(d, stem + ".png")
            print("channel %d: %s, %d points -> %s.csv, %s.png"
                  % (channel, d.technique, len(d), stem, stem))
        cv = data[1]
        k = cv["I"].argmax()
        print("CV anodic peak %.4g %s at %.4f %s" % (cv["I"][k], cv.units["I"], cv["Ewe"][k],
                                                    cv.units["Ewe"]))


if __name__ == "__main__":
    main()
