// The operating-system helpers, with stand-in programs on PATH in place of the real dialog,
// browser and file manager.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "support/scoped_env.h"
#include "sysutil/browser.h"
#include "sysutil/paths.h"
#include "sysutil/picker.h"
#include "sysutil/process.h"
#include "sysutil/timeouts.h"

namespace korvo::sysutil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::ScopedEnv;

// Reads in binary mode, so the NUL bytes that end each recorded argument come back intact.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A temporary folder that is PATH for the test, holding stand-in programs. Each stand-in
// appends its arguments, each ended by a NUL byte, to NAME.args in the folder.
class SysutilStandIns : public testing::Test {
 protected:
  // mkdtemp fills in the Xs in place, which is why dir_ is taken from the array after the call; if
  // it fails, the ASSERT ends SetUp.
  void SetUp() override {
    char templ[] = "/tmp/sysutil-test-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
    fs::create_directory(dir_ / "bin");
    env_.Set("PATH", (dir_ / "bin").string());
    // Cleared, so a bypass set in the outer environment cannot keep the browser tests from
    // starting xdg-open.
    env_.Set("KORVO_NO_OPEN_BROWSER", nullptr);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }

  // A program that records its arguments, then runs body (shell built-ins only: PATH holds
  // nothing else).
  void StandIn(const std::string& name, const std::string& body = "exit 0") {
    // The .end marker is written only after every argument has been appended and before body runs,
    // so ArgsOf waits for the marker rather than the .args file, which is still partial or, with
    // no arguments, never created.
    const fs::path file = dir_ / "bin" / name;
    {
      std::ofstream out(file);
      out << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\" >> '" << Record(name)
          << "'; done\n"
          << "printf 'done' > '" << Record(name) << ".end'\n"
          << body << "\n";
    }
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  std::string Record(const std::string& name) const { return (dir_ / (name + ".args")).string(); }

  // The arguments the stand-in got, once it has run (it starts detached, so wait a little).
  std::optional<std::vector<std::string>> ArgsOf(const std::string& name) const {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(Record(name) + ".end")) {
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    std::vector<std::string> args;
    const std::string text = readAll(Record(name));
    std::size_t start = 0;
    // Each argument ends in a NUL, so "a b", "" and "'c'" arrive as "a b\0\0'c'\0" and split back
    // into three; any bytes after the last NUL are dropped.
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\0') continue;
      args.push_back(text.substr(start, i - start));
      start = i + 1;
    }
    return args;
  }
  // Checks once without waiting, unlike ArgsOf.
  bool Ran(const std::string& name) const { return fs::exists(Record(name) + ".end"); }
  std::string Path(const std::string& rel) const { return (dir_ / rel).string(); }

  fs::path dir_;
  ScopedEnv env_;
};

// Both timeouts take the same value: a positive whole number, once surrounding blanks are trimmed,
// is used as is, so " 45\n" gives 45 and "+7" gives 7; "0", "-5", "12abc", "1.5", "" and unset
// fall back to 120 and 1800.
TEST(SysutilTimeouts, WholeSecondsAboveZeroElseTheDefault) {
  struct Case {
    const char* value;  // nullptr: unset
    int auto_want, default_want;
  } const cases[] = {
      {nullptr, 120, 1800}, {"45", 45, 45},     {" 45\n", 45, 45},  {"+7", 7, 7},
      {"0", 120, 1800},     {"-5", 120, 1800},  {"abc", 120, 1800}, {"12abc", 120, 1800},
      {"", 120, 1800},      {"1.5", 120, 1800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    // Made inside the loop, so each case's values are undone when its iteration ends.
    ScopedEnv env;
    env.Set("KORVO_AUTO_CHALLENGE_TIMEOUT", c.value);
    env.Set("KORVO_DEFAULT_CHALLENGE_TIMEOUT", c.value);
    EXPECT_EQ(GetAutoChallengeTimeout(), c.auto_want);
    EXPECT_EQ(GetDefaultChallengeTimeout(), c.default_want);
  }
}

TEST(SysutilPaths, ExistingPrefixFindsTheLongestExistingLeadingPath) {
  const fs::path base = fs::path(testing::TempDir()) / ("prefix-" + std::to_string(::getpid()));
  fs::create_directories(base / "My Docs");
  { std::ofstream(base / "My Docs" / "report.pdf") << "x"; }
  const std::string docs = (base / "My Docs").string();
  const std::string report = docs + "/report.pdf";
  struct Case {
    std::string text, want;
  } const cases[] = {
      {report + " please summarise it", report},
      {report + ", then mail it", report},
      {"\"" + report + "\").", ""},  // a leading quote is part of the first word
      {report + "\").", report},
      {"  " + base.string() + "/My   Docs\tand more", docs},  // words joined by single blanks
      {docs + "/missing.pdf now", ""},  // only whole leading words count, not "My"
      {"nothing here at all", ""},
      {"", ""},
  };
  // Each text is scanned from its start; a blank run between words counts as one blank, so "My
  // Docs" still matches the folder "My Docs".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(existingPrefix(c.text), c.want);
  }
  fs::remove_all(base);
}

