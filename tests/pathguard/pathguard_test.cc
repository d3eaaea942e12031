// The path check against real files, folders and links under a temporary home folder.
#include "pathguard/pathguard.h"

#include <filesystem>
#include <fstream>
#include <stdlib.h>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "handlers/path_failure.h"
#include "pathguard/allowed_programs.h"
#include "support/scoped_env.h"
#include "sysutil/paths.h"
#include "workspace/workspace.h"

namespace korvo::pathguard {
namespace {

namespace fs = std::filesystem;

// %q quotes the path with escapes; reason is the matched place as the guard names it, a
// lower-cased pattern or the own-settings phrase.
std::string protectedMessage(const std::string& path, const std::string& reason) {
  return base::Sprintf(
      "file_op: %q is in a protected location (%s). Quen Engine blocks system directories, credential stores, startup folders and its own settings so a bad recipe cannot install persistence, read keys or change what it is allowed to do",
      path, reason);
}

// For a folder that contains a protected place: it may be read, but not changed, moved or deleted.
std::string holdsMessage(const std::string& path, const std::string& reason) {
  return base::Sprintf(
      "file_op: %q holds a protected location (%s), so a recipe may not change, move or delete it. Quen Engine blocks system directories, credential stores, startup folders and its own settings so a bad recipe cannot install persistence, read keys or change what it is allowed to do",
      path, reason);
}

// For changes in the saved-recipes folder; reading there stays allowed.
std::string savedRecipeMessage(const std::string& path) {
  return base::Sprintf(
      "file_op: %q is in the folder of saved recipes. Saved recipes can start by themselves, so a recipe may read them but not change them. To change a saved recipe, open it in Quen Engine and save it yourself; to keep this step's result, write it to another folder, such as the results folder",
      path);
}

// folder is the one a person would be offered to allow, the same value the refusal carries in
// outside.
std::string outsideMessage(const std::string& path, const std::string& folder) {
  return base::Sprintf(
      "file_op: %q is in a folder recipes may not use yet. To allow it, click \"Allow this folder\" on this step in Quen Engine (or add %s under 🔧 Programs & folders), then run the recipe again",
      path, folder);
}

// entry is the top-level hidden entry of home, or ~/bin, written as ~/name.
std::string hiddenMessage(const std::string& path, const std::string& entry) {
  return base::Sprintf(
      "file_op: %q is in %s of your home folder, where programs keep their start-up settings, extensions and keys, so a recipe may not change it. To let recipes change a folder there, add that folder under 🔧 Programs & folders, then run the recipe again",
      path, entry);
}

// The reason given for the program's own settings, secrets, .env files and allowed programs.
constexpr const char* kOwn = "Quen Engine's own settings";

// A sandbox with its own home, configuration, temporary and workspace folders, entered as the
// working folder, so the machine's real folders and settings play no part.
class PathGuardTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvo-pathguard-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    sandbox_ = fs::canonical(tmpl);  // the temporary folder may itself be reached through a link
    home_ = P("home");
    for (const char* dir : {"home/Desktop", "home/Documents", "home/launch", "tmp", "srv/data"}) {
      fs::create_directories(sandbox_ / dir);
    }
    // Each location the guard treats as a root or a protected place is pointed into the sandbox or
    // unset below.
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
    // Runs after KORVO_PROJECT_DIR is set, so the workspace folders it makes lie under work in the
    // sandbox.
    workspace::EnsureFolders();
    old_cwd_ = fs::current_path();
    // The working folder is itself a root, so relative paths in the cases resolve under launch.
    fs::current_path(home_ + "/launch");
  }
  void TearDown() override {
    std::error_code ec;
    fs::current_path(old_cwd_, ec);
    fs::remove_all(sandbox_, ec);
  }

