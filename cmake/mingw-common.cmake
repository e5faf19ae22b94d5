# The body shared by the mingw-w64 toolchain files: Debian's mingw-w64 (the
# posix threads variant, whose C++ run-time has std::thread) for the triplet
# FERROX_MINGW_TRIPLET that the including file sets, with the programs run
# under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${FERROX_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${FERROX_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${FERROX_MINGW_TRIPLET}-windres)
set(CMAKE_DLLTOOL ${FERROX_MINGW_TRIPLET}-dlltool)
set(CMAKE_FIND_ROOT_PATH /usr/${FERROX_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
find_program(FERROX_WINE wine)
if(FERROX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${FERROX_WINE})
endif()
