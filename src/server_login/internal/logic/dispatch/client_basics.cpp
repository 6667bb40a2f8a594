/*
 * Answers a client's ping, echo test and first packet, and holds the rule for when a heartbeat has
 * run out. A ping stores the current second in the agent's entry, on the same clock that the
 * expiry rule needs for its other times. The first packet is answered before the device record is
 * touched, so a database failure is only logged and never reaches the client.
 */
#include "server_login/internal/logic/dispatch/client_basics.h"

#include <chrono>

#include "cfg/error_code.h"
#include "ostrel/network/frame.h"
#include "server_common_data/login_records.h"
#include "server_common_data/records_bson.h"
#include "server_kit/time_util.h"
#include "server_kit/xlog.h"
#include "server_login/internal/logic/login_db/login_db.h"
#include "server_login/internal/msg_mgr/msg_mgr.h"
#include "xkit_util/db_mgr/db_mgr.h"

namespace dispatch {

using login_data::AgentPtr;

namespace {
// Upper limit of channels kept in one device record.
constexpr size_t kMaxImeiChannels = 10;

}  // namespace

bool IsHeartbeatExpired(int64_t nowSec, int64_t lastPingSec, int64_t limitSec) {
  // Exactly at the limit still counts as alive: with a last ping at 100 and a limit of 30, second
  // 130 passes and 131 is expired.
  return nowSec - lastPingSec > limitSec;
}

int64_t HeartbeatNowSecond() {
  // The steady clock does not jump when the system time is set. Its values are no dates and can be
  // compared only with others from this function.
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void HandlePing(const net_proto::CSMsg&, const AgentPtr& agent) {
  auto info = login_data::AgentMap().Get(agent->Id());
  if (!info) {
    xlog::Debug("not found agentInfo", agent->RealRemoteAddr());
    return;
  }
  info->LastPingSecond->store(HeartbeatNowSecond());
  net_proto::CSMsg pong = msg_mgr::CreateMsg(0, 0);
  pong.mutable_body()->mutable_msc_pong();
  msg_mgr::SendMsg(agent.get(), pong);
}

void HandleTestReq(const net_proto::CSMsg& msg, const AgentPtr& agent) {
  const auto& req = msg.body().mcs_test_req();
  net_proto::CSMsg rsp = msg_mgr::CreateMsg(0, msg.head().sequence());
  auto* b = rsp.mutable_body()->mutable_msc_test_rsp();
  b->set_t_bool(req.t_bool());
  b->set_t_int64(req.t_int64());
  b->set_t_uint64(req.t_uint64());
  b->set_t_string(req.t_string());
  const std::string bytes = rsp.SerializeAsString();
  auto c = ostrel::network::Compress(
      false, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  // The first number is the length before compression, or 0 when the bytes go out as they are.
  msg_mgr::SendBytes(agent.get(), c.compressed ? static_cast<uint32_t>(bytes.size()) : 0, c.bytes,
                     "xxxxxxxxx");
}

void HandleFirstPak(const net_proto::CSMsg& msg, const AgentPtr& agent) {
  const uint32_t seq = msg.head().sequence();
  const auto& req = msg.body().mcs_first_pkg_req();
  if (!req.has_client_info() || !req.has_login_common_data()) {
    msg_mgr::SendErrorMsg("csmsgbody_mcsfirstpkgreq", seq, agent.get(), cfg::E_550);
    return;
  }
  net_proto::CSMsg rsp = msg_mgr::CreateMsg(0, seq);
  rsp.mutable_body()->mutable_msc_first_pkg_rsp();
  msg_mgr::SendMsg(agent.get(), rsp);

  const auto& ci = req.client_info();
  if (ci.imei().empty()) return;
  // The capped text serves for both the lookup and the stored key, so an overlong value finds its
  // own record again.
  const std::string imei = login_data::CappedDeviceText(ci.imei());
  const std::string& coll = db_mgr::LoginDB.CollectionName.ImeiRecord;
  auto found = login_db::FindOne(coll, login_db::Filter("Imei", imei));
  if (!found.ok()) {
    xlog::Error("get CollectionImeiRecordInfo error", found.error);
    return;
  }
  const int64_t now = time_util::Now();
  const std::string& channel = req.login_common_data().channel_id();
  // Called only for a channel the record does not have yet, so both times start at now.
  auto newEntry = [&] {
    common_struct_data::ImeiRecordOtherInfo e;
    e.ChannelId = channel;
    e.CreateTime = e.LastLoginTime = now;
    e.OperatingSystem = login_data::CappedDeviceText(ci.operating_system());
    e.DeviceName = login_data::CappedDeviceText(ci.device_name());
    e.DeviceModel = login_data::CappedDeviceText(ci.device_model());
    e.GraphicsDeviceVersion = login_data::CappedDeviceText(ci.graphics_device_version());
    e.Score = ci.score();
    return e;
  };
  common_struct_data::CollectionImeiRecordInfo rec;
  if (!found.value) {
    rec.Imei = imei;
    rec.OtherDataList.push_back(newEntry());
    rec.CreateAt = rec.UpdateAt = now;
  } else {
    // The record is written back whole below: a value read as a default
    // would replace the stored one.
    if (auto bad = db_mgr::FromBsonStrict(found.value->Reader(), rec); !bad.empty()) {
      xlog::Error("stored CollectionImeiRecordInfo unreadable", imei, bad);
      return;
    }
    bool known = false;
    for (auto& e : rec.OtherDataList) {
      if (e.ChannelId == channel) {
        e.LastLoginTime = now;
        // A score of 0 leaves the earlier one in place.
        if (ci.score() != 0) e.Score = ci.score();
        known = true;
        break;
      }
    }
    if (!known) {
      // New channels go to the front and the cut is made at the back, so an eleventh channel
      // pushes out the one added longest ago.
      rec.OtherDataList.insert(rec.OtherDataList.begin(), newEntry());
      if (rec.OtherDataList.size() > kMaxImeiChannels) rec.OtherDataList.resize(kMaxImeiChannels);
    }
  }
  rec.SetLastOnlineTime(now, time_util::GetSameDayZeroMilliSecond(now));
  auto w = login_db::ReplaceOne(coll, login_db::Filter("Imei", imei), db_mgr::ToBsonDoc(rec), true);
  if (!w.ok()) xlog::Error(w.error, 0, "[UpdateImei]", imei);
}


}  // namespace dispatch
