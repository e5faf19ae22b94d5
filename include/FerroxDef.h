/*
 * FerroxDef.h - public definitions of the Ferrox instrument-control library.
 *
 * One header for C (C99 and later) and C++ hosts of every build:
 *   libFerrox.so    32-bit (i386) build, Linux
 *   libFerrox64.so  64-bit (x86-64) build, Linux
 *   Ferrox.dll      32-bit (i386) build, Windows
 *   Ferrox64.dll    64-bit (x64) build, Windows
 * It uses nothing beyond standard C99 and, on Windows, the two keywords
 * every Windows C compiler knows (__stdcall, __declspec(dllimport)).
 *
 * Calling convention (FERROX_CALL): on Linux every OV_* function uses the
 * platform's C calling convention (cdecl on i386, System V AMD64 on x86-64);
 * Ferrox.dll uses the standard Windows convention (stdcall: the callee pops,
 * a record passed by value is copied onto the stack whole) and Ferrox64.dll
 * the x64 convention (a record larger than 8 bytes goes as a pointer to the
 * caller's copy; THardwareConf travels in a register). Records passed by
 * value follow the convention's rules for aggregates.
 *
 * Records are byte-packed: every field sits at the offset written beside it,
 * and the sizes and offsets are checked at compile time for both widths.
 * Integers are little-endian. A pointer field is 4 bytes in the 32-bit
 * builds and 8 bytes in the 64-bit ones; that is the only difference between
 * the widths.
 *
 * Text inside a record is a fixed, zero-padded array of bytes; when the text
 * fills the whole array there is no terminating zero.
 *
 * Every function returns a signed 32-bit error code (ERR_NOERROR = 0 on
 * success, a negative ERR_* code on failure) unless its prototype says
 * Boolean or Cardinal. Nothing the library allocates is handed to the host.
 */
#ifndef FERROX_DEF_H
#define FERROX_DEF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------
 * Scalar types
 * ------------------------------------------------------------------------- */
typedef int8_t ShortInt;
/* Each alias names a fixed-width standard type, so a field keeps the same size in the 32-bit and
   64-bit builds. The offsets written beside the record fields depend on that. For example, a
   SmallInt is always 2 bytes and an Integer always 4. */
typedef int16_t SmallInt;
typedef int32_t Integer;
typedef uint8_t Byte;
typedef uint16_t Word;
typedef uint32_t Cardinal;
/* Being uint8_t rather than C++ bool keeps it at exactly 1 byte in C and C++ alike. The check that
   TArrayOfNBCHboolean is 16 bytes for NB_CH channels depends on this. */
typedef uint8_t Boolean; /* one byte: 0 false, 1 true */
typedef float Single;
typedef double Double;
typedef char AnsiChar;
/* PPAnsiChar is the type of appParams in the two VEE exports: an array of string pointers. The VEE
   fuzz entry point builds that array with one string per zero-separated input piece and ends it
   with a null pointer. */
typedef AnsiChar *PAnsiChar;
typedef PAnsiChar *PPAnsiChar;

/* These pointer aliases type the out-parameters of the exports. For example, OV_GetFPGAVer writes
   through a puint32 and OV_TestCommSpeed through two pint32s. */
typedef uint8_t *puint8;
typedef uint16_t *puint16;
typedef uint32_t *puint32;
typedef int8_t *pint8;
typedef int16_t *pint16;
typedef int32_t *pint32;
typedef float *psingle;
typedef double *pdouble;
/* OV_GetData_VEE takes both its infos and its values as arrays of this kind, instead of the
   TDataInfos and TCurrentValues records. */
typedef double *TArrayDouble; /* host array of Doubles, by its first element */

/* Compile-time checks usable from C99 and C++ alike. */
#define FERROX_CAT2_(a, b) a##b
/* The extra level of expansion lets a macro passed as an argument expand before ## pastes it.
   Calling FERROX_CAT2_ directly would paste the macro's name instead of its value. */
#define FERROX_CAT_(a, b) FERROX_CAT2_(a, b)
#if defined(__cplusplus)
/* The tag is turned into a string and becomes the diagnostic. For example, a failing size check
   prints "TDeviceInfos_size". */
#define FERROX_ASSERT(cond, tag) static_assert(cond, #tag)
#else
/* In C a false condition gives an array size of -1, which is ill-formed, so the build stops. The
   tag makes each typedef name distinct, for example ferrox_assert_TEccParam_size. C99 rejects a
   second typedef of the same name, so every check needs its own tag, as all the checks below have. */
#define FERROX_ASSERT(cond, tag) \
    typedef char FERROX_CAT_(ferrox_assert_, tag)[(cond) ? 1 : -1]
#endif

#if UINTPTR_MAX == 0xFFFFFFFFu
/* The pointer width is read from UINTPTR_MAX: 4 when it equals 0xFFFFFFFF, otherwise 8. This one
   value picks the _LV fillers and the expected sizes below. For example, TEccParams is 4 + 4 = 8
   bytes in a 32-bit build and 4 + 8 = 12 in a 64-bit one. */
#define FERROX_PTR_SIZE 4
#else
#define FERROX_PTR_SIZE 8
#endif

/* FERROX_API marks an export, FERROX_CALL its calling convention. On
 * Windows the functions use the standard Windows convention (__stdcall: the
 * callee pops its arguments) in Ferrox.dll and the x64 convention in
 * Ferrox64.dll, and a host imports them from the DLL; the library itself is
 * built with FERROX_BUILD_LIBRARY defined. Elsewhere (GCC, Clang) they use
 * the platform's C convention. */
#if defined(_WIN32)
#if defined(_WIN64)
#define FERROX_CALL
#else
/* _WIN64 is tested inside the _WIN32 branch because 64-bit Windows defines both. Only the 32-bit
   Windows build therefore gets __stdcall. */
#define FERROX_CALL __stdcall
#endif
#if defined(FERROX_BUILD_LIBRARY)
#define FERROX_API
#else
/* A host's declarations import the functions from the DLL. With FERROX_BUILD_LIBRARY defined the
   mark is empty, so these declarations then carry no import or export attribute. */
#define FERROX_API __declspec(dllimport)
#endif
#else
#define FERROX_CALL
/* Default visibility keeps each OV_* symbol exported from the shared object even when the build
   hides symbols by default. */
#define FERROX_API __attribute__((visibility("default")))
#endif

/* ---------------------------------------------------------------------------
 * Constants
 * ------------------------------------------------------------------------- */
#define NB_CH 16
#define NB_CH64 64
/* The value 59 is the character code of ';'. */
#define SEPARATOR 59 /* ';' */

