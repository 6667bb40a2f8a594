/*
 * Indexes the cases of a protobuf body made of a single oneof, to find them by field number, case
 * name or carried message type. The constructor walks the descriptor once and throws if the body
 * does not fit. Lookups then return pointers into the table, or null on a miss. The client and
 * inner tables are built on first use and kept until the program ends; ChosenCase uses them to
 * find the case set in a given body.
 */
#include "proto_data/body_cases.h"

#include <stdexcept>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "cs_proto.pb.h"
#include "inner_proto.pb.h"

namespace proto_data {

namespace {

std::invalid_argument BadBody(const google::protobuf::Descriptor& body, std::string_view why) {
  return std::invalid_argument(std::string(body.full_name()) + ": " + std::string(why));
}

}  // namespace

BodyCaseTable::BodyCaseTable(const google::protobuf::Descriptor& body) : body_(&body) {
  // field_count() includes the fields inside the oneof, so equal counts mean none lies outside.
  // Three cases plus one plain field give 4 against 3 and throw. The first test also keeps
  // oneof_decl(0) from being called when there is no oneof.
  if (body.oneof_decl_count() != 1 || body.field_count() != body.oneof_decl(0)->field_count()) {
    throw BadBody(body, "a body must be exactly one oneof");
  }
  oneof_ = body.oneof_decl(0);
  cases_.reserve(static_cast<std::size_t>(oneof_->field_count()));
  for (int i = 0; i < oneof_->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* field = oneof_->field(i);
    // Scalar and enum fields have no message type, so no handler could be keyed by it.
    if (field->message_type() == nullptr) {
      throw BadBody(body, "case " + field->name() + " carries no message");
    }
    // The maps store positions in cases_, which stay valid however the vector's storage moves.
    const std::size_t index = cases_.size();
    const BodyCase& added = cases_.emplace_back(
        BodyCase{field->number(), field->name(), field->message_type()->name(), field});
    // Case numbers and names are unique by construction of the descriptor;
    // message types are not, and handlers are keyed by them.
    if (!by_type_name_.emplace(added.type_name, index).second) {
      throw BadBody(body, "message " + std::string(added.type_name) + " is carried by two cases");
    }
    by_number_.emplace(added.number, index);
    by_case_name_.emplace(added.case_name, index);
  }
}

const BodyCase* BodyCaseTable::ByNumber(int number) const {
  const auto it = by_number_.find(number);
  return it == by_number_.end() ? nullptr : &cases_[it->second];
}

const BodyCase* BodyCaseTable::ByCaseName(std::string_view case_name) const {
  const auto it = by_case_name_.find(case_name);
  return it == by_case_name_.end() ? nullptr : &cases_[it->second];
}

const BodyCase* BodyCaseTable::ByTypeName(std::string_view type_name) const {
  const auto it = by_type_name_.find(type_name);
  return it == by_type_name_.end() ? nullptr : &cases_[it->second];
}

const BodyCase* BodyCaseTable::Chosen(const google::protobuf::Message& body) const {
  // Compares descriptor pointers before reflection is used, because oneof_ may only be applied to
  // a message of its own type.
  if (body.GetDescriptor() != body_) {
    throw std::invalid_argument("expected " + body_->full_name() + ", got " +
                                body.GetDescriptor()->full_name());
  }
  const google::protobuf::FieldDescriptor* field =
      body.GetReflection()->GetOneofFieldDescriptor(body, oneof_);
  // A null field means that no case is set, which is not an error.
  return field == nullptr ? nullptr : ByNumber(field->number());
}

const BodyCaseTable& ClientBodyCases() {
  // If the constructor throws, the static stays unbuilt and the next call tries again.
  static const BodyCaseTable table(*net_proto::CSMsgBody::descriptor());
  return table;
}

const BodyCaseTable& InnerBodyCases() {
  static const BodyCaseTable table(*inner_proto::InnerMsgBody::descriptor());
  return table;
}

const BodyCase* ChosenCase(const net_proto::CSMsgBody& body) {
  // The generated case enum uses the field numbers, with 0 for no case set, so this overload needs
  // neither reflection nor a type check.
  const int number = static_cast<int>(body.body_oneof_case());
  return number == 0 ? nullptr : ClientBodyCases().ByNumber(number);
}

const BodyCase* ChosenCase(const inner_proto::InnerMsgBody& body) {
  const int number = static_cast<int>(body.body_oneof_case());
  return number == 0 ? nullptr : InnerBodyCases().ByNumber(number);
}

}  // namespace proto_data
