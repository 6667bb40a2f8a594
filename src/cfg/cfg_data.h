// The registry of the 21 design tables, one per process.
//
// A registry is built whole (parse, join, check) and then published; readers
// take the current one with CsvData() and never see a half-loaded table. A
// reload builds a new registry beside the old one and swaps it in only when
// everything loaded and passed its checks; the old entries are then marked
// dirty so holders fetch their replacements.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "cfg/cfg_cat.h"
#include "cfg/cfg_entry.h"
#include "cfg/cfg_item.h"
#include "cfg/cfg_map.h"
#include "cfg/cfg_map_proto_data.h"
#include "cfg/cfg_parser.h"
#include "cfg/cfg_shop.h"
#include "cfg/cfg_text.h"

namespace cfg {

class DataStc {
 public:
  DataStc(std::string csvDir, std::shared_ptr<const MapProtoData> mapProto);
  DataStc(const DataStc&) = delete;
  DataStc& operator=(const DataStc&) = delete;

  CsvConfigStc Config;
  std::shared_ptr<const MapProtoData> MapProto;  // what the map table joins

  TextI18nCollection TextI18n;
  TextCollection Text;
  PropertyCollection Property;
  TextInfoCollection TextInfo;
  TopTipCollection TopTip;
  ErrorCodeCollection ErrorCode;
  InitialItemCollection InitialItem;
  ItemCollection Item;
  MapGridCollection MapGrid;
  MapCollection Map;
  MapGridEventCollection MapGridEvent;
  MapBuildingCollection MapBuilding;
  CatCollection Cat;
  CatAttributeCollection CatAttribute;
  CatLevelUpCollection CatLevelUp;
  CatManualCollection CatManual;
  ShopPackageItemCollection ShopPackageItem;
  ShopPackageCollection ShopPackage;
  DrawCollection Draw;
  RewardPoolCollection RewardPool;
  TaskSpecialCollection TaskSpecial;

  // The tables in load order (= check order).
  const std::array<IDataItem*, 21> dataList;

  // Step 1 of every table, then step 2 of every table. Throws CfgError.
  void DoInit();
  // The cross-checks of every table. Throws CfgError.
  void DoCheck() const;
  // Marks every entry of every table as replaced.
  void SetDirty() const;
};

// A new registry with empty tables.
std::shared_ptr<DataStc> NewDataStc(std::string csvDir,
                                    std::shared_ptr<const MapProtoData> mapProto);

// Builds a checked registry from a table folder; throws CfgError.
std::shared_ptr<const DataStc> LoadDataStc(std::string csvDir,
                                           std::shared_ptr<const MapProtoData> mapProto);

// The current registry (null before the tables are loaded). Cheap and
// lock-free; keep the pointer for the length of one request. A reload may
// free the registry a thread saw last at that thread's next call, so every
// lookup hands out shared pointers (EntryPtr, MapGridDataPtr, MapDataPtr)
// or values: whatever a caller keeps stays valid, marked dirty once replaced.
std::shared_ptr<const DataStc> CsvData();

// Publishes a registry; the one it replaces has its entries marked dirty.
void SetCsvData(std::shared_ptr<const DataStc> data);

// Name of the table folder inside the resource folder ("csv_cfg_a").
void SetCsvDirName(std::string name);
const std::string& CsvDirName();

// Loads the map data file and every table from "<resourceRoot>/<csv dir>"
// and "<resourceRoot>/game_data"; any failure is fatal (start-up only).
void DoInitByResourceRoot(const std::string& resourceRoot);
void DoInit(const std::string& resourceRoot, const std::string& csvDir,
            const std::string& gameDataDir);

// Reloads every table from the current registry's folder. On success the
// new tables are in use and the result is empty; on failure the old tables
// stay in use and the result is the error text (also logged).
[[nodiscard]] std::string ReloadCSV();

// For log lines, usable before any table is loaded: the English text of an
// error code, or "error not found <code>".
std::string GetErrorCodeStrById(uint32_t id);

}  // namespace cfg