/* Instrument models (TDeviceInfos.DeviceCode) */
enum {
    /* Device codes run without gaps from 0 to 36, with 255 for an unknown device, so every code
       fits in a Byte while DeviceCode stores it as an Integer. The ORCAdevice value 12 set by
       Prepare in the USB pipe fuzz entry point is KOVA_DEV_ORCA72. */
    KOVA_DEV_ORCA = 0, KOVA_DEV_ORCA2 = 1, KOVA_DEV_GALE = 2, KOVA_DEV_DUOS = 3,
    KOVA_DEV_RIMA48 = 4, KOVA_DEV_ORCA3 = 5, KOVA_DEV_LYNX = 6, KOVA_DEV_KOLA192 = 7,
    KOVA_DEV_NOVA96 = 8, KOVA_DEV_NOVA960 = 9, KOVA_DEV_DUOS2 = 10, KOVA_DEV_PYRA36S = 11,
    KOVA_DEV_ORCA72 = 12, KOVA_DEV_TERN12 = 13, KOVA_DEV_TERN36 = 14, KOVA_DEV_PYRA12S = 15,
    KOVA_DEV_TERN72 = 16, KOVA_DEV_WREN120 = 17, KOVA_DEV_KOLA240 = 18, KOVA_DEV_WREN480 = 19,
    KOVA_DEV_LYNX72 = 20, KOVA_DEV_TERN48 = 21, KOVA_DEV_GALE2 = 22, KOVA_DEV_TERN24 = 23,
    KOVA_DEV_LUMEX = 24, KOVA_DEV_RAPIX = 25, KOVA_DEV_CELLA196 = 26, KOVA_DEV_TERN58 = 27,
    KOVA_DEV_GALE2A = 28, KOVA_DEV_GALE2B = 29, KOVA_DEV_GALE2C = 30, KOVA_DEV_GALE2D = 31,
    KOVA_DEV_STAK72 = 32, KOVA_DEV_ORCA3E = 33, KOVA_DEV_LYNX3E = 34, KOVA_DEV_TERN12E = 35,
    KOVA_DEV_TERN36E = 36, KOVA_DEV_UNKNOWN = 255
};

/* Channel firmware (TChannelInfos.FirmwareCode) */
enum {
    /* Firmware codes are sparse: 0, 1, 4, 5, 8, 10, 11 and 15. A FirmwareCode read back as any
       other value has no name here. */
    KOVA_FIRM_NONE = 0, KOVA_FIRM_INTERPR = 1, KOVA_FIRM_UNKNOWN = 4, KOVA_FIRM_KERNEL = 5,
    KOVA_FIRM_INVALID = 8, KOVA_FIRM_ECAL = 10, KOVA_FIRM_ECAL4 = 11, KOVA_FIRM_KERNEL6 = 15
};

/* Amplifiers (TChannelInfos.AmpCode) */
enum {
    /* Amplifier codes run from 0 to 28 without gaps, and then KOVA_AMPL4_1A48VB is 129. A table
       indexed by AmpCode would need 130 entries to reach that last one. */
    KOVA_AMPL_NONE = 0, KOVA_AMPL_2A = 1, KOVA_AMPL_1A = 2, KOVA_AMPL_5A = 3, KOVA_AMPL_10A = 4,
    KOVA_AMPL_20A = 5, KOVA_AMPL_HEUS = 6, KOVA_AMPL_LC = 7, KOVA_AMPL_80A = 8,
    KOVA_AMPL_4AI = 9, KOVA_AMPL_PAC = 10, KOVA_AMPL_4AI_LYNX = 11, KOVA_AMPL_LC_LYNX = 12,
    KOVA_AMPL_UNDEF = 13, KOVA_AMPL_MUIC = 14, KOVA_AMPL_NONE_GIL = 15, KOVA_AMPL_8AI = 16,
    KOVA_AMPL_WB120 = 17, KOVA_AMPL_100A5V = 18, KOVA_AMPL_WB480 = 19, KOVA_AMPL4_1A48V = 20,
    KOVA_AMPL4_4A10V = 21, KOVA_AMPL_5A_GALE2X = 22, KOVA_AMPL_10A_GALE2X = 23,
    KOVA_AMPL_20A_GALE2X = 24, KOVA_AMPL_40A_GALE2X = 25, KOVA_AMPL_COIN_CELL_HOLDER = 26,
    KOVA_AMPL4_10A5V = 27, KOVA_AMPL4_2A30V = 28, KOVA_AMPL4_1A48VB = 129
};

/* Option errors (TCurrentValues.OptErr, OV_GetOptErr) */
enum {
    /* Option errors come in blocks of 100, one per option board. Each block has x00 for a general
       error, then +1 for over-temperature, +2 for bad power and +3 for power failure. For example,
       301 is KOVA_OPT_10A5V_OVRTEMP. */
    KOVA_OPT_NOERR = 0, KOVA_OPT_CHANGE = 1,
    KOVA_OPT_4A10V_ERR = 100, KOVA_OPT_4A10V_OVRTEMP = 101, KOVA_OPT_4A10V_BADPOW = 102,
    KOVA_OPT_4A10V_POWFAIL = 103,
    KOVA_OPT_1A48V_ERR = 200, KOVA_OPT_1A48V_OVRTEMP = 201, KOVA_OPT_1A48V_BADPOW = 202,
    KOVA_OPT_1A48V_POWFAIL = 203,
    KOVA_OPT_10A5V_ERR = 300, KOVA_OPT_10A5V_OVRTEMP = 301, KOVA_OPT_10A5V_BADPOW = 302,
    KOVA_OPT_10A5V_POWFAIL = 303
};

/* Current ranges; the two smallest ranges are 13 and 14 */
enum {
    /* The codes do not follow magnitude. Codes 0 to 10 rise in decades from 100 pA to 1 A, 11 and
       12 are modes, and 13 and 14 are below code 0. A numeric comparison of MaxIRange and
       MinIRange therefore does not compare currents: 14 (1 pA) is numerically greater than 0 (100
       pA). */
    KOVA_IRANGE_100pA = 0, KOVA_IRANGE_1nA = 1, KOVA_IRANGE_10nA = 2, KOVA_IRANGE_100nA = 3,
    KOVA_IRANGE_1uA = 4, KOVA_IRANGE_10uA = 5, KOVA_IRANGE_100uA = 6, KOVA_IRANGE_1mA = 7,
    KOVA_IRANGE_10mA = 8, KOVA_IRANGE_100mA = 9, KOVA_IRANGE_1A = 10, KOVA_IRANGE_BOOSTER = 11,
    KOVA_IRANGE_AUTO = 12, KOVA_IRANGE_10pA = 13, KOVA_IRANGE_1pA = 14
};

/* Potential ranges */
enum { KOVA_ERANGE_2_5 = 0, KOVA_ERANGE_5 = 1, KOVA_ERANGE_10 = 2, KOVA_ERANGE_AUTO = 3 };

