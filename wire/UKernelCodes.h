// Kernel command codes: word 0 of every command buffer sent to the firmware
// of a channel board, and of its answer. A wire definition, shared by the
// library's channel command layer and the emulator's channel boards.
#pragma once

#include <cstdint>

namespace ferrox {

enum : uint32_t {
    CMD_KERNEL_MEMORY_LOAD = 1,
    CMD_KERNEL_XILINX_LOAD = 2,
    CMD_KERNEL_GET_XILINX_VERSION = 4,
    CMD_KERNEL_GET_FIMRWARE_VERSION = 5,
    CMD_KERNEL_START_PROTOCOL = 6,
    CMD_KERNEL_STOP_PROTOCOL = 7,
    CMD_KERNEL_SET_CH_INFOS = 8,
    CMD_KERNEL_GET_HARDSETTINGS = 9,
    CMD_KERNEL_GET_CH_INFOS = 10,
    CMD_KERNEL_LOAD_PROTOCOL = 16,
    CMD_KERNEL_MAKE_PROTOCOL = 17,
    CMD_KERNEL_GET_DATA = 18,
    CMD_KERNEL_READ_PARAMS = 19,
    CMD_KERNEL_UPDATE_PARAMS = 20,
    CMD_KERNEL_INIT = 23,
    CMD_KERNEL_GET_MESSAGE = 24,
    CMD_KERNEL_GET_OPT_ERR = 25,
    CMD_KERNEL_FETCH_EPROM = 73,
    CMD_KERNEL_SET_HARDCONF = 1000,
    CMD_KERNEL_GET_HARDCONF = 1001,
    CMD_KERNEL_LATTICE_LOAD = 0xEEEE,
};

}  // namespace ferrox
