#include "xkit_util/log_redact/log_redact.h"

#include <google/protobuf/descriptor.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iterator>
#include <vector>

namespace log_redact {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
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

// Request logs run for every client message on the logic thread: the text is
// written straight from the message (no copy, no reflection round trip
// through the binary form), with the same rule as RedactedCopy.
struct JsonWriter {
  std::string& out;
  bool proto_names;

  void Text(std::string_view s) {
    out.push_back('"');
    for (const char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(ch);
      } else if (c < 0x20) {
        out += fmt::format("\\u{:04x}", c);
      } else {
        out.push_back(ch);
      }
    }
    out.push_back('"');
  }

  void Scalar(const google::protobuf::Message& m, const google::protobuf::FieldDescriptor* f, int index,
              bool secret, bool url) {
    using FD = google::protobuf::FieldDescriptor;
    const auto* r = m.GetReflection();
    const bool rep = index >= 0;
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32: fmt::format_to(std::back_inserter(out), "{}", rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f)); break;
      case FD::CPPTYPE_INT64: fmt::format_to(std::back_inserter(out), "{}", rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f)); break;
      case FD::CPPTYPE_UINT32: fmt::format_to(std::back_inserter(out), "{}", rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f)); break;
      case FD::CPPTYPE_UINT64: fmt::format_to(std::back_inserter(out), "{}", rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f)); break;
      case FD::CPPTYPE_DOUBLE: Number(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f)); break;
      case FD::CPPTYPE_FLOAT: Number(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f)); break;
      case FD::CPPTYPE_BOOL: out += (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false"; break;
      case FD::CPPTYPE_ENUM: {
        const auto* e = rep ? r->GetRepeatedEnum(m, f, index) : r->GetEnum(m, f);
        Text(e->name());
        break;
      }
      case FD::CPPTYPE_STRING: {
        std::string scratch;
        const std::string& v = rep ? r->GetRepeatedStringReference(m, f, index, &scratch)
                                   : r->GetStringReference(m, f, &scratch);
        if (secret) {
          Text("***");
        } else if (f->type() == FD::TYPE_BYTES) {
          Text(fmt::format("({} bytes)", v.size()));
        } else {
          Text(url ? CutUrlCredentials(v) : v);
        }
        break;
      }
      case FD::CPPTYPE_MESSAGE:
        Message(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
        break;
    }
  }

  void Number(double d) {
    if (std::isfinite(d)) {
      fmt::format_to(std::back_inserter(out), "{}", d);
    } else {
      Text(std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity"));
    }
  }

  void Message(const google::protobuf::Message& m) {
    using FD = google::protobuf::FieldDescriptor;
    const auto* r = m.GetReflection();
    std::vector<const FD*> fields;
    r->ListFields(m, &fields);
    out.push_back('{');
    bool first = true;
    for (const auto* f : fields) {
      if (!first) out.push_back(',');
      first = false;
      Text(proto_names ? f->name() : f->json_name());
      out.push_back(':');
      const std::string lower = f->cpp_type() == FD::CPPTYPE_STRING ? Lower(f->name()) : std::string();
      const bool secret = !lower.empty() && IsSecretField(lower);
      const bool url = !lower.empty() && IsUrlField(lower);
      if (f->is_map()) {
        // Entries as an object keyed by their key's text.
        const auto* kf = f->message_type()->map_key();
        const auto* vf = f->message_type()->map_value();
        out.push_back('{');
        for (int i = 0; i < r->FieldSize(m, f); ++i) {
          if (i) out.push_back(',');
          const auto& entry = r->GetRepeatedMessage(m, f, i);
          std::string key;
          std::swap(out, key);
          Scalar(entry, kf, -1, false, false);
          std::swap(out, key);
          if (key.empty() || key.front() != '"') key = '"' + key + '"';
          out += key;
          out.push_back(':');
          Scalar(entry, vf, -1, false, false);
        }
        out.push_back('}');
      } else if (f->is_repeated()) {
        out.push_back('[');
        for (int i = 0; i < r->FieldSize(m, f); ++i) {
          if (i) out.push_back(',');
          Scalar(m, f, i, secret, url);
        }
        out.push_back(']');
      } else {
        Scalar(m, f, -1, secret, url);
      }
    }
    out.push_back('}');
  }
};

}  // namespace

bool IsUrlField(std::string_view field_name) {
  const std::string name = Lower(field_name);
  return name.ends_with("url") || name.ends_with("address");
}

std::string CutUrlCredentials(const std::string& v) {
  auto scheme = v.find("://");
  if (scheme == std::string::npos) return v;
  auto at = v.find('@', scheme + 3);
  auto slash = v.find('/', scheme + 3);
  if (at == std::string::npos || (slash != std::string::npos && slash < at)) return v;
  return v.substr(0, scheme + 3) + "***" + v.substr(at);
}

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
  std::string out;
  out.reserve(256);
  JsonWriter{out, preserve_proto_field_names}.Message(msg);
  return out;
}

std::string CutLogText(std::string text, std::size_t max) {
  if (text.size() <= max) return text;
  const std::size_t whole = text.size();
  text.resize(max);
  text += fmt::format("...({} bytes)", whole);
  return text;
}

std::string ClientLogText(const google::protobuf::Message& msg,
                          std::string (*render)(const google::protobuf::Message&)) {
  if (const std::size_t wire = msg.ByteSizeLong(); wire > kMaxClientLogText) {
    return fmt::format("Body(hide): {}", wire);
  }
  return CutLogText(render(msg));
}

}  // namespace log_redact
