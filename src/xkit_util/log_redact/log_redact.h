// Log texts of protobuf messages with their secrets hidden. Every program
// logs request bodies and bus messages; one rule decides what never reaches
// a log: string fields named like a password, token, secret, private key,
// signature, session or nonce read "***", and URLs and addresses lose the
// credentials before their host ("scheme://***@host").
#pragma once

#include <google/protobuf/message.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace log_redact {

// Field names are compared lower-cased.
bool IsSecretField(std::string_view field_name);
// Whether a string field of that name holds a URL or an address.
bool IsUrlField(std::string_view field_name);
// "scheme://user:pass@host/..." -> "scheme://***@host/..."; other text as it is.
std::string CutUrlCredentials(const std::string& v);

// A copy of `msg` with the rule applied, nested and repeated messages included.
std::unique_ptr<google::protobuf::Message> RedactedCopy(const google::protobuf::Message& msg);

// The redacted copy as JSON (original field names or lowerCamelCase).
std::string RedactedJson(const google::protobuf::Message& msg, bool preserve_proto_field_names);

// What a client sent takes at most this much of a log line: a client must
// not be able to fill the disk through the logs.
inline constexpr std::size_t kMaxClientLogText = 2048;
// The text cut to `max` bytes, ending "...(N bytes)" with the whole length.
std::string CutLogText(std::string text, std::size_t max = kMaxClientLogText);
// A client's message for a log line: rendered by `render` and cut when it is
// within kMaxClientLogText bytes on the wire, else "Body(hide): N" without
// rendering, as the begin line of a request shows it.
std::string ClientLogText(const google::protobuf::Message& msg,
                          std::string (*render)(const google::protobuf::Message&));

}  // namespace log_redact
