// File helpers. Folders are created 0755 and files 0644 (owner-writable
// only): log and status files must not be writable by other users.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace file_util {

// The working directory at start, absolute.
const std::string& ProjectDir();

// Parts joined with "/", backslashes turned into "/", then each "//"
// replaced by "/" in one left-to-right pass.
std::string CombinePath(const std::vector<std::string_view>& parts);
// The whole file at CombinePath(ProjectDir(), path); error text on failure.
std::pair<std::string, std::string> ReadStringFromRelativeFile(std::string_view path);
bool IsExists(const std::string& path);
// Create the folder and its missing parents; error text on failure.
std::string TryCreateDir(const std::string& dir);
// Create an empty file (and its folder) unless the path exists.
std::string TryCreateFile(const std::string& path);
// Absolute form; empty on failure.
std::string Abs(const std::string& path);

}  // namespace file_util
