#include "server_login/internal/msg_mgr/msg_mgr.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "cfg/cfg_data.h"
#include "proto_data/body_cases.h"
#include "server_kit/stacktrace.h"
#include "server_kit/time_util.h"
#include "server_kit/xlog.h"
#include "xkit_util/log_redact/log_redact.h"

namespace msg_mgr {

namespace {

std::string KeyOfCaseName(std::string_view caseName) {
  std::string key;
  key.reserve(caseName.size());
  for (char c : caseName) {
    if (c != '_') key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return key;
}

// Refusals can come as fast as a client sends (a guesser past its address's
// limit): their lines carry raw frames, never a symbol lookup, taken once per
// call site, request and code on each thread, since the path is the same each
// time and even an unwind costs more than the rest of a reply.
std::string_view ReplyStack(const void* site, std::string_view logName, int32_t code) {
  constexpr size_t kMaxKept = 4096;
  thread_local std::unordered_map<uint64_t, std::string> kept;
  thread_local std::string scratch;
  const uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(site)) ^
                       (std::hash<std::string_view>{}(logName) * 0x9E3779B97F4A7C15ULL) ^
                       (static_cast<uint64_t>(static_cast<uint32_t>(code)) << 40);
  if (auto it = kept.find(key); it != kept.end()) return it->second;
  std::string frames = server_kit::RawStackText(16, 3);
  if (kept.size() >= kMaxKept) return scratch = std::move(frames);
  return kept.emplace(key, std::move(frames)).first->second;
}

void SendCoded(std::string_view kind, std::string_view logName, uint32_t sequence, Agent* agent,
               int32_t code, int32_t wire, const std::string* text, const void* site) {
  if (text) {
    xlog::Debug(std::string(kind), logName, GetAgentDesc(agent, true), wire, *text);
  } else {
    xlog::Debug(std::string(kind), logName, GetAgentDesc(agent, true), code,
                cfg::GetErrorCodeStrById(static_cast<uint32_t>(code)), "stack:",
                ReplyStack(site, logName, code));
  }
  net_proto::CSMsg msg = CreateMsg(wire, sequence);
  if (text) msg.mutable_head()->set_msg(*text);
  if (agent) agent->WriteMsg(msg);
}

// The request text of every debug line is printed straight from the message:
// the secret and address fields get their own field printers, so no redacted
// copy is made per request. The text is that of the copy (a test compares
// the two).
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::TextFormat;

class SecretPrinter final : public TextFormat::FastFieldValuePrinter {
 public:
  void PrintString(const std::string&, TextFormat::BaseTextGenerator* g) const override {
    FastFieldValuePrinter::PrintString("***", g);
  }
  void PrintBytes(const std::string&, TextFormat::BaseTextGenerator* g) const override {
    FastFieldValuePrinter::PrintBytes("***", g);
  }
};

class UrlPrinter final : public TextFormat::FastFieldValuePrinter {
 public:
  void PrintString(const std::string& v, TextFormat::BaseTextGenerator* g) const override {
    FastFieldValuePrinter::PrintString(log_redact::CutUrlCredentials(v), g);
  }
  void PrintBytes(const std::string& v, TextFormat::BaseTextGenerator* g) const override {
    FastFieldValuePrinter::PrintBytes(log_redact::CutUrlCredentials(v), g);
  }
};

enum class Hidden { kNone, kSecret, kUrl };

Hidden HiddenOf(const FieldDescriptor* f) {
  if (f->cpp_type() != FieldDescriptor::CPPTYPE_STRING) return Hidden::kNone;
  if (log_redact::IsSecretField(f->name())) return Hidden::kSecret;
  return log_redact::IsUrlField(f->name()) ? Hidden::kUrl : Hidden::kNone;
}

// Whether a type holds a hidden field anywhere below it.
bool HoldsHidden(const Descriptor* d, std::unordered_set<const Descriptor*>& seen) {
  if (!seen.insert(d).second) return false;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (HiddenOf(f) != Hidden::kNone) return true;
    if (f->message_type() && HoldsHidden(f->message_type(), seen)) return true;
  }
  return false;
}

// Printer for every type below the client message. The copy leaves map
// entries and Any contents as they are while field printers would apply
// there too: a tree where that differs prints through the copy.
struct TextPlan {
  TextFormat::Printer printer;
  std::unordered_set<const Descriptor*> types;
  bool exact = true;

  TextPlan() {
    printer.SetSingleLineMode(true);
    printer.SetExpandAny(true);
    Walk(net_proto::CSMsg::descriptor());
  }

