// The allowed folders and allowed programs lists: adding, removing, their files on disk.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "pathguard/allowed_folders.h"
#include "pathguard/allowed_programs.h"
#include "pathguard/pathguard.h"
#include "support/scoped_env.h"

namespace korvo::pathguard {
namespace {

namespace fs = std::filesystem;

// A sandbox with its own home and configuration folder, entered as the working folder.
class AllowListTest : public testing::Test {
 protected:
  // Every variable that could point the guard at the machine's real folders is either set inside
  // the sandbox or unset, and the working folder moves to home/launch, so relative text resolves
  // there.
  void SetUp() override {
    char tmpl[] = "/tmp/korvo-allowlists-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // canonical resolves any link in the temporary folder's path, so expected paths match what the
    // guard resolves them to.
    sandbox_ = fs::canonical(tmpl);
    home_ = P("home");
    fs::create_directories(home_ + "/launch");
    fs::create_directories(P("tmp"));
    env_.Set("HOME", home_);
    env_.Set("XDG_CONFIG_HOME", home_ + "/.config");
    env_.Set("TMPDIR", P("tmp"));
    env_.Set("KORVO_PROJECT_DIR", P("work"));
    env_.Set("KORVO_NO_ONEDRIVE", "0");
    for (const char* name :
         {"XDG_DATA_HOME", "KORVO_DESKTOP_DIR", "KORVO_PROOF_DIR", "KORVO_ALLOWED_PATHS",
          "KORVO_SECRETS_PATH", "KORVO_SCRIPT_WHITELIST"}) {
      env_.Set(name, nullptr);
    }
    // The lists live in the settings folder under the configuration home set above, so the real
    // lists are never touched.
    settings_ = home_ + "/.config/Korvo-Tamsil";
    folders_file_ = settings_ + "/allowed_folders.json";
    old_cwd_ = fs::current_path();
    fs::current_path(home_ + "/launch");
  }
  // The working folder goes back before the sandbox is removed, since the current folder lies
  // inside it; the error_code forms keep teardown from throwing.
  void TearDown() override {
    std::error_code ec;
    fs::current_path(old_cwd_, ec);
    fs::remove_all(sandbox_, ec);
  }

