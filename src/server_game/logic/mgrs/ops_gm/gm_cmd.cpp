/*
 * Runs operator text commands on player records and on the server clock. SplitGmText cuts a text
 * into word lists, and HandleCmdSingle finds the handler by exact name in the table that DoInit
 * fills, so DoInit must come first. A handler checks its arguments, finds the player and calls the
 * item, cat or map manager. It returns nullopt on success, or a GmError with a code or a text,
 * which ClientCodeOf turns into a number for the client.
 */
#include "server_game/logic/mgrs/ops_gm/gm_cmd.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "cfg/cfg_data.h"
#include "cfg/cfg_enum.h"
#include "cfg/error_code.h"
#include "server_game/logic/mgrs/global/global_mgr.h"
#include "server_game/logic/mgrs/user_cat_mgr/user_cat_mgr.h"
#include "server_game/logic/mgrs/user_item_mgr/user_item_mgr.h"
#include "server_game/logic/mgrs/user_map_mgr/user_map_mgr.h"
#include "server_game/logic/struct_data/server_records.h"
#include "server_game/logic/struct_data/user_cache.h"
#include "server_game/logic/struct_data/user_data.h"
#include "server_game/msg_mgr/game_context.h"
#include "server_game/msg_mgr/msg_sender.h"
#include "server_kit/time_util.h"
#include "server_kit/xlog.h"
#include "xkit_util/random_util/random_util.h"
#include "xkit_util/xkit/str_to_num.h"

namespace game::mgrs::ops_gm {
namespace {

using struct_data::UserData;

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "gm"; }
  std::string message(int v) const override {
    switch (static_cast<GmErr>(v)) {
      case GmErr::ArgsLenError: return "参数数量不正确";
      case GmErr::ArgsError: return "参数错误";
      case GmErr::CmdNotFound: return "指令不存在";
      case GmErr::UserNotFound: return "用户不存在";
    }
    // Reached only by a value outside the cases above.
    return "gm error";
  }
};

constexpr int kFakeErrorCount = 50;

// Fail({}, text) makes an error without a code, used for refusals that come with a text;
// ClientCodeOf then answers E_550.
GmError Fail(std::error_code code, std::string text = {}) { return GmError{code, std::move(text)}; }

// Operators may write expressions ("3600*24"); a text that is not a number
// or does not fit refuses the command instead of reading as 0.
template <typename T>
std::optional<T> Num(std::string_view text) {
  auto r = xkit::TryStrToNum<T>(text);
  if (!r.ok()) {
    xlog::Warn("gm argument error", text, r.error);
    return std::nullopt;
  }
  return r.value;
}

struct Target {
  std::shared_ptr<UserData> rec;
};

// The named player's record (loaded and cached when offline).
GmResult FindUser(const std::string& uuidText, Target& out) {
  auto uuid = Num<uint64_t>(uuidText);
  if (!uuid) return Fail(ErrArgsError);
  auto r = struct_data::GetUserDataByUuid(*uuid);
  // A lookup that succeeds but yields no record counts as not found, so callers may use t.rec
  // unchecked after success.
  if (!r.ok() || !r.value) return Fail(ErrUserNotFound);
  out.rec = std::move(r.value);
  return std::nullopt;
}

// Looks only among online players and loads nothing. The result is null for an offline player, so
// callers must test it.
AgentPtr OnlineAgent(uint64_t uuid) {
  auto u = struct_data::GetUserOnline(uuid);
  return u ? u->Agent : nullptr;
}

int64_t GmNowMs() { return Ctx().NowMs(); }

// Also false while no tables are loaded.
bool ItemRowExists(uint32_t id) {
  auto data = cfg::CsvData();
  return data && data->Item.IsExist(id);
}

// The pointer leads into CatList itself: use it before anything adds or removes cats.
struct_data::UserCatData* FindCat(UserData& rec, uint64_t uuid) {
  if (!rec.Cat) return nullptr;
  auto it = std::ranges::find(rec.Cat->CatList, uuid, &struct_data::UserCatData::UUID);
  return it == rec.Cat->CatList.end() ? nullptr : &*it;
}

