// A second exported name for a function of the C interface, declared right
// after the function it names again.
//
// A shared library in ELF gets a symbol alias, so both names lead to one
// function. A Windows DLL gets its second names from its module-definition
// file, which the build writes from these declarations: the object code has
// nothing to add there (and the alias attribute could not name the decorated
// symbol of a stdcall function anyway).
#pragma once

#ifdef _WIN32
#define FERROX_SECOND_NAME(type, second, params, first) static_assert(true, #second)
#else
#define FERROX_SECOND_NAME(type, second, params, first) \
    FERROX_API type second params __attribute__((alias(#first)))
#endif
