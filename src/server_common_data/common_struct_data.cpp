/*
 * Turns the shared records into JSON text and back. Each encoder fills an insertion-ordered
 * object, so the order of its assignments is the key order of the stored text. Each decoder passes
 * a field-reading function to one common routine, which parses the text, lets the readers fill a
 * local record and hands that over only if none of them threw. Keys that no reader asks for are
 * ignored.
 */
#include "server_common_data/common_struct_data.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace common_struct_data {
namespace {

using ordered_json = nlohmann::ordered_json;
using json = nlohmann::json;

// Field readers: a missing key or null leaves the field as it is; a value of
// another kind, or a number out of the field's range, refuses the record.
struct DecodeFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Folds a missing key and an explicit null into nullptr. The result points into obj and is valid
// only as long as obj is.
const json* Member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Accepts integers that fit Int and leaves out unchanged when it throws. For int32_t, 2147483647
// passes and 2147483648 is refused; -1 is refused for an unsigned field, and 1.0 for any, because
// it is parsed as a floating-point number.
template <typename Int>
void ReadInt(const json& obj, const char* key, Int& out) {
  const json* v = Member(obj, key);
  if (v == nullptr) return;
  bool fits = false;
  // The unsigned test must come first, since is_number_integer() is true for unsigned values too,
  // and reading a large one as int64_t would turn it negative.
  if (v->is_number_unsigned()) {
    fits = v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<Int>::max());
  } else if (v->is_number_integer()) {
    int64_t n = v->get<int64_t>();
    fits = n >= 0 ? static_cast<uint64_t>(n) <= static_cast<uint64_t>(std::numeric_limits<Int>::max())
                  : std::numeric_limits<Int>::is_signed &&
                        n >= static_cast<int64_t>(std::numeric_limits<Int>::min());
  }
  if (!fits) {
    throw DecodeFailure(std::string("cannot decode ") + v->dump() + " into the integer field \"" +
                        key + "\"");
  }
  // Reads the value in the kind it is stored as, so that 64-bit ids above the int64_t maximum
  // arrive intact.
  out = v->is_number_unsigned() ? static_cast<Int>(v->get<uint64_t>())
                                : static_cast<Int>(v->get<int64_t>());
}

// Numbers are not converted: "C": 5 is refused where "C": "5" is read. An empty string counts as a
// value and overwrites the field.
void ReadText(const json& obj, const char* key, std::string& out) {
  const json* v = Member(obj, key);
  if (v == nullptr) return;
  if (!v->is_string()) {
    throw DecodeFailure(std::string("cannot decode ") + v->dump() + " into the text field \"" +
                        key + "\"");
  }
  out = v->get<std::string>();
}

// A list that is present replaces the old content, so [] empties the field. If read throws, out is
// left half filled, which is harmless only because Decode drops the record.
template <typename Item, typename ReadItem>
void ReadList(const json& obj, const char* key, std::vector<Item>& out, ReadItem read) {
  const json* v = Member(obj, key);
  if (v == nullptr) return;
  if (!v->is_array()) {
    throw DecodeFailure(std::string("cannot decode ") + v->dump() + " into the list field \"" +
                        key + "\"");
  }
  out.clear();
  out.reserve(v->size());
  for (const auto& item : *v) out.push_back(read(item, key));
}

// Null is tolerated for a whole field but not here: a null entry is refused like any other
// non-text.
std::string ReadTextItem(const json& v, const char* key) {
  if (!v.is_string()) {
    throw DecodeFailure(std::string("cannot decode ") + v.dump() + " into an entry of \"" + key +
                        "\"");
  }
  return v.get<std::string>();
}

template <typename T, typename Fill>
Decoded<T> Decode(std::string_view text, Fill fill) {
  Decoded<T> out;
  // With exceptions off, a syntax error comes back as a discarded value, which has to be tested
  // before any other use.
  json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    out.error = "invalid JSON text";
    return out;
  }
  if (!doc.is_object()) {
    out.error = "cannot decode " + doc.dump() + " into a record";
    return out;
  }
  try {
    // Starts from the member defaults, so the text {} decodes successfully into a default record.
    T record;
    fill(doc, record);
    out.record = std::move(record);
  } catch (const DecodeFailure& e) {
    out.error = e.what();
  }
  return out;
}

}  // namespace