// "<player uuid> <cat uuid>": the player's record and that cat.
GmResult FindUserCat(const std::vector<std::string>& args, Target& t, struct_data::UserCatData*& cat) {
  // On success both t.rec and cat are set; the level and grade commands dereference them without a
  // further test.
  if (args.size() != 2) return Fail(ErrArgsLenError);
  if (auto e = FindUser(args[0], t)) return e;
  auto uuid = Num<uint64_t>(args[1]);
  if (!uuid) return Fail(ErrArgsError);
  cat = FindCat(*t.rec, *uuid);
  if (!cat) return Fail(cfg::Err_1351);
  return std::nullopt;
}

// Counts error 505 against the player's connection 50 times. For an offline player the record is
// still looked up, but nothing is counted and the command succeeds.
GmResult Fake(const std::vector<std::string>& args) {
  if (args.empty()) return Fail(ErrArgsLenError);
  Target t;
  if (auto e = FindUser(args[0], t)) return e;
  if (auto agent = OnlineAgent(t.rec->GameUUID)) {
    for (int i = 0; i < kFakeErrorCount; ++i) AddErrorCount(agent, cfg::E_505);
  }
  return std::nullopt;
}

// Sends the given code to the player as an error message. No record is loaded, so an unknown or
// offline uuid also ends in success with nothing sent.
GmResult GetErrorCode(const std::vector<std::string>& args) {
  if (args.size() < 2) return Fail(ErrArgsLenError);
  auto uuid = Num<uint64_t>(args[0]);
  auto code = Num<int32_t>(args[1]);
  if (!uuid || !code) return Fail(ErrArgsError);
  if (auto agent = OnlineAgent(*uuid)) SendErrorMsg(0, agent, *code);
  return std::nullopt;
}

GmResult AddItem(const std::vector<std::string>& args) {
  if (args.size() != 3) return Fail(ErrArgsLenError);
  Target t;
  if (auto e = FindUser(args[0], t)) return e;
  auto id = Num<uint32_t>(args[1]);
  auto count = Num<int64_t>(args[2]);
  // The item must have a row in the tables; an unknown id is an argument error and never gets to
  // the store.
  if (!id || !count || !ItemRowExists(*id)) return Fail(ErrArgsError);
  auto err = user_item_mgr::Ins.AddItem(*t.rec, cfg::FromType_GM, *id, *count, GmNowMs(), true);
  if (!err.empty()) return Fail({}, err);
  return std::nullopt;
}

// Sets the held count by adding or spending the difference. With 30 held, a target of 100 adds 70
// and a target of 10 spends 20; an equal target changes nothing and succeeds.
GmResult ModifyItemCount(const std::vector<std::string>& args) {
  if (args.size() != 3) return Fail(ErrArgsLenError);
  Target t;
  if (auto e = FindUser(args[0], t)) return e;
  auto id = Num<uint32_t>(args[1]);
  auto target = Num<int64_t>(args[2]);
  if (!id || !target || *target < 0 || !ItemRowExists(*id)) return Fail(ErrArgsError);
  auto& items = user_item_mgr::Ins;
  const int64_t held = items.GetItemCount(*t.rec, *id);
  if (*target > held) {
    auto err = items.AddItem(*t.rec, cfg::FromType_GM, *id, *target - held, GmNowMs(), true);
    if (!err.empty()) return Fail({}, err);
  } else if (*target < held && !items.CostItem(*t.rec, *id, held - *target, true)) {
    return Fail({}, fmt::format("modify_item_count: spend of {} refused", held - *target));
  }
  return std::nullopt;
}

GmResult FinishCurrentMap(const std::vector<std::string>& args) {
  if (args.size() != 1) return Fail(ErrArgsLenError);
  Target t;
  if (auto e = FindUser(args[0], t)) return e;
  auto entry = t.rec->Map ? t.rec->Map->GetConfig() : nullptr;
  // A NextMapId of 0 marks a map with no successor, so there is nowhere to go; a missing map
  // record or config row gives the same refusal.
  if (!entry || entry->NextMapId == 0) return Fail(cfg::Err_1303);
  user_map_mgr::Ins.GotoNextMap(*t.rec, true);
  return std::nullopt;
}

GmResult LevelUpBuilding(const std::vector<std::string>& args) {
  if (args.size() != 2) return Fail(ErrArgsLenError);
  Target t;
  if (auto e = FindUser(args[0], t)) return e;
  auto id = Num<uint32_t>(args[1]);
  if (!id) return Fail(ErrArgsError);
  // GetBuilding is asked only when the player has a map record.
  auto* b = t.rec->Map ? user_map_mgr::Ins.GetBuilding(*t.rec, *id) : nullptr;
  if (!b) return Fail(cfg::Err_1304);
  // Tested here, ahead of the call to LevelUpBuildingNoCheck; a building at its last level is
  // refused with its own code.
  if (!user_map_mgr::isBuildingHasNextLevel(*b)) return Fail(cfg::Err_1305);
  user_map_mgr::Ins.LevelUpBuildingNoCheck(*t.rec, *b, true);
  return std::nullopt;
}

