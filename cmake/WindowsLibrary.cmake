# The Windows DLL (Ferrox64.dll or Ferrox.dll), included by the top-level
# CMakeLists.txt in a tree cross-built with mingw-w64.
#
# Exports: exactly the functions the public header declares, undecorated,
# through a module-definition file written from the header at build time
# (tools/make-def.py); the second names are aliases in that file. A 32-bit
# build links with the decorated names (stdcall: name@bytes) and --kill-at,
# which exports them without the decoration; its import library maps the
# decorated names a host's compiler asks for to those undecorated exports.
#
# Nothing beside the DLL: libgcc, libstdc++ and winpthread are linked in
# statically, so that it imports only Windows system DLLs.
enable_language(RC)
# Every program of the tree too: none needs a run-time DLL beside it.
add_link_options(-static)
find_package(Python3 COMPONENTS Interpreter REQUIRED)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(FERROX_WIDTH_BITS 64)
  set(FERROX_WIDTH "64-bit")
else()
  set(FERROX_WIDTH_BITS 32)
  set(FERROX_WIDTH "32-bit")
endif()

set(FERROX_DEF ${CMAKE_BINARY_DIR}/lib/${FERROX_LIB_NAME}.def)
set(FERROX_LINK_DEF ${CMAKE_BINARY_DIR}/def/${FERROX_LIB_NAME}-link.def)
file(GLOB FERROX_API_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/api/*.cpp)
add_custom_command(OUTPUT ${FERROX_DEF} ${FERROX_LINK_DEF}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/lib ${CMAKE_BINARY_DIR}/def
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/make-def.py
    ${CMAKE_SOURCE_DIR}/include/FerroxDef.h ${CMAKE_SOURCE_DIR}/api ${FERROX_WIDTH_BITS}
    ${FERROX_LIB_NAME} ${FERROX_DEF} ${FERROX_LINK_DEF}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/make-def.py ${CMAKE_SOURCE_DIR}/include/FerroxDef.h
    ${FERROX_API_SOURCES}
  COMMENT "Writing ${FERROX_LIB_NAME}.def from the public header" VERBATIM)
add_custom_target(ferrox_def DEPENDS ${FERROX_DEF} ${FERROX_LINK_DEF})

# The file-version resource, from the project's version.
configure_file(${CMAKE_SOURCE_DIR}/cmake/version.rc.in ${CMAKE_BINARY_DIR}/version.rc @ONLY)

add_library(ferrox SHARED $<TARGET_OBJECTS:ferrox_obj> $<TARGET_OBJECTS:ferrox_wire_obj>
  ${CMAKE_BINARY_DIR}/version.rc)
add_dependencies(ferrox ferrox_def)
set_target_properties(ferrox PROPERTIES OUTPUT_NAME ${FERROX_LIB_NAME} PREFIX ""
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib
  LINK_DEPENDS ${FERROX_LINK_DEF})
target_link_libraries(ferrox PRIVATE ws2_32 ntdll)
target_link_options(ferrox PRIVATE -static -Wl,--no-undefined ${FERROX_LINK_DEF})
if(FERROX_WIDTH_BITS EQUAL 32)
  target_link_options(ferrox PRIVATE -Wl,--kill-at)
  # The linker's import library would name the undecorated symbols; the one
  # made from the decorated file replaces it.
  add_custom_command(TARGET ferrox POST_BUILD
    COMMAND ${CMAKE_DLLTOOL} -k -d ${FERROX_LINK_DEF} -D ${FERROX_LIB_NAME}.dll
      -l $<TARGET_LINKER_FILE:ferrox>
    VERBATIM)
endif()

# The header-only libraries the C++ layer and the command use (nlohmann-json,
# CLI11), from the build machine: their folders alone, so that no other
# header of the build machine comes before mingw-w64's.
foreach(dir nlohmann CLI)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} missing: tools/deps.sh installs it")
  endif()
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/host-headers)
  file(CREATE_LINK /usr/include/${dir} ${CMAKE_BINARY_DIR}/host-headers/${dir} SYMBOLIC)
endforeach()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE ${CMAKE_BINARY_DIR}/host-headers)
add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 INTERFACE ${CMAKE_BINARY_DIR}/host-headers)

# The technique files, the schema and the firmware images come from a Linux
# tree (their tools run there) and lie beside the DLL.
set(FERROX_NATIVE_BUILD_DIR "" CACHE PATH
  "Linux build tree whose technique files and firmware images go beside the DLL")
if(FERROX_NATIVE_BUILD_DIR)
  add_custom_target(ferrox_files_beside ALL
    COMMAND ${CMAKE_COMMAND} -DFROM=${FERROX_NATIVE_BUILD_DIR}/lib -DTO=${CMAKE_BINARY_DIR}/bin
      -P ${CMAKE_SOURCE_DIR}/cmake/CopyBeside.cmake
    COMMENT "Technique files and firmware images beside ${FERROX_LIB_NAME}.dll" VERBATIM)
endif()
