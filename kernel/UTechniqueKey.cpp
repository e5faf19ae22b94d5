/*
 * Picks the technique-file key: the environment variable when its value has the key's form, else
 * the built-in default, whose form is checked at compile time.
 */
#include "UTechniqueKey.h"

#include <cstdlib>
#include <string_view>

namespace ferrox {

namespace {

constexpr bool KeyForm(std::string_view k) {
    if (k.size() != 16) return false;
    for (size_t i = 0; i < 8; ++i)
        if (k[i] < 'a' || k[i] > 'z') return false;
    for (size_t i = 8; i < 16; ++i)
        if (k[i] < '0' || k[i] > '9') return false;
    return true;
}

static_assert(KeyForm(kDefaultTechniqueKey), "the default key must have the key's form");

}  // namespace

bool IsTechniqueKeyForm(const std::string &k) { return KeyForm(k); }

std::string TechniqueKey() {
    const char *env = std::getenv(kTechniqueKeyVariable);
    // A value that is set but has the wrong form is ignored, not reported.
    if (env != nullptr && KeyForm(env)) return env;
    return kDefaultTechniqueKey;
}

}  // namespace ferrox
