// The game program's command-line flag "-forceRepair".
#pragma once

#include <string>
#include <vector>

namespace flag_data {

// Set once by ParseFlagData at start, read afterwards.
inline bool FlagForceRepair = false;

struct FlagParseResult {
  bool ok = true;
  bool helpAsked = false;
  std::string error;
};

// Parses the arguments after the program name the way Go-style flag sets do:
// "-forceRepair", "--forceRepair", "-forceRepair=false"; parsing stops at the
// first argument that is not a flag or after "--".
FlagParseResult ParseFlags(const std::vector<std::string>& args);

std::string Usage(const std::string& program);

// Parses the process arguments; an unknown or malformed flag prints the error
// and the usage and ends the process with status 2 (help: status 0). Logs the
// value at info level.
void ParseFlagData(int argc, char** argv);

}  // namespace flag_data