  std::string P(const std::string& rel) const { return (sandbox_ / rel).string(); }
  std::string H(const std::string& rel) const { return home_ + "/" + rel; }
  static void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Permission bits only; a failed stat gives 0, so a missing file never passes a 0600 or 0700
  // check.
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  fs::path sandbox_;
  std::string home_, settings_, folders_file_;
  fs::path old_cwd_;
  test::ScopedEnv env_;
};

TEST_F(AllowListTest, AllowAndRemoveFolderRoundTrip) {
  fs::create_directories(P("srv/data"));
  fs::create_directories(P("srv/Data"));
  Write(P("srv/data/file.txt"), "x");
  const std::string data = P("srv/data"), Data = P("srv/Data");
  // With no list file the list is empty and a path under srv/data is refused for change.
  EXPECT_TRUE(LoadAllowedFolders().empty());
  ASSERT_FALSE(CheckPath(data + "/x.txt", PathUse::kChange).has_value());

  EXPECT_EQ(AllowFolder(data), data);
  // The list is a JSON array, one quoted entry per line with a two-space indent, and a final
  // newline.
  EXPECT_EQ(Read(folders_file_), "[\n  " + base::Quote(data) + "\n]\n");
  EXPECT_EQ(CheckPath(data + "/x.txt", PathUse::kChange), data + "/x.txt");  // counts at once

  // The same folder given another way is not added again; on Linux another letter case is
  // another folder.
  for (const std::string& same : {" \"" + data + "/\" ", data + "/file.txt", data + "//"}) {
    SCOPED_TRACE(same);
    // Quotes and spaces are stripped, a file stands for its folder and repeated slashes are
    // cleaned, so each spelling maps to data and adds nothing.
    EXPECT_EQ(AllowFolder(same), data);
  }
  EXPECT_EQ(AllowFolder(Data), Data);
  EXPECT_EQ(LoadAllowedFolders(), (std::vector<std::string>{data, Data}));

  // RemoveFolder trims and cleans its argument the same way AllowFolder does.
  ASSERT_TRUE(RemoveFolder(" " + data + "/ ").has_value());
  EXPECT_EQ(LoadAllowedFolders(), (std::vector<std::string>{Data}));
  EXPECT_FALSE(CheckPath(data + "/x.txt", PathUse::kChange).has_value());

  const std::string before = Read(folders_file_);
  // Removing a folder that is not listed still succeeds and leaves the file byte for byte.
  ASSERT_TRUE(RemoveFolder(P("srv/not-listed")).has_value());
  EXPECT_EQ(Read(folders_file_), before);

  ASSERT_TRUE(RemoveFolder(Data).has_value());
  // The emptied list is written as [] rather than deleted.
  EXPECT_EQ(Read(folders_file_), "[]\n");
}

// Relative text is resolved against the working folder (missing-rel becomes launch/missing-rel), a
// NUL is shown escaped, a link to .ssh is refused under the name given, a file such as
// /usr/bin/env stands for its folder, and .. is resolved before the settings folder is matched.
TEST_F(AllowListTest, AllowFolderRefusals) {
  fs::create_directories(H(".ssh"));
  fs::create_symlink(H(".ssh"), H("sshlink"));
  struct {
    std::string text;
    std::string want;
  } const cases[] = {
      {"", "which folder?"},
      {"  \"\"  ", "which folder?"},
      {P("srv/missing"), base::Sprintf("there is no folder %q on this PC", P("srv/missing"))},
      {"missing-rel", base::Sprintf("there is no folder %q on this PC", H("launch/missing-rel"))},
      {std::string("a\0b", 3), R"(there is no folder "a\x00b" on this PC)"},
      {H(".ssh"), H(".ssh") + " is a protected place (.ssh) and cannot be opened to recipes"},
      {H("sshlink"), H("sshlink") + " is a protected place (.ssh) and cannot be opened to recipes"},
      {"/etc", "/etc is a protected place (etc) and cannot be opened to recipes"},
      {"/usr/bin/env", "/usr/bin is a protected place (usr) and cannot be opened to recipes"},
      {settings_ + "/../Korvo-Tamsil/",
       settings_ +
           " is a protected place (Quen Engine's own settings) and cannot be opened to recipes"},
  };
  // The settings folder is made first so the case that climbs out of it and back in names an
  // existing folder.
  fs::create_directories(settings_);
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Quote(c.text));
    auto got = AllowFolder(c.text);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error(), c.want);
  }
  // No refused entry reaches the list.
  EXPECT_TRUE(LoadAllowedFolders().empty());
}

// A system folder that no pattern names may be opened, yet the protected places inside it stay
// closed.
TEST_F(AllowListTest, AllowedFolderKeepsProtectedPlacesInside) {
  ASSERT_EQ(AllowFolder("/var"), "/var");
  // korvo-none need not exist: inside an allowed folder, new paths may be changed.
  EXPECT_EQ(CheckPath("/var/korvo-none/x.txt", PathUse::kChange), "/var/korvo-none/x.txt");
  auto cron = CheckPath("/var/spool/cron/crontabs/root", PathUse::kChange);
  ASSERT_FALSE(cron.has_value());
  // The reason names the protected place inside /var, and such a refusal offers no folder to
  // allow.
  EXPECT_NE(cron.error().message.find("(var/spool/cron)"), std::string::npos);
  EXPECT_FALSE(cron.error().outside.has_value());
}