/* Bandwidths */
enum {
    /* Bandwidth codes start at 1, so 0 is not a valid MaxBandwidth. */
    KOVA_BW_1 = 1, KOVA_BW_2 = 2, KOVA_BW_3 = 3, KOVA_BW_4 = 4, KOVA_BW_5 = 5,
    KOVA_BW_6 = 6, KOVA_BW_7 = 7, KOVA_BW_8 = 8, KOVA_BW_9 = 9
};

/* Gains, filters, coulometry */
enum { KOVA_GAIN_1 = 0, KOVA_GAIN_10 = 1, KOVA_GAIN_100 = 2, KOVA_GAIN_1000 = 3 };
/* Filter codes 1 to 3 name the cut-off frequency, and 0 means no filter. */
enum { KOVA_FILTER_NONE = 0, KOVA_FILTER_50KHZ = 1, KOVA_FILTER_1KHZ = 2, KOVA_FILTER_5HZ = 3 };
enum { KOVA_COUL_SOFT = 0, KOVA_COUL_HARD = 1 };

/* Electrode connection (THardwareConf.Conn) and reference connection */
enum { KOVA_CONN_STD = 0, KOVA_CONN_CETOGRND = 1, KOVA_CONN_WETOGRND = 2, KOVA_CONN_HV = 3 };
/* KOVA_CONN_* values go in THardwareConf.Conn. The reference connections are a separate list that
   starts again at 0. */
enum { KOVA_REF21 = 0, KOVA_REF31 = 1, KOVA_REF32 = 2, KOVA_REF32DIFF = 3 };

/* Ground mode (THardwareConf.Ground), booster mode */
enum { KOVA_MODE_GROUNDED = 0, KOVA_MODE_FLOATING = 1 };
/* Ground mode and booster mode are separate lists that both start at 0, so a stored value alone
   does not say which list it belongs to. */
enum { KOVA_BOOST_NOISE = 0, KOVA_BOOST_SPEED = 1 };

/* Channel state */
enum { KOVA_STATE_STOP = 0, KOVA_STATE_RUN = 1, KOVA_STATE_PAUSE = 2 };

/* Float format of a channel's data words */
enum { KOVA_FLOAT_TYPE_TI = 0, KOVA_FLOAT_TYPE_IEEE = 1 };

/* Parameter types (TEccParam.ParamType) */
enum { PARAM_INT32 = 0, PARAM_BOOLEAN = 1, PARAM_SINGLE = 2 };

/* Channel board types (OV_GetChannelBoardType) */
enum {
    /* Code 0 means the board type is unknown. It is one of the values OV_GetChannelBoardType
       writes through pChannelType. */
    BOARD_TYPE_CHANNEL_UNKNOWN = 0, BOARD_TYPE_CHANNEL_ESSENTIAL = 1,
    BOARD_TYPE_CHANNEL_PREMIUM = 2, BOARD_TYPE_CHANNEL_PREMIUM_P = 3
};

/* Techniques (TTechniqueInfos.Id, TDataInfos.TechniqueID) */
enum {
    /* Technique IDs come in blocks: 100 to 142, 150 to 172, 500 to 502, and 1000 to 1008. Numbers
       between the blocks are unassigned, and 0 means no technique. */
    KOVA_TECHID_NONE = 0,
    KOVA_TECHID_OCV = 100, KOVA_TECHID_CA = 101, KOVA_TECHID_CP = 102, KOVA_TECHID_CV = 103,
    KOVA_TECHID_PEIS = 104, KOVA_TECHID_POTPULSE = 105, KOVA_TECHID_GALPULSE = 106,
    KOVA_TECHID_GEIS = 107, KOVA_TECHID_STACKPEIS_SLAVE = 108, KOVA_TECHID_STACKPEIS = 109,
    KOVA_TECHID_CPOWER = 110, KOVA_TECHID_CLOAD = 111, KOVA_TECHID_PYRA = 112,
    KOVA_TECHID_SPEIS = 113, KOVA_TECHID_SGEIS = 114, KOVA_TECHID_STACKPDYN = 115,
    KOVA_TECHID_STACKPDYN_SLAVE = 116, KOVA_TECHID_STACKGDYN = 117,
    KOVA_TECHID_STACKGEIS_SLAVE = 118, KOVA_TECHID_STACKGEIS = 119,
    KOVA_TECHID_STACKGDYN_SLAVE = 120, KOVA_TECHID_CPO = 121, KOVA_TECHID_CGA = 122,
    KOVA_TECHID_COKINE = 123, KOVA_TECHID_PDYN = 124, KOVA_TECHID_GDYN = 125,
    KOVA_TECHID_CVA = 126, KOVA_TECHID_DPV = 127, KOVA_TECHID_SWV = 128, KOVA_TECHID_NPV = 129,
    KOVA_TECHID_RNPV = 130, KOVA_TECHID_DNPV = 131, KOVA_TECHID_DPA = 132,
    KOVA_TECHID_EVT = 133, KOVA_TECHID_LP = 134, KOVA_TECHID_GC = 135, KOVA_TECHID_CPP = 136,
    KOVA_TECHID_PDP = 137, KOVA_TECHID_PSP = 138, KOVA_TECHID_ZRA = 139, KOVA_TECHID_MIR = 140,
    KOVA_TECHID_PZIR = 141, KOVA_TECHID_GZIR = 142,
    KOVA_TECHID_LOOP = 150, KOVA_TECHID_TO = 151, KOVA_TECHID_TI = 152, KOVA_TECHID_TOS = 153,
    KOVA_TECHID_MUX = 154, KOVA_TECHID_CPLIMIT = 155, KOVA_TECHID_GDYNLIMIT = 156,
    KOVA_TECHID_CALIMIT = 157, KOVA_TECHID_PDYNLIMIT = 158, KOVA_TECHID_LASV = 159,
    KOVA_TECHID_MUXLOOP = 160, KOVA_TECHID_CVCA = 161, KOVA_TECHID_CVCA_SLAVE = 162,
    KOVA_TECHID_CPCA = 163, KOVA_TECHID_CPCA_SLAVE = 164, KOVA_TECHID_CACA = 165,
    KOVA_TECHID_CACA_SLAVE = 166, KOVA_TECHID_MP = 167, KOVA_TECHID_CVANALOG = 168,
    KOVA_TECHID_CASG = 169, KOVA_TECHID_CASP = 170, KOVA_TECHID_VASP = 171,
    KOVA_TECHID_UCVANALOG = 172,
    KOVA_TECHID_OCVR = 500, KOVA_TECHID_CAR = 501, KOVA_TECHID_CPR = 502,
    KOVA_TECHID_ABS = 1000, KOVA_TECHID_FLUO = 1001, KOVA_TECHID_RABS = 1002,
    KOVA_TECHID_RFLUO = 1003, KOVA_TECHID_RDABS = 1004, KOVA_TECHID_DABS = 1005,
    KOVA_TECHID_ABSFLUO = 1006, KOVA_TECHID_RAFABS = 1007, KOVA_TECHID_RAFFLUO = 1008
};

