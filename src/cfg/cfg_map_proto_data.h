// The map data file: every board map's grid cells, keyed by map id. Loaded
// once at start, before the tables; the map table joins it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "proto_struct_common.pb.h"

namespace cfg {

using MapDataPtr = std::shared_ptr<const proto_struct_common::MapData>;

struct MapProtoData {
  std::unordered_map<uint32_t, MapDataPtr> maps;

  // The map of that id (it stays alive while held); a miss logs an error
  // and gives null.
  MapDataPtr Get(uint32_t mapId) const;
};

// Decodes one MapDataCollection file; a later map with the same id replaces
// an earlier one. Throws CfgError when the file cannot be read or decoded.
std::shared_ptr<const MapProtoData> LoadMapProtoFile(const std::string& path);

// Loads <gameDataDir>/map_proto/map_data.pb as the process's map data.
void DoInitMapProtoConfig(const std::string& gameDataDir);

// The process's map data (empty until DoInitMapProtoConfig ran).
std::shared_ptr<const MapProtoData> MapProtoDataMap();

// A map of the process's map data; a miss logs an error and gives null.
MapDataPtr GetMapProto(uint32_t mapId);

}  // namespace cfg
