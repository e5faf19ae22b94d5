// The path rules of the system the library runs on: which characters
// separate directories, how a directory and a name are joined. Pure
// functions; any thread may call them.
#pragma once

#include <string>

namespace ferrox::platform {

// Every character that separates directories, the preferred one first.
#ifdef _WIN32
inline constexpr char kPathSeparators[] = "\\/";
#else
inline constexpr char kPathSeparators[] = "/";
#endif

bool IsPathSeparator(char c);
// Position of the last separator in path; npos when it has none.
size_t LastPathSeparator(const std::string &path);
// True when path names a directory as well as a file (it holds a separator).
bool HasDirectoryPart(const std::string &path);
// What follows the last separator (the whole path when there is none).
std::string FileNameOf(const std::string &path);
// Up to and including the last separator; empty when there is none.
std::string DirectoryOf(const std::string &path);
// name inside directory: directory as it is when it ends with a separator
// (or is empty), else with the preferred separator added.
std::string JoinPath(const std::string &directory, const std::string &name);

}  // namespace ferrox::platform
