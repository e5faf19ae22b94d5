/*
 * Splits and joins paths by the characters of kPathSeparators, so on Windows either slash divides
 * a path, while joining adds only the preferred one.
 */
#include "Path.h"

namespace ferrox::platform {

bool IsPathSeparator(char c) {
    for (const char *s = kPathSeparators; *s != '\0'; ++s)
        if (c == *s) return true;
    return false;
}

size_t LastPathSeparator(const std::string &path) { return path.find_last_of(kPathSeparators); }

bool HasDirectoryPart(const std::string &path) {
    return path.find_first_of(kPathSeparators) != std::string::npos;
}

std::string FileNameOf(const std::string &path) {
    const size_t at = LastPathSeparator(path);
    return at == std::string::npos ? path : path.substr(at + 1);
}

std::string DirectoryOf(const std::string &path) {
    const size_t at = LastPathSeparator(path);
    // The separator is kept: "a/b" gives "a/", which JoinPath then joins to a name without adding
    // another.
    return at == std::string::npos ? std::string() : path.substr(0, at + 1);
}

std::string JoinPath(const std::string &directory, const std::string &name) {
    // An empty directory yields the bare name, not a rooted "/name".
    if (directory.empty() || IsPathSeparator(directory.back())) return directory + name;
    return directory + kPathSeparators[0] + name;
}

}  // namespace ferrox::platform
