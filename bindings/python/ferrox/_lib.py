"""ctypes layer over the Ferrox C library (libFerrox64.so).

Every export's prototype and every record of FerroxDef.h, byte-packed as in
the header. Channels are numbered from 0 here, as in the C interface.

Where the library is looked for, first found wins:
  1. beside this package (``ferrox/_native/libFerrox64.so``, an installation);
  2. the file named by the environment variable ``FERROX_LIBRARY``;
  3. the source tree's build: ``build/x64/lib/libFerrox64.so``.

The library is loaded once, on first use (``lib()``); any thread may call it.
"""
import ctypes
import os
import threading
from ctypes import (POINTER, Structure, c_char, c_char_p, c_double, c_float, c_int8, c_int16,
                    c_int32, c_int64, c_uint8, c_uint16, c_uint32, c_void_p)

Integer = c_int32
Cardinal = c_uint32
Byte = c_uint8
Word = c_uint16
Boolean = c_uint8
Single = c_float

NB_CH = 16
ERR_NOERROR = 0
ERR_GEN_NOTCONNECTED = -1
ERR_GEN_INVALIDPARAMETERS = -4
ERR_COMM_CONNECTIONFAILED = -201
ERR_COMM_INVALIDIPADDRESS = -203
KOVA_STATE_STOP, KOVA_STATE_RUN, KOVA_STATE_PAUSE = 0, 1, 2
PARAM_INT32, PARAM_BOOLEAN, PARAM_SINGLE = 0, 1, 2
BOARD_TYPE_CHANNEL_PREMIUM_P = 3

LIBRARY_NAME = "libFerrox64.so"


class TDeviceInfos(Structure):
    _pack_ = 1
    _fields_ = [("DeviceCode", Integer), ("RAMsize", Integer), ("CPU", Integer),
                ("NumberOfChannels", Integer), ("NumberOfSlots", Integer),
                ("FirmwareVersion", Integer), ("FirmwareDate_yyyy", Integer),
                ("FirmwareDate_mm", Integer), ("FirmwareDate_dd", Integer),
                ("HTdisplayOn", Integer), ("NbOfConnectedPC", Integer)]


class TChannelInfos(Structure):
    _pack_ = 1
    _fields_ = [(n, Integer) for n in (
        "Channel", "BoardVersion", "BoardSerialNumber", "FirmwareCode", "FirmwareVersion",
        "XilinxVersion", "AmpCode", "NbAmp", "LCboard", "Zboard", "ULCz", "GPRAboard", "MemSize",
        "MemFilled", "State", "MaxIRange", "MinIRange", "MaxBandwidth", "NbOfTechniques")]


class TCurrentValues(Structure):
    _pack_ = 1
    _fields_ = [("State", Integer), ("MemFilled", Integer), ("TimeBase", Single),
                ("Ewe", Single), ("EweRangeMin", Single), ("EweRangeMax", Single),
                ("Ece", Single), ("EceRangeMin", Single), ("EceRangeMax", Single),
                ("Eoverflow", Integer), ("I", Single), ("IRange", Integer),
                ("Ioverflow", Integer), ("ElapsedTime", Single), ("Freq", Single),
                ("Rcomp", Single), ("Saturation", Integer), ("OptErr", Integer),
                ("OptPos", Integer)]


class TCurrentValuesBk(Structure):
    _pack_ = 1
    _fields_ = [("State", Integer), ("MemFilled", Integer), ("TimeBase", Single),
                ("ElapsedTime", Single), ("PHout", Single), ("PMout", Single), ("HVMON", Single),
                ("ledbCode", Integer), ("ledaCode", Integer), ("phCode", Integer),
                ("pmCode", Integer), ("HVMAX", Single), ("PhSat", Integer), ("PmSat", Integer),
                ("Saturation", Integer), ("RefPh", Single), ("RefPm", Single),
                ("RefokPh", Integer), ("RefokPm", Integer), ("HT0RefPm", Single),
                ("Int0RefPh", Single), ("Int0RefPm", Single), ("AUXIN", Single)]


class TDataInfos(Structure):
    _pack_ = 1
    _fields_ = [("IRQskipped", Integer), ("NbRaws", Integer), ("NbCols", Integer),
                ("TechniqueIndex", Integer), ("TechniqueID", Integer),
                ("ProcessIndex", Integer), ("loop", Integer), ("StartTime", c_double),
                ("MuxPad", Integer)]


