"""The ctypes layer: records, and TEccParams passed by value."""
import ctypes

import numpy as np
import pytest

from ferrox import _lib, convert, schema


def test_record_sizes_match_the_header():
    for cls, size in _lib.SIZES.items():
        assert ctypes.sizeof(cls) == size, cls.__name__
    assert _lib.TEccParams.pParams.offset == 4
    assert _lib.TDataInfos.StartTime.offset == 28
    assert _lib.TTechniqueInfos.HardSettings.offset == 24
    assert _lib.TExperimentInfos.TechList.offset == 276


def test_every_export_has_a_prototype():
    lib = _lib.lib()
    for name in _lib.PROTOTYPES:
        assert getattr(lib, name).argtypes is not None


def read_params(box, channel, n=64):
    ti = _lib.TTechniqueInfos()
    params, settings = (_lib.TEccParam * n)(), (_lib.TEccParam * n)()
    ti.nbParams = ti.nbSettings = n
    ti.Params = ctypes.cast(params, ctypes.POINTER(_lib.TEccParam))
    ti.HardSettings = ctypes.cast(settings, ctypes.POINTER(_lib.TEccParam))
    _lib.lib().OV_GetParamInfos(box.id, channel - 1, 0, ctypes.byref(ti))
    return [params[i].ParamVal for i in range(ti.nbParams)]


def test_ecc_params_by_value_reach_the_library_intact(box):
    # Values unlike the defaults; read back from the channel word by word.
    given = dict(Ei=0.05, E1=0.7, E2=-0.3, Ef=0.01, Scan_rate=0.123, N_Cycles=7,
                 Record_every_dE=0.002, Average_over_dE=True, I_Range=7, E_Range=1, Bandwidth=4)
    box.load(3, "CV", **given)
    words = read_params(box, 3)
    t = box.schema.technique("CV")
    fmt_ieee = box.board_type(3) == convert.BOARD_TYPE_IEEE
    for label, v in given.items():
        p = t.params[label]
        got = words[p["position"]]
        if p["type"] == "single":
            bits = int(np.float32(v).view(np.uint32))
            want = bits if fmt_ieee else int(convert.ieee_bits_to_c30_bits(bits))
        else:
            want = int(v)
        assert got == want, label


def test_a_wrong_length_is_refused(box):
    records = schema.build_records(box.schema.technique("CV"), {})
    arg = _lib.ecc_params_arg(records)
    arg.raw[0:4] = (0, 0, 0, 0)  # len 0
    rc = _lib.lib().OV_LoadTechnique(box.id, 2, b"cv.ecc", arg, 1, 1, 0)
    assert rc == -4
