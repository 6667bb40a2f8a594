/*
 * Lays an overlay over a base YAML text by swapping top-level values and writing the result out
 * again. The path version only reads the two files and passes their texts on. An unreadable base
 * or bad YAML goes to the fatal log, while an unreadable overlay costs just a warning.
 */
#include "xkit_util/xkit/combine_yaml.h"

#include <yaml-cpp/yaml.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "server_kit/xlog.h"

namespace xkit {
namespace {

// Text that is empty or holds only comments parses to null and counts as an empty mapping; a list
// or a plain scalar at the top is fatal.
YAML::Node ParseTopLevelMap(std::string_view text, const char* which) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    xlog::Fatal("CombineYaml", which, e.what());
  }
  if (doc.IsNull()) return YAML::Node(YAML::NodeType::Map);
  if (!doc.IsMap()) xlog::Fatal("CombineYaml", which, "top level is not a mapping");
  return doc;
}

// An empty file yields an empty string, not nullopt, so callers can tell it from one that cannot
// be read.
std::optional<std::string> ReadFile(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "open " + path + ": no such file or not readable";
    return std::nullopt;
  }
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) {
    error = "read " + path + " failed";
    return std::nullopt;
  }
  return s.str();
}

}  // namespace

std::string CombineYaml(std::string_view base, std::optional<std::string_view> overlay,
                        std::string_view overlayName) {
  // Returns the base byte for byte, with its comments and layout. Any overlay, even an empty one,
  // leads to the rewritten form below.
  if (!overlay) return std::string(base);
  YAML::Node b = ParseTopLevelMap(base, "base");
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(std::string(*overlay));
  } catch (const YAML::Exception& e) {
    xlog::Fatal("CombineYaml", overlayName, e.what());
  }
  const YAML::Node& lookup = b;  // the const form never adds keys
  for (const auto& o : docs) {
    if (o.IsNull()) continue;
    if (!o.IsMap()) xlog::Fatal("CombineYaml", overlayName, "top level is not a mapping");
    for (const auto& kv : o) {
      if (!kv.first.IsScalar()) continue;
      const auto key = kv.first.Scalar();
      // Tests whether the key exists, not its value, so a base key set to null can still be
      // replaced.
      if (lookup[key]) {
        // Nested maps are not merged: base "a: {x: 1, y: 2}" with overlay "a: {x: 3}" gives "a:
        // {x: 3}". When several documents set a key, the last one wins.
        b[key] = kv.second;
      } else {
        // Most often a misspelt key: dropping it silently would hide it.
        xlog::WarnF("{}: key {} is not in the base settings file; ignored", overlayName, key);
      }
    }
  }
  YAML::Emitter out;
  out << b;
  if (!out.good()) xlog::Fatal("CombineYaml", out.GetLastError());
  std::string text = out.c_str();
  text.push_back('\n');
  return text;
}

std::string TryCombineYamlByPath(const std::string& base_path, const std::string& overlay_path) {
  std::string error;
  auto base = ReadFile(base_path, error);
  if (!base) xlog::Fatal("TryCombineYamlByPath", error);
  auto overlay = ReadFile(overlay_path, error);
  if (!overlay) {
    xlog::Warn("path2 not exist", overlay_path);
    return *base;
  }
  return CombineYaml(*base, std::string_view(*overlay), overlay_path);
}

}  // namespace xkit
