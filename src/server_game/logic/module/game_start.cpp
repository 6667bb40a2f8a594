/*
 * Holds the steps that bring the game process up, and the exit status it ends with. The steps read
 * the GameServer settings, which must be loaded before, and report through the log, so InitLog
 * comes first. TryCreateBasicDBInfo has to precede LoadServerRecordAndClock, which cannot go on
 * without the server record. The exit status is independent of these steps and may be raised from
 * any thread.
 */
#include "server_game/logic/module/game_start.h"

#include <atomic>
#include <filesystem>

#include "ostrel/fault.h"
#include "ostrel/log.h"
#include "ostrel/network/gate.h"
#include "server_common_data/server_type.h"
#include "server_config/server_config.h"
#include "server_game/logic/struct_data/server_records.h"
#include "server_game/logic/struct_data/user_cache.h"
#include "server_kit/env.h"
#include "server_kit/time_util.h"
#include "server_kit/xlog.h"
#include "xkit_util/log_setup/log_setup.h"
#include "xkit_util/message_queue3/message_queue3.h"
#include "xkit_util/pprof_context/pprof_context.h"
#include "xkit_util/pprof_util/pprof_util.h"
#include "xkit_util/storage_mgr/storage_mgr.h"
#include "xkit_util/wechat_sender/wechat_sender.h"
#include "xkit_util/xkit/value_util.h"

namespace game {

using server_config::GameServer;

void InitLog() {
  xkit::DoInitBufferedLog("./log_info/game.log");
  wechat_sender::InstallAlertHook();
  ostrel::RegisterXlogFuncs();
  // Runs on the gate's write operations and feeds the profiling counter of messages sent to
  // clients.
  ostrel::gate::HookOnOpWrite = [] { pprof_context::IncreaseSendToClientMsg(); };
}

std::string ResourceRoot() {
  std::error_code ec;
  // The error_code overload does not throw: a failed lookup counts as "not there" and yields
  // "../".
  return std::filesystem::exists("resources", ec) ? "" : "../";
}

void DoInitEnvDriver() {
  const auto& c = GameServer;
  auto subjects = message_queue3::GameSubjects(c.ServerLoginId, c.ServerGameID);
  xlog::Info("nats queueName", subjects.front());
  // The subjects are moved away here, so the log line that reads the first one has to come before.
  auto q = message_queue3::MessageQueue3::New(c.NatsUrl, c.NatsToken, std::move(subjects), c.ServerLoginId);
  if (!q.queue) xlog::Fatal("NewMessageQueue3 error", q.error);
  message_queue3::SetMsgQueueIns(std::move(q.queue));
  storage_mgr::DoInit(c.RedisAddress, c.RedisPassword, c.ServerLoginId);
}

void TryCreateBasicDBInfo() {
  const auto got = struct_data::GetServerGlobalInfoFromDB();
  if (got.ok()) {
    xlog::Info("skip Create Create BasicDBInfo");
    return;
  }
  // Only a record known to be absent makes a first start; a damaged one or
  // a failed read stops the start.
  if (!struct_data::IsNotFound(got.error)) xlog::Fatal("GetServerGlobalInfoFromDB error", got.error);
  xlog::Info("start Create BasicDBInfo");
  std::string err = struct_data::SaveSync(struct_data::NewServerGlobalInfo());
  if (err.empty()) err = struct_data::CreateDefaultDBGameCounterItem();
  // The read of the server record that follows decides whether the start goes on.
  if (!err.empty()) xlog::Panic("error Create BasicDBInfo:", err);
  xlog::Info("finished Create BasicDBInfo");
}

void LoadServerRecordAndClock() {
  auto rec = struct_data::GetServerGlobalInfoFromDB();
  if (!rec.ok()) xlog::Fatal("GetServerGlobalInfoFromDB error", rec.error);
  const int64_t offsetMs = rec.value.TimeOffsetMilliSecond;
  // Applied before the log line below, so that the time printed there already includes the offset.
  time_util::SetOffsetInitialValue(offsetMs);
  xlog::Info("time offset", offsetMs, "current time:", time_util::GetYMD_HMS(time_util::Now()));
  xlog::Info("Env ", env::Detail());
}

namespace {
std::atomic<int> g_exitStatus{0};
}  // namespace

void RaiseExitStatus(int status) {
  int seen = g_exitStatus.load();
  // A failed exchange reloads `seen`, and the loop goes on only while `status` is still higher.
  // With 2 stored, raising 1 changes nothing and raising 3 stores 3, whichever thread comes first.
  while (status > seen && !g_exitStatus.compare_exchange_weak(seen, status)) {
  }
}

int ExitStatus() { return g_exitStatus.load(); }

void TryStartPprof() {
  auto& c = GameServer;
  if (c.AddressOfPProf.empty()) {
    // The port follows the last colon, so colons within the host do no harm: ":9000" gives 9000 +
    // 5 = 9005. An address without a colon gives 0, while text after the colon that is no number
    // makes stoi throw.
    const auto colon = c.WSBindAddr.rfind(':');
    const int32_t port = colon == std::string::npos ? 0 : std::stoi(c.WSBindAddr.substr(colon + 1)) + 5;
    const std::string addr = server_config::TempGetAddressOfPProfForGameServer(port);
    if (addr.empty()) xlog::Fatal("ListenPort is in used", port);
    // `c` refers to the shared settings, so later readers of GameServer see the chosen address as
    // well.
    c.AddressOfPProf = addr;
    xlog::Info("PProf address:", addr);
  }
  if (!c.AddressOfPProf.empty()) pprof_util::Run(c.AddressOfPProf);
}

}  // namespace game