TEST_F(AllowListTest, ListFileIsReplacedWholeAndOwnerOnly) {
  fs::create_directories(P("one"));
  fs::create_directories(P("two"));
  ASSERT_FALSE(fs::exists(settings_));
  // The first addition creates the settings folder with mode 0700 and the list with 0600.
  ASSERT_TRUE(AllowFolder(P("one")).has_value());
  EXPECT_EQ(Mode(settings_), 0700u);
  EXPECT_EQ(Mode(folders_file_), 0600u);

  // A reader holding the old file keeps the old list whole: the new list arrives by rename.
  fs::permissions(folders_file_, fs::perms::owner_read | fs::perms::owner_write |
                                     fs::perms::group_read | fs::perms::others_read);
  const std::string old_text = Read(folders_file_);
  // The hard link keeps the old file reachable: a rewrite in place would change what it reads, a
  // replacement by rename does not.
  fs::create_hard_link(folders_file_, P("old-view"));
  ASSERT_TRUE(AllowFolder(P("two")).has_value());
  EXPECT_EQ(Read(P("old-view")), old_text);
  EXPECT_EQ(Read(folders_file_),
            "[\n  " + base::Quote(P("one")) + ",\n  " + base::Quote(P("two")) + "\n]\n");
  EXPECT_EQ(Mode(folders_file_), 0600u);

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(settings_)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"allowed_folders.json"});  // no half-written leftovers
}

