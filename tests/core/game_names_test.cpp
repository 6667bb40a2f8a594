// A new player's name is drawn until it is free; a taken name is never given,
// even when every draw is taken.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "server_game/logic/mgrs/user_basic_mgr/user_basic_mgr.h"
#include "server_game/logic/struct_data/user_cache.h"

namespace {

// Plays back chosen draws: each letter of `script` is one letter drawn; after
// the script every draw is 'a'.
class ScriptedLetters : public random_util::IRandomSource {
 public:
  explicit ScriptedLetters(std::string script) : script_(std::move(script)) {}
  uint64_t GetCurrentSeed() override { return 0; }
  double float64() override {
    const char c = next_ < script_.size() ? script_[next_++] : 'a';
    const std::string_view alphabet = random_util::kSimpleAlphabet;
    return (static_cast<double>(alphabet.find(c)) + 0.5) / static_cast<double>(alphabet.size());
  }

 private:
  std::string script_;
  std::size_t next_ = 0;
};

std::string Repeat(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }

TEST(GameNames, ATakenNameIsNeverGiven) {
  // Every prefixed draw ("COMMANDER_" and five letters) of an all-'a' source.
  const std::string prefixedA = "COMMANDER_aaaaa";
  std::vector<std::string> everyA{prefixedA};
  for (int len = 15; len <= 22; ++len) everyA.push_back(Repeat('a', len));
  std::vector<std::string> allButLongest(everyA.begin(), everyA.end() - 1);
  // The draws of the all-'a' run, then one long name of 'b'.
  std::string thenB;
  for (int i = 0; i < 21; ++i) thenB += "aaaaa";
  for (int len : {15, 15, 16, 17, 18, 19, 20, 21, 22}) thenB += Repeat('a', len);
  thenB += Repeat('b', 22);

  struct Row {
    const char* what;
    std::string script;
    std::vector<std::string> taken;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"a free first draw", "", {}, prefixedA},
      {"the first draws taken", "aaaaabbbbbccccc", {prefixedA, "COMMANDER_bbbbb"}, "COMMANDER_ccccc"},
      {"every prefixed draw taken", "", {prefixedA}, Repeat('a', 15)},
      {"only the longest form free", "", allButLongest, Repeat('a', 22)},
      {"free again after more long draws", thenB, everyA, Repeat('b', 22)},
      {"every draw taken: no name rather than a taken one", "", everyA, ""},
  };
  for (const auto& r : rows) {
    struct_data::userNameToUuidMap.clear();
    uint64_t owner = 1;
    for (const auto& n : r.taken) ASSERT_TRUE(struct_data::AddNameToUuidMap(n, owner++)) << n;
    random_util::RandUtil rnd(std::make_shared<ScriptedLetters>(r.script));
    const std::string got = game::mgrs::user_basic_mgr::Ins.NewUniqueName(rnd);
    EXPECT_EQ(got, r.want) << r.what;
    EXPECT_FALSE(std::set<std::string>(r.taken.begin(), r.taken.end()).contains(got)) << r.what;
    EXPECT_EQ(struct_data::userNameToUuidMap.size(), r.taken.size()) << "drawing only reads the index";
  }
  struct_data::userNameToUuidMap.clear();
}

}  // namespace
