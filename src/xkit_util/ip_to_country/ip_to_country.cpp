#include "xkit_util/ip_to_country/ip_to_country.h"

#include <maxminddb.h>

#include <charconv>
#include <memory>

#include "server_kit/xlog.h"
#include "xkit_util/xkit/value_util.h"

namespace ip_to_country {
namespace {

struct DbClose {
  void operator()(MMDB_s* db) const {
    MMDB_close(db);
    delete db;
  }
};
std::unique_ptr<MMDB_s, DbClose> g_db;

// The text at a path of the record, or empty.
std::string Text(MMDB_entry_s* entry, const char* const* path) {
  MMDB_entry_data_s data;
  if (MMDB_aget_value(entry, &data, path) != MMDB_SUCCESS || !data.has_data ||
      data.type != MMDB_DATA_TYPE_UTF8_STRING) {
    return {};
  }
  return std::string(data.utf8_string, data.data_size);
}

bool HasSubdivisions(MMDB_entry_s* entry) {
  MMDB_entry_data_s data;
  static const char* const path[] = {"subdivisions", nullptr};
  return MMDB_aget_value(entry, &data, path) == MMDB_SUCCESS && data.has_data &&
         data.type == MMDB_DATA_TYPE_ARRAY && data.data_size > 0;
}

std::string ClassUnplaced(std::string_view ip) {
  if (ip.starts_with("10.") || ip.starts_with("192.168.")) return "Inner";
  if (ip.starts_with("172.")) {
    const std::string_view rest = ip.substr(4);
    const std::string_view second = rest.substr(0, rest.find('.'));
    int n = -1;
    auto [p, ec] = std::from_chars(second.data(), second.data() + second.size(), n);
    if (ec == std::errc{} && p == second.data() + second.size() && n >= 16 && n <= 31) {
      return "Inner";
    }
    return {};
  }
  if (ip == "127.0.0.1") return "self";
  return {};
}

}  // namespace

void DoInit(const std::string& db_path) {
  auto db = std::unique_ptr<MMDB_s, DbClose>(new MMDB_s{});
  const int rc = MMDB_open(db_path.c_str(), MMDB_MODE_MMAP, db.get());
  if (rc != MMDB_SUCCESS) {
    // MMDB_open releases what it had opened when it fails.
    db.release();
    xlog::Fatal("open country database", db_path, MMDB_strerror(rc));
  }
  g_db = std::move(db);
}

std::string IpToCountryIsoCode(std::string_view ip) {
  if (!g_db) {
    xlog::Error("IpToCountryIsoCode: country database not open", ip);
    return "unknown";
  }
  const std::string text(ip);
  int gai_error = 0, mmdb_error = MMDB_SUCCESS;
  MMDB_lookup_result_s r = MMDB_lookup_string(g_db.get(), text.c_str(), &gai_error, &mmdb_error);
  if (gai_error != 0) {
    xlog::Error("IpToCountryIsoCode", text, gai_strerror(gai_error));
    return "unknown";
  }
  if (mmdb_error != MMDB_SUCCESS) {
    xlog::Error("IpToCountryIsoCode", text, MMDB_strerror(mmdb_error));
    return "unknown";
  }
  std::string code, zh_name, sub_name;
  bool has_sub = false;
  if (r.found_entry) {
    static const char* const iso_path[] = {"country", "iso_code", nullptr};
    static const char* const zh_path[] = {"country", "names", "zh-CN", nullptr};
    static const char* const sub_path[] = {"subdivisions", "0", "names", "en", nullptr};
    code = Text(&r.entry, iso_path);
    zh_name = Text(&r.entry, zh_path);
    has_sub = HasSubdivisions(&r.entry);
    if (has_sub) sub_name = Text(&r.entry, sub_path);
  }
  if (code.empty()) code = ClassUnplaced(ip);
  if (has_sub) {
    xlog::Debug(xkit::ParseStr("IpToCountryIsoCode ip: ##0## => ##1## (##2##) | ##3##", text, code,
                               zh_name, sub_name));
  } else {
    xlog::Debug(xkit::ParseStr("IpToCountryIsoCode ip: ##0## => ##1## (##2##)", text, code,
                               zh_name));
  }
  return code;
}

}  // namespace ip_to_country
