// The file step against real files in a private temporary folder.
#include "handlers/file_op/file_op.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zip.h>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json.h"
#include "handlers/file_op/internal.h"
#include "handlers/registry.h"
#include "support/fakes.h"
#include "support/sandbox.h"

namespace korvo::handlers {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNotThere = "No such file or directory";

std::string notOrdinaryRead(const std::string& path) {
  return path + " is not an ordinary file (it is a pipe, device or socket), so it was not read";
}

std::string notOrdinaryWrite(const std::string& path) {
  return path +
         " is not an ordinary file (it is a pipe, device or socket), so nothing was written to it";
}

std::string tooLarge(const std::string& path) {
  return path + " is larger than 64 MiB, too large to read whole";
}

// A JSON array of plain texts, written by hand so the test does not lean on the writer.
std::string jsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const std::string& s : items) out += (out.size() > 1 ? ",\"" : "\"") + s + "\"";
  return out + "]";
}

// The file step in a sandbox whose home, settings and temporary folders are its own.
class FileOpTest : public test::FileSandbox {
 protected:
  static Output Run(const std::string& target, const nlohmann::json& payload,
                    std::map<std::string, std::string> vars = {}) {
    test::FakePipelineContext pc(std::move(vars));
    return FileOpHandler().Execute(Context{}, test::MakeTask("file_op", target, payload), pc);
  }

  // Every path under the sandbox with its content (files), or its kind.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(sandbox_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::path& p = it->path();
      if (it->is_symlink(ec)) {
        out[p] = "<link>";
      } else if (it->is_directory(ec)) {
        out[p] = "<dir>";
      } else if (it->is_regular_file(ec)) {
        // The sparse large files are only told by their size.
        const std::uintmax_t size = it->file_size(ec);
        out[p] = size > (1u << 20) ? "<" + std::to_string(size) + " bytes>"
                                   : Slurp(p).value_or("<unreadable>");
      } else {
        out[p] = "<special>";
      }
    }
    return out;
  }

  void MakeFifo(const std::string& rel) { ASSERT_EQ(::mkfifo(P(rel).c_str(), 0644), 0); }

  void MakeSocket(const std::string& rel) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(P(rel).size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, P(rel).c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // the socket file stays
  }

  // A sparse file one byte above the whole-read limit: large to read, cheap to make.
  void MakeHuge(const std::string& rel) {
    Put(rel, "");
    fs::resize_file(P(rel), static_cast<std::uintmax_t>(fileop::kMaxWholeFile) + 1);
  }
};

TEST_F(FileOpTest, CommonStepsComeFirst) {
  Put("note.txt", "hi");
  Put("{{name}}", "braces");
  const std::string outside = sandbox_ + "/outside/x.txt";
  struct Case {
    std::string target;
    nlohmann::json payload;
    bool ok;
    std::string want;
  } const cases[] = {
      {P("note.txt"), nullptr, false,
       "file_op: payload.operation is required (read|write|list|delete|exists)"},
      {P("note.txt"),
       {{"operation", ""}},
       false,
       "file_op: payload.operation is required (read|write|list|delete|exists)"},
      {P("note.txt"),
       {{"operation", 7}},
       false,
       "file_op: payload.operation is required (read|write|list|delete|exists)"},
      {P("note.txt"), {{"operation", "READ"}}, true, "hi"},
      // The runner fills the target; what reaches the step is taken as it is.
      {P("{{name}}"), {{"operation", "read"}}, true, "braces"},
      {P("note.txt"), {{"operation", " read"}}, false, R"(file_op: unknown operation " read")"},
      {P("note.txt"),
       {{"operation", "Frobnicate"}},
       false,
       R"(file_op: unknown operation "Frobnicate")"},
      {"", {{"operation", "read"}}, false, "file_op: empty path"},
      // The target is judged before the operation's name.
      {outside,
       {{"operation", "frobnicate"}},
       false,
       base::Sprintf(
           "file_op: %q is in a folder recipes may not use yet. To allow it, click \"Allow this folder\" on this step in Quen Engine (or add %s under 🔧 Programs & folders), then run the recipe again",
           outside, sandbox_ + "/outside")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.target << " " << c.payload.dump());
    Output out = Run(c.target, c.payload, {{"name", "note.txt"}});
    EXPECT_EQ(out.Success, c.ok);
    EXPECT_EQ(c.ok ? out.Data : out.Error, c.want);
    if (!c.ok) {
      EXPECT_EQ(out.Data, "");
    }
  }
  Output refused = Run(outside, {{"operation", "read"}});
  EXPECT_EQ(refused.Meta, (nlohmann::json{{"allow_folder", sandbox_ + "/outside"}}));
}

