// Where the workspace root lands under each combination of settings, and the folders it gets.
#include "workspace/workspace.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "sysutil/paths.h"
#include "workspace/app_settings.h"

namespace korvo::workspace {
namespace {

namespace fs = std::filesystem;

using test::ScopedEnv;

// Moves the process into another folder for the object's lifetime and returns to the old one on
// destruction. The constructor throws if the target cannot be entered. The destructor uses the
// error_code form so a folder that has since vanished cannot throw out of a destructor.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
  ~ScopedCwd() {
    std::error_code ec;
    fs::current_path(old_, ec);
  }

 private:
  fs::path old_;
};

// Every variable the root rules read, unset, so the machine's own settings do not leak in.
void clearWorkspaceEnv(ScopedEnv& env) {
  // Setting each name to nullptr leaves it unset until the ScopedEnv is destroyed. HOME is not in
  // this list; tests that depend on it set it themselves.
  for (const char* name : {"KORVO_PROJECT_DIR", "KORVO_DESKTOP_DIR", "KORVO_PROOF_DIR",
                           "KORVO_NO_ONEDRIVE", "XDG_DATA_HOME"}) {
    env.Set(name, nullptr);
  }
}

// A fresh folder whose path holds none of the words that mark a temporary folder: the usual
// temporary folder (/tmp) would itself count as transient and hide the rule under test.
class WorkspaceFolders : public testing::Test {
 protected:
  // Tries the running program's folder, then the home folder, then the working directory, and
  // keeps the first that is non-empty, not transient and writable. The process id in the name
  // keeps parallel runs apart, and remove_all first clears anything a previous run with the same
  // id left behind.
  void SetUp() override {
    std::vector<fs::path> bases = {fs::path(sysutil::ProgramPath()).parent_path(),
                                   fs::path(sysutil::HomeDir()), fs::current_path()};
    for (const fs::path& base : bases) {
      if (base.empty() || isTransientDir(base.string()) || !sysutil::IsWritableDir(base.string()))
        continue;
      dir_ = base / ("workspace-fixture-" + std::to_string(::getpid()));
      fs::remove_all(dir_);
      fs::create_directories(dir_);
      break;
    }
    // A fatal failure in SetUp stops the test body from running, so no test uses an empty dir_.
    ASSERT_FALSE(dir_.empty()) << "no writable folder outside temporary folders";
    clearWorkspaceEnv(env_);
  }
  // Owner permissions on "readonly" are restored first because remove_all cannot delete entries
  // inside a folder that has no write bit. The error_code forms ignore a "readonly" folder that
  // this test never made.
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_ / "readonly", fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  // Only joins the name onto the fixture folder. Make creates the folder, with its parents, and
  // returns the same string.
  std::string Path(const std::string& rel) const { return (dir_ / rel).string(); }
  std::string Make(const std::string& rel) const {
    fs::create_directories(dir_ / rel);
    return Path(rel);
  }