  std::string P(const std::string& rel) const { return (sandbox_ / rel).string(); }
  std::string H(const std::string& rel) const { return home_ + "/" + rel; }
  void Write(const std::string& path, const std::string& text = "x") {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
  void Link(const std::string& target, const std::string& link) {
    fs::create_directories(fs::path(link).parent_path());
    fs::create_symlink(target, link);
  }

  fs::path sandbox_;
  std::string home_;
  fs::path old_cwd_;
  test::ScopedEnv env_;
};

enum class Want { kOk, kProtected, kHolds, kSavedRecipe, kOutside, kHidden, kError };

struct Case {
  std::string path;
  PathUse use;
  Want want;
  std::string detail;      // kOk: the resolved path; kProtected/kHolds: the reason;
                           // kOutside: the folder; kHidden: the entry; kError: the whole message
  std::string shown = "";  // the path the message names, when not the one given
};

// Runs the cases and checks the exact sentence of each refusal.
void expectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << base::Quote(c.path) << (c.use == PathUse::kRead ? " read" : " change"));
    // The message names shown: the given path by default, or the resolved one after .., a link or
    // ~.
    const std::string shown = c.shown.empty() ? c.path : c.shown;
    auto got = CheckPath(c.path, c.use);
    if (c.want == Want::kOk) {
      // An ASSERT returns from expectCases, so the remaining cases of that call are skipped.
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, c.detail);
      continue;
    }
    ASSERT_FALSE(got.has_value()) << "allowed as " << *got;
    // Only an outside refusal carries a folder to offer.
    EXPECT_EQ(got.error().outside.has_value(), c.want == Want::kOutside);
    switch (c.want) {
      case Want::kProtected:
        EXPECT_EQ(got.error().message, protectedMessage(shown, c.detail));
        break;
      case Want::kHolds:
        EXPECT_EQ(got.error().message, holdsMessage(shown, c.detail));
        break;
      case Want::kSavedRecipe:
        EXPECT_EQ(got.error().message, savedRecipeMessage(shown));
        break;
      case Want::kHidden:
        EXPECT_EQ(got.error().message, hiddenMessage(shown, c.detail));
        break;
      case Want::kOutside:
        EXPECT_EQ(got.error().message, outsideMessage(shown, c.detail));
        // Path and Folder are what the allow-this-folder offer is built from.
        EXPECT_EQ(got.error().outside->Path, shown);
        EXPECT_EQ(got.error().outside->Folder, c.detail);
        break;
      // kError compares the whole message.
      default:
        EXPECT_EQ(got.error().message, c.detail);
    }
  }
}

TEST_F(PathGuardTest, AllowsOwnFoldersRefusesProtectedAndOutside) {
  Write(H("Desktop/report.txt"));
  // One component of 10000 letters, longer than any file name may be.
  const std::string long_name = H(std::string(10000, 'a'));
  std::string long_path = H("");
  while (long_path.size() < 10000) long_path += "ab/";
  // /proc/self resolves to this process's own pid, so the refusal names /proc/<pid>/environ.
  const std::string proc_environ = "/proc/" + std::to_string(::getpid()) + "/environ";
  const PathUse R = PathUse::kRead, C = PathUse::kChange;
  // Patterns ignore letter case and match a component that begins with the place, so .sshkeys
  // counts as .ssh, while system folders match whole names only (/etcetera is outside). ".." above
  // / stays at /. Missing folders inside a root may be created. An existing folder outside is
  // offered itself, a new file its folder.
  expectCases({
      {H("Desktop/report.txt"), R, Want::kOk, H("Desktop/report.txt")},
      {H("notes/new/sub/file.txt"), C, Want::kOk, H("notes/new/sub/file.txt")},
      {"rel.txt", C, Want::kOk, H("launch/rel.txt")},  // the working folder is a root
      {P("work/proof_exports/out.csv"), C, Want::kOk, P("work/proof_exports/out.csv")},
      {P("tmp/scratch.txt"), C, Want::kOk, P("tmp/scratch.txt")},
      {H("Desktop//a///b.txt"), C, Want::kOk, H("Desktop/a/b.txt")},
      {H("Desktop/folder/"), C, Want::kOk, H("Desktop/folder")},
      {H("Desktop/../Documents/./x.txt"), R, Want::kOk, H("Documents/x.txt")},
      {H("Desktop/Résumé/日本語 файл.txt"), C, Want::kOk, H("Desktop/Résumé/日本語 файл.txt")},

      {H(".ssh/id_rsa"), R, Want::kProtected, ".ssh"},
      {H(".SSH/id_rsa"), R, Want::kProtected, ".ssh"},  // patterns ignore letter case
      {H("Projects/.sshkeys/k"), R, Want::kProtected, ".ssh"},
      {H(".config/google-chrome/Default/Cookies"), R, Want::kProtected, ".config/google-chrome"},
      {H(".config/autostart/evil.desktop"), C, Want::kProtected, ".config/autostart"},
      {H(".bashrc"), C, Want::kProtected, ".bashrc"},
      {H(".local/bin/tool"), C, Want::kProtected, ".local/bin"},
      {H(".git-credentials"), R, Want::kProtected, ".git-credentials"},
      {"/etc/passwd", R, Want::kProtected, "etc"},
      {"/etc", R, Want::kProtected, "etc"},
      {"/usr/local/bin/x", C, Want::kProtected, "usr"},
      {"/var/spool/cron/crontabs/root", C, Want::kProtected, "var/spool/cron"},
      {"/../../etc/shadow", R, Want::kProtected, "etc", "/etc/shadow"},
      {"/proc/self/environ", R, Want::kProtected, "proc", proc_environ},
      {H(".config/Korvo-Tamsil/allowed_folders.json"), R, Want::kProtected, kOwn},

      {P("srv/data/x.txt"), R, Want::kOutside, P("srv/data")},
      {P("srv/data"), R, Want::kOutside, P("srv/data")},  // an existing folder is offered itself
      {H("Desktop/../../srv/new.txt"), C, Want::kOutside, P("srv"), P("srv/new.txt")},
      {"/etcetera/x", R, Want::kOutside, "/etcetera"},  // a system folder is a whole name

      {"", R, Want::kError, "file_op: empty path"},
      {" \t ", R, Want::kError, "file_op: empty path"},
      {std::string("a\0b", 3), R, Want::kError,
       R"(file_op: cannot resolve "a\x00b": the path holds a NUL character)"},
      {long_name, C, Want::kError,
       base::Sprintf("file_op: cannot resolve %q: File name too long", long_name)},
      {long_path, C, Want::kError,
       base::Sprintf("file_op: cannot resolve %q: File name too long", long_path)},
  });
}

