// Indexes from the deployment file resources/conf/db_index_def.yaml: each
// configured index is created unless an index with the same key names in
// the same order exists; an existing one whose options differ is reported
// at error level and left alone.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xkit_util/db_mgr/db_mgr.h"

namespace db_mgr {

struct DBCollectionIndexInfo {
  std::vector<std::string> Keys;
  std::vector<int32_t> SortOrders;
  bool Unique = false;
  std::vector<std::string> PartialFilterKeys;
  std::vector<std::string> PartialFilterTypes;  // "UInt" or "String"
  int64_t ExpireAfter = 0;                      // seconds; > 0 makes a TTL index
};

struct DBCollectionInfo {
  std::string CollectionName;
  std::vector<DBCollectionIndexInfo> IndexList;
};

struct DBIndexDefStc {
  std::vector<DBCollectionInfo> CollectionInfos;
};

// Empty until DoInitDBIndexDef has loaded the file.
extern DBIndexDefStc DBIndexDef;

// Decodes the index file text; the failure text, empty on success.
std::string ParseDBIndexDef(std::string_view yaml_text, DBIndexDefStc& out);
// Loads the file under the resource root (empty: the working directory).
// A missing file is a warning (no indexes); a bad one ends the process.
void DoInitDBIndexDef(const std::string& root_path);

// An index as the server lists it.
struct TypeDBIndexInDB {
  std::vector<std::string> KeyNames;  // in key order
  std::string Name;
  bool Unique = false;
  bool Sparse = false;
  std::optional<int64_t> ExpireAfterSeconds;
  std::string PartialFilter;  // relaxed extended JSON, empty when none
};

Result<std::vector<TypeDBIndexInDB>> GetDBIndexInDB(std::string_view db_name,
                                                    std::string_view collection_name);
// Creates the missing indexes of the definition, in file order. A listing or
// creation failure is fatal (and returned).
std::string TryEnsureIndexByConfig(std::string_view db_name, const DBIndexDefStc& def);

}  // namespace db_mgr