TEST_F(FileOpTest, ReadGivesTheTextOrASentence) {
  Put("plain.txt", "hello\nworld\n");
  Put("empty.txt", "");
  Put("with space \"quoted\".txt", "quoted name");
  Put("line\nbreak.txt", "newline name");
  Put("Überblick 日本語 😀.txt", "other scripts");
  fs::create_directory(P("folder"));
  MakeFifo("pipe");
  MakeSocket("sock");
  MakeHuge("huge.bin");
  struct Case {
    std::string name;
    bool ok;
    std::string want;
  } const cases[] = {
      {"plain.txt", true, "hello\nworld\n"},
      {"empty.txt", true, ""},
      {"with space \"quoted\".txt", true, "quoted name"},
      {"line\nbreak.txt", true, "newline name"},
      {"Überblick 日本語 😀.txt", true, "other scripts"},
      {"missing.txt", false, "file_op/read: open " + P("missing.txt") + ": " + kNotThere},
      {"folder", false, "file_op/read: read " + P("folder") + ": is a directory"},
      {"pipe", false, "file_op/read: " + notOrdinaryRead(P("pipe"))},
      {"sock", false, "file_op/read: " + notOrdinaryRead(P("sock"))},
      {"huge.bin", false, "file_op/read: " + tooLarge(P("huge.bin"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = Snapshot();
    Output out = Run(P(c.name), {{"operation", "read"}});
    EXPECT_EQ(out.Success, c.ok);
    EXPECT_EQ(c.ok ? out.Data : out.Error, c.want);
    EXPECT_TRUE(out.Meta.is_null());
    EXPECT_EQ(Snapshot(), before);
  }
}

TEST_F(FileOpTest, UnreadableFileIsRefused) {
  // Permission bits do not bind root, which is who runs the tests in CI.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  Put("locked.txt", "secret");
  fs::permissions(P("locked.txt"), fs::perms::none);
  for (const char* op : {"read", "read_csv", "read_json", "remember"}) {
    SCOPED_TRACE(op);
    Output out = Run(P("locked.txt"), {{"operation", op}});
    EXPECT_FALSE(out.Success);
    EXPECT_EQ(out.Error,
              std::string("file_op/") + op + ": open " + P("locked.txt") + ": Permission denied");
  }
}

TEST_F(FileOpTest, WriteTakesTheFirstContentKey) {
  struct Case {
    nlohmann::json content;  // the payload without "operation"
    std::string want;
  } const cases[] = {
      {{{"content", "hi {{name}}"}}, "hi Ann"},
      {{{"content", ""}, {"text", "hello"}}, "hello"},
      {{{"content", {{"a", 1}}}}, ""},
      {{{"text", ""}, {"data", "ignored"}}, ""},
      {{{"content", 5}, {"data", "d"}, {"body", "b"}}, "d"},
      {{{"body", "from body"}}, "from body"},
      {nlohmann::json::object(), ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.dump());
    nlohmann::json payload = c.content;
    payload["operation"] = "write";
    const std::string target = P("w" + std::to_string(n++) + ".txt");
    Put(target.substr(files_.size() + 1), "old text that is longer");
    Output out = Run(target, payload, {{"name", "Ann"}});
    EXPECT_TRUE(out.Success) << out.Error;
    EXPECT_EQ(out.Data, base::Sprintf("wrote %d bytes to %s", c.want.size(), target));
    EXPECT_EQ(Slurp(target), c.want);
  }
}

TEST_F(FileOpTest, WriteAndAppendMakeFoldersAndFiles) {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  Output out = Run(P("new/deeper/a b.txt"), {{"operation", "write"}, {"content", "one"}});
  ASSERT_TRUE(out.Success) << out.Error;
  EXPECT_EQ(Slurp(P("new/deeper/a b.txt")), "one");
  struct stat st {};
  ASSERT_EQ(::stat(P("new/deeper/a b.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
  ASSERT_EQ(::stat(P("new/deeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);

  out = Run(P("log/today.txt"), {{"operation", "append"}, {"text", "a"}});
  EXPECT_EQ(out.Data, "appended 1 bytes to " + P("log/today.txt"));
  out = Run(P("log/today.txt"), {{"operation", "append"}, {"text", "{{x}}"}}, {{"x", "bc"}});
  EXPECT_EQ(out.Data, "appended 2 bytes to " + P("log/today.txt"));
  EXPECT_EQ(Slurp(P("log/today.txt")), "abc");  // no line break is added
}

TEST_F(FileOpTest, TildeInTargetsAndDestinationsIsTheHomeFolder) {
  // home/files is P(""); "~/files/..." must land there, not in a folder named "~".
  struct Case {
    const char* target;
    nlohmann::json payload;
    std::string data;
  } const cases[] = {
      {"~/files/t.txt", {{"operation", "write"}, {"content", "hi"}}, "wrote 2 bytes to ~/files/t.txt"},
      {"~/files/t.txt", {{"operation", "read"}}, "hi"},
      {"~/files/t.txt",
       {{"operation", "copy"}, {"destination", "~/files/c.txt"}},
       "copied ~/files/t.txt → ~/files/c.txt (2 bytes)"},
      {"~/files/c.txt",
       {{"operation", "move"}, {"destination", "~/files/m.txt"}},
       "moved ~/files/c.txt to ~/files/m.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.payload.dump());
    Output out = Run(c.target, c.payload);
    ASSERT_TRUE(out.Success) << out.Error;
    EXPECT_EQ(out.Data, c.data);
  }
  EXPECT_EQ(Slurp(P("t.txt")), "hi");
  EXPECT_EQ(Slurp(P("m.txt")), "hi");
  EXPECT_FALSE(fs::exists(P("c.txt")));
  EXPECT_FALSE(fs::exists("~"));  // nothing under the working folder
}

TEST_F(FileOpTest, WriteAndAppendFailuresChangeNothing) {
  Put("afile", "x");
  fs::create_directory(P("folder"));
  MakeFifo("pipe");
  struct Case {
    std::string op;
    std::string target;
    std::string want;
  } const cases[] = {
      {"write", P("folder"), "file_op/write: open " + P("folder") + ": Is a directory"},
      {"write", P("afile/sub/new.txt"),
       "file_op/write: mkdir: " + P("afile") + ": Not a directory"},
      {"write", P("pipe"), "file_op/write: " + notOrdinaryWrite(P("pipe"))},
      {"append", P("folder"), "file_op/append: open " + P("folder") + ": Is a directory"},
      {"append", P("afile/sub/new.txt"),
       "file_op/append: mkdir: " + P("afile") + ": Not a directory"},
      {"append", P("pipe"), "file_op/append: " + notOrdinaryWrite(P("pipe"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.target);
    const auto before = Snapshot();
    Output out = Run(c.target, {{"operation", c.op}, {"content", "data"}});
    EXPECT_FALSE(out.Success);
    EXPECT_EQ(out.Error, c.want);
    EXPECT_EQ(Snapshot(), before);
  }
  // Protected and outside places are refused before anything is made.
  for (const std::string& target : {home_ + "/.ssh/authorized_keys", sandbox_ + "/outside/new/x"}) {
    SCOPED_TRACE(target);
    const auto before = Snapshot();
    Output out = Run(target, {{"operation", "write"}, {"content", "key"}});
    EXPECT_FALSE(out.Success);
    EXPECT_TRUE(out.Error.starts_with("file_op: \"" + target + "\" is in a")) << out.Error;
    EXPECT_EQ(Snapshot(), before);
  }
}

TEST_F(FileOpTest, DeleteAndExists) {
  Put("gone.txt", "x");
  Put("full/inside.txt", "x");
  fs::create_directory(P("empty"));
  struct Case {
    std::string name;
    bool ok;
    std::string want;
    bool stays;  // something is still at the path afterwards
  } const cases[] = {
      {"gone.txt", true, "deleted " + P("gone.txt"), false},
      {"empty", true, "deleted " + P("empty"), false},
      {"full", false, "file_op/delete: remove " + P("full") + ": Directory not empty", true},
      {"missing", false, "file_op/delete: remove " + P("missing") + ": " + kNotThere, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Output out = Run(P(c.name), {{"operation", "delete"}});
    EXPECT_EQ(out.Success, c.ok);
    EXPECT_EQ(c.ok ? out.Data : out.Error, c.want);
    Output exists = Run(P(c.name), {{"operation", "exists"}});
    EXPECT_TRUE(exists.Success);
    EXPECT_EQ(exists.Data, c.stays ? "true" : "false");
    EXPECT_EQ(exists.Meta, (nlohmann::json{{"exists", c.stays}}));
  }
  EXPECT_EQ(Run(P("full/inside.txt"), {{"operation", "exists"}}).Data, "true");
}

// Delete and move take a link they are pointed at, never the file or folder it points to; the
// link is judged where it lies, so one pointing into a protected place may still be removed.
TEST_F(FileOpTest, DeleteAndMoveActOnALinkItself) {
  Put("real.txt", "keep me");
  fs::create_directory(P("archive"));
  const std::string secret = home_ + "/.ssh/id_ed25519";
  fs::create_directories(home_ + "/.ssh");
  std::ofstream(secret) << "key";
  fs::create_symlink(P("real.txt"), P("to-real"));
  fs::create_symlink(secret, P("to-key"));
  fs::create_symlink(P("real.txt"), P("moving"));

  for (const char* link : {"to-real", "to-key"}) {
    SCOPED_TRACE(link);
    Output out = Run(P(link), {{"operation", "delete"}});
    ASSERT_TRUE(out.Success) << out.Error;
    EXPECT_EQ(out.Data, "deleted " + P(link));
    EXPECT_FALSE(fs::exists(fs::symlink_status(P(link))));
  }
  EXPECT_EQ(Slurp(P("real.txt")), "keep me");
  EXPECT_EQ(Slurp(secret), "key");

  Output moved = Run(P("moving"), {{"operation", "move"}, {"destination", P("archive")}});
  ASSERT_TRUE(moved.Success) << moved.Error;
  EXPECT_TRUE(fs::is_symlink(P("archive/moving")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(P("moving"))));
  EXPECT_EQ(Slurp(P("real.txt")), "keep me");

  // A link in a protected folder stays protected, whatever it points to.
  fs::create_symlink(P("real.txt"), home_ + "/.ssh/link");
  Output refused = Run(home_ + "/.ssh/link", {{"operation", "delete"}});
  EXPECT_FALSE(refused.Success);
  EXPECT_NE(refused.Error.find("is in a protected location"), std::string::npos) << refused.Error;
  EXPECT_TRUE(fs::is_symlink(home_ + "/.ssh/link"));
  // Reading through a link still reads what it points to.
  fs::create_symlink(P("real.txt"), P("reader"));
  EXPECT_EQ(Run(P("reader"), {{"operation", "read"}}).Data, "keep me");
}

class FileOpListTest : public FileOpTest {
 protected:
  void SetUp() override {
    FileOpTest::SetUp();
    for (const char* name : {"b.txt", "a.PDF", "c.JPG", "d.tif", "e.tiff", "Z.png"}) {
      Put(std::string("docs/") + name, name);
    }
    fs::create_directory(P("docs/sub"));
    fs::create_directory(P("nothing"));
  }
  std::vector<std::string> Docs(std::initializer_list<const char*> names) const {
    std::vector<std::string> out;
    for (const char* n : names) out.push_back(P("docs/") + n);
    return out;
  }
};

TEST_F(FileOpListTest, KeepsByKindAndDay) {
  // b.txt was last changed three days ago.
  const std::time_t old = std::time(nullptr) - 3 * 86400;
  const timespec times[2] = {{old, 0}, {old, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, P("docs/b.txt").c_str(), times, 0), 0);
  const auto files = Docs({"Z.png", "a.PDF", "b.txt", "c.JPG", "d.tif", "e.tiff"});
  struct Case {
    nlohmann::json payload;
    std::vector<std::string> want;
  } const cases[] = {
      {{}, files},
      {{{"type", ""}}, files},
      {{{"type", "FILE"}}, files},
      {{{"type", 3}}, files},
      {{{"type", "dir"}}, Docs({"sub"})},
      {{{"type", "image"}}, Docs({"Z.png", "c.JPG", "e.tiff"})},
      {{{"type", "any"}}, Docs({"Z.png", "a.PDF", "b.txt", "c.JPG", "d.tif", "e.tiff", "sub"})},
      {{{"filter", "*.pdf"}}, files},
      {{{"filter", "all"}}, files},
      {{{"filter", "today"}}, Docs({"Z.png", "a.PDF", "c.JPG", "d.tif", "e.tiff"})},
      {{{"filter", "created_today"}, {"type", "all"}},
       Docs({"Z.png", "a.PDF", "c.JPG", "d.tif", "e.tiff", "sub"})},
      {{{"filter", "Today"}}, files},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    nlohmann::json payload = c.payload.is_null() ? nlohmann::json::object() : c.payload;
    payload["operation"] = "list";
    Output out = Run(P("docs"), payload);
    ASSERT_TRUE(out.Success) << out.Error;
    EXPECT_EQ(out.Data, jsonList(c.want));
    EXPECT_EQ(out.Meta, (nlohmann::json{{"count", c.want.size()}}));
  }
}

TEST_F(FileOpListTest, EmptyMissingAndFileTargets) {
  Put("plain.txt", "x");
  struct Case {
    std::string target;
    bool ok;
    std::string want;
  } const cases[] = {
      {P("nothing"), true, "[]"},
      {P("missing"), false, "file_op/list: open " + P("missing") + ": " + kNotThere},
      {P("plain.txt"), false, "file_op/list: open " + P("plain.txt") + ": Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Output out = Run(c.target, {{"operation", "list"}});
    EXPECT_EQ(out.Success, c.ok);
    EXPECT_EQ(c.ok ? out.Data : out.Error, c.want);
    if (c.ok) {
      EXPECT_EQ(out.Meta, (nlohmann::json{{"count", 0}}));
    }
  }
}

TEST_F(FileOpListTest, SavesTheListIntoAFileTarget) {
  Output out = Run(
      P("lists/docs.txt"),
      {{"operation", "list"}, {"folder", "  "}, {"directory", " {{where}}\t"}, {"type", "image"}},
      {{"where", P("docs")}});
  ASSERT_TRUE(out.Success) << out.Error;
  const auto images = Docs({"Z.png", "c.JPG", "e.tiff"});
  EXPECT_EQ(out.Data, "listed 3 files and saved the list to " + P("lists/docs.txt"));
  EXPECT_EQ(out.Meta, (nlohmann::json{{"count", 3}, {"files", images}}));
  EXPECT_EQ(Slurp(P("lists/docs.txt")),
            images[0] + "\r\n" + images[1] + "\r\n" + images[2] + "\r\n");

  // A target that is a folder is listed itself; the folder keys do not count then.
  out = Run(P("docs"), {{"operation", "list"}, {"folder", P("nothing")}, {"type", "dir"}});
  EXPECT_EQ(out.Data, jsonList(Docs({"sub"})));

  // A named folder outside the allowed places is refused, and no list file is written.
  const auto before = Snapshot();
  out = Run(P("lists/out.txt"), {{"operation", "list"}, {"source", sandbox_ + "/outside"}});
  EXPECT_FALSE(out.Success);
  EXPECT_EQ(out.Meta, (nlohmann::json{{"allow_folder", sandbox_ + "/outside"}}));
  out = Run(P("lists/out.txt"), {{"operation", "list"}, {"path", P("missing")}});
  EXPECT_EQ(out.Error, "file_op/list: open " + P("missing") + ": " + kNotThere);
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(FileOpListTest, TodayIsThePersonsOwnCalendarDay) {
  {
    test::ScopedEnv tz;
    tz.Set("TZ", "<-12>12");  // twelve hours behind UTC, no summer time
    const std::time_t now = std::time(nullptr);
    const std::time_t utcStart = now - now % 86400;
    const std::time_t local = now - 12 * 3600;
    const std::time_t localStart = local - local % 86400 + 12 * 3600;
    ASSERT_NE(localStart, utcStart);
    // The local day starts twelve hours before or after the UTC day, so counting UTC days would
    // keep both files or neither.
    const std::time_t inLocal = localStart + 60, outLocal = localStart - 60;
    ASSERT_EQ(inLocal >= utcStart, outLocal >= utcStart);
    Put("day/in.txt", "");
    Put("day/out.txt", "");
    const timespec in[2] = {{inLocal, 0}, {inLocal, 0}};
    const timespec out[2] = {{outLocal, 0}, {outLocal, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, P("day/in.txt").c_str(), in, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, P("day/out.txt").c_str(), out, 0), 0);
    Output listed = Run(P("day"), {{"operation", "list"}, {"filter", "today"}});
    EXPECT_EQ(listed.Data, jsonList({P("day/in.txt")}));
  }
  ::tzset();  // back to the machine's zone for the tests that follow
}

TEST_F(FileOpListTest, FolderChangingWhileListed) {
  fs::create_directory(P("busy"));
  Put("busy/keep-1", "");
  Put("busy/keep-2", "");
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int i = 0; !stop.load(); i = (i + 1) % 50) {
      const std::string name = P("busy/churn-" + std::to_string(i));
      std::ofstream(name) << i;
      std::error_code ec;
      fs::remove(P("busy/churn-" + std::to_string((i + 25) % 50)), ec);
    }
  });
  for (int round = 0; round < 100; ++round) {
    Output out = Run(P("busy"), {{"operation", "list"}});
    ASSERT_TRUE(out.Success) << out.Error;
    auto paths = base::ParseJSON(out.Data);
    ASSERT_TRUE(paths && paths->is_array()) << out.Data;
    EXPECT_EQ(out.Meta["count"], paths->size());
    std::vector<std::string> seen = paths->get<std::vector<std::string>>();
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_NE(std::find(seen.begin(), seen.end(), P("busy/keep-1")), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), P("busy/keep-2")), seen.end());
    for (const std::string& p : seen) EXPECT_TRUE(p.starts_with(P("busy/"))) << p;
  }
  stop = true;
  churn.join();
}

TEST_F(FileOpTest, CopyStreamsAndReplaces) {
  Put("a.txt", "alpha");
  Put("old.txt", "old content");
  struct Case {
    nlohmann::json payload;
    std::string dest;
  } const cases[] = {
      {{{"destination", P("out/deep/copy.txt")}}, P("out/deep/copy.txt")},
      {{{"destination", P("old.txt")}}, P("old.txt")},
      {{{"destination", "{{d}}"}}, P("name with \"quotes\" and\nline.txt")},
      {{{"destination", P("Überblick 日本語.txt")}}, P("Überblick 日本語.txt")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    nlohmann::json payload = c.payload;
    payload["operation"] = "copy";
    Output out = Run(P("a.txt"), payload, {{"d", P("name with \"quotes\" and\nline.txt")}});
    ASSERT_TRUE(out.Success) << out.Error;
    EXPECT_EQ(out.Data, "copied " + P("a.txt") + " → " + c.dest + " (5 bytes)");
    EXPECT_EQ(Slurp(c.dest), "alpha");
    EXPECT_EQ(Slurp(P("a.txt")), "alpha");
  }
  // No working file is left beside a destination.
  for (const auto& e : fs::directory_iterator(files_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".korvo-copy-")) << e.path();
  }
}

TEST_F(FileOpTest, CopyFailuresChangeNothing) {
  Put("a.txt", "alpha");
  Put("dest/existing.txt", "keep");
  MakeFifo("pipe");
  MakeHuge("huge.bin");
  struct Case {
    std::string source;
    nlohmann::json payload;
    std::string want;
  } const cases[] = {
      {P("a.txt"), {{"to", P("b.txt")}}, "file_op/copy: payload.destination is required"},
      {P("a.txt"), {{"destination", ""}}, "file_op/copy: payload.destination is required"},
      {P("missing.txt"),
       {{"destination", P("b.txt")}},
       base::Sprintf("file_op/copy: read %q: open %s: %s", P("missing.txt"), P("missing.txt"),
                     kNotThere)},
      {P("pipe"),
       {{"destination", P("b.txt")}},
       base::Sprintf("file_op/copy: read %q: %s", P("pipe"), notOrdinaryRead(P("pipe")))},
      {P("huge.bin"),
       {{"destination", P("b.txt")}},
       base::Sprintf("file_op/copy: read %q: %s", P("huge.bin"), tooLarge(P("huge.bin")))},
      {P("a.txt"),
       {{"destination", P("dest")}},
       base::Sprintf("file_op/copy: write %q: open %s: Is a directory", P("dest"), P("dest"))},
      {P("a.txt"),
       {{"destination", P("a.txt/inside.txt")}},
       "file_op/copy: mkdir: " + P("a.txt") + ": Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " " + c.payload.dump());
    nlohmann::json payload = c.payload;
    payload["operation"] = "copy";
    const auto before = Snapshot();
    Output out = Run(c.source, payload);
    EXPECT_FALSE(out.Success);
    EXPECT_EQ(out.Error, c.want);
    EXPECT_EQ(Snapshot(), before);
  }
  Output out = Run(P("a.txt"), {{"operation", "copy"}, {"destination", sandbox_ + "/outside/a"}});
  EXPECT_EQ(out.Meta, (nlohmann::json{{"allow_folder", sandbox_ + "/outside"}}));
}

TEST_F(FileOpTest, MovePlacesTheFile) {
  fs::create_directory(P("archive"));
  struct Case {
    std::string name;  // the file moved, made fresh for each case
    nlohmann::json payload;
    std::string shown;  // the final destination in the answer
  } const cases[] = {
      {"m1.txt", {{"destination", P("archive")}}, P("archive") + "/m1.txt"},
      {"m2.txt", {{"to", P("new folder")}}, P("new folder") + "/m2.txt"},
      {"m3.txt", {{"destination", ""}, {"to", P("renamed.md")}}, P("renamed.md")},
      {"m4.txt", {{"destination", "{{where}}/x.v2.txt"}}, P("sub/x.v2.txt")},
      {"name with \"quotes\".txt",
       {{"destination", P("archive/Überblick 日本語.txt")}},
       P("archive/Überblick 日本語.txt")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.payload.dump());
    Put(c.name, c.name);
    nlohmann::json payload = c.payload;
    payload["operation"] = "move";
    Output out = Run(P(c.name), payload, {{"where", P("sub")}});
    ASSERT_TRUE(out.Success) << out.Error;
    EXPECT_EQ(out.Data, "moved " + P(c.name) + " to " + c.shown);
    EXPECT_EQ(Slurp(c.shown), c.name);
    EXPECT_FALSE(fs::exists(P(c.name)));
  }
}

TEST_F(FileOpTest, MoveFailuresChangeNothing) {
  Put("a.txt", "alpha");
  Put("b.txt", "beta");
  Put("archive/a.txt", "older alpha");
  struct Case {
    std::string source;
    nlohmann::json payload;
    std::string want;
  } const cases[] = {
      {P("a.txt"), nlohmann::json::object(), "file_op/move: payload.destination is required"},
      {P("a.txt"),
       {{"destination", ""}, {"to", ""}},
       "file_op/move: payload.destination is required"},
      {P("a.txt"),
       {{"destination", P("b.txt")}},
       "file_op/move: there is already a file at " + P("b.txt") + "; nothing was moved"},
      {P("a.txt"),
       {{"to", P("archive")}},
       "file_op/move: there is already a file at " + P("archive") + "/a.txt; nothing was moved"},
      {P("missing.txt"),
       {{"to", P("newplace")}},
       base::Sprintf("file_op/move: rename %s %s: %s", P("missing.txt"), P("newplace/missing.txt"),
                     kNotThere)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " " + c.payload.dump());
    nlohmann::json payload = c.payload;
    payload["operation"] = "move";
    const auto before = Snapshot();
    Output out = Run(c.source, payload);
    EXPECT_FALSE(out.Success);
    EXPECT_EQ(out.Error, c.want);
    EXPECT_EQ(Snapshot(), before);
  }
  // The place made from the folder and the file's name is judged too: here a link left there
  // points outside the allowed folders.
  Put("m.txt", "m");
  fs::create_directory(P("links"));
  fs::create_symlink(sandbox_ + "/outside/elsewhere.txt", P("links/m.txt"));
  const auto before = Snapshot();
  Output out = Run(P("m.txt"), {{"operation", "move"}, {"to", P("links")}});
  EXPECT_FALSE(out.Success);
  EXPECT_EQ(out.Meta, (nlohmann::json{{"allow_folder", sandbox_ + "/outside"}}));
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(FileOpTest, MoveNeverReplacesAFileThatAppearsLate) {
  // The check before the rename cannot see a file made after it; the rename itself refuses.
  Put("from.txt", "from");
  Put("late.txt", "made by another program");
  std::string err;
  EXPECT_EQ(sysutil::MoveNoReplace(P("from.txt"), P("late.txt"), &err), sysutil::MoveResult::kExists);
  EXPECT_EQ(Slurp(P("from.txt")), "from");
  EXPECT_EQ(Slurp(P("late.txt")), "made by another program");
  EXPECT_EQ(sysutil::MoveNoReplace(P("from.txt"), P("free.txt"), &err), sysutil::MoveResult::kMoved);
  EXPECT_EQ(Slurp(P("free.txt")), "from");
  EXPECT_FALSE(fs::exists(P("from.txt")));
}

TEST_F(FileOpTest, ReadCSV) {
  struct Case {
    std::string name;
    std::string content;
    bool ok;
    std::string want;  // Data when ok, else Error
    int rows;
  } const cases[] = {
      {"plain", "name,age\nAnn,30\nBob,41\n", true,
       R"([{"age":"30","name":"Ann"},{"age":"41","name":"Bob"}])", 2},
      {"quoted",
       "name,note\r\n\"Ann\",\"says \"\"hi\"\", then, leaves\"\r\n\"Bob\",\"two\nlines\"\r\n", true,
       R"([{"name":"Ann","note":"says \"hi\", then, leaves"},{"name":"Bob","note":"two\nlines"}])",
       2},
      {"blank lines", "a\n\n1\r\n\n2", true, R"([{"a":"1"},{"a":"2"}])", 2},
      {"bad quote in row 3", "h1,h2\n1,2\n3,4\n5,x\"y\n6,7\n", true,
       R"([{"h1":"1","h2":"2"},{"h1":"3","h2":"4"}])", 2},
      {"extra field in row 3", "a,b\n1,2\n3,4\n5,6,7\n8,9\n", true,
       R"([{"a":"1","b":"2"},{"a":"3","b":"4"}])", 2},
      {"open quote at the end", "a\n1\n\"never closed\n", true, R"([{"a":"1"}])", 1},
      {"byte-order mark", "\xEF\xBB\xBFid,v\n1,x\n", true,
       "[{\"v\":\"x\",\"\xEF\xBB\xBFid\":\"1\"}]", 1},
      {"repeated header", "k,k\n1,2\n", true, R"([{"k":"2"}])", 1},
      {"leading space", "a, b\n1, 2\n", true, R"([{" b":" 2","a":"1"}])", 1},
      {"header only", "a,b", true, "[]", 0},
      {"empty", "", false, "file_op/read_csv: read header: the file is empty", 0},
      {"bare quote in header", "na\"me,x\n", false,
       R"(file_op/read_csv: read header: parse error on line 1, column 3: bare " in non-quoted field)",
       0},
      {"stray quote in header", "\"a\"b,c\n", false,
       R"(file_op/read_csv: read header: parse error on line 1, column 3: extraneous or missing " in quoted-field)",
       0},
      {"header never closed", "\n\"a,\nb\n", false,
       R"(file_op/read_csv: read header: record on line 2; parse error on line 3, column 3: extraneous or missing " in quoted-field)",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = P(c.name + ".csv");
    Put(c.name + ".csv", c.content);
    Output out = Run(file, {{"operation", "read_csv"}});
    EXPECT_EQ(out.Success, c.ok);
    EXPECT_EQ(c.ok ? out.Data : out.Error, c.want);
    if (c.ok) {
      EXPECT_EQ(out.Meta, (nlohmann::json{{"row_count", c.rows}}));
    }
  }
  fs::create_directory(P("folder.csv"));
  EXPECT_EQ(Run(P("folder.csv"), {{"operation", "read_csv"}}).Error,
            "file_op/read_csv: read " + P("folder.csv") + ": is a directory");
  EXPECT_EQ(Run(P("missing.csv"), {{"operation", "read_csv"}}).Error,
            "file_op/read_csv: open " + P("missing.csv") + ": " + kNotThere);
}

TEST_F(FileOpTest, ReadJSON) {
  Put("user.json",
      R"({"user": {"name": "Ann", "tags": ["a"]}, "items": [1, 2], "n": 1.5, "t": "<a&b>"})");
  Put("broken.json", "{oops");
  Put("empty.json", "");
  struct Case {
    std::string file;
    nlohmann::json path;  // null: no "path" key
    bool ok;
    std::string want;
  } const cases[] = {
      {"user.json", nullptr, true,
       R"({"user": {"name": "Ann", "tags": ["a"]}, "items": [1, 2], "n": 1.5, "t": "<a&b>"})"},
      {"user.json", "", true,
       R"({"user": {"name": "Ann", "tags": ["a"]}, "items": [1, 2], "n": 1.5, "t": "<a&b>"})"},
      {"user.json", "user.name", true, "Ann"},
      {"user.json", "user.tags", true, R"(["a"])"},
      {"user.json", "n", true, "1.5"},
      {"user.json", "t", true, "<a&b>"},
      {"user.json", "items", true, "[1,2]"},
      {"user.json", "user.age", false,
       R"(file_op/read_json: path "user.age": key "age" not found)"},
      {"user.json", "user.name.first", false,
       R"(file_op/read_json: path "user.name.first": not an object at "first")"},
      {"user.json", "items.0", false, R"(file_op/read_json: path "items.0": not an object at "0")"},
      {"broken.json", nullptr, true, "{oops"},
      {"broken.json", "a", false, "file_op/read_json: parse: " + base::ParseJSON("{oops").error()},
      {"empty.json", "a", false, "file_op/read_json: parse: " + base::ParseJSON("").error()},
      {"missing.json", nullptr, false,
       "file_op/read_json: open " + P("missing.json") + ": " + kNotThere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.path.dump());
    nlohmann::json payload = {{"operation", "read_json"}};
    if (!c.path.is_null()) payload["path"] = c.path;
    Output out = Run(P(c.file), payload);
    EXPECT_EQ(out.Success, c.ok);
    EXPECT_EQ(c.ok ? out.Data : out.Error, c.want);
  }
  Output nested = Run(P("user.json"), {{"operation", "read_json"}, {"path", "user"}});
  EXPECT_EQ(nested.Data, R"({"name":"Ann","tags":["a"]})");
}

TEST_F(FileOpTest, RememberComparesAndKeeps) {
  struct Case {
    std::string value;
    std::string want;
    std::string stored;
  } const cases[] = {
      {"  BTC   at\t80000 \n", "first", "BTC at 80000"},
      {"BTC at 80000", "same", "BTC at 80000"},
      {"BTC\u00A0at\u300080000", "same", "BTC at 80000"},
      {"BTC at {{price}}", "changed", "BTC at 79000"},
      {"", "changed", ""},
      {"", "same", ""},
  };
  const std::string file = P("state/btc last.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Output out = Run(file, {{"operation", "remember"}, {"value", c.value}}, {{"price", "79000"}});
    ASSERT_TRUE(out.Success) << out.Error;
    EXPECT_EQ(out.Data, c.want);
    EXPECT_EQ(Slurp(file), c.stored);
  }
  fs::create_directory(P("folder"));
  const auto before = Snapshot();
  Output out = Run(P("folder"), {{"operation", "remember"}, {"value", "x"}});
  EXPECT_EQ(out.Error, "file_op/remember: read " + P("folder") + ": is a directory");
  MakeFifo("pipe");
  out = Run(P("pipe"), {{"operation", "remember"}, {"value", "x"}});
  EXPECT_EQ(out.Error, "file_op/remember: " + notOrdinaryRead(P("pipe")));
  std::error_code ec;
  fs::remove(P("pipe"), ec);
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(FileOpTest, ReadDocument) {
  Put("doc.txt", "  Hello world, plain text.  \n");
  Put("picture.png", std::string("\x89PNG\r\n\x1a\n", 8) + "rest");
  Put("fake.docx", "PK\x03\x04 not really a zip");
  fs::create_directory(P("folder"));
  // A Word file whose only paragraph is empty: read with a note about it.
  {
    int err = 0;
    zip_t* z = zip_open(P("blank.docx").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    static const char kXML[] =
        R"(<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p></w:p></w:body></w:document>)";
    zip_source_t* src = zip_source_buffer(z, kXML, sizeof kXML - 1, 0);
    ASSERT_GE(zip_file_add(z, "word/document.xml", src, ZIP_FL_OVERWRITE), 0);
    ASSERT_EQ(zip_close(z), 0);
  }
  const std::string cut = "\n\n[The file is longer than this. Only the first part was read.]";
  struct Case {
    std::string file;
    nlohmann::json max_chars;  // null: no key
    bool ok;
    std::string want;
  } const cases[] = {
      {"doc.txt", nullptr, true, "Hello world, plain text."},
      {"doc.txt", 5, true, "Hello" + cut},
      {"doc.txt", 5.9, true, "Hello" + cut},
      {"doc.txt", 0, true, "Hello world, plain text."},
      {"doc.txt", -3, true, "Hello world, plain text."},
      {"doc.txt", "5", true, "Hello world, plain text."},
      {"blank.docx", nullptr, true,
       "[Note: The Word file has no plain text in it. It may hold only pictures or tables.]\n\n"},
      {"missing.pdf", nullptr, false,
       "file_op/read_document: that file is not there: " + P("missing.pdf")},
      {"folder", nullptr, false,
       "file_op/read_document: that is a folder, not a file: " + P("folder")},
      {"picture.png", nullptr, false,
       "file_op/read_document: this is a picture or a scan. Reading text out of pictures is not built in yet"},
      {"fake.docx", nullptr, false,
       "file_op/read_document: this is not a readable Word (.docx) file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.max_chars.dump());
    nlohmann::json payload = {{"operation", "read_document"}};
    if (!c.max_chars.is_null()) payload["max_chars"] = c.max_chars;
    Output out = Run(P(c.file), payload);
    EXPECT_EQ(out.Success, c.ok);
    EXPECT_EQ(c.ok ? out.Data : out.Error, c.want);
  }
}

TEST(FileOpRegistry, DefaultRegistryHasTheFileStep) {
  auto registry = NewDefaultRegistry({});
  EXPECT_NE(std::dynamic_pointer_cast<FileOpHandler>(registry->Lookup("file_op")), nullptr);
}

}  // namespace
}  // namespace korvo::handlers