TEST_F(PathGuardTest, TildeNamesTheHomeFolderOnLinux) {
  Write(H("Desktop/report.txt"));
  const PathUse R = PathUse::kRead, C = PathUse::kChange;
  // A leading "~/" expands to home and the message then names the expanded path.
  expectCases({
      {"~/Desktop/report.txt", R, Want::kOk, H("Desktop/report.txt")},
      {"~/notes/new.txt", C, Want::kOk, H("notes/new.txt")},
      {"~", R, Want::kOk, home_},
      {"~/../srv/data/x.txt", R, Want::kOutside, P("srv/data"), P("srv/data/x.txt")},
      {"~/.ssh/id_rsa", R, Want::kProtected, ".ssh", H(".ssh/id_rsa")},
      // Only "~/" at the start is the home folder: another user's "~name" and a "~" inside a
      // path are ordinary names.
      {"~ada/x.txt", C, Want::kOk, H("launch/~ada/x.txt")},
      {"notes/~/x.txt", C, Want::kOk, H("launch/notes/~/x.txt")},
  });
}

TEST_F(PathGuardTest, RootsKeepLetterCaseOnLinux) {
  fs::create_directories(P("srv/Data"));
  fs::create_directories(P("srv/with:colon"));
  // Entries are split on colons with spaces trimmed; a double-quoted entry keeps its colon.
  env_.Set("KORVO_ALLOWED_PATHS", " " + P("srv/Data") + " :\"" + P("srv/with:colon") + "\"");
  const PathUse R = PathUse::kRead;
  // Allowing Data does not allow data or DATA.
  expectCases({
      {P("srv/Data/x.txt"), R, Want::kOk, P("srv/Data/x.txt")},
      {P("srv/data/x.txt"), R, Want::kOutside, P("srv/data")},
      {P("srv/DATA/x.txt"), R, Want::kOutside, P("srv/DATA")},
      {P("srv/with:colon/x.txt"), R, Want::kOk, P("srv/with:colon/x.txt")},
  });
}

