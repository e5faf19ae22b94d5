// Small pieces shared by the tests of technique files: files written and
// read whole, record tables, and a small valid file in the ORCA3 layout.
#pragma once

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "UTechniqueFile.h"

namespace ferrox::testing {

inline void WriteBytes(const std::string &name, const std::string &bytes) {
    std::ofstream f(name, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void WriteBytes(const std::string &name, const std::vector<uint8_t> &bytes) {
    WriteBytes(name, std::string(bytes.begin(), bytes.end()));
}

inline std::string ReadBytes(const std::string &name) {
    std::ifstream f(name, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Lines of a small valid file in the ORCA3 layout (checksum line not added).
inline std::vector<std::string> SmallOrca3() {
    return {"Ferrox technique T version 5.20",
            "id\t103;",
            "\t1;",
            "\t5;",
            "Alpha\t0x3F800000;",  // position 0, array of 3
            "\t0;",
            "\t0;",
            "Beta\t7;",    // position 3
            "Gamma\t1;",   // position 4
            "Delta\t9;"};  // beyond the count: not in the index
}

inline TEccFile Records(std::initializer_list<std::pair<const char *, uint32_t>> recs) {
    TEccFile f;
    for (const auto &[l, v] : recs) f.push_back({l, v});
    return f;
}

}  // namespace ferrox::testing
