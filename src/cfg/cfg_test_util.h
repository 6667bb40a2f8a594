// Test helpers: a private copy of the sample tables that a test may break.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cfg/cfg_data.h"

namespace cfg::testing {

inline std::string SampleRoot() { return std::string(XK_SOURCE_DIR) + "/resources"; }
inline std::string SampleCsvDir() { return SampleRoot() + "/csv_cfg_a"; }
inline std::string SampleMapFile() { return SampleRoot() + "/game_data/map_proto/map_data.pb"; }

// Owns one temporary directory with a flat copy of the sample tables and deletes it at the end.
// Copying is disabled because a second owner would delete the same directory.
class TableDir {
 public:
  // Must run inside a test, since current_test_info() is null elsewhere. Process id, suite and
  // test name keep parallel runs apart, but a second TableDir in the same test would wipe the
  // first.
  TableDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ =
        std::filesystem::temp_directory_path() / ("cfg_tables_" + std::to_string(getpid()) + "_" +
                                                  info->test_suite_name() + "_" + info->name());
    // copy_file fails on an existing target, so leftovers from an earlier run with the same path
    // go first.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    for (const auto& f : std::filesystem::directory_iterator(SampleCsvDir())) {
      std::filesystem::copy_file(f.path(), dir_ / f.path().filename());
    }
  }
  ~TableDir() { std::filesystem::remove_all(dir_); }
  TableDir(const TableDir&) = delete;
  TableDir& operator=(const TableDir&) = delete;

  std::string Path() const { return dir_.string(); }

  std::string Read(const std::string& table) const {
    std::ifstream in(dir_ / (table + ".csv"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Write(const std::string& table, const std::string& text) const {
    std::ofstream(dir_ / (table + ".csv"), std::ios::trunc) << text;
  }
  // Replaces the first occurrence of `from` (which must be there).
  void Replace(const std::string& table, const std::string& from, const std::string& to) const {
    std::string text = Read(table);
    auto pos = text.find(from);
    // A failed ASSERT returns from Replace only: the table stays unchanged and the calling test
    // goes on.
    ASSERT_NE(pos, std::string::npos) << table << " has no " << from;
    text.replace(pos, from.size(), to);
    Write(table, text);
  }
  // The table must already end in a line break, or the new row joins the last one.
  void Append(const std::string& table, const std::string& row) const {
    Write(table, Read(table) + row + "\n");
  }

 private:
  std::filesystem::path dir_;
};

inline std::shared_ptr<const MapProtoData> SampleMaps() {
  static auto maps = LoadMapProtoFile(SampleMapFile());
  return maps;
}

}  // namespace cfg::testing
