/*
 * Tests the registry and its tables against a sample set of CSV files and maps. Tests of lookups
 * load the sample unchanged and compare known rows, while tests of failures edit a TableDir copy
 * and expect the load to throw a CfgError. Apart from the test that goes through the resource
 * root, they call LoadDataStc or NewDataStc directly, so their registries are not published. The
 * expected numbers are tied to the sample files and must change together with them.
 */
#include "cfg/cfg_data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "cfg/cfg_test_util.h"

namespace cfg {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::SampleMaps;
using testing::TableDir;

// Builds a new registry on each call without publishing it, so a test that uses it neither sees
// nor changes what CsvData() returns.
std::shared_ptr<const DataStc> LoadSample() {
  return LoadDataStc(testing::SampleCsvDir(), SampleMaps());
}

TEST(Registry, TablesLoadAndCheckInTheirOrder) {
  // No file is read here, because NewDataStc only constructs the registry and does not run the
  // init steps. That is why a folder that need not exist and a null map set are enough.
  auto data = NewDataStc("unused", nullptr);
  std::vector<std::string_view> names;
  for (const IDataItem* item : data->dataList) names.push_back(item->TableName());
  // This pins the order in which tables load and check. Moving a table can break a step 1 that
  // reads an earlier one, as item does with text, so a change here needs a look at those
  // dependencies.
  EXPECT_THAT(names, ElementsAre("text_i18n", "text", "property", "text_info", "top_tip",
                                 "error_code", "initial_item", "item", "map_grid", "map",
                                 "map_grid_event", "map_building", "cat", "cat_attribute",
                                 "cat_level_up", "cat_manual", "shop_package_item", "shop_package",
                                 "draw", "reward_pool", "task_special"));
}

TEST(SampleTables, LoadCleanlyAndAnswerTheGameLookups) {
  std::shared_ptr<const DataStc> data;
  // The variable is declared outside the macro so that the rest of the test can use it. ASSERT
  // stops the test here on a failed load, before the null pointer would be dereferenced.
  ASSERT_NO_THROW(data = LoadSample());

  // Covers a join across tables: the item row stores a text id, which the load resolved to a text
  // entry, and language 1 picks the English wording.
  EXPECT_EQ(GetTextByLang(data->Item.Get(2000001)->Name, 1), "Diamond");
  EXPECT_EQ(data->Map.FirstMapId, 1001u);
  EXPECT_EQ(data->CatLevelUp.MaxLevel, 10);
  // The list comes from one cell, "1100001|1100002|1100003", split at the bars, and keeps the
  // order of the cell.
  EXPECT_THAT(data->Property.Property1001_CatIdList, ElementsAre(1100001, 1100002, 1100003));
  EXPECT_EQ(data->Property.Property1101, 2);
  // The table holds seconds and the field milliseconds, so a cell of 300 becomes 300000. In the
  // same way the next one is 8 hours, 28800 seconds, which becomes 28800000.
  EXPECT_EQ(data->Property.Property1103_MS, 300000);
  EXPECT_EQ(data->Property.Property1301_MS, 8 * 3600 * 1000);

  // CatCfgMap is unordered and many cats may share a rarity. The set sorts the values and drops
  // repeats, so the comparison does not depend on iteration order.
  std::set<int32_t> rarities;
  for (const auto& [id, cat] : data->Cat.CatCfgMap) rarities.insert(cat->Rarity);
  EXPECT_THAT(rarities, ElementsAre(1, 2, 3, 4, 5));
  EXPECT_TRUE(data->TaskSpecial.Get(4590005));
  EXPECT_TRUE(data->TaskSpecial.Get(4590007));
  EXPECT_TRUE(data->TopTip.Get(9700001));

  std::set<int32_t> grid_types;
  for (const auto& [id, grid] : data->MapGrid.Datas) grid_types.insert(grid->GridType);
  EXPECT_TRUE(grid_types.contains(12) && grid_types.contains(13));

  // The arguments are type and level. Type 1 has a row for level 0, but none for level 99, where
  // the lookup gives null.
  auto building = data->MapBuilding.GetByType(1, 0);
  ASSERT_TRUE(building);
  EXPECT_EQ(building->Level, 0);
  EXPECT_FALSE(data->MapBuilding.GetByType(1, 99));

  // The order is part of the result here, so the weights are collected in a vector, not in a set.
  // An unknown pool such as 42 gives an empty list, which callers can loop over without a null
  // check.
  std::vector<int32_t> weights;
  for (const auto& row : data->RewardPool.GetByPoolID(5100001)) weights.push_back(row->Weight);
  EXPECT_THAT(weights, ElementsAre(30, 20, 2, 40, 8));  // file order
  EXPECT_THAT(data->RewardPool.GetByPoolID(42), IsEmpty());

  // The arguments are item type and server type, in that order. Type 2 on server type 1 has four
  // rows, while type 1 on the same server type has none and gives an empty list.
  EXPECT_EQ(data->InitialItem.GetInitialItemCfgItemList(2, 1).size(), 4u);
  EXPECT_THAT(data->InitialItem.GetInitialItemCfgItemList(1, 1), IsEmpty());

  auto map = data->Map.Get(1003);
  ASSERT_TRUE(map);
  // Cell 3 of map 1003 is a fork with two successors, 4 and 12, so this shows that the whole
  // successor list survives the join with the map data. An index outside the map gives null.
  auto grid = map->GetGridProtoDataByIndex(3);
  ASSERT_NE(grid, nullptr);
  EXPECT_THAT(grid->next_index_list(), ElementsAre(4, 12));
  EXPECT_EQ(map->GetGridProtoDataByIndex(99), nullptr);
}

// Takes the start-up path, which publishes its registry for the whole process. The registry stays
// published after this test ends, so a test added to the same binary cannot count on CsvData()
// being null.
TEST(SampleTables, LoadThroughTheResourceRoot) {
  DoInitByResourceRoot(testing::SampleRoot());
  auto data = CsvData();
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->Map.Get(1001));
  EXPECT_EQ(GetMapProto(1002)->map_id(), 1002u);
}

