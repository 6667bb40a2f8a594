/*
 * Turns the process arguments into the global FlagForceRepair. ParseFlagData copies argv without
 * the program name, ParseFlags walks the copy and writes the global as it goes, and a failed
 * result ends the process after the usage is printed. It has to run before code that reads the
 * flag.
 */
#include "server_common_data/flag_data.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "server_kit/xlog.h"

namespace flag_data {
namespace {

// Accepts just these spellings; others, such as "yes" or an empty text, give nullopt, which the
// caller reports as an error.
std::optional<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    return false;
  }
  return std::nullopt;
}

}  // namespace

FlagParseResult ParseFlags(const std::vector<std::string>& args) {
  FlagParseResult res;
  for (const auto& arg : args) {
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag ends the flags
    if (arg == "--") break;
    std::string_view body(arg);
    body.remove_prefix(body.starts_with("--") ? 2 : 1);
    // Catches "---x", "--=x" and "-=x", where no flag name follows the dashes.
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return {false, false, fmt::format("bad flag syntax: {}", arg)};
    }
    const size_t eq = body.find('=');
    // Without '=' eq is npos, and substr then yields the whole body as the name.
    const std::string_view name = body.substr(0, eq);
    // Help comes back as not ok with an empty error, so the caller prints the usage alone and
    // exits with 0.
    if (name == "help" || name == "h") return {false, true, {}};
    if (name != "forceRepair") {
      return {false, false, fmt::format("flag provided but not defined: -{}", name)};
    }
    if (eq == std::string_view::npos) {
      FlagForceRepair = true;
      continue;
    }
    const std::string_view value = body.substr(eq + 1);
    auto b = ParseBool(value);
    if (!b) {
      return {false, false,
              fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name)};
    }
    FlagForceRepair = *b;
  }
  return res;
}

std::string Usage(const std::string& program) {
  return fmt::format("Usage of {}:\n  -forceRepair\n    \t强制修复数据\n", program);
}

void ParseFlagData(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const auto res = ParseFlags(args);
  if (!res.ok) {
    const std::string program = argc > 0 ? argv[0] : "game";
    if (!res.error.empty()) std::fprintf(stderr, "%s\n", res.error.c_str());
    std::fputs(Usage(program).c_str(), stderr);
    std::exit(res.helpAsked ? 0 : 2);
  }
  xlog::Info("Flag Value -forceRepair:", FlagForceRepair);
}

}  // namespace flag_data