class TEccParam(Structure):
    _pack_ = 1
    _fields_ = [("ParamStr", c_char * 64), ("ParamType", Integer), ("ParamVal", Cardinal),
                ("ParamIndex", Integer)]


class TEccParams(Structure):
    """The record as the library sees it: len at 0, the pointer at 4 (12 bytes)."""
    _pack_ = 1
    _fields_ = [("len", Integer), ("pParams", POINTER(TEccParam))]


class _TEccParamsArg(Structure):
    """How a TEccParams goes to the library by value.

    The record has an unaligned field (the pointer at offset 4), so the x86-64
    calling convention passes it in memory, on the stack. libffi, which ctypes
    uses, does not classify packed records by their offsets and would put the
    12 bytes in two registers. A record of more than 16 bytes always goes in
    memory: this one is 24 bytes whose first 12 are the TEccParams and the
    rest zero. It is the last argument on the stack in every export that takes
    one, so the callee reads exactly the first 12 bytes of the slot.
    """
    _fields_ = [("raw", c_uint8 * 24)]


def ecc_params_arg(records):
    """The by-value argument for an array of TEccParam (keep `records` alive)."""
    p = TEccParams(len(records), ctypes.cast(records, POINTER(TEccParam)))
    arg = _TEccParamsArg()
    ctypes.memmove(arg.raw, ctypes.addressof(p), ctypes.sizeof(TEccParams))
    return arg


class TTechniqueInfos(Structure):
    _pack_ = 1
    _fields_ = [("Id", Integer), ("indx", Integer), ("nbParams", Integer),
                ("nbSettings", Integer), ("Params", POINTER(TEccParam)),
                ("HardSettings", POINTER(TEccParam))]


class TExperimentInfos(Structure):
    _pack_ = 1
    _fields_ = [("Group", Integer), ("PCidentifier", Integer), ("TimeHMS", Integer),
                ("TimeYMD", Integer), ("NbOfTechniques", Integer), ("FileName", c_char * 256),
                ("TechList", POINTER(TTechniqueInfos))]


class THardwareConf(Structure):
    _pack_ = 1
    _fields_ = [("Conn", Integer), ("Ground", Integer)]


class TArrayOfChar_LV(Structure):
    _pack_ = 1
    _fields_ = [("dimSize", Integer), ("FirstChar", c_char)]


class TEccParam_LV(Structure):
    _pack_ = 1
    _fields_ = [("ppParamStr_LV", POINTER(POINTER(TArrayOfChar_LV))), ("ParamType", Integer),
                ("ParamVal", Integer), ("ParamIndex", Integer), ("xxx", Integer)]


class TEccParams_LV(Structure):
    _pack_ = 1
    _fields_ = [("dimSize", Integer), ("xxx", Integer), ("FirstEccParam_LV", TEccParam_LV)]


class TDataInfos_LV(Structure):
    _pack_ = 1
    _fields_ = [("IRQskipped", Integer), ("NbRaws", Integer), ("NbCols", Integer),
                ("TechniqueIndex", Integer), ("TechniqueID", Integer),
                ("ProcessIndex", Integer), ("loop", Integer), ("xxx", Integer),
                ("StartTime", c_double), ("MuxPad", Integer)]


TDataBuffer = Cardinal * 1000

# Sizes of the header's layout checks (64-bit build).
SIZES = {TDeviceInfos: 44, TChannelInfos: 76, TCurrentValues: 76, TCurrentValuesBk: 92,
         TDataInfos: 40, TEccParam: 76, TEccParams: 12, TTechniqueInfos: 32,
         TExperimentInfos: 284, THardwareConf: 8, TEccParam_LV: 24, TDataInfos_LV: 44}

