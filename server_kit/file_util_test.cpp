/*
 * Checks the path and creation helpers against real files, and the env dev flag against the
 * process environment. The creation test works in a temporary folder that it clears before and
 * after its checks.
 */
#include "server_kit/file_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "server_kit/env.h"

namespace {

TEST(FileUtil, CombinePathJoinsAndSquashesSlashesInOnePass) {
  struct Case {
    std::vector<std::string_view> parts;
    std::string want;
  } cases[] = {
      {{"a\\b", "c"}, "a/b/c"},
      {{"a/", "/b"}, "a//b"},  // a///b loses one slash only
      {{"a", "b"}, "a/b"},
      {{"/root//x"}, "/root/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_util::CombinePath(c.parts), c.want);
}

TEST(FileUtil, CreatesOwnerWritableFoldersAndFiles) {
  namespace fs = std::filesystem;
  // The process id keeps test runs going on at the same time out of each other's folder.
  fs::path base = fs::temp_directory_path() / ("file_util_test_" + std::to_string(getpid()));
  fs::remove_all(base);
  std::string file = (base / "a" / "b" / "status").string();
  ASSERT_EQ(file_util::TryCreateFile(file), "");
  EXPECT_TRUE(file_util::IsExists(file));
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // 0022 selects the write bits of group and others. A umask can only clear bits, so 0644 passes
  // under any umask.
  EXPECT_EQ(st.st_mode & 0022, 0u);
  ASSERT_EQ(stat((base / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u);
  EXPECT_FALSE(file_util::IsExists((base / "missing").string()));
  EXPECT_EQ(file_util::Abs("x/../y"), (fs::current_path() / "y").string());
  fs::remove_all(base);
}

TEST(Env, DevFlagWinsOverTheEnvironmentOnceSet) {
  unsetenv("IsDev");
  env::ResetForTest();
  setenv("ProcessName", "game", 1);
  EXPECT_EQ(env::Detail(), "ProcessName: game, IsDev: false, ServerLoginId: 0");
  // Set after Detail has reported false, so IsDev has to pick up the later value.
  setenv("IsDev", "true", 1);
  EXPECT_TRUE(env::IsDev());
  env::SetIsDev(false);
  EXPECT_STREQ(getenv("IsDev"), "false");
  EXPECT_FALSE(env::IsDev());
  env::ResetForTest();
  unsetenv("IsDev");
}

}  // namespace
