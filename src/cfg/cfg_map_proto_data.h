// The map data file: every board map's grid cells, keyed by map id. Loaded
// once at start, before the tables; the map table joins it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "proto_struct_common.pb.h"

namespace cfg {

struct MapProtoData {
  std::unordered_map<uint32_t, proto_struct_common::MapData> maps;

  // The map of that id; a miss logs an error.
  const proto_struct_common::MapData* Get(uint32_t mapId) const;
};

// Decodes one MapDataCollection file; a later map with the same id replaces
// an earlier one. Throws CfgError when the file cannot be read or decoded.
std::shared_ptr<const MapProtoData> LoadMapProtoFile(const std::string& path);

// Loads <gameDataDir>/map_proto/map_data.pb as the process's map data.
void DoInitMapProtoConfig(const std::string& gameDataDir);

// The process's map data (empty until DoInitMapProtoConfig ran).
std::shared_ptr<const MapProtoData> MapProtoDataMap();

// A map of the process's map data; a miss logs an error and gives null.
// The pointer stays valid while the loaded map data is the current one.
const proto_struct_common::MapData* GetMapProto(uint32_t mapId);

}  // namespace cfg
