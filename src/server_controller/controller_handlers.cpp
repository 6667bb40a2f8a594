/*
 * Answers requests that reach the controller over the message bus. RegisterHandlers binds each
 * message name to a function on the sender, which is held by pointer and must outlive the
 * registrations. A handler reads the request body, does its work, and replies through AnswerEmpty
 * or with an error code. The relay answers an accepted request later, from a callback, so it keeps
 * its own copy of that request. The purge runs in a fixed order: it reads the index definition
 * file, deletes the matching documents collection by collection, then asks the login server to
 * delete the accounts.
 */
#include "server_controller/controller_handlers.h"

#include <bson/bson.h>
#include <fmt/format.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cfg/error_code.h"
#include "inner_proto.pb.h"
#include "server_kit/time_util.h"
#include "server_kit/xlog.h"
#include "xkit_util/db_mgr/db_index.h"
#include "xkit_util/db_mgr/db_mgr.h"
#include "xkit_util/log_setup/log_setup.h"
#include "xkit_util/message_queue3/inner_msg_util.h"
#include "xkit_util/pprof_util/pprof_util.h"
#include "xkit_util/storage_mgr/storage_mgr.h"
#include "xkit_util/tool/tool.h"

namespace controller {
namespace {

using cross_server_msg_sender::CrossServerMsgSender;
using message_queue3::InnerMsg;
namespace mq = message_queue3;

// Used in the log line alone: a collection without a purge key is skipped before this name could
// reach a filter.
constexpr const char* kDefaultPurgeKey = "ServerGameID";

// Carries the request's sequence into the reply and lets fill choose the body. fill runs before
// this returns, so callers can capture their locals by reference.
void AnswerEmpty(CrossServerMsgSender& s, const InnerMsg& req,
                 const std::function<void(inner_proto::InnerMsgBody&)>& fill) {
  auto rsp = s.CreateRspMsg(0, req.head().req_sequence());
  fill(*rsp->mutable_body());
  s.SendRsp(*rsp, req);
}

// Relays the carried body to one login or game server and answers the
// requester with that server's reply, its error code, or E_560 on silence.
bool HandleRelay(CrossServerMsgSender& s, const InnerMsg& req) {
  const auto& r = req.body().req_controller_handle_inner_msg();
  const int32_t type = r.server_type();
  const bool known = type == inner_proto::LoginServer || type == inner_proto::GameServer;
  const bool hasBody = r.has_inner_msg() && r.inner_msg().body_oneof_case() !=
                                                inner_proto::InnerMsgBody::BODY_ONEOF_NOT_SET;
  if (!known || !hasBody) {
    // Nothing to relay: say so now rather than leave the requester to time out.
    xlog::Warn("handleReqControllerHandleInnerMsg refused, server type:", type,
               "server id:", r.server_id(), "has body:", hasBody);
    s.SendRspErrorCode(cfg::E_550, req);
    return true;
  }
  auto out = s.CreateReqMsg();
  *out->mutable_body() = r.inner_msg();
  xlog::Debug("handleReqControllerHandleInnerMsg", type, mq::GetInnerProtoName(out.get()).name);
  xlog::Debug("req:", mq::Stringify(out->body()));

  // req is copied into both callbacks because they can run after HandleRelay has returned and the
  // caller's message is gone; s is held by reference and must still exist then.
  auto onReply = [&s, req](const InnerMsg& rsp) {
    xlog::Debug("rsp:", mq::Stringify(rsp));
    // An error code from the target is passed on as it is and its body is dropped; with code 0 the
    // reply body is wrapped in the controller's own response.
    if (rsp.head().error_code() != 0) {
      s.SendRspErrorCode(rsp.head().error_code(), req);
      return;
    }
    AnswerEmpty(s, req, [&](inner_proto::InnerMsgBody& b) {
      *b.mutable_rsp_controller_handle_inner_msg()->mutable_inner_msg() = rsp.body();
    });
  };
  auto onTimeout = [&s, req] { s.SendRspErrorCode(cfg::E_560, req); };
  if (type == inner_proto::LoginServer) {
    s.SendToLoginServer(r.server_id(), *out, std::move(onReply), std::move(onTimeout));
  } else {
    s.SendToGameServer(r.server_id(), *out, std::move(onReply), std::move(onTimeout));
  }
  return true;
}

bool HandleGetRegistration(CrossServerMsgSender& s, const InnerMsg& req) {
  const int32_t id = req.body().req_controller_get_game_registration_status().game_server_id();
  // 0 is also what an unset protobuf field reads as, so a request without an id is refused before
  // storage is asked.
  if (id == 0) {
    s.SendRspErrorCode(cfg::E_550, req);
    return true;
  }
  auto got = storage_mgr::GetGameRegistrationEnabled(id);
  if (!got.ok()) {
    xlog::Error("GetGameRegistrationEnabled error", id, got.error);
    s.SendRspErrorCode(cfg::E_550, req);
    return true;
  }
  AnswerEmpty(s, req, [&](inner_proto::InnerMsgBody& b) {
    b.mutable_rsp_controller_get_game_registration_status()->set_enabled(got.value);
  });
  return true;
}

bool HandleSetRegistration(CrossServerMsgSender& s, const InnerMsg& req) {
  const auto& r = req.body().req_controller_set_game_registration_status();
  const int32_t id = r.game_server_id();
  if (id == 0) {
    s.SendRspErrorCode(cfg::E_550, req);
    return true;
  }
  auto got = storage_mgr::GetGameRegistrationEnabled(id);
  if (!got.ok()) {
    xlog::Error("GetGameRegistrationEnabled error", id, got.error);
    s.SendRspErrorCode(cfg::E_550, req);
    return true;
  }
  // Writes only on a change. If the flag is already true and true is requested, nothing is stored
  // or logged as changed, and the requester still gets the normal reply.
  if (got.value != r.enabled()) {
    if (auto err = storage_mgr::SetGameRegistrationEnabled(id, r.enabled()); !err.empty()) {
      xlog::Error("SetGameRegistrationEnabled error", id, r.enabled(), err);
      s.SendRspErrorCode(cfg::E_550, req);
      return true;
    }
    xlog::Info("game registration status changed", id, r.enabled());
  }
  // Calling the mutable accessor is enough to select this member of the body oneof, so the reply
  // has a body type even with no fields set.
  AnswerEmpty(s, req, [](inner_proto::InnerMsgBody& b) {
    b.mutable_rsp_controller_set_game_registration_status();
  });
  return true;
}

bool HandleSelfStatus(CrossServerMsgSender& s, const InnerMsg& req) {
  inner_proto::RspControllerGetSelfServerStatus out;
  auto* st = out.mutable_server_status();
  // An exception costs the requester only part of the data: fields set before it stay in out, the
  // text is cleared, and the reply is still sent.
  try {
    st->set_server_current_time(time_util::Now());
    st->set_server_running_second_time(tool::GetRunningTimeSecond());
    *st->mutable_sys_status() = pprof_util::GetServerProcessStatus();
    std::string msg = fmt::format("服务器运行时间: {}\n", tool::TimeSincePro(tool::StartTime()));
    msg += fmt::format("服务器版本: [{}]\n", xkit::ServerUpdateMDInfo());
    msg += fmt::format("服务器资源版本: [{}]\n", xkit::ServerCsvCfgInfo());
    out.set_msg(std::move(msg));
  } catch (const std::exception& e) {
    xlog::Error("handleReqControllerGetSelfServerStatus error", e.what());
    out.clear_msg();
  }
  AnswerEmpty(s, req, [&](inner_proto::InnerMsgBody& b) {
    *b.mutable_rsp_controller_get_self_server_status() = std::move(out);
  });
  return true;
}

nlohmann::json IndexDefJson(const db_mgr::DBIndexDefStc& def) {
  // Starting from array() makes an empty list print as [] instead of null.
  auto list = nlohmann::json::array();
  for (const auto& c : def.CollectionInfos) {
    auto idx = nlohmann::json::array();
    for (const auto& i : c.IndexList) {
      idx.push_back({{"Keys", i.Keys}, {"Unique", i.Unique}, {"ExpireAfter", i.ExpireAfter}});
    }
    list.push_back({{"CollectionName", c.CollectionName}, {"IndexList", std::move(idx)}});
  }
  return {{"CollectionInfos", std::move(list)}};
}

// Deletes the game server's documents of one collection; the failure text.
std::string PurgeCollection(const std::string& dbName, const std::string& collection,
                            const std::string& key, int32_t gameServerId, int64_t& count) {
  auto c = db_mgr::GetCollection(dbName, collection);
  if (!c) return c.error();
  bson_t filter = BSON_INITIALIZER;
  BSON_APPEND_INT32(&filter, key.c_str(), gameServerId);
  bson_error_t err{};
  // Counting first lets a collection without matches skip the delete. The driver returns -1 on
  // failure, which the next test turns into text.
  count = mongoc_collection_count_documents(c.get(), &filter, nullptr, nullptr, nullptr, &err);
  std::string failure;
  if (count < 0) {
    failure = fmt::format("count error: {}", err.message);
  } else if (count > 0 &&
             !mongoc_collection_delete_many(c.get(), &filter, nullptr, nullptr, &err)) {
    failure = fmt::format("delete error: {}", err.message);
  }
  // Failures are collected in a string instead of returned at once, so the filter is freed whether
  // the count or the delete failed.
  bson_destroy(&filter);
  return failure;
}

bool HandlePurge(CrossServerMsgSender& s, const HandlerEnv& env, const InnerMsg& req) {
  auto answer = [&] {
    AnswerEmpty(s, req, [](inner_proto::InnerMsgBody& b) {
      b.mutable_rsp_controller_delete_game_server_collection();
    });
  };
  // Outside development mode nothing is read or deleted, and the requester gets the same reply as
  // after a completed purge.
  if (!env.is_dev()) {
    answer();
    return true;
  }
  const int32_t id = req.body().req_controller_delete_game_server_collection().game_server_id();
  xlog::InfoF("configFilePath: {}", env.index_file);
  std::error_code ec;
  std::ifstream in(env.index_file, std::ios::binary);
  std::ostringstream text;
  // Some platforms let a directory be opened as a stream, hence the regular-file test. The
  // error_code overload reports trouble in ec instead of throwing.
  if (in && std::filesystem::is_regular_file(env.index_file, ec)) text << in.rdbuf();
  if (!in || ec || !std::filesystem::is_regular_file(env.index_file, ec) || in.bad()) {
    xlog::Warn("read index definition file error", env.index_file);
    s.SendRspErrorCode(cfg::E_550, req);
    return true;
  }
  db_mgr::DBIndexDefStc def;
  if (auto err = db_mgr::ParseDBIndexDef(text.str(), def); !err.empty()) {
    // A bad file must not take the controller down: refuse this purge only.
    xlog::Error("parse index definition file error", env.index_file, err);
    s.SendRspErrorCode(cfg::E_550, req);
    return true;
  }
  xlog::Info(IndexDefJson(def).dump());

  // Collections go in file order and the first failure ends the purge; those before it stay
  // deleted. A repeated request finds count 0 for them, unless new documents arrived, and moves on
  // to the rest.
  for (const auto& c : def.CollectionInfos) {
    std::vector<std::vector<std::string>> keys;
    for (const auto& i : c.IndexList) keys.push_back(i.Keys);
    const std::string found = PurgeKeyOf(keys);
    const bool needDelete = !found.empty();
    const std::string key = needDelete ? found : kDefaultPurgeKey;
    xlog::InfoF("needDelete:{},deleteKey:{}, collectionName:{}, serverGameId:{}", needDelete, key,
                c.CollectionName, id);
    if (!needDelete) continue;
    int64_t count = 0;
    if (auto err = PurgeCollection(env.game_db_name, c.CollectionName, key, id, count);
        !err.empty()) {
      // Stop here: the login server keeps the accounts of a half-purged server.
      xlog::Error("purge collection error", c.CollectionName, id, err);
      s.SendRspErrorCode(cfg::E_500, req);
      return true;
    }
    xlog::InfoF("count:{}", count);
  }

  auto loginReq = s.CreateReqMsg();
  loginReq->mutable_body()->mutable_req_login_delete_game_account()->set_game_server_id(id);
  // The deadline is fixed on the steady clock, so changes to the system time do not stretch it.
  // With the default of 5000 ms the calling thread can be held here for about five seconds.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(env.login_block_timeout_ms);
  auto r = s.BlockSendMsgToLoginServer(deadline, 1, *loginReq);
  // By now the collections are purged, so trouble at the login server is logged and the requester
  // still gets the ordinary reply. The reply pointer is tested before use.
  if (!r.error.empty()) {
    xlog::ErrorF("BlockSendMsgToLoginServer err:{}", r.error);
  } else if (r.reply && r.reply->head().error_code() != 0) {
    xlog::ErrorF("BlockSendMsgToLoginServer err:{}", r.reply->head().error_code());
  }
  answer();
  return true;
}

}  // namespace

// found is overwritten on each match and keeps the key's own spelling, because MongoDB field names
// are case-sensitive. For {{"ServerGameID", "Uid"}, {"serverGameId"}} it returns "serverGameId".
std::string PurgeKeyOf(const std::vector<std::vector<std::string>>& index_keys) {
  std::string found;
  for (const auto& keys : index_keys) {
    for (const auto& k : keys) {
      std::string lower = k;
      std::ranges::transform(lower, lower.begin(),
                             [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      if (lower == "servergameid") found = k;
    }
  }
  return found;
}

void RegisterHandlers(CrossServerMsgSender& sender, HandlerEnv env) {
  auto* s = &sender;
  // This message is logged and gets no reply, unlike the echo below.
  sender.RegisterServerMsgHandle("TestProto1", [](const InnerMsg&) {
    xlog::Info("On TestProto1");
    return true;
  });
  sender.RegisterServerMsgHandle("ReqTestProto", [s](const InnerMsg& req) {
    const auto& r = req.body().req_test_proto();
    AnswerEmpty(*s, req, [&](inner_proto::InnerMsgBody& b) {
      auto* o = b.mutable_rsp_test_proto();
      o->set_a(r.a());
      o->set_b(r.b());
      o->set_c(r.c());
    });
    return true;
  });
  sender.RegisterServerMsgHandle("ReqControllerHandleInnerMsg",
                                 [s](const InnerMsg& req) { return HandleRelay(*s, req); });
  sender.RegisterServerMsgHandle(
      "ReqControllerGetGameRegistrationStatus",
      [s](const InnerMsg& req) { return HandleGetRegistration(*s, req); });
  sender.RegisterServerMsgHandle(
      "ReqControllerSetGameRegistrationStatus",
      [s](const InnerMsg& req) { return HandleSetRegistration(*s, req); });
  sender.RegisterServerMsgHandle("ReqControllerGetSelfServerStatus",
                                 [s](const InnerMsg& req) { return HandleSelfStatus(*s, req); });
  // env is moved into this last registration and lives in the stored handler. A handler added
  // after it would see a moved-from env, so one that needs these settings must be registered
  // earlier with its own copy.
  sender.RegisterServerMsgHandle(
      "ReqControllerDeleteGameServerCollection",
      [s, env = std::move(env)](const InnerMsg& req) { return HandlePurge(*s, env, req); });
}

}  // namespace controller