// A link planted in an allowed folder is judged by where it leads, whether or not its target
// exists yet; the first round runs before ~/.ssh exists, the second after.
TEST_F(PathGuardTest, LinksAreJudgedByWhereTheyLead) {
  Write(H("Documents/real.txt"));
  fs::create_directories(H("Desktop/sub"));
  fs::create_directories(P("srv/a/b"));
  Link(H(".ssh/authorized_keys"), H("Desktop/keys"));
  // A relative link target is read from the link's own folder: ../.ssh from Desktop reaches
  // home/.ssh.
  Link("../.ssh/authorized_keys", H("Desktop/relkeys"));
  Link(H("Desktop/keys"), H("Desktop/chain"));
  Link(H(".ssh"), H("Desktop/sshdir"));
  Link(P("srv/a/b"), H("Desktop/deep"));
  Link(H("Documents/real.txt"), H("Desktop/doc"));
  Link(P("srv/data/x.txt"), H("Desktop/out"));
  Link("/etc", H("Desktop/etc"));
  // loopA and loopB point at each other and self points at itself; each ends in the system's
  // too-many-links error.
  Link(H("Desktop/loopB"), H("Desktop/loopA"));
  Link(H("Desktop/loopA"), H("Desktop/loopB"));
  Link("self", H("Desktop/self"));

  const std::string keys = H(".ssh/authorized_keys");
  const PathUse R = PathUse::kRead, C = PathUse::kChange;
  const auto loop = [](const std::string& path) {
    return base::Sprintf("file_op: cannot resolve %q: Too many levels of symbolic links", path);
  };
  // Both rounds expect the same results: a link to a place that does not exist yet is judged as if
  // it did.
  for (bool ssh_exists : {false, true}) {
    SCOPED_TRACE(ssh_exists ? "~/.ssh exists" : "~/.ssh missing");
    if (ssh_exists) Write(keys, "ssh-ed25519 AAAA me");
    expectCases({
        {H("Desktop/keys"), C, Want::kProtected, ".ssh", keys},
        {H("Desktop/relkeys"), C, Want::kProtected, ".ssh", keys},
        {H("Desktop/chain"), C, Want::kProtected, ".ssh", keys},
        {H("Desktop/sshdir/authorized_keys"), C, Want::kProtected, ".ssh", keys},
        {H("Desktop/sub/../../.ssh/authorized_keys"), R, Want::kProtected, ".ssh", keys},
        // ".." after a link leaves the link's target, as the system does.
        {H("Desktop/deep/../x.txt"), C, Want::kOutside, P("srv/a"), P("srv/a/x.txt")},
        {H("Desktop/doc"), C, Want::kOk, H("Documents/real.txt")},
        {H("Desktop/out"), C, Want::kOutside, P("srv/data"), P("srv/data/x.txt")},
        {H("Desktop/etc/cron.d/job"), C, Want::kProtected, "etc", "/etc/cron.d/job"},
        {H("Desktop/loopA"), R, Want::kError, loop(H("Desktop/loopA"))},
        {H("Desktop/loopA/x"), C, Want::kError, loop(H("Desktop/loopA/x"))},
        {H("Desktop/self"), R, Want::kError, loop(H("Desktop/self"))},
    });
  }
}

// A hard link is a second name of the same file: through it a recipe could change a start-up file
// or read a key, so files with several names are never changed, and never read when another name
// lies in a protected place. Deleting or moving takes only the name and stays allowed.
TEST_F(PathGuardTest, HardLinksNeverReachProtectedFiles) {
  Write(H(".ssh/id_rsa"), "PRIVATE KEY");
  Write(H(".bashrc"), "alias ls=ls\n");
  Write(H(".config/autostart/deep/nested/run.desktop"), "[Desktop Entry]");
  Write(H("Documents/a.txt"), "plain");
  fs::create_hard_link(H(".ssh/id_rsa"), H("Documents/key.csv"));
  fs::create_hard_link(H(".bashrc"), H("Documents/x.csv"));
  fs::create_hard_link(H(".config/autostart/deep/nested/run.desktop"), H("Desktop/run.txt"));
  fs::create_hard_link(H("Documents/a.txt"), H("Desktop/a-too.txt"));
  Write(H("Documents/single.txt"), "one name");

  const std::string key = H("Documents/key.csv");
  // The read refusal names the file's other name in the protected place and that place's reason.
  const auto readRefusal = [](const std::string& path, const std::string& other,
                              const std::string& reason) {
    return base::Sprintf(
        "file_op: %q is another name (a hard link) of %s, which is in a protected location (%s). Quen Engine blocks system directories, credential stores, startup folders and its own settings so a bad recipe cannot install persistence, read keys or change what it is allowed to do",
        path, other, reason);
  };
  // Every file linked here has exactly two names, which the sentence counts.
  const auto changeRefusal = [](const std::string& path) {
    return base::Sprintf(
        "file_op: %q has 2 names on this disk (hard links), so a recipe may not change it: changing it would change the file under its other names too, and one of them may be a start-up or settings file. Let the recipe write a copy instead",
        path);
  };
  const PathUse R = PathUse::kRead, C = PathUse::kChange;
  expectCases({
      {key, R, Want::kError, readRefusal(key, H(".ssh/id_rsa"), ".ssh")},
      {H("Documents/x.csv"), R, Want::kError,
       readRefusal(H("Documents/x.csv"), H(".bashrc"), ".bashrc")},
      {H("Desktop/run.txt"), R, Want::kError,
       readRefusal(H("Desktop/run.txt"), H(".config/autostart/deep/nested/run.desktop"),
                   ".config/autostart")},
      {key, C, Want::kError, changeRefusal(key)},
      {H("Documents/x.csv"), C, Want::kError, changeRefusal(H("Documents/x.csv"))},
      // Two names of an ordinary file: reading is fine, changing is not.
      {H("Desktop/a-too.txt"), R, Want::kOk, H("Desktop/a-too.txt")},
      {H("Desktop/a-too.txt"), C, Want::kError, changeRefusal(H("Desktop/a-too.txt"))},
      {H("Documents/single.txt"), C, Want::kOk, H("Documents/single.txt")},
  });
  // kLinkItself judges only the name, as for deleting or moving, so a file with two names passes.
  auto name_only = CheckPath(key, C, LinkUse::kLinkItself);
  ASSERT_TRUE(name_only.has_value()) << name_only.error().message;
  EXPECT_EQ(*name_only, key);
}