  fs::path dir_;
  ScopedEnv env_;
};

// The layout gives each rule its own folder. "app" holds recipes and so counts as a portable copy.
// "data" already holds Korvo-Tamsil and "emptydata" does not. "home" provides the ~/.local/share
// fallback.
TEST_F(WorkspaceFolders, RootFollowsTheRulesInOrder) {
  const std::string app = Make("app");
  Make("app/recipes");  // a portable copy: its workspace is beside it
  const std::string data = Make("data");
  Make("data/Korvo-Tamsil");
  const std::string empty_data = Make("emptydata");
  const std::string home = Make("home");
  Make("home/.local/share/Korvo-Tamsil");
  const std::string work = Make("work");
  Make("Downloads");
  Make("bin");
  Make("OneDrive - Acme/proj");
  Make("OneDrive/app");
  // A link whose target is a system folder, to show that the project path is judged by where it
  // leads, not by its spelling.
  fs::create_directory_symlink("/etc", dir_ / "etc-link");

  struct Case {
    const char* name;
    std::string project;  // "" leaves KORVO_PROJECT_DIR unset
    std::string program;
    const char* data_home;  // XDG_DATA_HOME; nullptr unsets it
    // KORVO_NO_ONEDRIVE value; nullptr unsets it.
    const char* no_onedrive;
    std::string cwd;
    std::string want;
  } const cases[] = {
      {"project folder that does not exist, cleaned", Path("new/../proj/"), Path("app/korvo"),
       data.c_str(), nullptr, work, Path("proj")},
      {"project folder trimmed", "  " + Path("proj") + "\t", Path("app/korvo"), data.c_str(),
       nullptr, work, Path("proj")},
      {"system folder /etc refused", "/etc", Path("app/korvo"), data.c_str(), nullptr, work, app},
      {"inside /usr refused", " /usr/lib ", Path("app/korvo"), data.c_str(), nullptr, work, app},
      {"filesystem root refused", "/", Path("app/korvo"), data.c_str(), nullptr, work, app},
      {"link into /etc refused", Path("etc-link"), Path("app/korvo"), data.c_str(), nullptr, work,
       app},
      {"program folder", "", Path("app/korvo"), data.c_str(), nullptr, work, app},
      {"program folder without recipes (~/.local/bin, a build folder): data folder", "",
       Path("bin/korvo"), data.c_str(), nullptr, work, Path("data/Korvo-Tamsil")},
      {"program in Downloads: data folder", "", Path("Downloads/korvo"), data.c_str(), nullptr,
       work, Path("data/Korvo-Tamsil")},
      {"program in a system folder: data folder", "", "/usr/bin/korvo", data.c_str(), nullptr, work,
       Path("data/Korvo-Tamsil")},
      {"program path unknown: data folder", "", "", data.c_str(), nullptr, work,
       Path("data/Korvo-Tamsil")},
      {"no data folder yet: the data folder, made at start-up", "", Path("Downloads/korvo"),
       empty_data.c_str(), nullptr, work, Path("emptydata/Korvo-Tamsil")},
      {"working directory a system folder: last resort", "", Path("Downloads/korvo"),
       empty_data.c_str(), nullptr, "/", Path("emptydata/Korvo-Tamsil")},
      {"data home unset: ~/.local/share", "", Path("Downloads/korvo"), nullptr, nullptr, work,
       Path("home/.local/share/Korvo-Tamsil")},
      {"relative data home ignored", "", Path("Downloads/korvo"), "relative/data", nullptr, work,
       Path("home/.local/share/Korvo-Tamsil")},
      {"OneDrive project refused for a program under C:\\Dev\\", Path("OneDrive - Acme/proj"),
       "C:\\Dev\\korvo\\korvo.exe", data.c_str(), nullptr, work, Path("data/Korvo-Tamsil")},
      {"OneDrive project allowed with KORVO_NO_ONEDRIVE=0", Path("OneDrive - Acme/proj"),
       "C:\\Dev\\korvo\\korvo.exe", data.c_str(), "0", work, Path("OneDrive - Acme/proj")},
      {"OneDrive program folder refused", "", Path("OneDrive/app/korvo"), data.c_str(), "1", work,
       Path("data/Korvo-Tamsil")},
  };
  // In the first case, "new/../proj/" yields Path("proj"): it is cleaned lexically and loses its
  // trailing slash, and the folder does not have to exist. The "last resort" case expects the same
  // folder with cwd "/" as with "work", so a system working directory is never chosen.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A per-case ScopedEnv undoes these settings at the end of each iteration, so no case sees the
    // previous one's values.
    ScopedEnv env;
    env.Set("KORVO_PROJECT_DIR", c.project.empty() ? nullptr : c.project.c_str());
    env.Set("XDG_DATA_HOME", c.data_home);
    // HOME points into the fixture, so the "data home unset" cases land in
    // fixture/home/.local/share/Korvo-Tamsil rather than the real home.
    env.Set("HOME", home);
    env.Set("KORVO_NO_ONEDRIVE", c.no_onedrive);
    ScopedCwd cwd(c.cwd);
    const std::string root = RootForProgram(c.program);
    EXPECT_EQ(root, c.want);
    // Checked for every case, refused or not: whatever the rules pick is never a system folder.
    EXPECT_FALSE(sysutil::IsSystemDir(root));
  }
}