// A file that cannot be read whole gives the entries read before the fault, and is never
// written over: the person is told instead.
TEST_F(AllowListTest, DamagedListFileIsKept) {
  fs::create_directories(P("new"));
  struct {
    const char* name;
    std::string text;  // "<dir>" makes the file a folder
    std::vector<std::string> loaded;
    // kept is true when the file could not be read whole; both changes must then be refused and
    // the file left as it was.
    bool kept;
  } const cases[] = {
      {"not JSON", "not json", {}, true},
      {"cut short", "[\"/a\", \"/b\\\"q\"", {"/a", "/b\"q"}, true},
      {"wrong kind", "[\"/a\", 3, \"/c\"]", {"/a"}, true},
      {"not a list", "{\"a\": 1}", {}, true},
      {"a folder", "<dir>", {}, true},
      {"empty", "  \n", {}, false},
      {"with BOM", "\xEF\xBB\xBF[\"/a\"]", {"/a"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // remove_all also clears the folder that the "<dir>" case leaves behind.
    fs::remove_all(folders_file_, ec);
    if (c.text == "<dir>") {
      fs::create_directories(folders_file_);
    } else {
      Write(folders_file_, c.text);
    }
    // Reading stops at the first fault and keeps what came before: the escaped quote in "/b\"q" is
    // decoded, 3 ends the list after "/a", and an object or a folder gives nothing. Whitespace
    // alone and a leading UTF-8 BOM count as readable.
    EXPECT_EQ(LoadAllowedFolders(), c.loaded);
    auto added = AllowFolder(P("new"));
    // "/a" is removed in every case; in the readable cases it may be absent or listed, and removal
    // succeeds either way.
    Status removed = RemoveFolder("/a");
    if (!c.kept) {
      EXPECT_EQ(added, P("new"));
      EXPECT_TRUE(removed.has_value());
      continue;
    }
    ASSERT_FALSE(added.has_value());
    ASSERT_FALSE(removed.has_value());
    const std::string start = "korvo/handlers: " + folders_file_ + " could not be read (";
    const std::string end =
        "), so it was left as it is. Correct or delete that file, then try again";
    for (const std::string& message : {added.error(), removed.error()}) {
      EXPECT_TRUE(message.starts_with(start)) << message;
      EXPECT_TRUE(message.ends_with(end)) << message;
    }
    // The damaged text stays byte for byte; the folder case has no text to compare.
    if (c.text != "<dir>") {
      EXPECT_EQ(Read(folders_file_), c.text);
    }
  }
}

// Eight threads add eight folders at once; all must be in the list afterwards, so no addition may
// overwrite another's.
TEST_F(AllowListTest, ConcurrentAdditionsAreAllKept) {
  constexpr int kThreads = 8;
  std::vector<std::string> dirs;
  for (int i = 0; i < kThreads; ++i) {
    dirs.push_back(P("dir" + std::to_string(i)));
    fs::create_directories(dirs.back());
  }
  std::vector<std::thread> threads;
  for (const std::string& dir : dirs) {
    threads.emplace_back([dir] { EXPECT_EQ(AllowFolder(dir), dir); });
  }
  for (std::thread& t : threads) t.join();
  std::vector<std::string> loaded = LoadAllowedFolders();
  // Thread order decides the order in the file, so the result is sorted; dirs is already sorted,
  // since dir0 to dir7 differ in one digit.
  std::sort(loaded.begin(), loaded.end());
  EXPECT_EQ(loaded, dirs);
}

TEST_F(AllowListTest, ResolveProgramFindsWhatTheCommandSearchFinds) {
  const auto exec = [&](const std::string& path) {
    Write(path, "#!/bin/sh\n");
    fs::permissions(path, fs::perms::owner_all);
  };
  exec(H("pathbin/mytool"));
  exec(H("launch/dotonly"));
  exec(H("launch/relbin/reltool"));
  Write(H("pathbin/notexec"), "data");
  // PATH holds an empty entry, a relative entry and ".", and the cases below show none of them is
  // searched; only the absolute pathbin is.
  env_.Set("PATH", H("pathbin") + "::relbin:.");
  struct {
    std::string text;
    bool ok;
    std::string want;  // the path, or the error
  } const cases[] = {
      {"mytool", true, H("pathbin/mytool")},
      {" \"mytool\" ", true, H("pathbin/mytool")},
      {H("pathbin/../pathbin/mytool"), true, H("pathbin/mytool")},
      {"./dotonly", true, H("launch/dotonly")},  // a path is taken as it is
      {"", false, "which program?"},
      {"\"\"", false, "which program?"},
      {"nosuch", false, "no program \"nosuch\" was found on this PC"},
      {"dotonly", false, "no program \"dotonly\" was found on this PC"},  // only the current folder
      {"reltool", false, "no program \"reltool\" was found on this PC"},  // a relative PATH entry
      {"notexec", false, "no program \"notexec\" was found on this PC"},
      {H("pathbin"), false, base::Sprintf("no program %q was found on this PC", H("pathbin"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Quote(c.text));
    // A plain name is searched in PATH only; text with a slash is taken as a path and cleaned, and
    // a file without execute permission or a folder is not a program.
    auto got = resolveProgram(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error());
    // On success the resolved path is compared, on failure the whole sentence.
    EXPECT_EQ(c.ok ? *got : got.error(), c.want);
  }
}

TEST_F(AllowListTest, AllowAndRemoveProgramRoundTrip) {
  Write(H("pathbin/mytool"), "#!/bin/sh\n");
  fs::permissions(H("pathbin/mytool"), fs::perms::owner_all);
  env_.Set("PATH", H("pathbin"));
  const std::string programs_file = settings_ + "/allowed_programs.json";
  const std::string tool = H("pathbin/mytool");

  // AllowProgram stores the resolved absolute path, so a name and its path give one entry.
  EXPECT_EQ(AllowProgram("mytool"), tool);
  EXPECT_EQ(AllowProgram(tool), tool);  // by name or by path, one entry
  EXPECT_EQ(LoadAllowedPrograms(), std::vector<std::string>{tool});
  EXPECT_EQ(Read(programs_file), "[\n  " + base::Quote(tool) + "\n]\n");
  // The programs list gets the same layout and owner-only mode as the folders list.
  EXPECT_EQ(Mode(programs_file), 0600u);
  EXPECT_EQ(AllowProgram("nosuch").error(), "no program \"nosuch\" was found on this PC");

  // A trailing slash is tolerated when removing.
  ASSERT_TRUE(RemoveProgram(tool + "/").has_value());
  EXPECT_TRUE(LoadAllowedPrograms().empty());
  EXPECT_EQ(Read(programs_file), "[]\n");
}

}  // namespace
}  // namespace korvo::pathguard