// ~/.ssh kept elsewhere through a link stays protected at its real place.
TEST_F(PathGuardTest, ProtectedPlacesFollowTheirLinks) {
  Write(H("dotfiles/ssh/id_rsa"));
  // ~/.ssh is a link to dotfiles/ssh: the real folder is protected under the .ssh reason and
  // reported by its real path.
  Link(H("dotfiles/ssh"), H(".ssh"));
  expectCases({
      {H("dotfiles/ssh/id_rsa"), PathUse::kRead, Want::kProtected, ".ssh"},
      {H(".ssh/id_rsa"), PathUse::kRead, Want::kProtected, ".ssh", H("dotfiles/ssh/id_rsa")},
      {H("dotfiles/other.txt"), PathUse::kRead, Want::kOk, H("dotfiles/other.txt")},
  });
}

// The .env files read at start-up, the secrets file and its salt, and every program run_script
// may start cannot be read or rewritten; folders holding them cannot be moved or deleted.
TEST_F(PathGuardTest, OwnSettingsAreProtected) {
  Write(H("scripts/run.sh"), "#!/bin/sh\n");
  fs::permissions(H("scripts/run.sh"), fs::perms::owner_all);
  Link(H("scripts/run.sh"), H("Desktop/runlink"));
  // pathbin does not exist; it is still where the bare name mytool would be found first.
  env_.Set("PATH", H("pathbin") + ":/usr/bin:/bin");
  // Allowing a program makes it one of the program's own files from then on, so reading and
  // changing it are refused below.
  ASSERT_EQ(AllowProgram(H("scripts/run.sh")), H("scripts/run.sh"));
  env_.Set("KORVO_SECRETS_PATH", H("vault/secrets.enc"));
  // The list is comma-separated; spaces and empty entries are dropped, and a bare name protects
  // the file where PATH would find it.
  env_.Set("KORVO_SCRIPT_WHITELIST", " " + H("bin/tool.sh") + " , mytool,");
  // The .env beside the running binary.
  const std::string program_env =
      (fs::path(sysutil::ProgramPath()).parent_path() / ".env").string();

  const PathUse R = PathUse::kRead, C = PathUse::kChange;
  // These are protected even when the file does not exist yet; a folder holding one can be read
  // but not changed, and the reason names a protected place inside it (.config holds .config/gh,
  // home holds .ssh).
  expectCases({
      {P("work/.env"), R, Want::kProtected, kOwn},
      {H("launch/.env"), C, Want::kProtected, kOwn},
      {program_env, R, Want::kProtected, kOwn},
      {sysutil::ProgramPath(), C, Want::kProtected, kOwn},
      {H(".config/user-dirs.dirs"), C, Want::kProtected, kOwn},  // names the Desktop, a root
      {H("vault/secrets.enc"), R, Want::kProtected, kOwn},
      {H("vault/secrets.enc.salt"), C, Want::kProtected, kOwn},
      {H("vault/notes.txt"), C, Want::kOk, H("vault/notes.txt")},
      {H("bin/tool.sh"), C, Want::kProtected, kOwn},     // listed before it exists
      {H("pathbin/mytool"), C, Want::kProtected, kOwn},  // where the bare name would be found
      {H("scripts/run.sh"), R, Want::kProtected, kOwn},
      {H("scripts/run.sh"), C, Want::kProtected, kOwn},
      {H("Desktop/runlink"), C, Want::kProtected, kOwn, H("scripts/run.sh")},
      {H(".config/Korvo-Tamsil/api_token"), R, Want::kProtected, kOwn},
      {H(".local/share/Korvo-Tamsil/browser_profiles/p1/Cookies"), R, Want::kProtected, kOwn},
      {H("scripts"), R, Want::kOk, H("scripts")},
      {H("scripts"), C, Want::kHolds, kOwn},
      {H("vault"), C, Want::kHolds, kOwn},
      {H(".config"), C, Want::kHolds, ".config/gh"},
      {home_, C, Want::kHolds, ".ssh"},
      {P("work"), C, Want::kHolds, kOwn},
  });
}

