"""Ferrox for Python: drive potentiostats through the Ferrox library.

    import ferrox
    with ferrox.Emulator() as sim, ferrox.connect(sim.address) as box:
        data = box.run(1, "CV", Scan_rate=0.1, N_Cycles=2)
        print(data["Ewe"], data.units["I"])
        ferrox.plot(data, "cv.png")
"""
from ._lib import lib_version
from .convert import (c30_bits_to_ieee_bits, ieee_bits_to_c30_bits, time_counters,
                      time_seconds, words_to_single)
from .emulator import Emulator
from .errors import ChannelBusy, FerroxError
from .instrument import (Data, Info, Instrument, ReconnectWarning, Run, SequenceData,
                         TakeOverWarning,
                         connect, load_firmware)
from .marks import Mark
from .plot import plot
from .schema import installed as technique_schema

__version__ = "0.1.0"
__all__ = ["connect", "Instrument", "Info", "Run", "Data", "SequenceData", "FerroxError",
           "ChannelBusy", "TakeOverWarning", "ReconnectWarning", "Mark", "load_firmware",
           "Emulator", "plot", "technique_schema", "lib_version", "words_to_single",
           "time_seconds", "time_counters", "c30_bits_to_ieee_bits", "ieee_bits_to_c30_bits"]