// One broken copy of the sample set per failure; the load must stop with
// the failure's text.
TEST(Registry, BrokenTablesStopTheLoad) {
  struct Case {
    // Table name without the ".csv" ending; it selects the file to edit in the copied folder.
    const char* table;
    // The text has to match the sample file exactly, commas included. Where it contains a line
    // break, as in "5000001\n1002", the match is tied to the end of one row and the start of the
    // next.
    const char* from;  // empty: append `to` as a row
    const char* to;
    // Part of the expected message. An empty text means that the set must load, as with item
    // 2000004 at cost item 0 and count 0: without a cost item, a count of 0 is allowed.
    const char* error;
  } cases[] = {
      {"item", "", "", ""},  // sanity: an unchanged set loads
      {"item", "ID,name", "ID,title", "name not found in item,csv"},
      {"shop_package",
       "ID,enable,name,buy_limit,shop_package_item_id_list,shop_package_item_id_list,shop_package_"
       "item_id_list",
       "ID,enable,name,buy_limit,shop_package_item_id_list,x,y",
       "err in QueryNumListSkipEmpty csv shop_package .csv shop_package_item_id_list 1"},
      {"draw", "5000002,draw_name_5000002,5100002", "5000002,draw_name_5000002,\"5100002",
       "Error: "},
      {"property", "1100001|1100002|1100003", "1100001|1199999",
       "property error, cat not found, cat id:1199999"},
      {"property", "1101,2,", "1111,2,", "[GetPropertyIntValue] property not exist 1101"},
      {"map_grid", "", "3000099,3,0,0,9", "MapGrid error, 3000099   buildingType: 9"},
      {"map", "1001,1002,map_name_1001,2000002,,10,,", "1001,1002,map_name_1001,2000002,,10,5,",
       "map (id: 1001) basic output item count list length not match item id list length"},
      {"map", "1001,1002,map_name_1001,2000002,", "1001,1002,map_name_1001,2999999,",
       "map (id: 1001) reward BasicOutputItemCountList id:2999999 not found"},
      {"map", "2,1,3,5000001\n1002", "2,1,3,5999999\n1002",
       "map (id: 1001) map draw pool id:5999999 not found"},
      {"map", "", "1009,0,map_name_1001,2000002,,10,,0,1,,3,,2,1,3,5000001",
       "proto map (id: 1009) not found"},
      {"map", "1001,1002,", "1001,1009,", "map (id: 1001) next map id:1009 not found"},
      {"map_grid", "3000013,13,4000002,50,0\n", "",
       "config id:3000013 not found in map_grid"},  // maps 1001 and 1002 use it
      {"map_grid_event", "4000001,1,7500,,2000021,,1,", "4000001,1,7500,,2000021,,1,2",
       "map grid event (id: 4000001) event reward item length not match"},
      {"map_grid_event", "4000001,1,7500,,2000021", "4000001,1,7500,,2999999",
       "map grid event (id: 4000001) reward item id:2999999 not found"},
      {"map_building", "6000100,1,1,0,1,2000002,200,2000002,,2,,0",
       "6000100,1,1,0,1,2000002,200,2000002,,2,3,0",
       "MapBuilding (id: 6000100) basic output item count list length not match item id list "
       "length"},
      {"map_building", "6000100,1,1,0,1,2000002,200,2000002,",
       "6000100,1,1,0,1,2000002,200,2999999,",
       "MapBuilding (id: 6000100) reward BasicOutputItemCountList id:2999999 not found"},
      {"map_building", "6000103,1,1,3,1,2000002", "6000103,1,1,3,1,0",
       "MapBuilding (id: 6000103) LevelUpRequestItemId id:0 not found"},
      {"map_building", "6000101,1,1,1,1,2000002,400,", "6000101,1,1,1,1,2000002,-400,",
       "MapBuilding (id: 6000101) LevelUpRequestItemCount: -400 < 0"},
      {"draw", "5000002,draw_name_5000002,5100002,2000001,100,", "5000002,draw_name_5000002,5100002,2000001,-100,",
       "DrawCfgMap DoCheck, item id: 5000002, consume count: -100 <= 0"},
      // An item sold for an exchange item must cost something.
      {"item", "2000004,item_name_2000004,2000001,500", "2000004,item_name_2000004,2000001,0",
       "item (id: 2000004) cost item id: 2000001, cost count: 0 <= 0"},
      {"item", "2000004,item_name_2000004,2000001,500", "2000004,item_name_2000004,2000001,-500",
       "item (id: 2000004) cost item id: 2000001, cost count: -500 <= 0"},
      {"item", "2000004,item_name_2000004,2000001,500", "2000004,item_name_2000004,0,0", ""},
      {"cat", "1100001,cat_name_1100001,1,1,1,2,1,", "1100001,cat_name_1100001,1,1,1,2,6,",
       "cat:1100001 level up group not exist, id: 6"},
      {"cat", "1100001,cat_name_1100001,1,1,1,2,1,100,10,10,1,20,2,1,1,2,2,3,",
       "1100001,cat_name_1100001,1,1,1,2,1,100,10,10,1,20,2,1,1,2,2,,",
       "cat:1100001 upgrade cost num list len error, id: 4"},
      {"cat", "1100001,cat_name_1100001,1,1,1,2,1,100,10,10,1,20,2,1,1,2,2,3,",
       "1100001,cat_name_1100001,1,1,1,2,1,100,10,10,1,20,2,1,1,2,2,-3,",
       "cat:1100001 upgrade cost num not exist, id: -3"},
      {"cat_level_up", "\n1,2000002,,100,,", "\n1,2000002,,100,7,",
       "cat level up item, item len not match, level: 1 group: 1"},
      {"cat_level_up", "\n1,2000002,,100,,2000002,,200,,2000002,2000004",
       "\n1,2000002,,100,,2000002,,200,,2000002,2999999",
       "cat level up item, item id not exist, level: 1 group: 3 itemId not exist: 2999999"},
      {"cat_manual", "7000002,1100004,1100005,", "7000002,,1100005,",
       "CatManual manual cat list is empty, id: 7000002"},
      {"cat_manual", "7000002,1100004,1100005,", "7000002,1100004,1199999,",
       "CatManual manual cat not exist, id: 7000002, catId: 1199999"},
      {"shop_package", "8200002,1,shop_package_name_8200002,5,8100001,8100002",
       "8200002,1,shop_package_name_8200002,5,8100001,8199999",
       "shop package item id not exist, id:8199999"},
      {"draw", "5000001,draw_name_5000001,5100001", "5000001,draw_name_5000001,5199999",
       "DrawCfgMap DoCheck, item id: 5000001, reward pool id: 5199999 not exist"},
      {"draw", "5000002,draw_name_5000002,5100002,2000001,100,2000001",
       "5000002,draw_name_5000002,5100002,2000001,100,2999999",
       "DrawCfgMap DoCheck, item id: 5000002, consume item id: 2999999 not exist"},
      {"draw", "5000002,draw_name_5000002,5100002,2000001,100,2000001,450",
       "5000002,draw_name_5000002,5100002,2000001,100,2000001,0",
       "DrawCfgMap DoCheck, item id: 5000002, consume count: 0 <= 0"},
      // The pools' first rows: every row is checked, not only the last.
      {"reward_pool", "5100001,1100001,1,1,1,30", "5100001,2000003,2,5,1,30",
       "RewardPoolCollection DoCheck, item id: 5100001, min count: 5 > max count: 1"},
      {"reward_pool", "5100001,1100001,1,1,1,30", "5100001,1100001,1,1,1,0",
       "RewardPoolCollection DoCheck, item id: 5100001, weight: 0 <= 0"},
      {"reward_pool", "5100001,1100001,1,1,1,30", "5100001,1199999,1,1,1,30",
       "RewardPoolCollection DoCheck, item id: 5100001, reward type: 1, reward id: 1199999 not "
       "exist"},
      {"reward_pool", "5100001,1100001,1,1,1,30", "5100001,1100001,3,1,1,30",
       "RewardPoolCollection DoCheck, item id: 5100001, reward type: 3, reward id: 1100001 not "
       "exist"},
      {"reward_pool", "5100001,1100001,1,1,1,30", "5100001,1100001,1,1,2,30",
       "RewardPoolCollection DoCheck, item id: 5100001, reward type: 1, reward id: 1100001, max "
       "count: 2 >= 3"},
      // Prices must be numbers above 0 in every currency.
      {"shop_package_item", "8100001.png,0.99,", "8100001.png,,",
       "shop package item (id: 8100001) price_USD: \"\" is not a price above 0"},
      {"shop_package_item", "8100001.png,0.99,", "8100001.png,abc,",
       "shop package item (id: 8100001) price_USD: \"abc\" is not a price above 0"},
      {"shop_package_item", "8100002.png,1.99,2600,", "8100002.png,1.99,0,",
       "shop package item (id: 8100002) price_KRW: \"0\" is not a price above 0"},
      {"shop_package_item", "8100003.png,4.99,6500,750,150,170,25,",
       "8100003.png,4.99,6500,750,150,170,-25,",
       "shop package item (id: 8100003) price_KAIA: \"-25\" is not a price above 0"},
      {"shop_package_item", "8100003.png,4.99,6500,750,150,", "8100003.png,4.99,6500,750,1/0,",
       "shop package item (id: 8100003) price_TWD: \"1/0\" is not a price above 0"},
      {"shop_package_item", ",250,20,", ",250,-20,",
       "ShopPackageItemCfgMap DoCheck, item id: 8100002, reward item count: -20 < 0"},
      // A paid grant or a draw would refuse these after the cost is taken.
      {"shop_package_item", ",250,20,", ",250,36028797018963967,",
       "ShopPackageItemCfgMap DoCheck, item id: 8100002, reward item count: 36028797018963967 >= "
       "item limit"},
      {"shop_package_item", "2,2,,2000001,2000003,,250,20,", "2,2,,2000001,2999999,,250,20,",
       "ShopPackageItemCfgMap DoCheck, item id: 8100002, reward item id: 2999999 not exist"},
      {"reward_pool", "5100001,1100001,1,1,1,30", "5100001,2000003,2,1,9223372036854775807,30",
       "RewardPoolCollection DoCheck, item id: 5100001, max count: 9223372036854775807 >= item "
       "limit"},
      {"reward_pool", "5100001,1100001,1,1,1,30", "5100001,2000003,2,-5,1,30",
       "RewardPoolCollection DoCheck, item id: 5100001, min count: -5 < 0"},
      {"reward_pool", "5100001,1100001,1,1,1,30", "5100001,2000003,2,-5,-1,30",
       "RewardPoolCollection DoCheck, item id: 5100001, min count: -5 < 0"},
      {"task_special", "4590005,task_name_4590005,3,1,1,", "4590005,task_name_4590005,3,1,0,",
       "task special:4590005 count error, count: 0"},
      {"task_special", "4590005,task_name_4590005,3,1,1,0,", "4590005,task_name_4590005,3,1,1,2,",
       "task special:4590005 refresh type not exist, refresh type: 2"},
      {"task_special", "2000001,,50,,0", "2000001,,50,60,0",
       "task special:4590005 reward item id list len not equal to reward item num list"},
      {"task_special", "2000001,,50,,0", "2999999,,50,,0",
       "task special:4590005 reward item not exist, reward item id: 2999999"},
      {"task_special", "2000001,,50,,0", "2000001,,0,,0",
       "task special:4590005 reward item count error, reward item count: 0"},
  };
  // A load stops at its first failure, so a case proves only the check whose message it names. An
  // edit that also breaks an earlier check would report that one instead.
  for (const auto& c : cases) {
    // A new copy for each case keeps the edits from adding up; otherwise the first broken table
    // would stop the load in the cases after it.
    TableDir dir;
    // An empty `from` with a filled `to` adds a row, as with grid 3000099. When both are empty,
    // neither branch runs and the sample is loaded as it is.
    if (*c.from) {
      dir.Replace(c.table, c.from, c.to);
    } else if (*c.to) {
      dir.Append(c.table, c.to);
    }
    try {
      LoadDataStc(dir.Path(), SampleMaps());
      // Reached only when the load did not throw. It passes for an empty expected text and
      // otherwise prints the error that should have come.
      EXPECT_STREQ(c.error, "") << "loaded although " << c.table << " is broken";
    } catch (const CfgError& e) {
      // This needs its own branch, because HasSubstr with an empty text matches any message and
      // would let an unexpected failure pass.
      if (*c.error == '\0') {
        ADD_FAILURE() << e.what();
      } else {
        // Only a part is compared, so a message may carry more text around it. The table name in
        // the output tells which kind of case failed, since the loop goes on after a mismatch.
        EXPECT_THAT(e.what(), HasSubstr(c.error)) << c.table;
      }
    }
  }
}

