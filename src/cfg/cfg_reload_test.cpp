/*
 * Checks what running code sees when the tables are replaced under it. Each test starts from a
 * fresh copy of the sample tables, edits the CSV files on disk, calls ReloadCSV and compares the
 * registry from CsvData with pointers taken earlier. An empty string from ReloadCSV means the new
 * tables are in use; other text is the error, and the old registry must then still be in place.
 * Old entries learn of a swap through IsDirty, which is what makes an EntryHolder fetch again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cfg/cfg_data.h"
#include "cfg/cfg_test_util.h"

namespace cfg {
namespace {

using ::testing::HasSubstr;

// Asks for the current registry on every call, so a holder that fetches again after a reload gets
// the new entry and not one from a remembered registry.
EntryPtr<ItemEntry> FetchItem(uint32_t id) { return CsvData()->Item.Get(id); }

class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override { SetCsvData(LoadDataStc(dir_.Path(), testing::SampleMaps())); }
  testing::TableDir dir_;
};

TEST_F(ReloadTest, FailureKeepsTheOldTables) {
  auto before = CsvData();
  EntryHolder<ItemEntry> holder;
  auto kept = holder.Get(2000003, FetchItem);
  ASSERT_TRUE(kept);

  struct Case {
    const char* table;
    const char* from;
    const char* to;
    const char* error;
  } cases[] = {
      {"draw", "2000001,100,2000001,450", "2000001,100,2000001,0", "consume count: 0 <= 0"},
      {"item", "2000003,item_name_2000003", "\"2000003,item_name_2000003", "Error: "},
      {"map", "ID,next_map_id", "ID,next_map", "next_map_id not found in map,csv"},
      {"shop_package_item", "8100001.png,0.99,", "8100001.png,,", "is not a price above 0"},
      {"map_grid", "3000013,13,4000002,50,0\n", "", "config id:3000013 not found in map_grid"},
      {"item", "2000004,item_name_2000004,2000001,500", "2000004,item_name_2000004,2000001,0",
       "cost count: 0 <= 0"},
      {"map_building", "6000101,1,1,1,1,2000002,400,", "6000101,1,1,1,1,2000002,-400,",
       "LevelUpRequestItemCount: -400 < 0"},
  };
  // Each case breaks one table and writes the original text back at the end, so a case fails for
  // its own defect and not for one left by the case before.
  for (const auto& c : cases) {
    std::string original = dir_.Read(c.table);
    dir_.Replace(c.table, c.from, c.to);
    EXPECT_THAT(ReloadCSV(), HasSubstr(c.error)) << c.table;
    // The very same registry must remain, and its entries must not be marked dirty: a flag set
    // before the load had succeeded would send holders off to fetch for nothing.
    EXPECT_EQ(CsvData(), before);
    EXPECT_FALSE(kept->IsDirty);
    EXPECT_EQ(holder.Get(2000003, FetchItem), kept);
    dir_.Write(c.table, original);
  }
}

TEST_F(ReloadTest, SuccessSwapsTablesAndHoldersFetchAgain) {
  // This extra row exists only to be removed further down, giving one holder an entry that has no
  // successor.
  dir_.Append("item", "2000099,,0,0");
  ASSERT_EQ(ReloadCSV(), "");
  auto before = CsvData();
  EXPECT_EQ(before->Map.FirstMapId, 1001u);
  EXPECT_EQ(before->CatLevelUp.MaxLevel, 10);

  EntryHolder<ItemEntry> dice, gone;
  auto old_dice = dice.Get(2000003, FetchItem);
  auto old_gone = gone.Get(2000099, FetchItem);
  ASSERT_TRUE(old_dice && old_gone);

  // New price, a removed row, another first map and a lower top level.
  dir_.Replace("item", "2000003,item_name_2000003,2000001,10000",
               "2000003,item_name_2000003,2000001,20000");
  dir_.Replace("item", "2000099,,0,0\n", "");
  std::string map = dir_.Read("map");
  // Each search string begins with the newline before its row, so the pieces can be swapped and
  // joined without losing a line break. Row 1002 then comes before 1001, which must change
  // FirstMapId. The rows have to stand in the file as 1001, 1002, 1003 for the cuts to work.
  auto first = map.find("\n1001,");
  auto second = map.find("\n1002,");
  auto third = map.find("\n1003,");
  dir_.Write("map", map.substr(0, first) + map.substr(second, third - second) +
                        map.substr(first, second - first) + map.substr(third));
  std::string levels = dir_.Read("cat_level_up");
  // Keeps the newline before row 10 and drops everything after it, so the highest level left is 9.
  dir_.Write("cat_level_up", levels.substr(0, levels.find("\n10,") + 1));

  ASSERT_EQ(ReloadCSV(), "");
  auto after = CsvData();
  EXPECT_NE(after, before);
  EXPECT_TRUE(old_dice->IsDirty);
  EXPECT_TRUE(old_gone->IsDirty);
  EXPECT_EQ(old_dice->CostItemCount1000, 10000);  // still alive for whoever holds it

  auto new_dice = dice.Get(2000003, FetchItem);
  ASSERT_TRUE(new_dice);
  EXPECT_NE(new_dice, old_dice);
  EXPECT_EQ(new_dice->CostItemCount1000, 20000);
  EXPECT_FALSE(gone.Get(2000099, FetchItem));  // the row is gone (the miss is logged)

  EXPECT_EQ(after->Map.FirstMapId, 1002u);
  EXPECT_EQ(after->CatLevelUp.MaxLevel, 9);
  // The map table joined the map data read at start again.
  EXPECT_EQ(after->Map.Get(1001)->GridMapIndexToProtoData.size(), 12u);
}

// What a lookup hands out stays usable after the registry it came from is
// freed (AddressSanitizer reports any read of freed memory here).
TEST_F(ReloadTest, LookupsOutliveTheirRegistry) {
  SetCsvData(LoadDataStc(dir_.Path(), LoadMapProtoFile(testing::SampleMapFile())));
  // Weak pointers watch the registry and the map without keeping them alive, so expired() shows
  // when the last real owner has let go.
  std::weak_ptr<const DataStc> loaded = CsvData();
  std::weak_ptr<const proto_struct_common::MapData> loadedMap = CsvData()->MapProto->Get(1003);

  auto pool = CsvData()->RewardPool.GetByPoolID(5100001);
  auto grid = CsvData()->Map.Get(1003)->GetGridProtoDataByIndex(3);
  auto name = GetTextByLang(CsvData()->Item.Get(2000001)->Name, 1);
  auto dice = CsvData()->Item.Get(2000003);
  auto [levelIds, levelCounts] = CsvData()->CatLevelUp.GetByCurrentLevelAndGroup(2, 3);
  DoInitMapProtoConfig(testing::SampleRoot() + "/game_data");
  auto mapFile = GetMapProto(1002);

  ASSERT_EQ(ReloadCSV(), "");
  ASSERT_TRUE(CsvData());  // this thread lets go of the registry it saw last
  EXPECT_TRUE(loaded.expired());
  // Tables on other map data: the held cell alone keeps its map alive.
  SetCsvData(LoadDataStc(dir_.Path(), LoadMapProtoFile(testing::SampleMapFile())));
  ASSERT_TRUE(CsvData());
  EXPECT_FALSE(loadedMap.expired());
  DoInitMapProtoConfig(testing::SampleRoot() + "/game_data");

  std::vector<int32_t> weights;
  // The pool's rows are read after their registry is gone; they must be marked dirty yet keep
  // their values and order.
  for (const auto& row : pool) {
    EXPECT_TRUE(row->IsDirty);
    weights.push_back(row->Weight);
  }
  EXPECT_THAT(weights, ::testing::ElementsAre(30, 20, 2, 40, 8));
  ASSERT_TRUE(grid);
  EXPECT_THAT(grid->next_index_list(), ::testing::ElementsAre(4, 12));
  EXPECT_EQ(name, "Diamond");
  EXPECT_TRUE(dice->IsDirty);
  EXPECT_EQ(GetTextByLang(dice->Name, 1), GetTextByLang(CsvData()->Item.Get(2000003)->Name, 1));
  EXPECT_THAT(levelIds, ::testing::ElementsAre(2000002, 2000004));
  EXPECT_EQ(mapFile->map_id(), 1002u);
  EXPECT_EQ(mapFile->map_grid_data_list_size(), 10);

  // The grid cell was the last owner of its map, so releasing it must free the map; otherwise
  // something else still holds it.
  grid.reset();
  EXPECT_TRUE(loadedMap.expired());
}

TEST_F(ReloadTest, HolderFollowsAChangedId) {
  EntryHolder<ItemEntry> holder;
  EXPECT_EQ(holder.Get(2000001, FetchItem)->Id, 2000001u);
  // Neither entry is dirty here, so the different id alone has to make the holder fetch again.
  EXPECT_EQ(holder.Get(2000002, FetchItem)->Id, 2000002u);
}

// Readers on many threads while the tables are reloaded: every snapshot a
// reader takes is complete.
TEST_F(ReloadTest, ReadersSeeWholeRegistriesDuringReloads) {
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // One snapshot serves all three checks. Calling CsvData for each of them could mix two
        // registries, and FirstMapId from one might be looked up in the other.
        auto data = CsvData();
        if (!data->Item.IsExist(2000001) || !data->Map.Datas.contains(data->Map.FirstMapId) ||
            data->RewardPool.GetByPoolID(5100001).size() != 5) {
          bad.fetch_add(1);
        }
      }
    });
  }
  // EXPECT and not ASSERT: returning early would destroy threads that are still joinable, which
  // ends the process. The flag must also be set before the joins, or the readers would loop
  // forever.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ReloadCSV(), "");
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace cfg