/* Error codes */
enum {
    /* Codes are grouped by hundreds: ERR_GEN_ from -1 to -18, ERR_INSTR_ from -101, ERR_COMM_ from
       -200, ERR_FIRM_ from -300 and ERR_TECH_ from -400. With C's truncating division, code / 100
       gives 0 for the general group, -1 for instrument, and so on; for example, -207 / 100 is -2.
       The VEE fuzz entry point accepts only 0, -4 or -6 from the parser. */
    ERR_NOERROR = 0,
    ERR_GEN_NOTCONNECTED = -1,
    ERR_GEN_CONNECTIONINPROGRESS = -2,
    ERR_GEN_CHANNELNOTPLUGGED = -3,
    ERR_GEN_INVALIDPARAMETERS = -4,
    ERR_GEN_FILENOTEXISTS = -5,
    ERR_GEN_FUNCTIONFAILED = -6,
    ERR_GEN_NOCHANNELSELECTED = -7,
    ERR_GEN_INVALIDCONF = -8,
    ERR_GEN_AMPERO_LOADED = -9,
    ERR_GEN_LIBNOTCORRECTLYLOADED = -10,
    ERR_GEN_USBLIBRARYERROR = -11,
    ERR_GEN_FUNCTIONINPROGRESS = -12,
    ERR_GEN_CHANNEL_RUNNING = -13,
    ERR_GEN_DEVICE_NOTALLOWED = -14,
    ERR_GEN_UPDATEPARAMETERS = -15,
    ERR_GEN_INVALIDBOARDVERSION = -16,
    ERR_GEN_INVALIDBOARDVU = -17,
    ERR_GEN_INVALIDBOARDVERSIONANDVU = -18,
    ERR_INSTR_VMEERROR = -101,
    ERR_INSTR_TOOMANYDATA = -102,
    ERR_INSTR_RESPNOTPOSSIBLE = -103,
    ERR_INSTR_RESPERROR = -104,
    ERR_INSTR_MSGSIZEERROR = -105,
    ERR_COMM_COMMFAILED = -200,
    ERR_COMM_CONNECTIONFAILED = -201,
    ERR_COMM_WAITINGACK = -202,
    ERR_COMM_INVALIDIPADDRESS = -203,
    ERR_COMM_ALLOCMEMFAILED = -204,
    ERR_COMM_LOADFIRMWAREFAILED = -205,
    ERR_COMM_INCOMPATIBLESERVER = -206,
    ERR_COMM_MAXCONNREACHED = -207,
    ERR_FIRM_FIRMFILENOTEXISTS = -300,
    ERR_FIRM_FIRMFILEACCESSFAILED = -301,
    ERR_FIRM_FIRMINVALIDFILE = -302,
    ERR_FIRM_FIRMLOADINGFAILED = -303,
    ERR_FIRM_XILFILENOTEXISTS = -304,
    ERR_FIRM_XILFILEACCESSFAILED = -305,
    ERR_FIRM_XILINVALIDFILE = -306,
    ERR_FIRM_XILLOADINGFAILED = -307,
    ERR_FIRM_FIRMWARENOTLOADED = -308,
    ERR_FIRM_FIRMWAREINCOMPATIBLE = -309,
    ERR_TECH_ECCFILENOTEXISTS = -400,
    ERR_TECH_INCOMPATIBLEECC = -401,
    ERR_TECH_ECCFILECORRUPTED = -402,
    ERR_TECH_LOADTECHNIQUEFAILED = -403,
    ERR_TECH_DATACORRUPTED = -404,
    ERR_TECH_MEMFULL = -405
};

/* ---------------------------------------------------------------------------
 * Fixed arrays
 * ------------------------------------------------------------------------- */
typedef Cardinal TDataBuffer[1000];   /* raw data of the data calls */
/* Sizes in bytes: TDataBuffer is 1000 × 4 = 4000, TVMEbuffer is 1022 × 4 = 4088, and TDllRcvtBuf
   is 1000 bytes. The checks below pin all three. */
typedef Cardinal TVMEbuffer[1022];    /* raw channel message */
typedef Byte TDllRcvtBuf[1000];       /* raw communication-board message */
/* The three per-channel arrays have NB_CH entries each: 16, 64 and 32 bytes. */
typedef Boolean TArrayOfNBCHboolean[NB_CH];
typedef Integer TArrayOfNBCHint32[NB_CH];
typedef Word TArrayOfNBCHuint16[NB_CH];
/* The data calls take the buffer as a pointer to its first word, so the type carries no length. A
   host passes a TDataBuffer, which converts to this pointer. */
typedef Cardinal *PDataBuffer;

/* ---------------------------------------------------------------------------
 * Records (byte-packed)
 * ------------------------------------------------------------------------- */
#pragma pack(push, 1)

typedef struct TDeviceInfos {
    /* All eleven fields are 4-byte Integers, so packing adds or removes nothing here: 11 × 4 = 44
       bytes, as checked below. */
    Integer DeviceCode;        /*  0 KOVA_DEV_* */
    Integer RAMsize;           /*  4 */
    Integer CPU;               /*  8 */
    Integer NumberOfChannels;  /* 12 */
    Integer NumberOfSlots;     /* 16 */
    Integer FirmwareVersion;   /* 20 */
    Integer FirmwareDate_yyyy; /* 24 */
    Integer FirmwareDate_mm;   /* 28 */
    Integer FirmwareDate_dd;   /* 32 */
    Integer HTdisplayOn;       /* 36 */
    Integer NbOfConnectedPC;   /* 40 */
} TDeviceInfos, *PDeviceInfos;

typedef struct TChannelInfos {
    /* Nineteen 4-byte fields make 76 bytes. Channel counts from 0, like the Byte ch arguments of
       the exports. */
    Integer Channel;           /*  0 0-based channel */
    Integer BoardVersion;      /*  4 */
    Integer BoardSerialNumber; /*  8 */
    Integer FirmwareCode;      /* 12 KOVA_FIRM_* */
    Integer FirmwareVersion;   /* 16 */
    Integer XilinxVersion;     /* 20 */
    Integer AmpCode;           /* 24 KOVA_AMPL_* */
    Integer NbAmp;             /* 28 */
    Integer LCboard;           /* 32 */
    Integer Zboard;            /* 36 */
    Integer ULCz;              /* 40 */
    Integer GPRAboard;         /* 44 */
    Integer MemSize;           /* 48 */
    Integer MemFilled;         /* 52 */
    Integer State;             /* 56 KOVA_STATE_* */
    Integer MaxIRange;         /* 60 KOVA_IRANGE_* */
    Integer MinIRange;         /* 64 KOVA_IRANGE_* */
    Integer MaxBandwidth;      /* 68 KOVA_BW_* */
    Integer NbOfTechniques;    /* 72 */
} TChannelInfos, *PChannelInfos;