TEST_F(WorkspaceFolders, RootSkipsAProgramFolderWeCannotWriteTo) {
  // The superuser may write anywhere, so the check runs in a child that has become "nobody".
  // That user must be able to reach the folders, which the fixture's place may not allow (a home
  // folder closed to others), so the superuser builds them in a folder of their own at the top.
  fs::path base = dir_;
  // Only the superuser needs a separate base. An ordinary user's own write check already fails on
  // the read-only folder inside the fixture.
  if (::geteuid() == 0) {
    base = fs::path("/korvo-workspace-test-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::create_directories(base, ec);
    if (ec)
      GTEST_SKIP() << "cannot make a folder that an ordinary user can reach: " << ec.message();
    // Mode 0755 lets "nobody" traverse and list the base without being able to write to it.
    fs::permissions(base, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  const fs::path readonly = base / "readonly";
  fs::create_directories(readonly / "recipes");  // a portable copy, refused only as unwritable
  fs::create_directories(base / "data" / "Korvo-Tamsil");
  // Mode 0555: nobody, including the owner, has a write bit, so only the write check can turn this
  // portable copy down.
  fs::permissions(readonly, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec);
  // The expected fallback is base/data/Korvo-Tamsil, which exists before the child runs.
  env_.Set("XDG_DATA_HOME", (base / "data").string());
  const std::string want = (base / "data" / "Korvo-Tamsil").string();
  // EXPECT_EXIT runs the block in a child process, so dropping privileges does not affect the rest
  // of the tests. The group is dropped before the user because after setuid the child could no
  // longer change its group. Exit code 2 means the drop failed and 1 means the wrong root was
  // chosen; the empty pattern accepts any stderr.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
        std::_Exit(RootForProgram((readonly / "korvo").string()) == want ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  // The fixture's TearDown removes dir_ but not this top-level folder. As superuser, remove_all
  // succeeds despite the 0555 mode.
  if (base != dir_) {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
}

// The no-argument forms use the running program. A project folder under the fixture is taken as
// is, and RecipesDir is "recipes" under it. A system folder such as /usr is refused.
TEST_F(WorkspaceFolders, RootOfThisProgramHonoursTheProjectSetting) {
  env_.Set("KORVO_PROJECT_DIR", Path("mine"));
  EXPECT_EQ(Root(), Path("mine"));
  EXPECT_EQ(RecipesDir(), Path("mine/recipes"));
  env_.Set("KORVO_PROJECT_DIR", "/usr");
  EXPECT_NE(Root(), "/usr");
  EXPECT_FALSE(sysutil::IsSystemDir(Root()));
}

TEST_F(WorkspaceFolders, EnsureFoldersCreatesAMissingRootWithEverySubFolder) {
  const std::string root = Path("fresh/ws");
  env_.Set("KORVO_PROJECT_DIR", root);
  ASSERT_FALSE(fs::exists(root));
  // With umask 022, folders created with the usual mode show as 0755. umask returns the previous
  // mask, which is put back straight after the call.
  const mode_t old_mask = ::umask(022);
  EnsureFolders();
  ::umask(old_mask);

  // The folders checked are every recipe search folder plus proof_exports under the root.
  std::vector<std::string> want = RecipeSearchDirs();
  want.push_back(root + "/proof_exports");
  for (const std::string& dir : want) {
    SCOPED_TRACE(dir);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 drops the file-type bits and keeps the permission, setuid, setgid and sticky
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
  EnsureFolders();  // a second call finds everything in place and changes nothing
  EXPECT_TRUE(fs::is_directory(root + "/recipes/security"));
}

// The recipes folder itself comes first, followed by its eight sub-folders in a fixed order.
TEST_F(WorkspaceFolders, RecipeSearchDirsListsNineFoldersInOrder) {
  env_.Set("KORVO_PROJECT_DIR", Path("p"));
  const std::string r = Path("p/recipes");
  const std::vector<std::string> want = {
      r,           r + "/web",    r + "/files",    r + "/system",  r + "/ai",
      r + "/demo", r + "/alerts", r + "/personal", r + "/security"};
  EXPECT_EQ(RecipeSearchDirs(), want);
}

TEST_F(WorkspaceFolders, ChdirToRootEntersTheRootOrGivesTheError) {
  const fs::path before = fs::current_path();
  env_.Set("KORVO_PROJECT_DIR", Path("cd-here"));
  {
    // The constructor changes into the folder the process is already in. Its destructor returns
    // there after ChdirToRoot has moved the process.
    ScopedCwd restore(before);
    ASSERT_TRUE(ChdirToRoot().has_value());
    EXPECT_EQ(fs::current_path(), fs::path(Path("cd-here")));
    // Relative paths resolve inside the root, showing that ChdirToRoot creates the folders before
    // entering it.
    EXPECT_TRUE(fs::is_directory("recipes/personal"));
    EXPECT_TRUE(fs::is_directory("proof_exports"));
  }
  const std::string file = Path("a-file.txt");
  { std::ofstream(file) << "not a folder"; }
  env_.Set("KORVO_PROJECT_DIR", file);
  // Status holds a value on success and an error string on failure. The error has the form "chdir
  // <path>: <system message>", and a failed attempt leaves the working directory unchanged.
  Status st = ChdirToRoot();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), "chdir " + file + ": Not a directory");
  EXPECT_EQ(fs::current_path(), before);
}

// Each setting is trimmed and loses a trailing slash, and a blank one counts as unset. A OneDrive
// desktop is skipped when the setting forbids OneDrive, so the proof folder is used instead.
TEST_F(WorkspaceFolders, ProofDirPrefersDesktopThenProofThenTheRoot) {
  struct Case {
    const char* name;
    std::optional<std::string> desktop, proof;
    const char* no_onedrive;
    std::string want;
  } const cases[] = {
      {"desktop wins over proof", Path("desk/"), Path("proof"), nullptr, Path("desk")},
      {"proof, trimmed", std::nullopt, " " + Path("proof") + " ", nullptr, Path("proof")},
      {"blank desktop counts as unset", std::string("   "), std::nullopt, nullptr,
       Path("p/proof_exports")},
      {"neither: root/proof_exports", std::nullopt, std::nullopt, nullptr, Path("p/proof_exports")},
      {"OneDrive desktop refused", Path("OneDrive/desk"), Path("proof"), "1", Path("proof")},
      {"OneDrive desktop allowed", Path("OneDrive/desk"), Path("proof"), "0",
       Path("OneDrive/desk")},
  };
  // Set once outside the loop, so every case that falls through resolves to
  // fixture/p/proof_exports.
  env_.Set("KORVO_PROJECT_DIR", Path("p"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    env.Set("KORVO_DESKTOP_DIR", c.desktop ? c.desktop->c_str() : nullptr);
    env.Set("KORVO_PROOF_DIR", c.proof ? c.proof->c_str() : nullptr);
    env.Set("KORVO_NO_ONEDRIVE", c.no_onedrive);
    EXPECT_EQ(ProofDir(), c.want);
  }
  EXPECT_FALSE(fs::exists(Path("p/proof_exports")));  // asking never creates it
}

// Lower-case "1", "yes" and "true", even with spaces around them, forbid OneDrive for any program.
// "0", "no" and "false" allow it for any program. Any other value, including unset, empty, "TRUE",
// "Yes" or "2", forbids it only for a program under C:\Dev\.
TEST(WorkspaceOneDrive, NoOneDriveSettingAndDeveloperLayout) {
  struct Case {
    const char* value;  // nullptr: unset
    bool under_dev;     // for a program under C:\Dev\ .
    bool elsewhere;     // for a program anywhere else
  } const cases[] = {
      {nullptr, true, false}, {"1", true, true},    {"yes", true, true},  {"true", true, true},
      {" true ", true, true}, {"0", false, false},  {"no", false, false}, {"false", false, false},
      {"TRUE", true, false},  {"Yes", true, false}, {"2", true, false},   {"", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    ScopedEnv env;
    env.Set("KORVO_NO_ONEDRIVE", c.value);
    EXPECT_EQ(NoOneDriveForProgram("C:\\Dev\\korvo\\korvo.exe"), c.under_dev);
    EXPECT_EQ(NoOneDriveForProgram("/opt/korvo/korvo"), c.elsewhere);
    EXPECT_EQ(NoOneDriveForProgram(""), c.elsewhere);  // an unknown program path allows them
  }
}

// isOneDrivePath ignores case ("ONEDRIVE") and follows KORVO_NO_ONEDRIVE: with "0" no path counts
// as OneDrive.
TEST(WorkspaceOneDrive, OneDriveAndTransientPaths) {
  ScopedEnv env;
  env.Set("KORVO_NO_ONEDRIVE", "1");
  EXPECT_TRUE(isOneDrivePath("/home/me/OneDrive - Acme/recipes"));
  EXPECT_TRUE(isOneDrivePath("C:\\Users\\me\\ONEDRIVE\\x"));
  EXPECT_FALSE(isOneDrivePath("/home/me/Documents"));
  env.Set("KORVO_NO_ONEDRIVE", "0");
  EXPECT_FALSE(isOneDrivePath("/home/me/OneDrive - Acme/recipes"));

  struct Case {
    const char* path;
    bool transient;
  } const cases[] = {
      {"/home/me/Downloads", true},
      {"C:\\Users\\me\\AppData\\Local\\Temp\\x", true},
      {"/tmp/build", true},
      {"/home/me/Templates", true},  // any path containing "temp" counts
      {"/home/me/projects/korvo", false},
      {"D:\\Work", false},
  };
  // Matching ignores case and looks for substrings: "Temp", "tmp" and "Downloads" all count, and
  // so does "Templates".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isTransientDir(c.path), c.transient);
  }
}

}  // namespace
}  // namespace korvo::workspace

namespace korvo::workspace {
namespace {

TEST(AppSettings, TemporaryFallbackIsPrivateOrNotUsed) {
  const fs::path tmp = fs::temp_directory_path() / ("appsettings-" + std::to_string(::getpid()));
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  // A non-empty configuration folder gives that folder plus "/Korvo-Tamsil".
  EXPECT_EQ(appSettingsDirFor("/home/ada/.config", tmp.string()), "/home/ada/.config/Korvo-Tamsil");

  // With no configuration folder, the fallback is a per-user folder under the given temporary
  // folder. It is named with the real user id and created with mode 0700.
  const std::string mine = appSettingsDirFor("", tmp.string());
  ASSERT_EQ(mine, (tmp / ("Korvo-Tamsil-" + std::to_string(::getuid()))).string());
  struct stat st {};
  ASSERT_EQ(::stat(mine.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A folder someone else may write to, or one that is not ours, could have been planted.
  ::chmod(mine.c_str(), 0777);
  EXPECT_EQ(appSettingsDirFor("", tmp.string()), "");
  ::chmod(mine.c_str(), 0700);
  if (::geteuid() == 0) {
    // Only the superuser can hand the folder to "nobody" to show that a folder owned by another
    // user is refused.
    ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
    EXPECT_EQ(appSettingsDirFor("", tmp.string()), "");
  }
  // fs::remove succeeds here because the folder is still empty. The link that replaces it points
  // to a target that does not exist, and a link is refused whatever its target.
  fs::remove(mine);
  fs::create_symlink(tmp / "elsewhere", mine);  // a link planted in its place
  EXPECT_EQ(appSettingsDirFor("", tmp.string()), "");
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace korvo::workspace
