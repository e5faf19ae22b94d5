// A fresh directory of the system's temporary directory for a test, made
// with the standard library alone so that the tests using it build for
// Windows as well as Linux.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace ferrox::testing {

// Owns the directory `path` (empty when none could be made) and removes it
// with its content in its destructor. Used by one thread.
class TTempDir {
public:
    TTempDir() {
        std::error_code ec;
        const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
        if (ec) return;
        std::random_device rd;
        std::mt19937_64 rng((static_cast<uint64_t>(rd()) << 32) ^ rd());
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::filesystem::path p =
                base / ("ferrox-test-" + std::to_string(rng() % 1000000000u));
            // create_directory answers false for a directory that already
            // exists: then another name.
            if (std::filesystem::create_directory(p, ec) && !ec) {
                path = p.generic_string();
                return;
            }
        }
    }
    ~TTempDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    TTempDir(const TTempDir &) = delete;
    TTempDir &operator=(const TTempDir &) = delete;
    std::string File(const std::string &name) const { return path + "/" + name; }
    // Writes `content` into the file `name` of the directory; its path.
    std::string Write(const std::string &name, const std::vector<uint8_t> &content) const {
        const std::string p = File(name);
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char *>(content.data()),
                   static_cast<std::streamsize>(content.size()));
        return p;
    }
    std::string path;
};

}  // namespace ferrox::testing