P = POINTER
_PPLV = P(P(TEccParams_LV))
# name: (restype, argtypes)
PROTOTYPES = {
    "OV_Connect": (Integer, [c_char_p, Byte, P(Integer), P(TDeviceInfos)]),
    "OV_Disconnect": (Integer, [Integer]),
    "OV_TestConnection": (Integer, [Integer]),
    "OV_TestCommSpeed": (Integer, [Integer, Byte, P(Integer), P(Integer)]),
    "OV_GetUSBdeviceinfos": (Boolean, [Cardinal, c_char_p, P(Cardinal), c_char_p, P(Cardinal),
                                       c_char_p, P(Cardinal)]),
    "OV_GetChannelsPlugged": (Integer, [Integer, P(Byte), Byte]),
    "OV_GetModulesPlugged": (Integer, [Integer, P(Byte), Byte]),
    "OV_IsChannelPlugged": (Boolean, [Integer, Byte]),
    "OV_IsModulePlugged": (Boolean, [Integer, Byte]),
    "OV_GetChannelInfos": (Integer, [Integer, Byte, P(TChannelInfos)]),
    "OV_GetModuleInfos": (Integer, [Integer, Byte, P(TChannelInfos)]),
    "OV_GetMessage": (Integer, [Integer, Byte, c_char_p, P(Cardinal)]),
    "OV_GetFPGAVer": (Integer, [Integer, Byte, P(Cardinal)]),
    "OV_GetChannelBoardType": (Integer, [Integer, Byte, P(Cardinal)]),
    "OV_GetChannelFloatFormat": (Integer, [Integer, Byte, P(Cardinal)]),
    "OV_GetHardConf": (Integer, [Integer, Byte, P(THardwareConf)]),
    "OV_SetHardConf": (Integer, [Integer, Byte, THardwareConf]),
    "OV_GetOptErr": (Integer, [Integer, Byte, P(Integer), P(Integer)]),
    "OV_LoadFirmware": (Integer, [Integer, P(Byte), P(Integer), Byte, Boolean, Boolean,
                                  c_char_p, c_char_p]),
    "OV_LoadFlash": (Integer, [Integer, c_char_p, Boolean]),
    "OV_StartChannel": (Integer, [Integer, Byte]),
    "OV_StopChannel": (Integer, [Integer, Byte]),
    "OV_StartChannels": (Integer, [Integer, P(Byte), P(Integer), Byte]),
    "OV_StopChannels": (Integer, [Integer, P(Byte), P(Integer), Byte]),
    "OV_LoadTechnique": (Integer, [Integer, Byte, c_char_p, _TEccParamsArg, Boolean, Boolean,
                                   Boolean]),
    "OV_UpdateParameters": (Integer, [Integer, Byte, Integer, _TEccParamsArg, c_char_p]),
    "OV_ReadParameters": (Integer, [Integer, Byte, P(TEccParam), Word]),
    "OV_GetTechniqueInfos": (Integer, [Integer, Byte, Integer, P(TTechniqueInfos)]),
    "OV_GetParamInfos": (Integer, [Integer, Byte, Integer, P(TTechniqueInfos)]),
    "OV_GetExperimentInfos": (Integer, [Integer, Byte, P(TExperimentInfos)]),
    "OV_DefineBoolParameter": (Integer, [c_char_p, Boolean, Integer, P(TEccParam)]),
    "OV_DefineSglParameter": (Integer, [c_char_p, Single, Integer, P(TEccParam)]),
    "OV_DefineIntParameter": (Integer, [c_char_p, Integer, Integer, P(TEccParam)]),
    "OV_LoadTechnique_LV": (Integer, [Integer, Byte, c_char_p, _PPLV, Boolean, Boolean,
                                      Boolean]),
    "OV_UpdateParameters_LV": (Integer, [Integer, Byte, Integer, _PPLV, c_char_p]),
    "OV_LoadTechnique_VEE": (Integer, [Integer, Byte, c_char_p, P(c_char_p), Boolean, Boolean,
                                       Boolean]),
    "OV_UpdateParameters_VEE": (Integer, [Integer, Byte, Integer, P(c_char_p), c_char_p]),
    "OV_GetData": (Integer, [Integer, Byte, P(Cardinal), P(TDataInfos), P(TCurrentValues)]),
    "OV_GetPYRAData": (Integer, [Integer, Byte, P(Cardinal), P(TDataInfos),
                                 P(TCurrentValues)]),
    "OV_GetDataBk": (Integer, [Integer, Byte, P(Cardinal), P(TDataInfos), P(TCurrentValuesBk)]),
    "OV_GetCurrentValues": (Integer, [Integer, Byte, P(TCurrentValues)]),
    "OV_GetCurrentValuesBk": (Integer, [Integer, Byte, P(TCurrentValuesBk)]),
    "OV_GetData_LV": (Integer, [Integer, Byte, P(Cardinal), P(TDataInfos_LV),
                                P(TCurrentValues)]),
    "OV_GetData_VEE": (Integer, [Integer, Byte, P(Cardinal), P(c_double), P(c_double)]),
    "OV_ConvertNumericIntoSingle": (Integer, [Cardinal, P(Single)]),
    "OV_ConvertNumericIntoFloat": (Integer, [Cardinal, P(Single), Cardinal]),
    "OV_ConvertChannelNumericIntoSingle": (Integer, [Cardinal, P(Single), Cardinal]),
    "OV_ConvertTimeChannelNumericIntoTimebases": (Integer, [P(Cardinal), P(c_int64), Cardinal]),
    "OV_ConvertTimeChannelNumericIntoSeconds": (Integer, [P(Cardinal), P(c_double), Single,
                                                          Cardinal]),
    "OV_SendMsg": (Integer, [Integer, Byte, P(Cardinal), P(Cardinal)]),
    "OV_SendEcalMsg": (Integer, [Integer, Byte, P(Cardinal), P(Cardinal)]),
    "OV_SendEcalMsgGroup": (Integer, [Integer, P(Boolean), P(Integer), P(Cardinal),
                                      P(Cardinal), P(Word)]),
    "OV_SendMsgToRcvt": (Integer, [Integer, P(Byte), P(Cardinal)]),
    "OV_SendMsgToRcvt_g": (Integer, [Integer, P(Byte), P(Cardinal)]),
    "OV_GetLibVersion": (Integer, [c_char_p, P(Cardinal)]),
    "OV_GetErrorMsg": (Integer, [Integer, c_char_p, P(Cardinal)]),
    "OV_GetVolumeSerialNumber": (Cardinal, []),
}