/* Every field is 4 bytes, either Single or Integer, giving 19 × 4 = 76 bytes. That is the same
   size as TChannelInfos, but the two records are unrelated. */
typedef struct TCurrentValues {
    Integer State;       /*  0 */
    Integer MemFilled;   /*  4 */
    Single TimeBase;     /*  8 */
    Single Ewe;          /* 12 */
    Single EweRangeMin;  /* 16 */
    Single EweRangeMax;  /* 20 */
    Single Ece;          /* 24 */
    Single EceRangeMin;  /* 28 */
    Single EceRangeMax;  /* 32 */
    Integer Eoverflow;   /* 36 */
    Single I;            /* 40 */
    Integer IRange;      /* 44 */
    Integer Ioverflow;   /* 48 */
    Single ElapsedTime;  /* 52 */
    Single Freq;         /* 56 */
    Single Rcomp;        /* 60 */
    Integer Saturation;  /* 64 */
    Integer OptErr;      /* 68 */
    Integer OptPos;      /* 72 */
} TCurrentValues, *PCurrentValues;

/* Twenty-three 4-byte fields give 92 bytes, as checked below. */
typedef struct TCurrentValuesBk {
    Integer State;       /*  0 */
    Integer MemFilled;   /*  4 */
    Single TimeBase;     /*  8 */
    Single ElapsedTime;  /* 12 */
    Single PHout;        /* 16 */
    Single PMout;        /* 20 */
    Single HVMON;        /* 24 */
    Integer ledbCode;    /* 28 */
    Integer ledaCode;    /* 32 */
    Integer phCode;      /* 36 */
    Integer pmCode;      /* 40 */
    Single HVMAX;        /* 44 */
    Integer PhSat;       /* 48 */
    Integer PmSat;       /* 52 */
    Integer Saturation;  /* 56 */
    Single RefPh;        /* 60 */
    Single RefPm;        /* 64 */
    Integer RefokPh;     /* 68 */
    Integer RefokPm;     /* 72 */
    Single HT0RefPm;     /* 76 */
    Single Int0RefPh;    /* 80 */
    Single Int0RefPm;    /* 84 */
    Single AUXIN;        /* 88 */
} TCurrentValuesBk, *PCurrentValuesBk;

typedef struct TDataInfos {
    Integer IRQskipped;     /*  0 */
    Integer NbRaws;         /*  4 */
    Integer NbCols;         /*  8 */
    Integer TechniqueIndex; /* 12 */
    Integer TechniqueID;    /* 16 KOVA_TECHID_* */
    Integer ProcessIndex;   /* 20 */
    Integer loop;           /* 24 */
    /* Byte packing puts this 8-byte Double right after seven Integers, at 28. Natural alignment
       would add 4 bytes of padding and move it to 32. A host must read the record as packed too.
       The total is 7 × 4 + 8 + 4 = 40. */
    Double StartTime;       /* 28 (not 8-byte aligned) */
    Integer MuxPad;         /* 36 */
} TDataInfos, *PDataInfos;

/* ParamType says how the 32 bits of ParamVal are read: as an Integer, a Boolean or a Single,
   following the PARAM_* list. The 64-byte label may fill the array with no zero at the end. The
   record is 76 bytes. */
typedef struct TEccParam {
    AnsiChar ParamStr[64]; /*  0 label, zero-padded */
    Integer ParamType;     /* 64 PARAM_* */
    Cardinal ParamVal;     /* 68 value bits */
    Integer ParamIndex;    /* 72 */
} TEccParam, *PEccParam;

/* The pointer gives the first record only. The count is kept separately, in nbParams or nbSettings
   of TTechniqueInfos. */
typedef TEccParam *TDynArrayofEccParam;

typedef struct TEccParams {
    Integer len;         /* 0 */
    /* pParams must point to len records. TEccParams travels by value: 8 bytes in 32-bit builds and
       12 in 64-bit ones. At 12 bytes it exceeds the x64 limit of 8, so it goes as a pointer to the
       caller's copy. The parser test checks that pParams is the list's own storage. */
    TEccParam *pParams;  /* 4: len records, owned by the host */
} TEccParams;

typedef struct TTechniqueInfos {
    Integer Id;                       /*  0 */
    Integer indx;                     /*  4 */
    Integer nbParams;                 /*  8 */
    Integer nbSettings;               /* 12 */
    /* The two pointer fields move with the pointer width. HardSettings sits at 20 or 24 and the
       record is 24 or 32 bytes. */
    TDynArrayofEccParam Params;       /* 16 */
    TDynArrayofEccParam HardSettings; /* 20 (32-bit) / 24 (64-bit) */
} TTechniqueInfos, *PTechniqueInfos;

typedef TTechniqueInfos *TTechniqueInfosList;

typedef struct TExperimentInfos {
    Integer Group;                /*   0 */
    Integer PCidentifier;         /*   4 */
    Integer TimeHMS;              /*   8 */
    Integer TimeYMD;              /*  12 */
    Integer NbOfTechniques;       /*  16 */
    /* FileName runs from 20 to 275, so TechList starts at 20 + 256 = 276. The record is 280 bytes
       in 32-bit builds, and that whole block is copied onto the stack when OV_SetExperimentInfos
       takes it by value. */
    AnsiChar FileName[256];       /*  20 zero-padded */
    TTechniqueInfosList TechList; /* 276 */
} TExperimentInfos, *PExperimentInfos;

/* The record is 8 bytes in every build. On x64 it is the only one of the three records passed by
   value (with TEccParams and TExperimentInfos) that fits within 8 bytes. */
typedef struct THardwareConf {
    Integer Conn;   /* 0 KOVA_CONN_* */
    Integer Ground; /* 4 KOVA_MODE_* */
} THardwareConf, *PHardwareConf;

/* LabVIEW records. LabVIEW aligns naturally in its 64-bit edition and packs
 * in its 32-bit edition: the xxx fillers exist in the 64-bit build only. */
typedef struct TArrayOfChar_LV {
    /* This is a counted string stored in place. The record declares one character but really
       extends dimSize bytes from offset 4, with no terminating zero implied; five characters take
       4 + 5 = 9 bytes. Parameter records reach it through a pointer to a pointer. */
    Integer dimSize;    /* 0 number of characters */
    AnsiChar FirstChar; /* 4 first of dimSize characters */
} TArrayOfChar_LV, *PArrayOfChar_LV, **PPArrayOfChar_LV;

