// Command codes of the messages exchanged with the communication board.
#pragma once

#include <cstdint>

namespace ferrox {

inline constexpr uint32_t CMDE_DEBUG_MSG2 = 0x73;    // raw message, debug form
inline constexpr uint32_t CMDE_DLL_RCVT_MSG = 0x95;  // raw message to the board itself

}  // namespace ferrox