// Every hidden entry of the home folder, and ~/bin, can be read but not changed, unless it lies
// in the workspace or in a folder the person allowed; credential files cannot even be read, and
// the places of the table stay protected whatever is allowed.
TEST_F(PathGuardTest, HiddenHomeEntriesCannotBeChanged) {
  const PathUse R = PathUse::kRead, C = PathUse::kChange;
  Write(H(".bash_aliases"));
  Write(H("bin/tool"));
  // A Python path file in site-packages, refused as a hidden-entry change rather than as a place
  // of the table.
  const std::string pth = ".local/lib/python3.11/site-packages/evil.pth";
  // Only top-level hidden entries of home and ~/bin count: binder and Documents/.hidden pass.
  // Credential files are refused even for reading. Reasons are lower-cased
  // (.config/bravesoftware), and snap is protected only under its browser folder.
  expectCases({
      {H(".bash_aliases"), C, Want::kHidden, "~/.bash_aliases"},
      {H(".bash_aliases"), R, Want::kOk, H(".bash_aliases")},
      {H(pth), C, Want::kHidden, "~/.local"},
      {H(".local/share/dbus-1/services/org.x.service"), C, Want::kHidden, "~/.local"},
      {H(".config/plasma-workspace/env/x.sh"), C, Want::kHidden, "~/.config"},
      {H(".gitconfig"), C, Want::kHidden, "~/.gitconfig"},
      {H(".gitconfig"), R, Want::kOk, H(".gitconfig")},
      {H("bin/tool"), C, Want::kHidden, "~/bin"},
      {H("bin"), C, Want::kHidden, "~/bin"},
      {H("bin/tool"), R, Want::kOk, H("bin/tool")},
      {H("binder/x.txt"), C, Want::kOk, H("binder/x.txt")},
      {H("Documents/.hidden/x.txt"), C, Want::kOk, H("Documents/.hidden/x.txt")},
      {H(".pgpass"), R, Want::kProtected, ".pgpass"},
      {H(".my.cnf"), R, Want::kProtected, ".my.cnf"},
      {H(".npmrc"), R, Want::kProtected, ".npmrc"},
      {H(".pypirc"), R, Want::kProtected, ".pypirc"},
      {H(".netrc"), R, Want::kProtected, ".netrc"},
      {H(".vault-token"), R, Want::kProtected, ".vault-token"},
      {H(".cargo/credentials.toml"), R, Want::kProtected, ".cargo/credentials"},
      {H(".config/rclone/rclone.conf"), R, Want::kProtected, ".config/rclone"},
      {H(".thunderbird/p.default/logins.json"), R, Want::kProtected, ".thunderbird"},
      {H(".config/BraveSoftware/Brave-Browser/Default/Cookies"), R, Want::kProtected,
       ".config/bravesoftware"},
      {H("snap/chromium/common/chromium/Default/Cookies"), R, Want::kProtected, "snap/chromium"},
      {H(".var/app/com.google.Chrome/config/google-chrome/Default/Cookies"), R, Want::kProtected,
       ".var/app/com.google.chrome"},
      {H("snap/notes.txt"), C, Want::kOk, H("snap/notes.txt")},
  });

  // The workspace, and folders the person allowed, stay writable inside hidden folders.
  env_.Set("KORVO_PROJECT_DIR", H(".korvo"));
  // Allowing .config opens it except for the table's places, the allowed folder under .local opens
  // only itself, and allowing home opens no hidden entry.
  env_.Set("KORVO_ALLOWED_PATHS", H(".local/share/myproject") + ":" + H(".config") + ":" + home_);
  expectCases({
      {H(".korvo/proof_exports/out.csv"), C, Want::kOk, H(".korvo/proof_exports/out.csv")},
      {H(".local/share/myproject/out.txt"), C, Want::kOk, H(".local/share/myproject/out.txt")},
      {H(".local/share/other/x"), C, Want::kHidden, "~/.local"},
      {H(".config/myapp/settings.ini"), C, Want::kOk, H(".config/myapp/settings.ini")},
      {H(".config/autostart/evil.desktop"), C, Want::kProtected, ".config/autostart"},
      {H(".profile"), C, Want::kProtected, ".profile"},
      {H(".bash_aliases"), C, Want::kHidden, "~/.bash_aliases"},  // allowing ~ opens no entry
  });
}

