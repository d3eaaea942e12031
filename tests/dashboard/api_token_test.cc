/*
 * Tests loadOrCreateAPITokenIn against a settings folder inside the sandbox. The function either
 * creates a new token file or reuses one already there, and returns the token with its path. A
 * fresh token is 64 lowercase hex characters written with a trailing newline, mode 0600, in a
 * folder closed to group and others. An existing file is kept only if it passes the checks in the
 * table.
 */
#include "dashboard/api_token.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/text.h"
#include "support/sandbox.h"

namespace korvo::dashboard {
namespace {

class APITokenFile : public test::FileSandbox {
 protected:
  std::string Dir() const { return sandbox_ + "/settings"; }
  std::string Path() const { return Dir() + "/api_token"; }
  // Uses lstat so that a symlink reports its own mode rather than its target's. Only the
  // permission and special bits are kept.
  static unsigned Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  void Write(const std::string& content, unsigned mode) {
    std::filesystem::create_directories(Dir());
    std::ofstream(Path(), std::ios::binary) << content;
    ASSERT_EQ(::chmod(Path().c_str(), mode), 0);
  }
  // Accepts exactly 64 characters from 0-9 and a-f; uppercase hex fails.
  static bool IsFreshToken(const std::string& t) {
    if (t.size() != 64) return false;
    for (char c : t) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
  }
};

TEST_F(APITokenFile, IsCreatedPrivateWithSixtyFourHexCharactersAndALineEnd) {
  ::umask(0);  // a careless umask must not widen the file
  auto made = loadOrCreateAPITokenIn(Dir());
  ::umask(022);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_TRUE(IsFreshToken(made->token)) << made->token;
  EXPECT_EQ(made->path, Path());
  EXPECT_EQ(Slurp(Path()), made->token + "\n");
  EXPECT_EQ(Mode(Path()), 0600u);
  // Group and others get no bits on the folder.
  EXPECT_EQ(Mode(Dir()) & 077, 0u);

  // A second call reads the file back instead of making a new token.
  auto again = loadOrCreateAPITokenIn(Dir());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->token, made->token);
}

// A file is kept when its trimmed content has at least 32 characters, contains no inner blank, and
// has mode 0600. Anything else, including an empty file, is replaced with a fresh token.
TEST_F(APITokenFile, KeepsAGoodFileAndReplacesAnyOther) {
  const std::string forty(40, 'k');
  struct Case {
    const char* name;
    std::string content;
    unsigned mode;
    bool kept;
  } const cases[] = {
      {"40 characters", forty + "\n", 0600, true},
      {"32 characters", std::string(32, 'z'), 0600, true},
      {"31 characters", std::string(31, 'z') + "\n", 0600, false},
      {"blank inside", std::string(20, 'z') + " " + std::string(20, 'z'), 0600, false},
      {"readable by others", forty, 0644, false},
      {"empty", "", 0600, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.content, c.mode);
    auto got = loadOrCreateAPITokenIn(Dir());
    ASSERT_TRUE(got.has_value()) << got.error();
    if (c.kept) {
      // A kept token has its trailing newline trimmed away.
      EXPECT_EQ(got->token, std::string(base::TrimSpace(c.content)));
    } else {
      EXPECT_TRUE(IsFreshToken(got->token)) << got->token;
      EXPECT_EQ(Slurp(Path()), got->token + "\n");
      EXPECT_EQ(Mode(Path()), 0600u);
    }
  }
}

// A symlink at the token path is replaced by a regular file holding a new token. The symlink's
// target keeps its 64 'v' characters.
TEST_F(APITokenFile, ALinkInItsPlaceIsReplacedNotFollowed) {
  std::filesystem::create_directories(Dir());
  const std::string elsewhere = sandbox_ + "/outside/victim";
  std::ofstream(elsewhere) << std::string(64, 'v');
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0600), 0);
  std::filesystem::create_symlink(elsewhere, Path());
  auto got = loadOrCreateAPITokenIn(Dir());
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_NE(got->token, std::string(64, 'v'));
  EXPECT_FALSE(std::filesystem::is_symlink(Path()));
  EXPECT_EQ(Slurp(elsewhere), std::string(64, 'v'));
}

}  // namespace
}  // namespace korvo::dashboard
