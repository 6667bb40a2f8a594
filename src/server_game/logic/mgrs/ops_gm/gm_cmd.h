// GM commands: the command table, the text splitting shared by the client
// request and the operations request, and the errors commands give.
// Logic thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace game::mgrs::ops_gm {

// The GM errors, each with its fixed text (their category's message).
enum class GmErr { ArgsLenError = 1, ArgsError, CmdNotFound, UserNotFound };
const std::error_category& GmCategory();
std::error_code MakeError(GmErr e);
inline const std::error_code ErrArgsLenError = MakeError(GmErr::ArgsLenError);
inline const std::error_code ErrArgsError = MakeError(GmErr::ArgsError);
inline const std::error_code ErrCmdNotFound = MakeError(GmErr::CmdNotFound);
inline const std::error_code ErrUserNotFound = MakeError(GmErr::UserNotFound);

// A failed command: a GM error or a design-table error, or for other
// failures no code and the failure's text.
struct GmError {
  std::error_code code;
  std::string text;
  std::string Text() const { return text.empty() ? code.message() : text; }
};
using GmResult = std::optional<GmError>;

// The code a client is answered with: the design-table code of the error,
// else E_550 (a design-table E_500 is also sent as E_550).
int32_t ClientCodeOf(const GmError& err);

// Pieces at "&", each split into words at white space; pieces without
// words are dropped.
std::vector<std::vector<std::string>> SplitGmText(std::string_view cmd);
std::string Lower(std::string_view s);

// Commands that take the player's own uuid as first argument when run from
// the client.
bool TakesUserUuid(std::string_view cmd);

// The largest total clock offset "add_time_offset" may reach: stored in ms,
// turned into ns at start.
inline constexpr int64_t kMaxTimeOffsetMs = int64_t{10} * 365 * 24 * 3600 * 1000;

using GmHandler = std::function<GmResult(const std::vector<std::string>& args)>;

class GmCommands {
 public:
  // Fills the table; "add_time_offset" only in development mode.
  void DoInit(bool dev);
  void Add(std::string cmd, GmHandler h) { delegateMap_[std::move(cmd)] = std::move(h); }
  GmResult HandleCmdSingle(const std::string& cmd, const std::vector<std::string>& args) const;
  bool Has(std::string_view cmd) const { return delegateMap_.contains(std::string(cmd)); }

 private:
  std::map<std::string, GmHandler, std::less<>> delegateMap_;
};

GmCommands& Gm();

}  // namespace game::mgrs::ops_gm