TEST(Registry, MissingTableFileStopsTheLoad) {
  TableDir dir;
  // Removes a whole file instead of editing a row, so the failure comes from reading the table and
  // not from a cross-check. Only the exception type is compared.
  std::filesystem::remove(dir.Path() + "/cat_attribute.csv");
  EXPECT_THROW(LoadDataStc(dir.Path(), SampleMaps()), CfgError);
}

TEST(ShopTables, PackageItemListsOfUnequalLengthOnlyLog) {
  TableDir dir;
  // Clears the second count, which leaves two reward ids and one count.
  dir.Replace("shop_package_item", "2,2,,2000001,2000003,,250,20,", "2,2,,2000001,2000003,,250,,");
  // The load must succeed here, although the same mismatch in map or map_building throws.
  auto data = LoadDataStc(dir.Path(), SampleMaps());
  auto item = data->ShopPackageItem.Get(8100002);
  ASSERT_TRUE(item);
  // Both lists keep their own length, two ids and one count. Code that pairs them by position must
  // therefore check both sizes.
  EXPECT_THAT(item->RewardItemIdList, ElementsAre(2000001, 2000003));
  EXPECT_THAT(item->RewardItemCountList, ElementsAre(250));
}

TEST(ShopTables, PricesAndEnabledPackages) {
  auto data = LoadSample();
  // Package 8200002 is made of items 8100001 and 8100002, and its price is the sum of theirs.
  auto combo = data->ShopPackage.Get(8200002);
  ASSERT_TRUE(combo);
  // In USD (code 1) that is 0.99 + 1.99 = 2.98. Neither price is exact in binary, hence the small
  // tolerance; the sums in the next currencies are whole numbers and can be compared more tightly.
  EXPECT_NEAR(combo->GetPrice(1), 2.98, 1e-9);
  EXPECT_DOUBLE_EQ(combo->GetPrice(2), 3900);
  EXPECT_DOUBLE_EQ(combo->GetPrice(100), 15);
  // Code 0 is no currency. Each of the two items then adds kUnknownPrice, so the total is twice
  // that value and not an error.
  EXPECT_DOUBLE_EQ(combo->GetPrice(0), 2 * kUnknownPrice);
  // A disabled package cannot be found through Get, so callers see it as if it did not exist.
  EXPECT_FALSE(data->ShopPackage.Get(8200004));  // disabled
  EXPECT_TRUE(data->ShopPackageItem.Get(8100002));
}

