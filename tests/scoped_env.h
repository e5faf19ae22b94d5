// A variable of the process's environment set (or removed) for a scope,
// for the tests of the settings read from it. The Windows C run-time has no
// setenv: _putenv_s sets, and an empty value removes.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace ferrox::test {

class ScopedEnv {
public:
    // value null: the variable is removed for the scope. The value it had
    // before comes back at the scope's end.
    ScopedEnv(const char *name, const char *value) : FName(name) {
        if (const char *old = ::getenv(name)) FOld = old;
        Set(name, value);
    }
    ~ScopedEnv() { Set(FName, FOld ? FOld->c_str() : nullptr); }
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
    std::optional<std::string> FOld;
};

}  // namespace ferrox::test
