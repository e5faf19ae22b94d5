// The key string of technique files. Technique loading and updating, the
// technique-file tool and the emulator all take it from here, so that what
// the tool enciphers the library can decipher.
#pragma once

#include <string>

namespace ferrox {

// The key's form: 16 characters, eight lower-case letters then eight digits.
inline constexpr const char *kDefaultTechniqueKey = "ferroxtq52817364";

// Name of the environment variable that replaces the default key.
inline constexpr const char *kTechniqueKeyVariable = "FERROX_TECHNIQUE_KEY";

// true when k has the key's form.
bool IsTechniqueKeyForm(const std::string &k);

// FERROX_TECHNIQUE_KEY when it is set and has the key's form, else the
// default key. Read at every call; safe from any thread as long as nobody
// changes the environment meanwhile.
std::string TechniqueKey();

}  // namespace ferrox
