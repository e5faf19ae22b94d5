// A variable of the process's environment set (or removed) for a scope,
// for the tests of the settings read from it. The Windows C run-time has no
// setenv: _putenv_s sets, and an empty value removes.
#pragma once

#include <stdlib.h>

namespace ferrox::test {

class ScopedEnv {
public:
    // value null: the variable is removed for the scope.
    ScopedEnv(const char *name, const char *value) : FName(name) { Set(name, value); }
    ~ScopedEnv() { Set(FName, nullptr); }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    static void Set(const char *name, const char *value) {
#ifdef _WIN32
        ::_putenv_s(name, value == nullptr ? "" : value);
#else
        if (value == nullptr)
            ::unsetenv(name);
        else
            ::setenv(name, value, 1);
#endif
    }
    const char *FName;
};

}  // namespace ferrox::test