GmResult CatAdd(const std::vector<std::string>& args) {
  if (args.size() != 2) return Fail(ErrArgsLenError);
  Target t;
  if (auto e = FindUser(args[0], t)) return e;
  auto id = Num<uint32_t>(args[1]);
  auto data = cfg::CsvData();
  // The order matters: the id and the tables are tested before they are dereferenced.
  if (!id || !data || !data->Cat.IsExist(*id)) return Fail(ErrArgsError);
  auto& cats = user_cat_mgr::Ins;
  user_cat_mgr::CreateCatParam p;
  p.ConfigId = *id;
  // The uuid comes from the player's own record, so it must be taken for the same player that
  // receives the cat.
  p.Uuid = cats.NextCatUuid(*t.rec);
  p.Rarity = 1;
  p.Level = 1;
  p.Grade = 0;
  p.Seed = static_cast<uint64_t>(random_util::Default().RandomInt64(0, int64_t{1} << 31));
  p.DebugFromType = cfg::FromType_Init;
  p.CatFromType = net_proto::E_CatFromType_CreateInGame;
  cats.AddCat(*t.rec, p, true);
  return std::nullopt;
}

GmResult CatLevelUp(const std::vector<std::string>& args) {
  Target t;
  struct_data::UserCatData* cat = nullptr;
  if (auto e = FindUserCat(args, t, cat)) return e;
  auto data = cfg::CsvData();
  // The highest level itself is refused: with a maximum of 10, a cat at 9 still rises and one at
  // 10 does not.
  if (!data || cat->LevelOnChain >= data->CatLevelUp.MaxLevel) return Fail(cfg::Err_1352);
  user_cat_mgr::Ins.LevelUp(*t.rec, *cat, true);
  return std::nullopt;
}

GmResult CatGradeUp(const std::vector<std::string>& args) {
  Target t;
  struct_data::UserCatData* cat = nullptr;
  if (auto e = FindUserCat(args, t, cat)) return e;
  auto data = cfg::CsvData();
  // Cats of the initial kind cannot be raised in grade at all. Missing tables are tested before
  // MaxGrade is read, and all three refusals share one code.
  if (cat->CatFromType == net_proto::E_CatFromType_Initial || !data ||
      cat->GradeOnChain >= data->CatLevelUp.MaxGrade) {
    return Fail(cfg::Err_1353);
  }
  user_cat_mgr::Ins.GradeUp(*t.rec, *cat, true);
  return std::nullopt;
}

// Moves the server clock forward by a number of seconds; it cannot go back, as negative values are
// refused.
GmResult AddTimeOffset(const std::vector<std::string>& args) {
  if (args.empty()) return Fail(ErrArgsLenError);
  std::string joined;
  // The words are joined without spaces, so an expression may be typed with them: "3600 * 24"
  // arrives as three words and is read as "3600*24", 86400 seconds.
  for (const auto& a : args) joined += a;
  auto s = Num<int64_t>(joined);
  if (!s || *s < 0) return Fail(ErrArgsError);
  // A reference to the live record. The bound test below divides the limit first, so by the time
  // *s * 1000 is computed it is known to fit.
  auto& info = global_mgr::Ins.GetGlobalInfo();
  // Bounded so the stored milliseconds still fit when the start turns them
  // into nanoseconds.
  if (*s > kMaxTimeOffsetMs / 1000 || info.TimeOffsetMilliSecond > kMaxTimeOffsetMs - *s * 1000) {
    xlog::Warn("add_time_offset beyond the bound", *s, "current ms:", info.TimeOffsetMilliSecond);
    return Fail(ErrArgsError);
  }
  // Nothing to store or move, so no save is made.
  if (*s == 0) return std::nullopt;
  // Stored before the clock moves (the command exists in development only,
  // so the logic thread may wait for it): a crash before the next timed save
  // must not bring the server back with its clock behind times it stored.
  struct_data::DBServerGlobalInfo stored = info.DeepCopy();
  stored.TimeOffsetMilliSecond += *s * 1000;
  // Only the copy has changed so far: when the save fails, the live record and the clock stay as
  // they were.
  if (std::string err = struct_data::SaveSync(stored); !err.empty()) {
    return Fail({}, "time offset not stored: " + err);
  }
  info.TimeOffsetMilliSecond = stored.TimeOffsetMilliSecond;
  // A timed save of the old value may still wait in the save pool: this one
  // goes behind it.
  global_mgr::Ins.DoSaveDB();
  // The clock gets only the new step, while the record holds the sum: with 60000 ms stored, a
  // command of 30 stores 90000 and passes 30000 here.
  time_util::SpeedUp(*s * 1000);
  return std::nullopt;
}

}  // namespace

