/*
 * Reads the binary map data file into a table of maps by id and keeps one such table for the whole
 * process. Loading builds a complete new table before it is published, and readers take a shared
 * pointer to it, so a table or map already held stays valid after a replacement.
 */
#include "cfg/cfg_map_proto_data.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cfg/cfg_parser.h"
#include "server_kit/xlog.h"

namespace cfg {
namespace {

// The local static is built on first use and starts with an empty table, so a lookup before any
// load finds a valid object, never null.
std::atomic<std::shared_ptr<const MapProtoData>>& CurrentMapProto() {
  static std::atomic<std::shared_ptr<const MapProtoData>> current{
      std::make_shared<const MapProtoData>()};
  return current;
}

}  // namespace

MapDataPtr MapProtoData::Get(uint32_t mapId) const {
  auto it = maps.find(mapId);
  if (it == maps.end()) {
    xlog::ErrorF("mapProtoData (id: {}) not found", mapId);
    return nullptr;
  }
  return it->second;
}

std::shared_ptr<const MapProtoData> LoadMapProtoFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw CfgError(
        fmt::format("read map proto data file error: open {}: {}", path, std::strerror(errno)));
  }
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) throw CfgError(fmt::format("read map proto data file error: read {}", path));

  proto_struct_common::MapDataCollection collection;
  if (!collection.ParseFromString(content.str())) {
    throw CfgError(fmt::format("unmarshal map proto data error: {} is not a map data file", path));
  }
  auto data = std::make_shared<MapProtoData>();
  for (auto& map : *collection.mutable_map_data_list()) {
    uint32_t id = map.map_id();
    // The id is read before the map is moved from.
    data->maps[id] = std::make_shared<const proto_struct_common::MapData>(std::move(map));
  }
  return data;
}

void DoInitMapProtoConfig(const std::string& gameDataDir) {
  // A failed load throws before the store, leaving the previous table in place.
  CurrentMapProto().store(LoadMapProtoFile(gameDataDir + "/map_proto/map_data.pb"));
}

std::shared_ptr<const MapProtoData> MapProtoDataMap() { return CurrentMapProto().load(); }

MapDataPtr GetMapProto(uint32_t mapId) { return CurrentMapProto().load()->Get(mapId); }

}  // namespace cfg
