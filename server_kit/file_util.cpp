/*
 * Resolves, reads and creates paths on the local file system. TryCreateFile makes the parent
 * folders through TryCreateDir before it opens the file, and both begin with IsExists, so
 * repeating a call on a present path changes nothing. Relative reads are joined by CombinePath
 * onto the directory that ProjectDir caches. Failures come back as text or an empty path, except
 * in ProjectDir, which ends the process.
 */
#include "server_kit/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace file_util {

namespace fs = std::filesystem;

const std::string& ProjectDir() {
  // Looked up on the first call and then kept, so a later chdir does not move it.
  static const std::string dir = [] {
    std::error_code ec;
    auto p = fs::current_path(ec);
    if (ec) {
      std::fprintf(stderr, "ProjectDir: %s\n", ec.message().c_str());
      std::_Exit(1);
    }
    return p.string();
  }();
  return dir;
}

std::string CombinePath(const std::vector<std::string_view>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += '/';
    joined += parts[i];
  }
  for (auto& c : joined) {
    if (c == '\\') c = '/';
  }
  std::string out;
  out.reserve(joined.size());
  for (size_t i = 0; i < joined.size(); ++i) {
    if (joined[i] == '/' && i + 1 < joined.size() && joined[i + 1] == '/') {
      out += '/';
      ++i;  // one pass: the pair becomes one slash
    } else {
      out += joined[i];
    }
  }
  return out;
}

std::pair<std::string, std::string> ReadStringFromRelativeFile(std::string_view path) {
  std::string full = CombinePath({ProjectDir(), path});
  std::ifstream in(full, std::ios::binary);
  if (!in) return {std::string(), std::string("open ") + full + ": " + std::strerror(errno)};
  std::ostringstream s;
  // An empty file sets failbit on s, yet str() still gives the empty text with no error.
  s << in.rdbuf();
  return {s.str(), {}};
}

bool IsExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno == EEXIST;
}

std::string TryCreateDir(const std::string& dir) {
  if (IsExists(dir)) return {};
  // Each missing level is made 0755 (before the umask).
  std::string prefix;
  for (const auto& part : fs::path(dir)) {
    // The first part stands alone, so absolute paths keep their root: /x/y is tried as /, /x,
    // /x/y.
    prefix = prefix.empty() ? part.string() : (fs::path(prefix) / part).string();
    if (part.empty() || IsExists(prefix)) continue;
    // Another process may make the level after the check; EEXIST then counts as success.
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return std::strerror(errno);
  }
  return {};
}

std::string TryCreateFile(const std::string& path) {
  if (IsExists(path)) return {};
  auto parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    if (auto e = TryCreateDir(parent.string()); !e.empty()) return e;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  return {};
}

std::string Abs(const std::string& path) {
  std::error_code ec;
  auto p = fs::absolute(path, ec);
  if (ec) return {};
  return p.lexically_normal().string();
}

}  // namespace file_util