// CleanPath works on the text alone: an empty path becomes ".", a leading ".." of a relative path
// stays, and ".." at the root stays at "/".
TEST(SysutilPaths, CleanPathAndSystemFolders) {
  struct Clean {
    const char* in;
    const char* want;
  } const cleans[] = {
      {"", "."},      {"/a/b/../c/", "/a/c"}, {"a//b", "a/b"}, {"/", "/"},
      {"./a/.", "a"}, {"../x/..", ".."},      {"/..", "/"},
  };
  for (const Clean& c : cleans) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }

  const fs::path base = fs::path(testing::TempDir()) / ("system-" + std::to_string(::getpid()));
  fs::create_directories(base);
  // A link in a private folder that points at /usr/share counts as a system folder, and so does a
  // path under it that does not exist.
  fs::create_directory_symlink("/usr/share", base / "share-link");
  struct System {
    std::string path;
    bool system;
  } const systems[] = {
      {"/", true},
      {"/etc", true},
      {"/usr/lib/x86_64-linux-gnu", true},
      {"/var/tmp", true},
      {"/proc/self", true},
      {"/etc/../boot/", true},
      {"/etcetera", false},
      {"/home/someone", false},
      {base.string(), false},
      {(base / "share-link").string(), true},
      {(base / "share-link/not-there").string(), true},
  };
  for (const System& c : systems) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsSystemDir(c.path), c.system);
  }
  fs::remove_all(base);
}