typedef struct TEccParam_LV {
    PPArrayOfChar_LV ppParamStr_LV; /* 0 */
    /* Unlike TEccParam, the label is held through a handle rather than inline, and ParamVal is an
       Integer rather than a Cardinal. The offsets are 4, 8 and 12 in 32-bit builds, and 8, 12 and
       16 in 64-bit ones. */
    Integer ParamType;              /* 4 / 8 */
    Integer ParamVal;               /* 8 / 12 */
    Integer ParamIndex;             /* 12 / 16 */
#if FERROX_PTR_SIZE == 8
    /* This filler brings the 64-bit element to 24 bytes, a multiple of 8. Each following element's
       pointer therefore also lands on an 8-byte boundary. */
    Integer xxx;                    /* 20 */
#endif
} TEccParam_LV, *PEccParam_LV;

typedef struct TEccParams_LV {
    Integer dimSize;                 /* 0 */
#if FERROX_PTR_SIZE == 8
    /* The filler moves the first element, and so its pointer field, from offset 4 to 8. */
    Integer xxx;                     /* 4 */
#endif
    /* Further elements follow this one in place: element k sits at 4 + 16k in 32-bit builds or 8 +
       24k in 64-bit ones. For example, element 2 is at 36 or 56. */
    TEccParam_LV FirstEccParam_LV;   /* 4 / 8 first of dimSize elements */
} TEccParams_LV, *PEccParams_LV, **PPEccParams_LV;

typedef struct TDataInfos_LV {
    Integer IRQskipped;     /*  0 */
    Integer NbRaws;         /*  4 */
    Integer NbCols;         /*  8 */
    Integer TechniqueIndex; /* 12 */
    Integer TechniqueID;    /* 16 */
    Integer ProcessIndex;   /* 20 */
    Integer loop;           /* 24 */
#if FERROX_PTR_SIZE == 8
    /* This filler moves StartTime from 28 to 32 in 64-bit builds. In 32-bit builds the record has
       the same layout as TDataInfos. */
    Integer xxx;            /* 28 */
#endif
    Double StartTime;       /* 28 / 32 */
    Integer MuxPad;         /* 36 / 40 */
} TDataInfos_LV, *PDataInfos_LV;

#pragma pack(pop)

/* Layout checks: sizes and offsets are an external binary interface. */
FERROX_ASSERT(sizeof(TDeviceInfos) == 44, TDeviceInfos_size);
/* Checking the last field's offset as well as the size catches a field that was inserted or
   reordered even when the total stays the same. */
FERROX_ASSERT(offsetof(TDeviceInfos, NbOfConnectedPC) == 40, TDeviceInfos_last);
FERROX_ASSERT(sizeof(TChannelInfos) == 76, TChannelInfos_size);
FERROX_ASSERT(offsetof(TChannelInfos, NbOfTechniques) == 72, TChannelInfos_last);
FERROX_ASSERT(sizeof(TCurrentValues) == 76, TCurrentValues_size);
FERROX_ASSERT(offsetof(TCurrentValues, I) == 40, TCurrentValues_I);
FERROX_ASSERT(offsetof(TCurrentValues, OptPos) == 72, TCurrentValues_last);
FERROX_ASSERT(sizeof(TCurrentValuesBk) == 92, TCurrentValuesBk_size);
FERROX_ASSERT(offsetof(TCurrentValuesBk, AUXIN) == 88, TCurrentValuesBk_last);
FERROX_ASSERT(sizeof(TDataInfos) == 40, TDataInfos_size);
/* This check fails if byte packing is lost, because StartTime would then move to 32. */
FERROX_ASSERT(offsetof(TDataInfos, StartTime) == 28, TDataInfos_StartTime);
FERROX_ASSERT(offsetof(TDataInfos, MuxPad) == 36, TDataInfos_MuxPad);
FERROX_ASSERT(sizeof(TEccParam) == 76, TEccParam_size);
FERROX_ASSERT(offsetof(TEccParam, ParamType) == 64, TEccParam_type);
FERROX_ASSERT(offsetof(TEccParam, ParamIndex) == 72, TEccParam_index);
FERROX_ASSERT(offsetof(TEccParams, pParams) == 4, TEccParams_pParams);
/* The size is 4 + FERROX_PTR_SIZE with no padding: 8 or 12. */
FERROX_ASSERT(sizeof(TEccParams) == 4 + FERROX_PTR_SIZE, TEccParams_size);
FERROX_ASSERT(offsetof(TTechniqueInfos, Params) == 16, TTechniqueInfos_Params);
/* HardSettings follows Params directly: 16 + 4 = 20, or 16 + 8 = 24. */
FERROX_ASSERT(offsetof(TTechniqueInfos, HardSettings) == 16 + FERROX_PTR_SIZE,
              TTechniqueInfos_HardSettings);
FERROX_ASSERT(sizeof(TTechniqueInfos) == 16 + 2 * FERROX_PTR_SIZE, TTechniqueInfos_size);
FERROX_ASSERT(offsetof(TExperimentInfos, FileName) == 20, TExperimentInfos_FileName);
/* 20 + 256 = 276, so FileName is exactly 256 bytes with nothing between it and TechList. */
FERROX_ASSERT(offsetof(TExperimentInfos, TechList) == 276, TExperimentInfos_TechList);
FERROX_ASSERT(sizeof(TExperimentInfos) == 276 + FERROX_PTR_SIZE, TExperimentInfos_size);
FERROX_ASSERT(sizeof(THardwareConf) == 8, THardwareConf_size);
FERROX_ASSERT(offsetof(TArrayOfChar_LV, FirstChar) == 4, TArrayOfChar_LV_first);
/* The element is 16 bytes in 32-bit builds and 24 in 64-bit ones, which includes the xxx filler. */
FERROX_ASSERT(sizeof(TEccParam_LV) == (FERROX_PTR_SIZE == 8 ? 24 : 16), TEccParam_LV_size);
FERROX_ASSERT(offsetof(TEccParam_LV, ParamType) == FERROX_PTR_SIZE, TEccParam_LV_type);
FERROX_ASSERT(offsetof(TEccParam_LV, ParamIndex) == FERROX_PTR_SIZE + 8, TEccParam_LV_index);
/* The first element follows dimSize directly in 32-bit builds and follows the filler in 64-bit
   ones. */
FERROX_ASSERT(offsetof(TEccParams_LV, FirstEccParam_LV) == (FERROX_PTR_SIZE == 8 ? 8 : 4),
              TEccParams_LV_first);
FERROX_ASSERT(sizeof(TDataInfos_LV) == (FERROX_PTR_SIZE == 8 ? 44 : 40), TDataInfos_LV_size);
FERROX_ASSERT(offsetof(TDataInfos_LV, StartTime) == (FERROX_PTR_SIZE == 8 ? 32 : 28),
              TDataInfos_LV_StartTime);