  void Walk(const Descriptor* d) {
    if (!types.insert(d).second) return;
    if (d->well_known_type() == Descriptor::WELLKNOWNTYPE_ANY) exact = false;
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      if (f->is_map()) {
        std::unordered_set<const Descriptor*> seen;
        if (HoldsHidden(f->message_type(), seen)) exact = false;
        continue;
      }
      if (f->message_type()) {
        Walk(f->message_type());
        continue;
      }
      std::unique_ptr<TextFormat::FastFieldValuePrinter> p;
      switch (HiddenOf(f)) {
        case Hidden::kSecret: p = std::make_unique<SecretPrinter>(); break;
        case Hidden::kUrl: p = std::make_unique<UrlPrinter>(); break;
        case Hidden::kNone: break;
      }
      // Registration takes ownership.
      if (p && printer.RegisterFieldValuePrinter(f, p.get())) (void)p.release();
    }
  }
};

const TextPlan& Plan() {
  static const TextPlan plan;
  return plan;
}

}  // namespace

std::string LogNameOf(const net_proto::CSMsg& msg) {
  const proto_data::BodyCase* c = proto_data::ChosenCase(msg.body());
  if (c == nullptr) return "<nil>";
  return "csmsgbody_" + KeyOfCaseName(c->case_name);
}

std::string HandlerKeyOfTypeName(std::string_view typeName) {
  if (typeName.size() < 2 || typeName.substr(0, 2) != "CS") return {};
  return "mcs" + KeyOfCaseName(typeName.substr(2));
}

bool IsIgnoredLogName(std::string_view logName) {
  return logName == "csmsgbody_mcsping" || logName == "csmsgbody_mscpong";
}

net_proto::CSMsg CreateMsg(int32_t errorCode, uint32_t sequence) {
  net_proto::CSMsg msg;
  auto* head = msg.mutable_head();
  head->set_error_code(errorCode);
  head->set_timestamp(time_util::Now());
  head->set_sequence(sequence);
  // The body is always present on the wire (0x12 0x00 when nothing is
  // chosen): clients reject error and warning replies without it.
  msg.mutable_body();
  return msg;
}

void SendMsg(Agent* agent, const net_proto::CSMsg& msg) {
  const std::string name = LogNameOf(msg);
  const uint32_t seq = msg.head().sequence();
  if (name.size() >= 3 && name.compare(name.size() - 3, 3, "rsp") == 0) {
    if (seq == 0) xlog::Error("rsp包， sequnece 不能为 0", name, seq);
  } else if (seq != 0) {
    xlog::Error("非rsp包，不能有 sequnece 值", name, seq);
    return;
  }
  if (agent == nullptr) return;
  const auto sizes = agent->WriteMsg(msg);
  if (!IsIgnoredLogName(name)) {
    xlog::DebugF("[SendMsgTo] {} PakSize: {} => {} byte Name: {}", GetAgentDesc(agent, true),
                 sizes.first, sizes.second, name);
  }
}

void SendBytes(Agent* agent, uint32_t guessSize, std::span<const uint8_t> bytes,
               std::string_view logName) {
  if (agent == nullptr) return;
  const auto sizes = agent->WriteBytes(true, guessSize, bytes);
  if (!IsIgnoredLogName(logName)) {
    xlog::DebugF("[SendBytesTo] {} PakSize: {} => {} byte Name: {}", GetAgentDesc(agent, true),
                 sizes.first, sizes.second, logName);
  }
}

void SendErrorMsg(std::string_view logName, uint32_t sequence, Agent* agent, int32_t code) {
  SendCoded("SendErrorMsg ", logName, sequence, agent, code, code * 2 + 1, nullptr, __builtin_return_address(0));
}

void SendWarningMsg(std::string_view logName, uint32_t sequence, Agent* agent, int32_t code) {
  SendCoded("SendWarningMsg ", logName, sequence, agent, code, code * 2, nullptr, __builtin_return_address(0));
}

void SendWarningMsgStr(std::string_view logName, uint32_t sequence, Agent* agent, int32_t code,
                       const std::string& text) {
  SendCoded("SendWarningMsgStr ", logName, sequence, agent, code, code * 2, &text, nullptr);
}

std::string GetAgentDesc(const Agent* agent, bool withAddr) {
  if (agent == nullptr) return "agent is nil";
  if (auto user = login_data::UserOf(*agent)) {
    if (withAddr) {
      return fmt::format("LoginUUID: {} IP: {}", user->GetLoginServerUUID(),
                         agent->RealRemoteAddr());
    }
    return fmt::format("LoginUUID: {}", user->GetLoginServerUUID());
  }
  return "RealAddr: " + agent->RealRemoteAddr();
}

std::string RedactedText(const google::protobuf::Message& msg) {
  const TextPlan& plan = Plan();
  if (!plan.exact || !plan.types.contains(msg.GetDescriptor())) {
    return log_redact::RedactedCopy(msg)->ShortDebugString();
  }
  std::string out;
  plan.printer.PrintToString(msg, &out);
  // Single-line mode ends in a blank, which the short form drops.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string ClientLogText(const google::protobuf::Message& msg) {
  return log_redact::ClientLogText(msg, RedactedText);
}

}  // namespace msg_mgr