// Moving an assignment changes the stored text, which other readers compare.
std::string SessionData::Encode() const {
  ordered_json j;
  j["GSI"] = ServerGameId;
  j["LU"] = LoginUuid;
  j["GU"] = GameUuid;
  j["addr"] = WalletAddress;
  j["line"] = LineAccount;
  j["Se"] = Session;
  j["Imei"] = Imei;
  j["C"] = CreateAtSec;
  j["CID"] = ChannelId;
  j["FGID"] = FirstEnterGameServerId;
  // Compact output with non-ASCII characters left unescaped. Invalid UTF-8 is replaced by U+FFFD
  // where the default handler would throw, so such a text reads back changed.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The keys must match those in Encode() letter for letter; their order in the text does not matter
// here.
Decoded<SessionData> DecodeSessionData(std::string_view json_text) {
  return Decode<SessionData>(json_text, [](const json& j, SessionData& r) {
    ReadInt(j, "GSI", r.ServerGameId);
    ReadInt(j, "LU", r.LoginUuid);
    ReadInt(j, "GU", r.GameUuid);
    ReadText(j, "addr", r.WalletAddress);
    ReadText(j, "line", r.LineAccount);
    ReadText(j, "Se", r.Session);
    ReadText(j, "Imei", r.Imei);
    ReadText(j, "C", r.CreateAtSec);
    ReadText(j, "CID", r.ChannelId);
    ReadInt(j, "FGID", r.FirstEnterGameServerId);
  });
}

std::string VersionData::Encode() const {
  ordered_json j;
  j["appVersion"] = AppVersion;
  j["url"] = URL;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Decoded<VersionData> DecodeVersionData(std::string_view json_text) {
  return Decode<VersionData>(json_text, [](const json& j, VersionData& r) {
    ReadInt(j, "appVersion", r.AppVersion);
    ReadText(j, "url", r.URL);
  });
}

std::string HttpServerWhiteListData::Encode() const {
  ordered_json j;
  j["codeVersion"] = CodeVersion;
  j["appVersion"] = AppVersion;
  j["url"] = URL;
  // An empty vector is written as [], not null.
  j["whiteIpList"] = WhiteIpList;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Decoded<HttpServerWhiteListData> DecodeHttpServerWhiteListData(std::string_view json_text) {
  return Decode<HttpServerWhiteListData>(json_text, [](const json& j, HttpServerWhiteListData& r) {
    ReadInt(j, "codeVersion", r.CodeVersion);
    ReadInt(j, "appVersion", r.AppVersion);
    ReadText(j, "url", r.URL);
    ReadList(j, "whiteIpList", r.WhiteIpList, ReadTextItem);
  });
}

std::string LoginServerAddressList::Encode() const {
  ordered_json j;
  j["serverGatewayAddressList"] = ServerGatewayAddressList;
  // Created as an array up front, because a default-constructed value would be written as null
  // when there are no addresses.
  ordered_json list = ordered_json::array();
  for (const auto& e : List) {
    ordered_json item;
    item["address"] = e.Address;
    item["name"] = e.Name;
    list.push_back(std::move(item));
  }
  j["list"] = std::move(list);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Decoded<LoginServerAddressList> DecodeLoginServerAddressList(std::string_view json_text) {
  return Decode<LoginServerAddressList>(json_text, [](const json& j, LoginServerAddressList& r) {
    ReadList(j, "serverGatewayAddressList", r.ServerGatewayAddressList, ReadTextItem);
    // The object check comes first so that an entry such as "x" or null is an error and not an
    // empty address. A key missing from an entry just leaves that text empty.
    ReadList(j, "list", r.List, [](const json& v, const char* key) {
      if (!v.is_object()) {
        throw DecodeFailure(std::string("cannot decode ") + v.dump() + " into an entry of \"" +
                            key + "\"");
      }
      LoginServerAddressConfigure e;
      ReadText(v, "address", e.Address);
      ReadText(v, "name", e.Name);
      return e;
    });
  });
}

}  // namespace common_struct_data
