// Files on disk: reads that refuse what is not a regular file, replacement that never leaves a
// cut file, moves that never replace, and a lock other processes honour.
#include "sysutil/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace korvo::sysutil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets a fresh folder under /tmp, named from the process id and a random mkdtemp suffix,
// and removed afterwards with everything left in it.
class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/korvo-files-" + std::to_string(::getpid()) + "-XXXXXX";
    // mkdtemp fills the six X's in place, so the template must be a writable buffer; tmpl then
    // holds the created path.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form keeps teardown from throwing when removal fails.
    fs::remove_all(dir_, ec);
  }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  // Binary mode keeps the content byte for byte; an existing file is truncated.
  void Put(const std::string& name, const std::string& content) const {
    std::ofstream(P(name), std::ios::binary) << content;
  }
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static unsigned ModeOf(const std::string& path) {
    // lstat, so a link reports its own mode; the mask keeps the permission bits with setuid,
    // setgid and sticky.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // Every name in the folder, so a test can see that no temporary file was left behind.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
      names.push_back(e.path().filename().string());
    // Sorted so comparisons do not depend on the folder's listing order.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

// An unknown number is expected as "Unknown error" followed by the number, not as an empty string.
TEST(ErrnoTextTest, GivesTheSystemSentence) {
  struct Case {
    int err;
    const char* want;
  } const cases[] = {
      {ENOENT, "No such file or directory"},
      {EACCES, "Permission denied"},
      {EISDIR, "Is a directory"},
      {ELOOP, "Too many levels of symbolic links"},
      {EXDEV, "Invalid cross-device link"},
      {99999, "Unknown error 99999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(ErrnoText(c.err), c.want);
  }
}

TEST_F(FilesTest, ReadWholeReadsRegularFilesAndRefusesTheRest) {
  Put("plain.txt", "hello\nworld");
  Put("empty.txt", "");
  Put("big.bin", std::string(3000, 'x'));
  fs::create_directory(P("folder"));
  ASSERT_EQ(::mkfifo(P("pipe").c_str(), 0600), 0);  // no writer: opening it must not hang
  fs::create_symlink(P("plain.txt"), P("link.txt"));
  // A cap equal to the size (3000 of 3000) passes and 2048 fails; the expected message gives the
  // cap in whole MiB, so 2048 bytes shows as 0. A folder is expected to fail at read, the other
  // failures at open.
  struct Case {
    std::string path;
    std::int64_t cap;
    bool no_follow;
    bool ok;
    // Compared only when ok is false; the success rows leave it defaulted.
    ReadFault fault;
    std::string want;  // the content, or the error's message
  } const cases[] = {
      {P("plain.txt"), kNoLimit, false, true, {}, "hello\nworld"},
      {P("empty.txt"), kNoLimit, false, true, {}, ""},
      {P("big.bin"), 3000, false, true, {}, std::string(3000, 'x')},
      {P("link.txt"), kNoLimit, false, true, {}, "hello\nworld"},
      {P("missing.txt"), kNoLimit, false, false, ReadFault::kMissing,
       "open " + P("missing.txt") + ": No such file or directory"},
      {P("folder"), kNoLimit, false, false, ReadFault::kFolder,
       "read " + P("folder") + ": is a directory"},
      {P("pipe"), kNoLimit, false, false, ReadFault::kNotRegular,
       P("pipe") + " is not a regular file"},
      {"/dev/null", kNoLimit, false, false, ReadFault::kNotRegular,
       "/dev/null is not a regular file"},
      {P("big.bin"), 2048, false, false, ReadFault::kTooLarge,
       P("big.bin") + " is larger than 0 MiB"},
      {P("link.txt"), kNoLimit, true, false, ReadFault::kOpen,
       "open " + P("link.txt") + ": Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.no_follow ? " (no links)" : ""));
    auto got = ReadWhole(c.path, c.cap, c.no_follow);
    // ASSERT stops at the first case whose success differs, printing the content or the message
    // that came instead.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().message);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().fault, c.fault);
      EXPECT_EQ(got.error().message, c.want);
    }
  }
}

TEST_F(FilesTest, ReadHeadGivesTheFirstBytesOnly) {
  Put("f.txt", "0123456789");
  // A count below the size cuts; one above it gives the whole file without error.
  auto head = ReadHead(P("f.txt"), 4);
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(*head, "0123");
  auto whole = ReadHead(P("f.txt"), 100);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, "0123456789");
}

TEST_F(FilesTest, StatTellsKindsLinksAndIdentity) {
  Put("a.txt", "abc");
  // A hard link, so a.txt and b.txt share one inode and a link count of 2.
  ASSERT_EQ(::link(P("a.txt").c_str(), P("b.txt").c_str()), 0);
  fs::create_directory(P("folder"));
  fs::create_symlink(P("a.txt"), P("sym"));
  ASSERT_EQ(::mkfifo(P("pipe").c_str(), 0600), 0);
  // follow picks whether a link is described by its target or by itself; a path through a regular
  // file, such as a.txt/under, is expected to read as missing rather than fail.
  struct Case {
    std::string path;
    bool follow;
    FileKind kind;
  } const cases[] = {
      {P("a.txt"), true, FileKind::kRegular},       {P("folder"), true, FileKind::kFolder},
      {P("sym"), true, FileKind::kRegular},         {P("sym"), false, FileKind::kLink},
      {P("pipe"), true, FileKind::kOther},          {P("none"), true, FileKind::kMissing},
      {P("a.txt/under"), true, FileKind::kMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto info = Stat(c.path, c.follow);
    // Stat succeeds for every case, the missing ones included; only kind tells them apart.
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->kind, c.kind);
  }
  auto a = Stat(P("a.txt"));
  auto b = Stat(P("b.txt"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->links, 2u);
  EXPECT_EQ(a->size, 3);
  EXPECT_EQ(a->inode, b->inode);
  EXPECT_EQ(a->device, b->device);
}

TEST_F(FilesTest, ReplaceFileAtomicSetsTheModeAndLeavesNothingBeside) {
  // With umask 077 a mode taken through the umask would come out 0600 for the 0644 cases, so the
  // expected modes show the mode is set explicitly.
  const mode_t old_mask = ::umask(077);  // the mode must not depend on the umask
  Put("keep.txt", "old");
  ASSERT_EQ(::chmod(P("keep.txt").c_str(), 0640), 0);
  Put("exact.txt", "old");
  ASSERT_EQ(::chmod(P("exact.txt").c_str(), 0600), 0);
  // kExactly applies the given mode even over an existing 0600 file; kKeepExisting keeps 0640 on
  // keep.txt and uses the given 0644 only for a new file.
  struct Case {
    std::string name;
    unsigned mode;
    ModeRule rule;
    unsigned want_mode;
  } const cases[] = {
      {"new.txt", 0644, ModeRule::kExactly, 0644},
      {"new-private.txt", 0600, ModeRule::kExactly, 0600},
      {"exact.txt", 0644, ModeRule::kExactly, 0644},
      {"keep.txt", 0644, ModeRule::kKeepExisting, 0640},
      {"new-kept.txt", 0644, ModeRule::kKeepExisting, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ReplaceFileAtomic(P(c.name), "new " + c.name, c.mode, c.rule));
    EXPECT_EQ(Slurp(P(c.name)), "new " + c.name);
    EXPECT_EQ(ModeOf(P(c.name)), c.want_mode);
  }
  ::umask(old_mask);
  // Only the five targets remain: no temporary is left from any of the replacements.
  EXPECT_EQ(Names(), (std::vector<std::string>{"exact.txt", "keep.txt", "new-kept.txt",
                                               "new-private.txt", "new.txt"}));
}

TEST_F(FilesTest, ReplaceFileAtomicReplacesALinkInsteadOfWritingThroughIt) {
  Put("target.txt", "precious");
  fs::create_symlink(P("target.txt"), P("link.txt"));
  // The link is replaced by a regular file, so target.txt keeps its content.
  ASSERT_TRUE(ReplaceFileAtomic(P("link.txt"), "new", 0644));
  EXPECT_EQ(Slurp(P("target.txt")), "precious");
  EXPECT_FALSE(fs::is_symlink(P("link.txt")));
  EXPECT_EQ(Slurp(P("link.txt")), "new");
}

TEST_F(FilesTest, ReplaceFileAtomicFailureKeepsTheOldFileAndNoTemporary) {
  // A folder where the file should go: the rename fails after everything was written.
  fs::create_directory(P("taken"));
  Put("taken/inside.txt", "still here");
  Status put = ReplaceFileAtomic(P("taken"), "new", 0644);
  ASSERT_FALSE(put);
  // The message names both sides of the rename: the temporary beside the target, whose name starts
  // with taken.tmp-, and the target, with the system sentence.
  EXPECT_TRUE(put.error().starts_with("rename " + P("taken.tmp-"))) << put.error();
  EXPECT_TRUE(put.error().ends_with(" " + P("taken") + ": Is a directory")) << put.error();
  EXPECT_EQ(Slurp(P("taken/inside.txt")), "still here");
  // A missing folder: nothing can be opened beside the target.
  Status missing = ReplaceFileAtomic(P("no-folder/f.txt"), "new", 0644);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("open " + P("no-folder/f.txt.tmp-"))) << missing.error();
  EXPECT_TRUE(missing.error().ends_with(": No such file or directory")) << missing.error();
  // Neither failure leaves its temporary, and no-folder is not created.
  EXPECT_EQ(Names(), std::vector<std::string>{"taken"});
}

TEST_F(FilesTest, ReplaceFileAtomicFromManyThreadsLeavesOneWholeVersion) {
  // Each writer's content is long and uniform, so a mix of two writes or a cut one shows.
  constexpr int kThreads = 6;
  constexpr int kRounds = 6;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string content(200000, static_cast<char>('a' + t));
      for (int i = 0; i < kRounds; ++i) {
        if (!ReplaceFileAtomic(P("shared.txt"), content, 0644)) ++failures;
        const std::string seen = Slurp(P("shared.txt"));
        // Another writer's letter may be seen; only a size other than 200000 or a second letter
        // counts. The size test comes first, so front() is never called on an empty string.
        if (seen.size() != content.size() ||
            seen.find_first_not_of(seen.front()) != std::string::npos) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // No temporary is left even with writers racing.
  EXPECT_EQ(Names(), std::vector<std::string>{"shared.txt"});
}

TEST_F(FilesTest, AppendFileCreatesThenAppends) {
  ASSERT_TRUE(AppendFile(P("log.txt"), "one\n", 0600));
  ASSERT_TRUE(AppendFile(P("log.txt"), "two\n", 0644));
  EXPECT_EQ(Slurp(P("log.txt")), "one\ntwo\n");
  // The file is created 0600 and keeps that mode: the 0644 of the second call does not apply to an
  // existing file.
  EXPECT_EQ(ModeOf(P("log.txt")) & 0077, 0u);  // created private; a later mode does not apply
  Status bad = AppendFile(P("none/log.txt"), "x", 0600);
  ASSERT_FALSE(bad);
  // A missing folder is not created; the message names the path and the system sentence.
  EXPECT_EQ(bad.error(), "open " + P("none/log.txt") + ": No such file or directory");
}

TEST_F(FilesTest, MakeDirsWithModeCreatesMissingFoldersOnly) {
  fs::create_directory(P("old"));
  ASSERT_EQ(::chmod(P("old").c_str(), 0755), 0);
  // umask 0, so the 0700 found on the new folders is the asked mode, not the umask's doing.
  const mode_t old_mask = ::umask(0);
  ASSERT_TRUE(MakeDirsWithMode(P("old/new/deeper"), 0700));
  ::umask(old_mask);
  // An existing folder keeps its 0755.
  EXPECT_EQ(ModeOf(P("old")), 0755u);
  EXPECT_EQ(ModeOf(P("old/new")), 0700u);
  EXPECT_EQ(ModeOf(P("old/new/deeper")), 0700u);
  Put("file", "x");
  Status through_file = MakeDirsWithMode(P("file/sub"), 0700);
  ASSERT_FALSE(through_file);
  // The error names the path asked for, reached through a regular file.
  EXPECT_EQ(through_file.error(), "mkdir " + P("file/sub") + ": Not a directory");
}

TEST_F(FilesTest, WriteTempFileKeepsTheSuffixAndIsPrivate) {
  test::ScopedEnv env;
  // TMPDIR points the temporary files into the test folder, where TearDown removes them.
  env.Set("TMPDIR", dir_.c_str());
  auto path = WriteTempFile("korvo-test-", ".pdf", "%PDF-1.4");
  ASSERT_TRUE(path) << path.error();
  EXPECT_TRUE(path->starts_with(dir_ + "/korvo-test-")) << *path;
  EXPECT_TRUE(path->ends_with(".pdf")) << *path;
  EXPECT_EQ(Slurp(*path), "%PDF-1.4");
  EXPECT_EQ(ModeOf(*path), 0600u);
  ASSERT_TRUE(RemoveEntry(*path));
  EXPECT_FALSE(fs::exists(*path));
  // A second removal fails, and its error is the errno value itself, ENOENT.
  auto again = RemoveEntry(*path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ENOENT);
}

TEST_F(FilesTest, TempFileTakesPiecesAndGoesAwayUnlessKept) {
  test::ScopedEnv env;
  env.Set("TMPDIR", dir_.c_str());
  std::string gone;
  {
    // An empty suffix is allowed.
    auto file = TempFile::Create("korvo-test-", "");
    ASSERT_TRUE(file) << file.error();
    gone = file->Path();
    EXPECT_TRUE(gone.starts_with(dir_ + "/korvo-test-")) << gone;
    ASSERT_TRUE(file->Write("one "));
    ASSERT_TRUE(file->Write("two"));
    ASSERT_TRUE(file->Close());
    EXPECT_EQ(Slurp(gone), "one two");
    EXPECT_EQ(ModeOf(gone), 0600u);
    // A write after the close fails and says which file.
    auto late = file->Write("three");
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().starts_with("write " + gone + ": ")) << late.error();
  }
  // Leaving the block destroys the TempFile, which is expected to remove its file.
  EXPECT_FALSE(fs::exists(gone));

  std::string kept;
  {
    auto file = TempFile::Create("korvo-test-", ".txt");
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(file->Write("stays"));
    // Keep gives the path and stops the removal; the kept file goes with the test folder in
    // TearDown.
    kept = file->Keep();
  }
  EXPECT_EQ(Slurp(kept), "stays");
}

TEST_F(FilesTest, CommitNoReplaceTakesOnlyAFreeName) {
  Put("taken.txt", "already");
  fs::create_symlink(P("victim.txt"), P("link.txt"));
  // The new file is written beside taken.txt under a temporary name and waits there until
  // committed.
  auto file = NewFileBeside::Create(P("taken.txt"), 0644);
  ASSERT_TRUE(file) << file.error();
  ASSERT_TRUE(file->Write("new"));
  ASSERT_TRUE(file->Finish());
  std::string err;
  // Neither a file nor a link at the name is replaced; the new file waits beside for another.
  EXPECT_EQ(file->CommitNoReplace("taken.txt", &err), MoveResult::kExists);
  // link.txt points to victim.txt, which does not exist; a commit that followed it would create
  // victim.txt.
  EXPECT_EQ(file->CommitNoReplace("link.txt", &err), MoveResult::kExists);
  EXPECT_EQ(Slurp(P("taken.txt")), "already");
  EXPECT_FALSE(fs::exists(P("victim.txt")));
  EXPECT_TRUE(fs::exists(file->TempPath()));
  // Plain names are resolved in the folder of the file passed to Create, as free.txt ends up in
  // dir_.
  ASSERT_EQ(file->CommitNoReplace("free.txt", &err), MoveResult::kMoved) << err;
  EXPECT_EQ(Slurp(P("free.txt")), "new");
  EXPECT_EQ(ModeOf(P("free.txt")), 0644u);
  // After the commit the temporary name is gone and the dangling link is untouched.
  EXPECT_EQ(Names(), (std::vector<std::string>{"free.txt", "link.txt", "taken.txt"}));
}

TEST_F(FilesTest, MoveNoReplaceNeverReplaces) {
  Put("from.txt", "moving");
  Put("there.txt", "already");
  std::string err;
  EXPECT_EQ(MoveNoReplace(P("from.txt"), P("there.txt"), &err), MoveResult::kExists);
  EXPECT_EQ(Slurp(P("from.txt")), "moving");
  EXPECT_EQ(Slurp(P("there.txt")), "already");
  EXPECT_EQ(MoveNoReplace(P("from.txt"), P("to.txt"), &err), MoveResult::kMoved);
  EXPECT_FALSE(fs::exists(P("from.txt")));
  EXPECT_EQ(Slurp(P("to.txt")), "moving");
  // from.txt is already gone: kFailed, with err holding only the system sentence, no path.
  EXPECT_EQ(MoveNoReplace(P("from.txt"), P("again.txt"), &err), MoveResult::kFailed);
  EXPECT_EQ(err, "No such file or directory");
}

TEST_F(FilesTest, FileLockExcludesOtherProcessesAndThreads) {
  const std::string lock = P("store.lock");
  {
    auto acquired = FileLock::Acquire(lock);
    ASSERT_TRUE(acquired) << acquired.error();
    // The optional lets the lock be released at a chosen moment with reset().
    std::optional<FileLock> held(std::move(*acquired));
    EXPECT_EQ(ModeOf(lock), 0600u);
    // Another process cannot take it meanwhile (flock(1) -n gives up at once with status 1).
    const std::string probe = "flock -n '" + lock + "' true";
    EXPECT_NE(std::system(probe.c_str()), 0);

    // Another thread waits until the lock is released.
    std::atomic<bool> released{false};
    std::atomic<bool> got_it_early{false};
    std::thread waiter([&] {
      auto second = FileLock::Acquire(lock);
      // released is set just before reset, so an Acquire that returns while it is still false came
      // early; a failed Acquire counts as early too.
      if (!second || !released.load()) got_it_early = true;
    });
    // Gives the waiter time to reach Acquire and block on the held lock.
    std::this_thread::sleep_for(100ms);
    released = true;
    held.reset();
    waiter.join();
    EXPECT_FALSE(got_it_early.load());
  }
  const std::string probe = "flock -n '" + P("store.lock") + "' true";
  // Once the lock object is gone another process takes the lock at once.
  EXPECT_EQ(std::system(probe.c_str()), 0);
  auto bad = FileLock::Acquire(P("none/store.lock"));
  ASSERT_FALSE(bad);
  // Acquire does not create missing folders.
  EXPECT_EQ(bad.error(), "open " + P("none/store.lock") + ": No such file or directory");
}

// With checked paths, a link anywhere on the way is refused by every function that opens, creates,
// removes or moves; outside the scope the same calls follow it, and the real folder always works.
TEST_F(FilesTest, CheckedPathsRefuseALinkOnTheWay) {
  struct Case {
    const char* name;
    std::function<bool(const std::string& folder)> act;  // true when the call succeeded
  };
  // The source for the "MoveNoReplace to" case, outside both real and link.
  const std::string out = P("outside.txt");
  const Case cases[] = {
      {"OpenRegular", [](const std::string& f) { return OpenRegular(f + "/f.txt").has_value(); }},
      {"ReadWhole", [](const std::string& f) { return ReadWhole(f + "/f.txt").has_value(); }},
      {"ReadHead", [](const std::string& f) { return ReadHead(f + "/f.txt", 2).has_value(); }},
      {"OpenForWriting",
       [](const std::string& f) { return OpenForWriting(f + "/f.txt", true, 0644).has_value(); }},
      {"ReplaceFileAtomic",
       [](const std::string& f) {
         return ReplaceFileAtomic(f + "/f.txt", "new", 0644).has_value();
       }},
      {"NewFileBeside",
       [](const std::string& f) { return NewFileBeside::Create(f + "/g.txt", 0644).has_value(); }},
      {"AppendFile",
       [](const std::string& f) { return AppendFile(f + "/f.txt", "+", 0644).has_value(); }},
      {"MakeDir", [](const std::string& f) { return MakeDir(f + "/made", 0755).has_value(); }},
      {"RemoveEntry", [](const std::string& f) { return RemoveEntry(f + "/f.txt").has_value(); }},
      {"ListFolder", [](const std::string& f) { return ListFolder(f + "/sub").has_value(); }},
      {"Stat", [](const std::string& f) { return Stat(f + "/f.txt").has_value(); }},
      {"LinkKind", [](const std::string& f) { return LinkKind(f + "/f.txt").has_value(); }},
      {"MayWrite", [](const std::string& f) { return MayWrite(f + "/f.txt"); }},
      {"FileLock",
       [](const std::string& f) { return FileLock::Acquire(f + "/f.txt.lock").has_value(); }},
      {"MoveNoReplace from",
       [this](const std::string& f) {
         std::string err;
         return MoveNoReplace(f + "/f.txt", P("moved.txt"), &err) == MoveResult::kMoved;
       }},
      {"MoveNoReplace to",
       [&out](const std::string& f) {
         std::string err;
         return MoveNoReplace(out, f + "/in.txt", &err) == MoveResult::kMoved;
       }},
  };
  // Rebuilds real/ with sub/, f.txt holding "old", outside.txt and the link to real; remove_all on
  // link takes the symlink, not the folder behind it. It runs before every call, since successful
  // calls remove, move or add entries.
  const auto reset = [&] {
    for (const char* name : {"real", "link", "moved.txt", "outside.txt"}) {
      std::error_code ec;
      fs::remove_all(P(name), ec);
    }
    fs::create_directories(P("real/sub"));
    Put("real/f.txt", "old");
    Put("outside.txt", "out");
    fs::create_directory_symlink(P("real"), P("link"));
  };
  // Each call runs four ways: through the link with checks, where it must fail and change nothing;
  // through the link without checks; through real with checks; and through the link with a
  // FollowLinksScope inside the checked one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    {
      const CheckedPathsScope checked;
      EXPECT_FALSE(c.act(P("link"))) << "followed a link on a checked path";
    }
    EXPECT_EQ(Slurp(P("real/f.txt")), "old");
    // Nothing was made, moved in or moved out through the refused link.
    EXPECT_FALSE(fs::exists(P("real/made")) || fs::exists(P("real/in.txt")) ||
                 fs::exists(P("moved.txt")));
    reset();
    EXPECT_TRUE(c.act(P("link"))) << "outside the scope a link is followed";
    reset();
    {
      const CheckedPathsScope checked;
      EXPECT_TRUE(c.act(P("real"))) << "a path without links works in the scope";
      // Declared after checked, so it ends first; while both are alive the link must be followed.
      const FollowLinksScope resolving;
      reset();
      EXPECT_TRUE(c.act(P("link"))) << "a FollowLinksScope lifts the check";
    }
  }

  // The sentence names the path and says why.
  reset();
  const CheckedPathsScope checked;
  auto opened = OpenRegular(P("link/f.txt"));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message,
            "open " + P("link/f.txt") + ": Too many levels of symbolic links");
  // The last part is not followed either; removing a link takes the link itself.
  fs::create_symlink(P("real/f.txt"), P("real/last"));
  EXPECT_FALSE(ReadWhole(P("real/last")).has_value());
  // RemoveEntry succeeds on the link itself, and f.txt keeps its content.
  EXPECT_TRUE(RemoveEntry(P("real/last")).has_value());
  EXPECT_EQ(Slurp(P("real/f.txt")), "old");
}

}  // namespace
}  // namespace korvo::sysutil
