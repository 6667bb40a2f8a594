// A game server stopping with 10,000 modified players in its cache: the
// shutdown's forced saves through the save pool, drained, against an
// in-process MongoDB stand-in. The baseline, measured in the same run, is
// the same documents written by the same number of threads with plain
// upserts and no cache, so the ratio shows what the cache and pool add.
// The stand-in carries the sample file's indexes, as a game server creates them.
//
// With a data folder (new or empty) the stand-in journals every write to it,
// as in an area.
//
//   game_cache_shutdown_bench [players] [save workers] [data folder]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server_config/server_config.h"
#include "server_game/logic/struct_data/game_store.h"
#include "server_game/logic/struct_data/user_cache.h"
#include "server_kit/time_util.h"
#include "tools/mongo_standin/server.h"
#include "xkit_util/db_mgr/db_index.h"
#include "xkit_util/db_mgr/db_mgr.h"

namespace {

using Clock = std::chrono::steady_clock;
using struct_data::UserData;

constexpr int32_t kServer = 65537;

struct_data::UserBasicDataContainer MakeBasic(const std::string& name, uint32_t level) {
  struct_data::UserBasicDataContainer b;
  b.Name = name;
  b.Level = level;
  return b;
}

struct_data::DeviceDataContainer MakeDevice(const std::string& imei) {
  struct_data::DeviceDataContainer d;
  d.Device.emplace();
  d.Device->Imei = imei;
  return d;
}



std::shared_ptr<UserData> Player(uint64_t n) {
  auto u = struct_data::NewUserData(n, (n << 22) + kServer, "", "");
  u->Basic = MakeBasic("COMMANDER_" + std::to_string(n), 5);
  u->Setting = struct_data::SettingDataContainer{1, 4294967295u, 2, false};
  u->LastDevice = struct_data::DeviceDataContainer{struct_data::DeviceData{"imei", "android", "p", "m", "gl", 1}, 0, ""};
  u->Record = struct_data::RecordDataContainer{};
  for (int d = 0; d < 30; ++d) u->Record->OnlineDayRecord.push_back(1767916800000 - d * 86400000LL);
  for (int i = 0; i < 10; ++i) u->Record->LoginRecord.push_back({u->LastDevice->Device, "10.0.0.1", i});
  u->Mix = struct_data::UserMixedDataContainer{};
  u->Item = struct_data::ItemDataContainer{};
  for (uint32_t i = 0; i < 20; ++i) u->Item->ItemList.push_back({2000001 + i, 100, false, {}});
  u->Cat = struct_data::NewCatContainer(1);
  for (uint64_t c = 0; c < 8; ++c) u->Cat->CatList.push_back({1000 + c, 101, "", 1, 1, 1, c, false, 0, 1, {}});
  u->Map = struct_data::MapDataContainer{1, 3, struct_data::GridDataInfo{}, struct_data::MapBuildingDataContainer{}, {}};
  u->Pay = struct_data::PayDataContainer{};
  u->Task = struct_data::TaskDataContainer{struct_data::TaskSpecialData{}};
  return u;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int players = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int workers = argc > 2 ? std::atoi(argv[2]) : 4;

  mongo_standin::ServerOptions options;
  options.port = 0;
  if (argc > 3) {
    options.dbpath = argv[3];
    if (std::error_code ec; std::filesystem::exists(*options.dbpath, ec) &&
                            !std::filesystem::is_empty(*options.dbpath, ec)) {
      std::fprintf(stderr, "the data folder %s is not empty\n", argv[3]);
      return 2;
    }
  }
  mongo_standin::Server standin(options);
  standin.Start();
  const std::string uri = "mongodb://127.0.0.1:" + std::to_string(standin.port());
  if (auto e = db_mgr::Connect(uri, workers + 2); !e.empty()) {
    std::fprintf(stderr, "connect: %s\n", e.c_str());
    return 1;
  }
  db_mgr::DoInitGameDBConfig("bench_game_cache");
  db_mgr::DoInitLoginDBConfig("bench_game_cache");
  time_util::DoInit("UTC");
  // The indexes a game server creates at start (GameUUID unique among them).
  db_mgr::DoInitDBIndexDef(XK_SOURCE_DIR);
  if (auto e = db_mgr::TryEnsureIndexByConfig("bench_game_cache", db_mgr::DBIndexDef); !e.empty()) {
    std::fprintf(stderr, "indexes: %s\n", e.c_str());
    return 1;
  }
  server_config::GameServer.ServerGameID = kServer;

  std::vector<std::shared_ptr<UserData>> all;
  all.reserve(static_cast<size_t>(players));
  for (int i = 1; i <= players; ++i) all.push_back(Player(static_cast<uint64_t>(i)));

  // Baseline: the same documents, the same number of writer threads.
  const auto b0 = Clock::now();
  {
    std::vector<std::thread> ts;
    for (int w = 0; w < workers; ++w) {
      ts.emplace_back([&, w] {
        for (size_t i = static_cast<size_t>(w); i < all.size(); i += static_cast<size_t>(workers)) {
          db_mgr::BsonDoc f;
          f.Writer().Put("GameUUID", all[i]->GameUUID);
          struct_data::store::ReplaceOneUpsert("bench_game_cache", "game_users", f, db_mgr::ToBsonDoc(*all[i]));
        }
      });
    }
    for (auto& t : ts) t.join();
  }
  const double baseline = Seconds(Clock::now() - b0);

  struct_data::DoInitWith({}, std::make_unique<db_save_mgr::DBSaveMgr>(500, workers),
                          std::make_unique<worker::WorkerMgr>(100, 1));
  for (auto& u : all) {
    u->Basic->Level = 6;  // a change since the last save
    struct_data::UserCacheDataMgr().AddDataIntoCacheMap(u);
  }
  const auto s0 = Clock::now();
  struct_data::OnDestroy();
  const double shutdown = Seconds(Clock::now() - s0);

  size_t saved = 0;
  db_mgr::BsonDoc f;
  f.Writer().Put("Basic.Level", 6);
  struct_data::store::ForEach("bench_game_cache", "game_users", f, [&](const db_mgr::BsonReader&) {
    ++saved;
    return std::string();
  });
  std::printf("players %d, save workers %d, %s\n", players, workers,
              options.dbpath ? ("journal in " + options.dbpath->string()).c_str() : "in memory");
  std::printf("shutdown save of every cached player: %.2f s (%zu of %d written)\n", shutdown, saved, players);
  std::printf("baseline plain upserts of the same documents: %.2f s\n", baseline);
  std::printf("ratio shutdown / baseline: %.2f\n", baseline > 0 ? shutdown / baseline : 0.0);
  db_mgr::Disconnect();
  standin.Stop();
  return saved == static_cast<size_t>(players) ? 0 : 1;
}
