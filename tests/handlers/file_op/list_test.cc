// The file step's list operation against real folders.

#include <gtest/gtest.h>

#include "handlers/file_op/fixture.h"

namespace korvo::handlers::fileop_test {
namespace {

// Each test starts with six files whose names differ in letter case and extension, plus an empty
// subfolder sub and an empty folder nothing, all made by SetUp.
class FileOpListTest : public FileOpTest {
 protected:
  void SetUp() override {
    FileOpTest::SetUp();
    // Each file's content is its own name.
    for (const char* name : {"b.txt", "a.PDF", "c.JPG", "d.tif", "e.tiff", "Z.png"}) {
      Put(std::string("docs/") + name, name);
    }
    fs::create_directory(P("docs/sub"));
    fs::create_directory(P("nothing"));
  }
  // Turns bare names into full paths under docs, keeping the given order, for comparing with the
  // list the step returns.
  std::vector<std::string> Docs(std::initializer_list<const char*> names) const {
    std::vector<std::string> out;
    for (const char* n : names) out.push_back(P("docs/") + n);
    return out;
  }
};

// Both access and change times are set to this moment, 3 * 86400 = 259200 seconds back, so the
// today filter must drop b.txt.
TEST_F(FileOpListTest, KeepsByKindAndDay) {
  // b.txt was last changed three days ago.
  const std::time_t old = std::time(nullptr) - 3 * 86400;
  // The access time and the change time both get the old moment.
  const timespec times[2] = {{old, 0}, {old, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, P("docs/b.txt").c_str(), times, 0), 0);
  // The expected order is byte order, so the uppercase Z.png comes before a.PDF; sub is absent
  // because plain files are the default kind.
  const auto files = Docs({"Z.png", "a.PDF", "b.txt", "c.JPG", "d.tif", "e.tiff"});
  // The cases expect that a missing, empty, upper-case or non-string type keeps only files, that
  // .png, .JPG and .tiff count as images while .tif does not, and that any filter but today or
  // created_today, including Today and a pattern like *.pdf, keeps everything.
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
    // The empty braces of the first case give a null json, which is turned into an object before
    // the operation key is set.
    nlohmann::json payload = c.payload.is_null() ? nlohmann::json::object() : c.payload;
    payload["operation"] = "list";
    Output out = Run(P("docs"), payload);
    ASSERT_TRUE(out.Success) << out.Error;
    EXPECT_EQ(out.Data, jsonList(c.want));
    // Meta's count must equal the number of listed paths.
    EXPECT_EQ(out.Meta, (nlohmann::json{{"count", c.want.size()}}));
  }
}

// An empty folder succeeds with an empty list, while a missing path and a plain file both fail at
// the open, naming the path.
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
    // On success the listed JSON is compared, on failure the error text.
    EXPECT_EQ(c.ok ? out.Data : out.Error, c.want);
    if (c.ok) {
      EXPECT_EQ(out.Meta, (nlohmann::json{{"count", 0}}));
    }
  }
}

