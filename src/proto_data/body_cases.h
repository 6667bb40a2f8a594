// Cases of the two envelope bodies (net_proto.CSMsgBody, inner_proto.InnerMsgBody),
// read once from the generated descriptors. Dispatchers find handlers by the
// name of the message type a case carries, so the names come from reflection,
// never from a hand-kept list.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace google::protobuf {
class Descriptor;
class FieldDescriptor;
class Message;
class OneofDescriptor;
}  // namespace google::protobuf

namespace net_proto {
class CSMsgBody;
}
namespace inner_proto {
class InnerMsgBody;
}

namespace proto_data {

// One case of a body's oneof. The names point into the generated descriptors,
// which live as long as the process.
struct BodyCase {
  int number = 0;              // field number of the case
  std::string_view case_name;  // for example "mcs_login_req"
  std::string_view type_name;  // unqualified message name, for example "CSLoginReq"
  const google::protobuf::FieldDescriptor* field = nullptr;
};

// The cases of a message made of exactly one oneof of message fields, no two
// of them carrying the same type. A descriptor that breaks this is a
// programming error and throws std::invalid_argument.
class BodyCaseTable {
 public:
  explicit BodyCaseTable(const google::protobuf::Descriptor& body);

  const google::protobuf::Descriptor& descriptor() const { return *body_; }
  // In declaration order.
  std::span<const BodyCase> cases() const { return cases_; }

  // nullptr when nothing matches.
  const BodyCase* ByNumber(int number) const;
  const BodyCase* ByCaseName(std::string_view case_name) const;
  const BodyCase* ByTypeName(std::string_view type_name) const;

  // The case set on `body` (a message of this table's type, otherwise
  // std::invalid_argument); nullptr when none is set, which includes a case
  // number this schema does not know.
  const BodyCase* Chosen(const google::protobuf::Message& body) const;

 private:
  const google::protobuf::Descriptor* body_;
  const google::protobuf::OneofDescriptor* oneof_;
  std::vector<BodyCase> cases_;
  std::unordered_map<int, std::size_t> by_number_;
  std::unordered_map<std::string_view, std::size_t> by_case_name_;
  std::unordered_map<std::string_view, std::size_t> by_type_name_;
};

// Built on first use (thread-safe), then shared read-only.
const BodyCaseTable& ClientBodyCases();
const BodyCaseTable& InnerBodyCases();

// The case set on a body, nullptr when none; no reflection on this path.
const BodyCase* ChosenCase(const net_proto::CSMsgBody& body);
const BodyCase* ChosenCase(const inner_proto::InnerMsgBody& body);

}  // namespace proto_data