// With the XDG variables unset, every folder derives from HOME; the config folder exists but holds
// no user-dirs.dirs yet, so the desktop is HOME/Desktop.
TEST(SysutilPaths, HomeConfigDataAndDesktopFollowXdg) {
  const fs::path base = fs::path(testing::TempDir()) / ("xdg-" + std::to_string(::getpid()));
  fs::create_directories(base / "home/.config");
  fs::create_directories(base / "conf");
  ScopedEnv env;
  env.Set("HOME", (base / "home").string());
  env.Set("XDG_CONFIG_HOME", nullptr);
  env.Set("XDG_DATA_HOME", nullptr);
  EXPECT_EQ(HomeDir(), (base / "home").string());
  EXPECT_EQ(ConfigDir(), (base / "home/.config").string());
  EXPECT_EQ(LocalAppDataDir(), (base / "home/.local/share").string());
  EXPECT_EQ(DesktopDir(), (base / "home/Desktop").string());

  {
    // The desktop entry uses $HOME, which is replaced by the HOME set above, giving home/Bureau.
    std::ofstream(base / "home/.config/user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                        << "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n";
  }
  EXPECT_EQ(DesktopDir(), (base / "home/Bureau").string());

  env.Set("XDG_CONFIG_HOME", (base / "conf").string());
  // The blanks around XDG_DATA_HOME are trimmed, and the user-dirs.dirs read now is the one under
  // XDG_CONFIG_HOME, whose trailing slash is dropped.
  env.Set("XDG_DATA_HOME", " " + (base / "data").string() + " ");
  { std::ofstream(base / "conf/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"/srv/desk/\"\n"; }
  EXPECT_EQ(ConfigDir(), (base / "conf").string());
  EXPECT_EQ(LocalAppDataDir(), (base / "data").string());
  EXPECT_EQ(DesktopDir(), "/srv/desk");
  fs::remove_all(base);
}

TEST(SysutilPaths, SplitPickerOutputDropsTheMarkAndEmptyLines) {
  const std::vector<std::string> want = {"/a", "/b c", "C:\\x"};
  // The byte-order mark, the carriage returns, the blanks around each line and the blank lines all
  // go; a Windows-style path is kept as text.
  EXPECT_EQ(SplitPickerOutput("\xEF\xBB\xBF/a\r\n\n  /b c  \n\t\nC:\\x"), want);
  EXPECT_TRUE(SplitPickerOutput("\xEF\xBB\xBF\r\n").empty());
}

TEST_F(SysutilStandIns, LookPathFindsOnlyExecutableFiles) {
  StandIn("tool");
  { std::ofstream(dir_ / "bin" / "plain") << "not a program"; }
  fs::create_directory(dir_ / "bin" / "folder");
  EXPECT_EQ(LookPath("tool"), Path("bin/tool"));
  // A plain file without execute permission and a folder are both passed over.
  EXPECT_EQ(LookPath("plain"), "");
  EXPECT_EQ(LookPath("folder"), "");
  EXPECT_EQ(LookPath("absent"), "");
  // A name with a slash is checked as given rather than searched on PATH, so the relative bin/tool
  // is not found through PATH.
  EXPECT_EQ(LookPath(Path("bin/tool")), Path("bin/tool"));  // a path is not searched for
  EXPECT_EQ(LookPath("bin/tool"), "");
}

// Schemes other than http and https are refused, named as written ("FILE" stays upper case, the
// blanks around ftp are trimmed); an address with no scheme shows as "". Addresses that do not
// parse, such as a bad port, a blank in the host, a bad percent escape or a control byte, get the
// invalid URL error instead.
TEST_F(SysutilStandIns, OpenBrowserRefusesWhatIsNotAWebAddress) {
  StandIn("xdg-open");
  struct Case {
    const char* address;
    const char* error;
  } const cases[] = {
      {"file:///etc/passwd", R"(sysutil: refusing to open scheme "file" — only http and https)"},
      {"javascript:alert(1)",
       R"(sysutil: refusing to open scheme "javascript" — only http and https)"},
      {"FILE:///C:/x", R"(sysutil: refusing to open scheme "FILE" — only http and https)"},
      {" ftp://example.com ", R"(sysutil: refusing to open scheme "ftp" — only http and https)"},
      {"example.com/page", R"(sysutil: refusing to open scheme "" — only http and https)"},
      {"http://[::1", R"(sysutil: invalid URL "http://[::1")"},
      {"http://host:port/", R"(sysutil: invalid URL "http://host:port/")"},
      {"https://a b.example/", R"(sysutil: invalid URL "https://a b.example/")"},
      {"https://example.com/%zz", R"(sysutil: invalid URL "https://example.com/%zz")"},
      {":nothing", R"(sysutil: invalid URL ":nothing")"},
      {"http://x/\x01", R"(sysutil: invalid URL "http://x/\x01")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Status st = OpenBrowser(c.address);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), c.error);
  }
  // The refused addresses reached no program: the only one recorded is this one.
  ASSERT_TRUE(OpenBrowser("http://example.com/").has_value());
  EXPECT_EQ(ArgsOf("xdg-open"), std::vector<std::string>{"http://example.com/"});
}

TEST_F(SysutilStandIns, OpenBrowserHandsTheAddressOverAsOneArgument) {
  StandIn("xdg-open");
  // A shell would split or run parts of this; a list of arguments passes it whole.
  const std::string address = "https://example.com/a%20b?x=1&y=$(exit 3);z 'q'#top";
  // The blanks and newline around the address are trimmed before it is handed over.
  ASSERT_TRUE(OpenBrowser("  " + address + "\n").has_value());
  EXPECT_EQ(ArgsOf("xdg-open"), std::vector<std::string>{address});
}

TEST_F(SysutilStandIns, OpenBrowserPrefersAChromiumAppWindow) {
  StandIn("xdg-open");
  StandIn("google-chrome");
  StandIn("chromium-browser");
  // chromium-browser is picked over google-chrome when both are on PATH, and no Edge program is
  // found.
  EXPECT_EQ(findBrowser(), Path("bin/chromium-browser"));
  EXPECT_EQ(findEdge(), "");
  ASSERT_TRUE(OpenBrowser("http://127.0.0.1:9010/").has_value());
  // The page opens as an app window through --app=, and neither google-chrome nor xdg-open is
  // started.
  EXPECT_EQ(ArgsOf("chromium-browser"), std::vector<std::string>{"--app=http://127.0.0.1:9010/"});
  EXPECT_FALSE(Ran("google-chrome"));
  EXPECT_FALSE(Ran("xdg-open"));

  StandIn("microsoft-edge-stable");
  // Edge is found once its program is on PATH.
  EXPECT_EQ(findEdge(), Path("bin/microsoft-edge-stable"));
}

TEST_F(SysutilStandIns, OpenBrowserBypassPrintsTheAddressInstead) {
  StandIn("xdg-open");
  env_.Set("KORVO_NO_OPEN_BROWSER", "true");
  testing::internal::CaptureStderr();
  // The bypass prints the address to standard error and reports success without starting xdg-open.
  Status st = OpenBrowser("https://example.com/x");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(err,
            "\n[Korvo Browser Bypassed] Auto-opening disabled. URL: https://example.com/x\n\n");
  // Only exactly "true" bypasses: these open the page.
  env_.Set("KORVO_NO_OPEN_BROWSER", " true");
  ASSERT_TRUE(OpenBrowser("https://example.com/y").has_value());
  EXPECT_EQ(ArgsOf("xdg-open"), std::vector<std::string>{"https://example.com/y"});

  env_.Set("KORVO_NO_OPEN_BROWSER", "true");  // refusals come first, bypass or not
  Status refused = OpenBrowser("javascript:alert(1)");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            R"(sysutil: refusing to open scheme "javascript" — only http and https)");
}

TEST_F(SysutilStandIns, OpenBrowserReportsAMissingOpener) {
  Status st = OpenBrowser("https://example.com/");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(),
            R"(sysutil: could not start "xdg-open": executable file not found in $PATH)");
}

TEST_F(SysutilStandIns, RevealFileOpensTheFilesFolder) {
  StandIn("xdg-open");
  fs::create_directories(dir_ / "docs");
  // The parent folder is opened; the file itself does not exist, and only its folder does.
  ASSERT_TRUE(RevealFile(Path("docs/report.pdf")).has_value());
  EXPECT_EQ(ArgsOf("xdg-open"), std::vector<std::string>{Path("docs")});
}

TEST_F(SysutilStandIns, StartDetachedDoesNotWait) {
  StandIn("slow", "exec /bin/sleep 2");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(StartDetached("slow", {"a b", "", "'c'"}).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // An argument with a blank, an empty one and one in quotes all arrive unchanged.
  EXPECT_EQ(ArgsOf("slow"), (std::vector<std::string>{"a b", "", "'c'"}));
}

TEST_F(SysutilStandIns, PickPathsRunsZenityAndReadsItsAnswer) {
  fs::create_directories(dir_ / "folder");
  { std::ofstream(dir_ / "a.txt") << "a"; }
  { std::ofstream(dir_ / "b c.pdf") << "b"; }
  // What the dialog prints: a byte-order mark, Windows line ends, blank lines, a typed name that
  // does not exist (it stands for its folder) and a repeat.
  StandIn("zenity", "printf '\\357\\273\\277%s\\r\\n\\n  %s  \\n%s\\n%s\\n' '" + Path("a.txt") +
                        "' '" + Path("b c.pdf") + "' '" + Path("folder/Choose this folder") +
                        "' '" + Path("a.txt") + "'");
  auto picked = PickPaths(Context(), "files");
  ASSERT_TRUE(picked.has_value()) << picked.error();
  // The order is kept, the repeated a.txt is dropped, and the name that does not exist is replaced
  // by its folder.
  EXPECT_EQ(*picked, (std::vector<std::string>{Path("a.txt"), Path("b c.pdf"), Path("folder")}));
  const std::vector<std::string> want_args = {
      "--file-selection",
      "--multiple",
      "--separator=\n",
      "--title=Pick files (hold Ctrl for several), or open a folder and press Open to choose the "
      "whole folder",
      "--file-filter=All files | *",
      "--file-filter=Documents | *.pdf *.docx *.txt *.csv *.md",
  };
  EXPECT_EQ(ArgsOf("zenity"), want_args);
}

TEST_F(SysutilStandIns, PickPathsCancelledOrFailing) {
  {
    auto missing = PickPaths(Context(), "folder");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(
        missing.error(),
        R"(sysutil: could not open the file dialog: exec: "zenity": executable file not found in $PATH)");
  }
  // Exit status 1 gives an empty list rather than an error.
  StandIn("zenity", "exit 1");  // the person pressed Cancel
  auto cancelled = PickPaths(Context(), "files");
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error();
  EXPECT_TRUE(cancelled->empty());

  // Any other failing status is an error, and the path printed before it is never used.
  StandIn("zenity", "echo /etc/passwd; exit 5");
  auto failed = PickPaths(Context(), "files");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "sysutil: could not open the file dialog: exit status 5");
}

TEST_F(SysutilStandIns, PickPathsClosesTheDialogWhenTheContextStops) {
  // The dialog never answers on its own; only the cancel or the deadline ends it, well inside the
  // 30 s sleep.
  StandIn("zenity", "exec /bin/sleep 30");
  Context run = Context().WithCancel();
  std::thread canceller([run] {
    std::this_thread::sleep_for(200ms);
    run.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto cancelled = PickPaths(run, "files");
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), "sysutil: could not open the file dialog: context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // A deadline ends the dialog too, and the error names the deadline rather than the cancel.
  auto late = PickPaths(Context().WithTimeout(200ms), "files");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), "sysutil: could not open the file dialog: context deadline exceeded");
}

}  // namespace
}  // namespace korvo::sysutil
