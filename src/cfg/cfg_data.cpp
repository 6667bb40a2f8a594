/*
 * Builds the table registry, publishes it for the whole process and hands it to readers. A load
 * creates a DataStc, runs both init steps and the checks over dataList, and only then reaches
 * SetCsvData, so a CfgError thrown on the way leaves the published pointer untouched. CsvData
 * serves readers from a per-thread copy that is refreshed when the shared generation number moves.
 * Start-up turns a load error into a fatal log, while a reload logs it and returns its text.
 */
#include "cfg/cfg_data.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "server_kit/xlog.h"
#include "xkit_util/log_setup/log_setup.h"

namespace cfg {
namespace {

// The published registry. Readers keep a per-thread copy and compare a
// generation counter, so the common read is one atomic load and a
// reference-count increment, with no lock.
struct Published {
  std::atomic<std::shared_ptr<const DataStc>> data;
  std::atomic<uint64_t> generation{0};
  std::mutex writers;  // one publisher at a time
};

Published& Current() {
  static Published p;
  return p;
}

std::string& DirName() {
  static std::string name = "csv_cfg_a";
  return name;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  return static_cast<double>(ms) / 1000.0;
}

}  // namespace

// dataList holds pointers to members of this same object, so a registry must not be copied. Its
// order matters: the item table reads Text during step 1, so Text has to stand before Item. A null
// mapProto is replaced by a default-constructed MapProtoData, so MapProto is not null after
// construction.
DataStc::DataStc(std::string csvDir, std::shared_ptr<const MapProtoData> mapProto)
    : Config{std::move(csvDir)},
      MapProto(mapProto ? std::move(mapProto) : std::make_shared<const MapProtoData>()),
      dataList{&TextI18n,    &Text,         &Property,   &TextInfo,  &TopTip,          &ErrorCode,
               &InitialItem, &Item,         &MapGrid,    &Map,       &MapGridEvent,    &MapBuilding,
               &Cat,         &CatAttribute, &CatLevelUp, &CatManual, &ShopPackageItem, &ShopPackage,
               &Draw,        &RewardPool,   &TaskSpecial} {}

void DataStc::DoInit() {
  for (IDataItem* item : dataList) item->DoInitStep1(*this);
  for (IDataItem* item : dataList) item->DoInitStep2(*this);
}

void DataStc::DoCheck() const {
  for (const IDataItem* item : dataList) item->DoCheck(*this);
}

void DataStc::SetDirty() const {
  for (const IDataItem* item : dataList) item->SetDirty();
}

std::shared_ptr<DataStc> NewDataStc(std::string csvDir,
                                    std::shared_ptr<const MapProtoData> mapProto) {
  return std::make_shared<DataStc>(std::move(csvDir), std::move(mapProto));
}

std::shared_ptr<const DataStc> LoadDataStc(std::string csvDir,
                                           std::shared_ptr<const MapProtoData> mapProto) {
  auto data = NewDataStc(std::move(csvDir), std::move(mapProto));
  auto start = std::chrono::steady_clock::now();
  data->DoInit();
  if (ShowLog) xlog::DebugF("init cfg cost: {:.2f} sec", SecondsSince(start));
  start = std::chrono::steady_clock::now();
  data->DoCheck();
  if (ShowLog) xlog::DebugF("check cfg cost: {:.2f} sec", SecondsSince(start));
  return data;
}

std::shared_ptr<const DataStc> CsvData() {
  thread_local std::shared_ptr<const DataStc> cached;
  // Starts at the largest uint64_t while the shared counter starts at 0, so a thread's first call
  // sees a difference and fetches the pointer.
  thread_local uint64_t cached_generation = ~uint64_t{0};
  auto& p = Current();
  uint64_t generation = p.generation.load(std::memory_order_acquire);
  if (generation != cached_generation) {
    // Read the counter before the pointer: a publish in between only makes
    // the next call refresh again.
    cached = p.data.load(std::memory_order_acquire);
    cached_generation = generation;
  }
  return cached;
}

void SetCsvData(std::shared_ptr<const DataStc> data) {
  auto& p = Current();
  std::lock_guard lock(p.writers);
  // The pointer is swapped before the counter moves, so a reader that sees the new number also
  // finds the new registry. In the other order a thread could cache the old pointer under the new
  // number and keep it until the next publish.
  auto old = p.data.exchange(std::move(data), std::memory_order_acq_rel);
  p.generation.fetch_add(1, std::memory_order_acq_rel);
  // Publishing the same registry again must not mark its entries dirty, since they stay in use.
  // The comparison reads p.data because the parameter was moved from, and the lock keeps other
  // publishers from changing it in between.
  if (old && old != p.data.load()) old->SetDirty();
}

void SetCsvDirName(std::string name) {
  xlog::Info("SetCsvDirName:", name);
  DirName() = std::move(name);
}

const std::string& CsvDirName() { return DirName(); }

void DoInitByResourceRoot(const std::string& resourceRoot) {
  xkit::RefreshServerCsvCfgInfo();
  if (resourceRoot.empty()) xlog::Fatal("resourceRoot error");
  std::error_code ec;
  auto abs = std::filesystem::absolute(resourceRoot, ec);
  if (ec) {
    xlog::Info("resourceRoot:", resourceRoot);
  } else {
    xlog::Info("abs resourceRoot:", abs.string());
  }
  // With the root "res" and the default folder name, the tables come from "res/csv_cfg_a" and the
  // map data from "res/game_data". SetCsvDirName has to run before this point to count.
  DoInit(resourceRoot, resourceRoot + "/" + CsvDirName(), resourceRoot + "/game_data");
}

void DoInit(const std::string& /*resourceRoot*/, const std::string& csvDir,
            const std::string& gameDataDir) {
  xkit::RefreshServerCsvCfgInfo();
  try {
    DoInitMapProtoConfig(gameDataDir);
    SetCsvData(LoadDataStc(csvDir, MapProtoDataMap()));
  } catch (const CfgError& e) {
    xlog::Fatal(e.what());
  }
}

std::string ReloadCSV() {
  auto current = CsvData();
  if (!current) {
    xlog::Error("ReloadCSV: the tables were never loaded");
    return "the tables were never loaded";
  }
  // The folder comes from the current registry, so a SetCsvDirName call made after start-up does
  // not redirect a reload.
  try {
    // The map data file is read only at start; the new map table joins it again.
    SetCsvData(LoadDataStc(current->Config.AbsDir, current->MapProto));
  } catch (const CfgError& e) {
    xlog::ErrorF("ReloadCSV failed, the old tables stay in use: {}", e.what());
    return e.what();
  }
  return {};
}

std::string GetErrorCodeStrById(uint32_t id) {
  auto data = CsvData();
  if (!data) return fmt::format("error not found {}", id);
  return data->ErrorCode.GetErrorCodeStrById(id);
}

}  // namespace cfg
