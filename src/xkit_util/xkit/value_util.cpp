#include "xkit_util/xkit/value_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <unordered_map>

#include "server_kit/file_util.h"
#include "server_kit/xlog.h"
#include "xkit_util/xkit/str_to_num.h"

namespace xkit {

std::string ParseStrList(std::string_view tmpl, std::span<const std::string_view> values) {
  std::string out;
  out.reserve(tmpl.size());
  size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl.compare(i, 2, "##") == 0) {
      size_t j = i + 2;
      while (j < tmpl.size() && tmpl[j] >= '0' && tmpl[j] <= '9') ++j;
      const size_t digits = j - (i + 2);
      // Canonical numbers only ("##01##" is not placeholder 1).
      if (digits > 0 && digits <= 9 && (digits == 1 || tmpl[i + 2] != '0') &&
          tmpl.compare(j, 2, "##") == 0) {
        size_t n = 0;
        for (size_t k = i + 2; k < j; ++k) n = n * 10 + static_cast<size_t>(tmpl[k] - '0');
        if (n < values.size()) {
          out.append(values[n]);
          i = j + 2;
          continue;
        }
      }
    }
    out.push_back(tmpl[i]);
    ++i;
  }
  return out;
}

std::string GetFuncInfo(std::string_view func_name, const std::source_location& loc) {
  return CombineStrWithSpace("File", std::filesystem::path(loc.file_name()).filename().string(),
                             "Line:", loc.line(), "Func:", func_name);
}

CombinedItems CombineSameItemList(const std::vector<uint32_t>& ids,
                                  const std::vector<int64_t>& counts) {
  CombinedItems out;
  if (ids.size() != counts.size()) {
    xlog::ErrorF("CombineSameItemList {} {}", ids, counts);
    out.ids = ids;
    out.counts = counts;
    return out;
  }
  std::unordered_map<uint32_t, size_t> where;
  for (size_t i = 0; i < ids.size(); ++i) {
    auto [it, fresh] = where.try_emplace(ids[i], out.ids.size());
    if (fresh) {
      out.ids.push_back(ids[i]);
      out.counts.push_back(counts[i]);
    } else {
      out.counts[it->second] += counts[i];
      out.changed = true;
    }
  }
  return out;
}

std::string CombinePath(std::span<const std::string_view> parts) {
  return file_util::CombinePath(std::vector<std::string_view>(parts.begin(), parts.end()));
}

int32_t GetPortInAddress(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    xlog::Error("GetPortInAddress no port in address", addr);
    return 0;
  }
  return StrToNum<int32_t>(addr.substr(colon + 1));
}

namespace {

// Tries to bind the wildcard address of one family; true only for EADDRINUSE.
bool BindRefused(int family, uint16_t port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;  // family not available here
  const int on = 1;
  // Ports in TIME_WAIT are free for a listener that reuses addresses.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  int rc = 0;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_any;
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
  }
  const int err = errno;
  ::close(fd);
  return rc != 0 && err == EADDRINUSE;
}

}  // namespace

bool CheckIfPortIsInUseForLinux(int32_t port) {
  if (port == 0) {
    xlog::Error("port is zero", 0);
    return true;
  }
  if (port < 0 || port > 65535) {
    xlog::Error("port out of range", port);
    return true;
  }
  const bool in_use = BindRefused(AF_INET, static_cast<uint16_t>(port)) ||
                      BindRefused(AF_INET6, static_cast<uint16_t>(port));
  xlog::Debug("CheckIfPortIsInUse", port, in_use);
  return in_use;
}

}  // namespace xkit
