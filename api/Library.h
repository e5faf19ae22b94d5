// Error texts of the library.
#pragma once

#include <cstdint>
#include <string>

namespace ferrox {

// Text of an error code ("unknown error" for codes without one). The text of
// -8 tells what the last board check found.
std::string GetErrorMsg(int32_t errorcode);

}  // namespace ferrox
