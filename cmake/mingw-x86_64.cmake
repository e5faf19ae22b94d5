# Cross-building the 64-bit Windows DLL (Ferrox64.dll) with Debian's
# mingw-w64, the programs run under Wine.
#   cmake -S . -B build/win64 -G Ninja --toolchain cmake/mingw-x86_64.cmake
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(FERROX_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
