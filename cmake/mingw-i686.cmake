# Cross-building the 32-bit Windows DLL (Ferrox.dll) with Debian's
# mingw-w64, the programs run under Wine.
#   cmake -S . -B build/win32 -G Ninja --toolchain cmake/mingw-i686.cmake
set(CMAKE_SYSTEM_PROCESSOR x86)
set(FERROX_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
