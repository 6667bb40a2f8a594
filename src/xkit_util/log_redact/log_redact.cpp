#include "xkit_util/log_redact/log_redact.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace log_redact {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool IsUrlField(std::string_view lower) { return lower.ends_with("url") || lower.ends_with("address"); }

// "scheme://user:pass@host" -> "scheme://***@host".
std::string CutUrlCredentials(const std::string& v) {
  auto scheme = v.find("://");
  if (scheme == std::string::npos) return v;
  auto at = v.find('@', scheme + 3);
  auto slash = v.find('/', scheme + 3);
  if (at == std::string::npos || (slash != std::string::npos && slash < at)) return v;
  return v.substr(0, scheme + 3) + "***" + v.substr(at);
}

void Redact(google::protobuf::Message& m) {
  using google::protobuf::FieldDescriptor;
  const auto* refl = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  refl->ListFields(m, &fields);
  for (const auto* f : fields) {
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      const std::string lower = Lower(f->name());
      const bool secret = IsSecretField(lower);
      if (!secret && !IsUrlField(lower)) continue;
      auto hide = [&](const std::string& v) { return secret ? std::string("***") : CutUrlCredentials(v); };
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(m, f); ++i)
          refl->SetRepeatedString(&m, f, i, hide(refl->GetRepeatedString(m, f, i)));
      } else {
        refl->SetString(&m, f, hide(refl->GetString(m, f)));
      }
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && !f->is_map()) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(m, f); ++i) Redact(*refl->MutableRepeatedMessage(&m, f, i));
      } else {
        Redact(*refl->MutableMessage(&m, f));
      }
    }
  }
}

}  // namespace

bool IsSecretField(std::string_view field_name) {
  const std::string name = Lower(field_name);
  // Whole names only for the short ones: "sign" inside "design" or "assign" is no secret.
  static constexpr std::string_view kWhole[] = {"session", "se", "pwd", "sign"};
  static constexpr std::string_view kParts[] = {"password", "token",  "secret",   "private",
                                                "signature", "nonce", "db_url", "dburl"};
  if (std::find(std::begin(kWhole), std::end(kWhole), name) != std::end(kWhole)) return true;
  return std::any_of(std::begin(kParts), std::end(kParts),
                     [&](std::string_view p) { return name.find(p) != std::string::npos; });
}

std::unique_ptr<google::protobuf::Message> RedactedCopy(const google::protobuf::Message& msg) {
  std::unique_ptr<google::protobuf::Message> copy(msg.New());
  copy->CopyFrom(msg);
  Redact(*copy);
  return copy;
}

std::string RedactedJson(const google::protobuf::Message& msg, bool preserve_proto_field_names) {
  auto copy = RedactedCopy(msg);
  std::string out;
  google::protobuf::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = preserve_proto_field_names;
  auto st = google::protobuf::util::MessageToJsonString(*copy, &out, opts);
  if (!st.ok()) return std::string(st.message());
  return out;
}

}  // namespace log_redact