// When the target is a file path, the folder to list comes from the payload and the list is
// written into that file.
TEST_F(FileOpListTest, SavesTheListIntoAFileTarget) {
  // folder holds only spaces and is passed over; directory is expanded from the where variable
  // with its surrounding space and tab dropped.
  Output out = Run(
      P("lists/docs.txt"),
      {{"operation", "list"}, {"folder", "  "}, {"directory", " {{where}}\t"}, {"type", "image"}},
      {{"where", P("docs")}});
  ASSERT_TRUE(out.Success) << out.Error;
  const auto images = Docs({"Z.png", "c.JPG", "e.tiff"});
  // Data becomes a sentence, and Meta carries the paths beside the count.
  EXPECT_EQ(out.Data, "listed 3 files and saved the list to " + P("lists/docs.txt"));
  EXPECT_EQ(out.Meta, (nlohmann::json{{"count", 3}, {"files", images}}));
  // Every path, the last one included, is followed by CR LF.
  EXPECT_EQ(Slurp(P("lists/docs.txt")),
            images[0] + "\r\n" + images[1] + "\r\n" + images[2] + "\r\n");

  // A target that is a folder is listed itself; the folder keys do not count then.
  out = Run(P("docs"), {{"operation", "list"}, {"folder", P("nothing")}, {"type", "dir"}});
  // sub is the only folder inside docs; the folder named in the payload is ignored.
  EXPECT_EQ(out.Data, jsonList(Docs({"sub"})));

  // A named folder outside the allowed places is refused, and no list file is written.
  const auto before = Snapshot();
  out = Run(P("lists/out.txt"), {{"operation", "list"}, {"source", sandbox_ + "/outside"}});
  EXPECT_FALSE(out.Success);
  // Meta names the folder that would have to be allowed, here the refused folder itself.
  EXPECT_EQ(out.Meta, (nlohmann::json{{"allow_folder", sandbox_ + "/outside"}}));
  // path is a further key for the folder; a missing one fails like a missing target.
  out = Run(P("lists/out.txt"), {{"operation", "list"}, {"path", P("missing")}});
  EXPECT_EQ(out.Error, "file_op/list: open " + P("missing") + ": " + kNotThere);
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(FileOpListTest, TodayIsThePersonsOwnCalendarDay) {
  {
    test::ScopedEnv tz;
    tz.Set("TZ", "<-12>12");  // twelve hours behind UTC, no summer time
    const std::time_t now = std::time(nullptr);
    // UTC midnight of the current UTC day.
    const std::time_t utcStart = now - now % 86400;
    // The local clock reading, treated as seconds so that the same modulo finds local midnight.
    const std::time_t local = now - 12 * 3600;
    // Local midnight back in UTC seconds. At 10:00 UTC the local time is 22:00 the day before, so
    // this is 12:00 UTC the day before, twelve hours before utcStart; at 14:00 UTC it is 12:00 UTC
    // the same day, twelve hours after.
    const std::time_t localStart = local - local % 86400 + 12 * 3600;
    ASSERT_NE(localStart, utcStart);
    // The local day starts twelve hours before or after the UTC day, so counting UTC days would
    // keep both files or neither.
    const std::time_t inLocal = localStart + 60, outLocal = localStart - 60;
    // The two times are two minutes apart and twelve hours from utcStart, so both lie on the same
    // side of it.
    ASSERT_EQ(inLocal >= utcStart, outLocal >= utcStart);
    Put("day/in.txt", "");
    Put("day/out.txt", "");
    const timespec in[2] = {{inLocal, 0}, {inLocal, 0}};
    const timespec out[2] = {{outLocal, 0}, {outLocal, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, P("day/in.txt").c_str(), in, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, P("day/out.txt").c_str(), out, 0), 0);
    Output listed = Run(P("day"), {{"operation", "list"}, {"filter", "today"}});
    // Only in.txt, one minute after local midnight, is kept.
    EXPECT_EQ(listed.Data, jsonList({P("day/in.txt")}));
  }
  ::tzset();  // back to the machine's zone for the tests that follow
}

// A second thread keeps making and removing files while the folder is listed a hundred times, and
// every list must still be complete and consistent.
TEST_F(FileOpListTest, FolderChangingWhileListed) {
  fs::create_directory(P("busy"));
  Put("busy/keep-1", "");
  Put("busy/keep-2", "");
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    // Name i is made while name (i + 25) % 50 is removed, so about 25 churn files exist at any
    // moment.
    for (int i = 0; !stop.load(); i = (i + 1) % 50) {
      const std::string name = P("busy/churn-" + std::to_string(i));
      // The temporary stream writes i and closes at the end of the statement.
      std::ofstream(name) << i;
      // The error_code keeps remove from throwing when that file does not exist, as in the first
      // 25 rounds.
      std::error_code ec;
      fs::remove(P("busy/churn-" + std::to_string((i + 25) % 50)), ec);
    }
  });
  for (int round = 0; round < 100; ++round) {
    Output out = Run(P("busy"), {{"operation", "list"}});
    ASSERT_TRUE(out.Success) << out.Error;
    auto paths = base::ParseJSON(out.Data);
    ASSERT_TRUE(paths && paths->is_array()) << out.Data;
    // count must match the returned array even when entries vanish during the listing.
    EXPECT_EQ(out.Meta["count"], paths->size());
    std::vector<std::string> seen = paths->get<std::vector<std::string>>();
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // The two keep files are never touched, so every list must hold them.
    EXPECT_NE(std::find(seen.begin(), seen.end(), P("busy/keep-1")), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), P("busy/keep-2")), seen.end());
    for (const std::string& p : seen) EXPECT_TRUE(p.starts_with(P("busy/"))) << p;
  }
  // stop is set only after all rounds; join then waits for the churn loop to see it.
  stop = true;
  churn.join();
}

}  // namespace
}  // namespace korvo::handlers::fileop_test