FERROX_ASSERT(offsetof(TDataInfos_LV, MuxPad) == (FERROX_PTR_SIZE == 8 ? 40 : 36),
              TDataInfos_LV_MuxPad);
FERROX_ASSERT(sizeof(TDataBuffer) == 4000, TDataBuffer_size);
/* 1022 words × 4 bytes = 4088. */
FERROX_ASSERT(sizeof(TVMEbuffer) == 4088, TVMEbuffer_size);
FERROX_ASSERT(sizeof(TDllRcvtBuf) == 1000, TDllRcvtBuf_size);
/* The check depends on Boolean being 1 byte: 16 channels give 16 bytes. */
FERROX_ASSERT(sizeof(TArrayOfNBCHboolean) == 16, TArrayOfNBCHboolean_size);
FERROX_ASSERT(sizeof(TArrayOfNBCHint32) == 64, TArrayOfNBCHint32_size);
FERROX_ASSERT(sizeof(TArrayOfNBCHuint16) == 32, TArrayOfNBCHuint16_size);

/* ---------------------------------------------------------------------------
 * Exported functions. Channels are numbered from 0.
 * ------------------------------------------------------------------------- */

/* Connection */
FERROX_API Integer FERROX_CALL OV_Connect(const char *pstr, Byte TimeOut, pint32 pID,
                                          PDeviceInfos pInfos);
/* ID is the value OV_Connect wrote through pID. Most exports after this one take it as their first
   argument. */
FERROX_API Integer FERROX_CALL OV_Disconnect(Integer ID);
FERROX_API Integer FERROX_CALL OV_TestConnection(Integer ID);
FERROX_API Integer FERROX_CALL OV_TestCommSpeed(Integer ID, Byte Channel, pint32 spd_rcvt,
                                                pint32 spd_kernel);
/* This function returns a Boolean rather than an error code, so a failure shows as 0, not as a
   negative ERR_* value. Each of the three text buffers comes with its own size pointer. */
FERROX_API Boolean FERROX_CALL OV_GetUSBdeviceinfos(Cardinal USBindex, PAnsiChar pcompany,
                                                    puint32 pcompanysize, PAnsiChar pdevice,
                                                    puint32 pdevicesize, PAnsiChar pSN,
                                                    puint32 pSNsize);

/* Instrument and channel information */
FERROX_API Integer FERROX_CALL OV_GetChannelsPlugged(Integer ID, puint8 pChPlugged, Byte Size);
FERROX_API Integer FERROX_CALL OV_GetModulesPlugged(Integer ID, puint8 pChPlugged, Byte Size);
/* These Boolean results carry no error code, so a failed call cannot be told apart from a plain
   false. */
FERROX_API Boolean FERROX_CALL OV_IsChannelPlugged(Integer ID, Byte ch);
FERROX_API Boolean FERROX_CALL OV_IsModulePlugged(Integer ID, Byte md);
FERROX_API Integer FERROX_CALL OV_GetChannelInfos(Integer ID, Byte ch, PChannelInfos pInfos);
FERROX_API Integer FERROX_CALL OV_GetModuleInfos(Integer ID, Byte ch, PChannelInfos pInfos);
FERROX_API Integer FERROX_CALL OV_GetMessage(Integer ID, Byte ch, PAnsiChar pMsg, puint32 psize);
FERROX_API Integer FERROX_CALL OV_GetFPGAVer(Integer ID, Byte ch, puint32 pFPGAVer);
/* The value written through pChannelType is one of the BOARD_TYPE_* codes. */
FERROX_API Integer FERROX_CALL OV_GetChannelBoardType(Integer ID, Byte Channel,
                                                      puint32 pChannelType);
/* The value written through pFloatFormat is one of the KOVA_FLOAT_TYPE_* codes, and
   OV_ConvertNumericIntoFloat takes the same kind of value. */
FERROX_API Integer FERROX_CALL OV_GetChannelFloatFormat(Integer ID, Byte ch, puint32 pFloatFormat);
FERROX_API Integer FERROX_CALL OV_GetHardConf(Integer ID, Byte Channel, PHardwareConf pHardConf);
/* Get writes the configuration through a pointer, while Set takes the 8-byte record by value. */
FERROX_API Integer FERROX_CALL OV_SetHardConf(Integer ID, Byte Channel, THardwareConf hardConf);
FERROX_API Integer FERROX_CALL OV_GetOptErr(Integer ID, Byte Channel, pint32 pOptErr,
                                            pint32 pOptPos);

/* Firmware */
FERROX_API Integer FERROX_CALL OV_LoadFirmware(Integer ID, puint8 pChannels, pint32 pResults,
                                               Byte len, Boolean ShowGauge, Boolean ForceLoad,
                                               const char *BinFile, const char *XlxFile);
/* ShowGauge, like the other flags here, is a one-byte Boolean. */
FERROX_API Integer FERROX_CALL OV_LoadFlash(Integer ID, const char *pfname, Boolean ShowGauge);

/* Running channels */
FERROX_API Integer FERROX_CALL OV_StartChannel(Integer ID, Byte Channel);
FERROX_API Integer FERROX_CALL OV_StopChannel(Integer ID, Byte Channel);
/* pChannels and pResults each hold length entries: one channel number, and one result per channel. */
FERROX_API Integer FERROX_CALL OV_StartChannels(Integer ID, puint8 pChannels, pint32 pResults,
                                                Byte length);
FERROX_API Integer FERROX_CALL OV_StopChannels(Integer ID, puint8 pChannels, pint32 pResults,
                                               Byte length);

/* Techniques and parameters */
FERROX_API Integer FERROX_CALL OV_LoadTechnique(Integer ID, Byte Channel, const char *pfname,
                                                TEccParams Params, Boolean FirstTechnique,
                                                Boolean LastTechnique, Boolean DisplayParams);
/* Params travels by value, but its pParams still points into the host's memory, which the library
   does not free. */
FERROX_API Integer FERROX_CALL OV_UpdateParameters(Integer ID, Byte Channel, Integer TechIndx,
                                                   TEccParams Params, const char *EccFileName);
/* ParamsLength counts TEccParam records, not bytes. For example, 10 records take 760 bytes. */
FERROX_API Integer FERROX_CALL OV_ReadParameters(Integer ID, Byte Channel, PEccParam pParams,
                                                 Word ParamsLength);
FERROX_API Integer FERROX_CALL OV_GetTechniqueInfos(Integer ID, Byte Channel, Integer TechIndx,
                                                    PTechniqueInfos pTechInfos);
FERROX_API Integer FERROX_CALL OV_GetParamInfos(Integer ID, Byte Channel, Integer TechIndx,
                                                PTechniqueInfos pTechInfos);
FERROX_API Integer FERROX_CALL OV_SetExperimentInfos(Integer ID, Byte Channel,
                                                     TExperimentInfos ExpInfos);