// Error codes compare categories by address, so everyone must share this one object.
const std::error_category& GmCategory() {
  static const Category c;
  return c;
}

std::error_code MakeError(GmErr e) { return {static_cast<int>(e), GmCategory()}; }

// An error without a code, one that maps to nothing and one that maps to the general E_500 all
// become E_550; other mapped codes pass through.
int32_t ClientCodeOf(const GmError& err) {
  if (err.code) {
    if (auto code = cfg::ErrorToCode(err.code); code && *code != cfg::E_500) return *code;
  }
  return cfg::E_550;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits at '&' into commands and at white space into words: "add_item 91 2000002 5 & cat_add 91
// 1100001" gives one list of four words and one of three. Pieces without words are dropped, so
// doubled or trailing '&' do no harm.
std::vector<std::vector<std::string>> SplitGmText(std::string_view cmd) {
  std::vector<std::vector<std::string>> pieces;
  size_t start = 0;
  // The last piece sets amp to the size, so start becomes size + 1 and the loop ends.
  while (start <= cmd.size()) {
    size_t amp = cmd.find('&', start);
    if (amp == std::string_view::npos) amp = cmd.size();
    std::string_view piece = cmd.substr(start, amp - start);
    std::vector<std::string> words;
    size_t i = 0;
    while (i < piece.size()) {
      while (i < piece.size() && std::isspace(static_cast<unsigned char>(piece[i]))) ++i;
      size_t j = i;
      while (j < piece.size() && !std::isspace(static_cast<unsigned char>(piece[j]))) ++j;
      // False only when the piece ends in white space and no word follows.
      if (j > i) words.emplace_back(piece.substr(i, j - i));
      i = j;
    }
    if (!words.empty()) pieces.push_back(std::move(words));
    start = amp + 1;
  }
  return pieces;
}

// Tells whether the first argument is a player uuid. The list repeats the names in DoInit, apart
// from add_time_offset, and must be kept in step with them by hand. Upper case does not match.
bool TakesUserUuid(std::string_view cmd) {
  static constexpr std::string_view kWithUuid[] = {
      "fake",        "get_error_code",    "add_any_props", "add_item",     "modify_item_count",
      "finish_current_map", "level_up_building", "cat_add", "cat_level_up", "cat_grade_up"};
  return std::ranges::find(kWithUuid, cmd) != std::end(kWithUuid);
}

void GmCommands::DoInit(bool dev) {
  // Cleared first, so a repeated call with another dev value leaves no command behind.
  delegateMap_.clear();
  Add("fake", Fake);
  Add("get_error_code", GetErrorCode);
  // Accepted with any arguments and does nothing.
  Add("add_any_props", [](const std::vector<std::string>&) -> GmResult { return std::nullopt; });
  Add("add_item", AddItem);
  Add("modify_item_count", ModifyItemCount);
  Add("finish_current_map", FinishCurrentMap);
  Add("level_up_building", LevelUpBuilding);
  Add("cat_add", CatAdd);
  Add("cat_level_up", CatLevelUp);
  Add("cat_grade_up", CatGradeUp);
  // Outside development the name is not registered, so it is answered as an unknown command.
  if (dev) Add("add_time_offset", AddTimeOffset);
}

GmResult GmCommands::HandleCmdSingle(const std::string& cmd, const std::vector<std::string>& args) const {
  auto it = delegateMap_.find(cmd);
  if (it == delegateMap_.end()) {
    xlog::Error("HandleCmdSingle", cmd, "not found");
    return Fail(ErrCmdNotFound);
  }
  return it->second(args);
}

// Made on first use with no commands in it until DoInit is called.
GmCommands& Gm() {
  static GmCommands g;
  return g;
}

}  // namespace game::mgrs::ops_gm