// With the configuration and data folders moved elsewhere, the places of the table are
// protected where the programs now keep them.
TEST_F(PathGuardTest, PlacesFollowTheXDGFolders) {
  // Configuration and data folders move under home/cfg and home/data.
  env_.Set("XDG_CONFIG_HOME", H("cfg"));
  env_.Set("XDG_DATA_HOME", H("data"));
  const PathUse R = PathUse::kRead, C = PathUse::kChange;
  // Reasons keep the default names such as .config/autostart; cfg holds .config/gh, and ordinary
  // files beside these places stay writable.
  expectCases({
      {H("cfg/autostart/evil.desktop"), C, Want::kProtected, ".config/autostart"},
      {H("cfg/systemd/user/evil.service"), C, Want::kProtected, ".config/systemd"},
      {H("cfg/environment.d/evil.conf"), C, Want::kProtected, ".config/environment.d"},
      {H("cfg/gh/hosts.yml"), R, Want::kProtected, ".config/gh"},
      {H("cfg/google-chrome/Default/Cookies"), R, Want::kProtected, ".config/google-chrome"},
      {H("cfg/rclone/rclone.conf"), R, Want::kProtected, ".config/rclone"},
      {H("data/applications/evil.desktop"), C, Want::kProtected, ".local/share/applications"},
      {H("data/systemd/user/evil.service"), C, Want::kProtected, ".local/share/systemd"},
      {H("data/keyrings/login.keyring"), R, Want::kProtected, ".local/share/keyrings"},
      {H("cfg/Korvo-Tamsil/allowed_folders.json"), C, Want::kProtected, kOwn},
      {H("cfg"), C, Want::kHolds, ".config/gh"},
      {H("cfg/notes.txt"), C, Want::kOk, H("cfg/notes.txt")},
      {H("data/notes.txt"), C, Want::kOk, H("data/notes.txt")},
  });
}

// Every name beside the secrets file that begins with its name (its salt, its lock file, its
// temporary files) is the store's own.
TEST_F(PathGuardTest, FilesBesideTheSecretsStoreAreItsOwn) {
  env_.Set("KORVO_SECRETS_PATH", H("vault/secrets.enc"));
  const PathUse R = PathUse::kRead, C = PathUse::kChange;
  // Names beginning with the secrets file's name count only in its own folder:
  // sub/secrets.enc.lock and other.enc.lock pass, while anything under secrets.enc.lock is
  // protected.
  expectCases({
      {H("vault/secrets.enc.lock"), C, Want::kProtected, kOwn},
      {H("vault/secrets.enc.lock"), R, Want::kProtected, kOwn},
      {H("vault/secrets.enc.lock/inner"), C, Want::kProtected, kOwn},
      {H("vault/secrets.enc.tmp-12-0"), C, Want::kProtected, kOwn},
      {H("vault/secrets.enc.salt"), C, Want::kProtected, kOwn},
      {H("vault/other.enc.lock"), C, Want::kOk, H("vault/other.enc.lock")},
      {H("vault/sub/secrets.enc.lock"), C, Want::kOk, H("vault/sub/secrets.enc.lock")},
      {H("vault"), C, Want::kHolds, kOwn},
  });
}