FERROX_API Integer FERROX_CALL OV_GetExperimentInfos(Integer ID, Byte Channel,
                                                     PExperimentInfos pExpInfos);
/* The three Define functions differ only in the value's type (Boolean, Single or Integer),
   matching the three PARAM_* kinds. */
FERROX_API Integer FERROX_CALL OV_DefineBoolParameter(const char *lbl, Boolean value, Integer index,
                                                      PEccParam pParam);
FERROX_API Integer FERROX_CALL OV_DefineSglParameter(const char *lbl, Single value, Integer index,
                                                     PEccParam pParam);
FERROX_API Integer FERROX_CALL OV_DefineIntParameter(const char *lbl, Integer value, Integer index,
                                                     PEccParam pParam);
/* The _LV variants take parameters as a handle: a pointer to a pointer to TEccParams_LV. */
FERROX_API Integer FERROX_CALL OV_LoadTechnique_LV(Integer ID, Byte Channel, const char *pfname,
                                                   PPEccParams_LV HdlParams, Boolean FirstTechnique,
                                                   Boolean LastTechnique, Boolean DisplayParams);
FERROX_API Integer FERROX_CALL OV_UpdateParameters_LV(Integer ID, Byte Channel, Integer TechIndx,
                                                      PPEccParams_LV HdlParams,
                                                      const char *EccFileName);
/* For a string array the parser rejects, the VEE fuzz entry point expects
   ERR_GEN_INVALIDPARAMETERS from both VEE variants. With ID 0 and no connection, even a
   well-formed array must not give ERR_NOERROR. */
FERROX_API Integer FERROX_CALL OV_LoadTechnique_VEE(Integer ID, Byte Channel, const char *pfname,
                                                    PPAnsiChar appParams, Boolean FirstTechnique,
                                                    Boolean LastTechnique, Boolean DisplayParams);
FERROX_API Integer FERROX_CALL OV_UpdateParameters_VEE(Integer ID, Byte Channel, Integer TechIndx,
                                                       PPAnsiChar appParams,
                                                       const char *EccFileName);

/* Data */
FERROX_API Integer FERROX_CALL OV_GetData(Integer ID, Byte Channel, PDataBuffer pbuf,
                                          PDataInfos pInfos, PCurrentValues pValues);
FERROX_API Integer FERROX_CALL OV_GetPYRAData(Integer ID, Byte Channel, PDataBuffer pbuf,
                                              PDataInfos pInfos, PCurrentValues pValues);
/* The Bk variants use the TCurrentValuesBk record instead of TCurrentValues. */
FERROX_API Integer FERROX_CALL OV_GetDataBk(Integer ID, Byte Channel, PDataBuffer pbuf,
                                            PDataInfos pInfos, PCurrentValuesBk pValues);
FERROX_API Integer FERROX_CALL OV_GetCurrentValues(Integer ID, Byte Channel,
                                                   PCurrentValues pValues);
FERROX_API Integer FERROX_CALL OV_GetCurrentValuesBk(Integer ID, Byte Channel,
                                                     PCurrentValuesBk pValues);
/* This variant differs from OV_GetData only in taking TDataInfos_LV, whose 64-bit layout puts
   StartTime at 32. */
FERROX_API Integer FERROX_CALL OV_GetData_LV(Integer ID, Byte Channel, PDataBuffer pbuf,
                                             PDataInfos_LV pInfos_LV, PCurrentValues pValues);
FERROX_API Integer FERROX_CALL OV_GetData_VEE(Integer ID, Byte Channel, PDataBuffer pbuf,
                                              TArrayDouble pInfos, TArrayDouble pValues);

/* Numeric conversions (no connection needed) */
FERROX_API Integer FERROX_CALL OV_ConvertNumericIntoSingle(Cardinal num, psingle psgl);
/* FloatFormat takes the KOVA_FLOAT_TYPE_* value that OV_GetChannelFloatFormat reports for the
   channel. */
FERROX_API Integer FERROX_CALL OV_ConvertNumericIntoFloat(Cardinal num, psingle psgl,
                                                          Cardinal FloatFormat);
/* ChannelType is the kind of value OV_GetChannelBoardType writes through pChannelType. */
FERROX_API Integer FERROX_CALL OV_ConvertChannelNumericIntoSingle(Cardinal num, psingle pRetFloat,
                                                                  Cardinal ChannelType);
/* The result is a 64-bit count of timebases. The seconds variant below also takes the Single
   timebase needed to scale it. */
FERROX_API Integer FERROX_CALL OV_ConvertTimeChannelNumericIntoTimebases(puint32 pnum,
                                                                         int64_t *pRetTimebases,
                                                                         Cardinal ChannelType);
FERROX_API Integer FERROX_CALL OV_ConvertTimeChannelNumericIntoSeconds(puint32 pnum,
                                                                       pdouble pRetTime,
                                                                       Single Timebase,
                                                                       Cardinal ChannelType);

/* Raw messages (the caller builds the words) */
FERROX_API Integer FERROX_CALL OV_SendMsg(Integer ID, Byte ch, Cardinal *pbuf, puint32 plen);
/* The buffer holds Cardinal words built by the caller. The length comes through the plen pointer. */
FERROX_API Integer FERROX_CALL OV_SendEcalMsg(Integer ID, Byte ch, Cardinal *pbuf, puint32 plen);
/* pChannels is an array of Boolean flags. pbuflen_ch holds one Word length per channel, in
   addition to the overall pbuflen. */
FERROX_API Integer FERROX_CALL OV_SendEcalMsgGroup(Integer ID, Boolean *pChannels,
                                                   Integer *pResults, Cardinal *pbuf,
                                                   puint32 pbuflen, Word *pbuflen_ch);
/* These two take a buffer of bytes, whose raw type is TDllRcvtBuf, unlike the word buffers of the
   channel messages above. */
FERROX_API Integer FERROX_CALL OV_SendMsgToRcvt(Integer ID, Byte *pbuf, puint32 plen);
FERROX_API Integer FERROX_CALL OV_SendMsgToRcvt_g(Integer ID, Byte *pbuf, puint32 plen);

/* Library and host */
FERROX_API Integer FERROX_CALL OV_GetLibVersion(PAnsiChar pVersion, puint32 psize);
/* errorcode is expected to be one of the ERR_* values. The text is written to pMsg, with psize
   giving the buffer's size. */
FERROX_API Integer FERROX_CALL OV_GetErrorMsg(Integer errorcode, PAnsiChar pMsg, puint32 psize);
/* This function returns a Cardinal rather than an error code, so no ERR_* value can signal a
   failure. In C the (void) states that it takes no arguments. */
FERROX_API Cardinal FERROX_CALL OV_GetVolumeSerialNumber(void);

#ifdef __cplusplus
}
#endif

#endif /* FERROX_DEF_H */
