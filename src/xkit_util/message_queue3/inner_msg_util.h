// Helpers every bus sender and receiver shares: subject names, the head of
// a new InnerMsg, the payload name, and a log text with secrets redacted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "inner_proto.pb.h"

namespace message_queue3 {

using InnerMsg = inner_proto::InnerMsg;

std::string GetStreamNameOfLogin(int32_t area, int32_t login_idx);
std::string GetStreamNameOfGame(int32_t area, int32_t game_server_id);
std::string GetStreamNameOfGameBroadcast(int32_t area);
std::string GetStreamNameOfLoginBroadcast(int32_t area);
std::string GetStreamNameOfAllBroadcast(int32_t area);
std::string GetStreamNameOfController(int32_t area);
std::string GetStreamNameOfGameMiddleware(int32_t area);
std::string GetStreamNameOfOps(int32_t area);
std::string GetStreamNameOfWebChain(int32_t area);

// The subjects each program listens on, in subscription order.
std::vector<std::string> GameSubjects(int32_t area, int32_t game_server_id);
std::vector<std::string> LoginSubjects(int32_t area, int32_t login_idx);
std::vector<std::string> ControllerSubjects(int32_t area);

inline int32_t GetSenderServerId(int32_t sender_id) { return sender_id / 100; }

// The subject a sender id listens on (where a reply to it goes); empty for
// a sender type that has none.
std::string SubjectOfSender(int32_t area, int32_t sender_id);

// The clock of the head's timestamp (Unix ms); the game clock by default.
using NowMsFunc = int64_t (*)();
void SetNowMsFunc(NowMsFunc f);
int64_t NowMs();

// None (and an error log) unless the sender is initial or controller or
// names a non-zero id. sender_id = type + id * 100.
std::unique_ptr<InnerMsg> CreateInnerMsg(const std::string& token, int32_t sender_type,
                                         int32_t sender_id_in_type, int32_t error_code,
                                         uint32_t req_sequence, uint32_t rsp_sequence);

struct ProtoName {
  std::string_view name;   // "bodyIsNil" / "bodyIsErr" on failure
  std::string_view error;  // empty on success
  bool ok() const { return error.empty(); }
};
// The unqualified schema name of the payload ("ReqGameInvokeGm").
ProtoName GetInnerProtoName(const InnerMsg* msg);

// JSON text of a message for logs, with passwords, tokens, secrets, private
// keys and database URLs replaced and URL credentials cut.
std::string Stringify(const google::protobuf::Message& msg);
std::string Stringify(const google::protobuf::Message* msg);

}  // namespace message_queue3