TEST(CatTables, GradeCostsAndLevelUpPrices) {
  auto data = LoadSample();
  auto cat = data->Cat.Get(1100001);  // upgrade costs 1, 1, 2, 2, 3
  ASSERT_TRUE(cat);
  struct {
    int32_t grade, count;
  } grades[] = {{0, 1}, {2, 3}, {5, 10}};
  // The result is 1 plus the costs of the grades passed so far. Grade 0 gives 1, grade 2 gives 1 +
  // 1 + 1 = 3, and grade 5 gives 1 + 1 + 1 + 2 + 2 + 3 = 10.
  for (auto g : grades) EXPECT_EQ(cat->ToResCount(g.grade), g.count) << g.grade;

  // Ids and counts are parallel lists: going up from level 2 in group 3 takes 600 of item 2000002
  // and 2 of item 2000004.
  auto [ids, counts] = data->CatLevelUp.GetByCurrentLevelAndGroup(2, 3);
  EXPECT_THAT(ids, ElementsAre(2000002, 2000004));
  EXPECT_THAT(counts, ElementsAre(600, 2));
  // Groups 0 and 6 lie on either side of the groups in use, and level 11 is above the sample's
  // MaxLevel of 10. All three must give empty lists and not throw.
  for (auto [level, group] : {std::pair{2, 0}, {2, 6}, {11, 1}}) {
    auto [none_ids, none_counts] = data->CatLevelUp.GetByCurrentLevelAndGroup(level, group);
    EXPECT_THAT(none_ids, IsEmpty());
    EXPECT_THAT(none_counts, IsEmpty());
  }

  auto book = data->CatManual.Get(7000002);
  ASSERT_TRUE(book);
  EXPECT_THAT(book->ManualCatList, ElementsAre(1100004, 1100005));
  // The add list keeps its third value, 0, although the book has only two cats. The two lists may
  // differ in length, so the cat list must set the bounds when they are read together.
  EXPECT_THAT(book->ProsperityAddList, ElementsAre(20, 40, 0));  // uncut
}

TEST(MapTables, BirthGridIsOneOfTheStartCells) {
  auto data = LoadSample();
  auto map = data->Map.Get(1002);  // start cells 0 and 5
  ASSERT_TRUE(map);
  EXPECT_THAT(map->BirthGridIndexList, ElementsAre(0, 5));
  std::set<int32_t> seen;
  // Repeats the call because one result cannot show that both cells are used. If the two are
  // equally likely, 64 calls miss one of them with a chance of 2 in 2^64. The set also exposes an
  // index that is not a start cell.
  for (int i = 0; i < 64; ++i) seen.insert(map->GetBirthGridIndex());
  EXPECT_THAT(seen, ElementsAre(0, 5));
}

}  // namespace
}  // namespace cfg
