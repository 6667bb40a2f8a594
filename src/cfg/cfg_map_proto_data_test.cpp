/*
 * Checks that defects in the map data stop a table load with the right message, and that the file
 * loader handles duplicate, missing, undecodable and empty input. The defect cases change a copy
 * of the sample maps and run the full load on it. The file cases write bytes to a temporary file
 * and decode them directly.
 */
#include "cfg/cfg_map_proto_data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "cfg/cfg_data.h"
#include "cfg/cfg_test_util.h"

namespace cfg {
namespace {

using ::testing::HasSubstr;

// A private copy of one map, to change.
proto_struct_common::MapData& Edit(MapProtoData& d, uint32_t mapId) {
  // SampleMapsWith copies the id table but not the maps behind its pointers, so the map itself has
  // to be cloned before a change or the edit would reach the shared sample. The returned reference
  // stays valid because d.maps owns the clone.
  auto copy = std::make_shared<proto_struct_common::MapData>(*d.maps.at(mapId));
  d.maps[mapId] = copy;
  return *copy;
}

// The sample maps with a change.
std::shared_ptr<const MapProtoData> SampleMapsWith(
    const std::function<void(MapProtoData&)>& change) {
  auto maps = std::make_shared<MapProtoData>(*testing::SampleMaps());
  change(*maps);
  return maps;
}

TEST(MapDataFile, DefectsStopTheLoad) {
  struct Case {
    const char* name;
    std::function<void(MapProtoData&)> change;
    const char* error;
  } cases[] = {
      {"duplicate index",
       [](MapProtoData& d) { Edit(d, 1001).mutable_map_grid_data_list(3)->set_index(2); },
       "proto map (id: 1001) grid index (2) already exist"},
      {"empty next list",
       [](MapProtoData& d) {
         Edit(d, 1001).mutable_map_grid_data_list(4)->clear_next_index_list();
       },
       "proto map: 1001  next index not exist"},
      {"dangling next index",
       [](MapProtoData& d) {
         // The cell keeps its valid links; the added one is only found by the pass that runs after
         // all cells are known.
         Edit(d, 1001).mutable_map_grid_data_list(4)->add_next_index_list(77);
       },
       "proto map (id: 1001) grid index (4) next index (77) not exist"},
      {"no start cell",
       [](MapProtoData& d) {
         // The join accepts this map; it is the map table's check that refuses it.
         for (auto& g : *Edit(d, 1001).mutable_map_grid_data_list()) g.set_is_start(false);
       },
       "map (id: 1001) no birth map grid"},
      {"missing map", [](MapProtoData& d) { d.maps.erase(1001); },
       "proto map (id: 1001) not found"},
      {"cell of an unknown grid kind",
       [](MapProtoData& d) { Edit(d, 1001).mutable_map_grid_data_list(4)->set_config_id(3999999); },
       "proto map (id: 1001) grid index (4) config id:3999999 not found in map_grid"},
  };
  for (const auto& c : cases) {
    try {
      // A load that returns reaches ADD_FAILURE. Neither that nor the EXPECT ends the loop, so the
      // remaining cases still run.
      LoadDataStc(testing::SampleCsvDir(), SampleMapsWith(c.change));
      ADD_FAILURE() << c.name << " loaded";
    } catch (const CfgError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error)) << c.name;
    }
  }
}

// The entry is built by hand, since a load would have refused a map without start cells.
TEST(MapDataFile, MapWithoutStartCellGivesMinusOne) {
  MapEntry map;
  map.Id = 5;
  EXPECT_EQ(map.GetBirthGridIndex(), -1);
}

class MapFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name make the path distinct, so tests running in parallel do not
    // overwrite each other's file.
    path_ = std::filesystem::temp_directory_path() /
            ("cfg_map_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  // Removing a file that was never written is not an error.
  void TearDown() override { std::filesystem::remove(path_); }
  void WriteFile(const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are on file before the
    // loader opens it.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::filesystem::path path_;
};

TEST_F(MapFileTest, LaterMapWithTheSameIdWins) {
  proto_struct_common::MapDataCollection collection;
  auto* first = collection.add_map_data_list();
  first->set_map_id(7);
  first->add_map_grid_data_list()->set_index(1);
  auto* second = collection.add_map_data_list();
  second->set_map_id(7);
  second->add_map_grid_data_list()->set_index(2);
  collection.add_map_data_list()->set_map_id(8);
  WriteFile(collection.SerializeAsString());

  auto maps = LoadMapProtoFile(path_.string());
  // Three maps went in, two of them with id 7, so two remain.
  ASSERT_EQ(maps->maps.size(), 2u);
  EXPECT_EQ(maps->Get(7)->map_grid_data_list(0).index(), 2);
  EXPECT_EQ(maps->Get(9), nullptr);
}

TEST_F(MapFileTest, UnreadableFiles) {
  try {
    // Nothing has been written yet, so the open fails.
    LoadMapProtoFile(path_.string());
    ADD_FAILURE();
  } catch (const CfgError& e) {
    EXPECT_THAT(e.what(), HasSubstr("read map proto data file error: "));
  }
  WriteFile("\xff\xff\xff\xff garbage");
  try {
    LoadMapProtoFile(path_.string());
    ADD_FAILURE();
  } catch (const CfgError& e) {
    EXPECT_THAT(e.what(), HasSubstr("unmarshal map proto data error: "));
  }
  // Zero bytes are a valid encoding of a protobuf message with no fields set, so an empty file
  // loads as no maps.
  WriteFile("");
  EXPECT_TRUE(LoadMapProtoFile(path_.string())->maps.empty());
}

}  // namespace
}  // namespace cfg