class _TExperimentInfosArg(Structure):
    """TExperimentInfos by value: 284 bytes, more than 16, so in memory like the record."""
    _fields_ = [("raw", c_uint8 * 284)]


PROTOTYPES["OV_SetExperimentInfos"] = (Integer, [Integer, Byte, _TExperimentInfosArg])

_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))
_lock = threading.Lock()
_lib = None
_path = None


def candidates():
    """Where the library is looked for, in order."""
    out = [os.path.join(_PACKAGE_DIR, "_native", LIBRARY_NAME)]
    env = os.environ.get("FERROX_LIBRARY")
    if env:
        out.append(env)
    root = os.path.abspath(os.path.join(_PACKAGE_DIR, "..", "..", ".."))
    build = os.environ.get("FERROX_BUILD_DIR", os.path.join(root, "build"))
    out.append(os.path.join(build, "x64", "lib", LIBRARY_NAME))
    return out


def library_path():
    """The file the library is (or will be) loaded from."""
    if _path is not None:
        return _path
    for c in candidates():
        if os.path.isfile(c):
            return c
    raise OSError("the Ferrox library was not found (looked at %s); build it (./tools/build.sh)"
                  " or set FERROX_LIBRARY" % ", ".join(candidates()))


def lib():
    """The loaded library with every prototype set."""
    global _lib, _path
    with _lock:
        if _lib is None:
            path = library_path()
            handle = ctypes.CDLL(path)
            for name, (restype, argtypes) in PROTOTYPES.items():
                f = getattr(handle, name)
                f.restype = restype
                f.argtypes = argtypes
            _path = path
            _lib = handle
        return _lib


def library_dir():
    return os.path.dirname(library_path())


def error_text(code):
    """The library's own text for an error code (OV_GetErrorMsg)."""
    buf = ctypes.create_string_buffer(256)
    size = Cardinal(len(buf))
    if lib().OV_GetErrorMsg(code, buf, ctypes.byref(size)) != ERR_NOERROR:
        return "error %d" % code
    return buf.value.decode("latin-1")


def lib_version():
    buf = ctypes.create_string_buffer(64)
    size = Cardinal(len(buf))
    lib().OV_GetLibVersion(buf, ctypes.byref(size))
    return buf.value.decode("latin-1")