TEST_F(PathGuardTest, SavedRecipeFoldersCanBeReadNotChanged) {
  Write(P("work/recipes/personal/daily.json"), "{}");
  // A link into the recipes folder is judged at its target.
  Link(P("work/recipes/personal"), H("Desktop/reclink"));
  const PathUse R = PathUse::kRead, C = PathUse::kChange;
  // Changes are refused anywhere under recipes, including new files, the folder itself and a
  // subfolder that does not exist; the results folder beside it stays writable.
  expectCases({
      {P("work/recipes/personal/daily.json"), R, Want::kOk, P("work/recipes/personal/daily.json")},
      {P("work/recipes"), R, Want::kOk, P("work/recipes")},
      {P("work/recipes/personal/daily.json"), C, Want::kSavedRecipe},
      {P("work/recipes/new.json"), C, Want::kSavedRecipe},
      {P("work/recipes"), C, Want::kSavedRecipe},
      {P("work/recipes/security/x.json"), C, Want::kSavedRecipe},
      {H("Desktop/reclink/evil.json"), C, Want::kSavedRecipe, "",
       P("work/recipes/personal/evil.json")},
      {P("work/proof_exports/result.csv"), C, Want::kOk, P("work/proof_exports/result.csv")},
  });
}

// With the workspace inside the settings folder, its recipes and results folders stay usable and
// nothing else there does; a results folder that holds the settings folder opens nothing.
TEST_F(PathGuardTest, WorkspaceInsideSettingsFolder) {
  const std::string settings = H(".config/Korvo-Tamsil");
  env_.Set("KORVO_PROJECT_DIR", settings);
  // Run again so the recipes and results folders exist in the new workspace.
  workspace::EnsureFolders();
  const PathUse R = PathUse::kRead, C = PathUse::kChange;
  expectCases({
      {settings + "/recipes/web/a.json", R, Want::kOk, settings + "/recipes/web/a.json"},
      {settings + "/recipes/web/a.json", C, Want::kSavedRecipe},
      {settings + "/proof_exports/out.csv", C, Want::kOk, settings + "/proof_exports/out.csv"},
      {settings + "/allowed_folders.json", R, Want::kProtected, kOwn},
      {settings + "/.env", R, Want::kProtected, kOwn},
  });
  // Pointing the desktop root at home, which holds the settings folder, opens no settings file and
  // leaves Desktop usable.
  env_.Set("KORVO_DESKTOP_DIR", home_);
  expectCases({
      {settings + "/api_token", R, Want::kProtected, kOwn},
      {H("Desktop/out.csv"), C, Want::kOk, H("Desktop/out.csv")},
  });
}

TEST_F(PathGuardTest, PathFailureOffersTheFolderOnlyWhenOutside) {
  auto outside = CheckPath(P("srv/data/x.txt"), PathUse::kChange);
  ASSERT_FALSE(outside.has_value());
  // pathFailure turns a refusal into a failed step with no data.
  handlers::Output out = handlers::pathFailure(outside.error());
  EXPECT_FALSE(out.Success);
  EXPECT_EQ(out.Data, "");
  EXPECT_EQ(out.Error, outsideMessage(P("srv/data/x.txt"), P("srv/data")));
  // Only an outside refusal sets allow_folder in Meta, naming the folder to offer.
  EXPECT_EQ(out.Meta, (nlohmann::json{{"allow_folder", P("srv/data")}}));

  auto refused = CheckPath(H(".ssh/id_rsa"), PathUse::kRead);
  ASSERT_FALSE(refused.has_value());
  out = handlers::pathFailure(refused.error());
  EXPECT_FALSE(out.Success);
  EXPECT_EQ(out.Error, protectedMessage(H(".ssh/id_rsa"), ".ssh"));
  // Other refusals leave Meta null.
  EXPECT_TRUE(out.Meta.is_null());
}

// samePath cleans lexically before comparing: repeated slashes, "." and ".." are resolved, a
// trailing slash is dropped, letter case is kept, and relative paths compare the same way.
TEST(SamePath, CleansAndKeepsLetterCase) {
  struct {
    const char* a;
    const char* b;
    bool same;
  } const cases[] = {
      {"/srv/data", "/srv/data", true},  {"/srv/data", "/srv/data/", true},
      {"/srv//data", "/srv/data", true}, {"/srv/./x/../data", "/srv/data", true},
      {"/srv/Data", "/srv/data", false}, {"/srv/data", "/srv/data2", false},
      {"rel/dir", "rel/dir/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
    EXPECT_EQ(samePath(c.a, c.b), c.same);
  }
}

}  // namespace
}  // namespace korvo::pathguard
