// The file step against real files in a private temporary folder: the common checks and the
// single-file operations.
#include "handlers/file_op/file_op.h"

#include <algorithm>
#include <atomic>
#include <cstdio>  // renameat2
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "handlers/file_op/fixture.h"

namespace korvo::handlers::fileop_test {
namespace {

// Checks that the common steps run before any operation. A missing, empty or non-string operation
// all give the same usage sentence. The name matches regardless of case but is not trimmed, so "
// read" is unknown. An empty target fails. A target outside the allowed folders is refused even
// when the operation name is unknown, because the target is judged first.
TEST_F(FileOpTest, CommonStepsComeFirst) {
  Put("note.txt", "hi");
  // A file whose name is literally the braces; the run supplies a name variable, so reading
  // "braces" back shows the target is not filled in a second time.
  Put("{{name}}", "braces");
  // Lies inside the sandbox but outside the folder the step may use, so it is refused.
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
    // Every case gets name=note.txt; it matters only for the braces case, where it must not be
    // applied.
    Output out = Run(c.target, c.payload, {{"name", "note.txt"}});
    EXPECT_EQ(out.Success, c.ok);
    EXPECT_EQ(c.ok ? out.Data : out.Error, c.want);
    if (!c.ok) {
      // A failed step carries no Data alongside its Error.
      EXPECT_EQ(out.Data, "");
    }
  }
  Output refused = Run(outside, {{"operation", "read"}});
  // A refusal also names, in Meta, the folder to allow: here the refused file's parent.
  EXPECT_EQ(refused.Meta, (nlohmann::json{{"allow_folder", sandbox_ + "/outside"}}));
}

// Reads cover awkward names (quotes, a newline, several scripts, an emoji) and each kind of
// non-ordinary file. Snapshots before and after each run show that a read, failed or not, changes
// nothing in the sandbox, and Meta stays null throughout.
TEST_F(FileOpTest, ReadGivesTheTextOrASentence) {
  Put("plain.txt", "hello\nworld\n");
  Put("empty.txt", "");
  Put("with space \"quoted\".txt", "quoted name");
  Put("line\nbreak.txt", "newline name");
  Put("Überblick 日本語 😀.txt", "other scripts");
  // A folder fails at the read stage with "is a directory", the same wording read_csv uses.
  fs::create_directory(P("folder"));
  MakeFifo("pipe");
  MakeSocket("sock");
  // A sparse file one byte over kMaxWholeFile, so the size limit is what refuses it.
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
    // Snapshot covers the whole sandbox, so any file a read left behind would show up in the
    // comparison.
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
  // With every permission bit cleared, each reading operation, remember included, fails at open
  // with the system's denial text.
  Put("locked.txt", "secret");
  fs::permissions(P("locked.txt"), fs::perms::none);
  // remember is listed because it reads the old value before writing, as its "read ... is a
  // directory" error below also shows.
  for (const char* op : {"read", "read_csv", "read_json", "remember"}) {
    SCOPED_TRACE(op);
    Output out = Run(P("locked.txt"), {{"operation", op}});
    EXPECT_FALSE(out.Success);
    EXPECT_EQ(out.Error,
              std::string("file_op/") + op + ": open " + P("locked.txt") + ": Permission denied");
  }
}

// The cases show the order of the content keys: an empty content falls through to text, yet an
// empty text still wins over data; a non-string content is passed over; and with no key at all the
// file is emptied. Variables are filled in before writing, so "hi {{name}}" becomes "hi Ann".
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
  // Numbers the files so each case writes to its own.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.dump());
    nlohmann::json payload = c.content;
    payload["operation"] = "write";
    const std::string target = P("w" + std::to_string(n++) + ".txt");
    // Put takes a path relative to files_, so the folder prefix and its slash are cut off. The
    // longer old text shows that a write replaces the file rather than overlaying its start.
    Put(target.substr(files_.size() + 1), "old text that is longer");
    Output out = Run(target, payload, {{"name", "Ann"}});
    EXPECT_TRUE(out.Success) << out.Error;
    // The count is of the filled text, e.g. 6 bytes for "hi Ann".
    EXPECT_EQ(out.Data, base::Sprintf("wrote %d bytes to %s", c.want.size(), target));
    EXPECT_EQ(Slurp(target), c.want);
  }
}

TEST_F(FileOpTest, WriteAndAppendMakeFoldersAndFiles) {
  // umask can only be read by setting it, so it is set and then put straight back.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  // Neither new nor new/deeper exists yet; write makes both.
  Output out = Run(P("new/deeper/a b.txt"), {{"operation", "write"}, {"content", "one"}});
  ASSERT_TRUE(out.Success) << out.Error;
  EXPECT_EQ(Slurp(P("new/deeper/a b.txt")), "one");
  struct stat st {};
  ASSERT_EQ(::stat(P("new/deeper/a b.txt").c_str(), &st), 0);
  // New files get 0644 and new folders 0755, each less the umask; with a mask of 022 both stay as
  // they are.
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
  ASSERT_EQ(::stat(P("new/deeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);

  // append also makes its missing folder and file, and takes text as its content key.
  out = Run(P("log/today.txt"), {{"operation", "append"}, {"text", "a"}});
  EXPECT_EQ(out.Data, "appended 1 bytes to " + P("log/today.txt"));
  // "{{x}}" is filled to "bc", so 2 bytes are reported.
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
      {"~/files/t.txt",
       {{"operation", "write"}, {"content", "hi"}},
       "wrote 2 bytes to ~/files/t.txt"},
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
    // The reported paths keep the tilde as given, while the files land in the fixture's home.
    Output out = Run(c.target, c.payload);
    ASSERT_TRUE(out.Success) << out.Error;
    EXPECT_EQ(out.Data, c.data);
  }
  // t.txt holds what was written; m.txt got its content through copy and then move, and c.txt is
  // gone because move took it.
  EXPECT_EQ(Slurp(P("t.txt")), "hi");
  EXPECT_EQ(Slurp(P("m.txt")), "hi");
  EXPECT_FALSE(fs::exists(P("c.txt")));
  // A relative "~" would sit in the working folder; its absence shows the tilde was never taken
  // literally.
  EXPECT_FALSE(fs::exists("~"));  // nothing under the working folder
}

TEST_F(FileOpTest, WriteAndAppendFailuresChangeNothing) {
  // afile is a plain file, so making a folder below it has to fail with "Not a directory".
  Put("afile", "x");
  fs::create_directory(P("folder"));
  // A pipe at the target is refused instead of being opened for writing.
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
    // Both operations get the same content key, so only the target decides the failure.
    Output out = Run(c.target, {{"operation", c.op}, {"content", "data"}});
    EXPECT_FALSE(out.Success);
    EXPECT_EQ(out.Error, c.want);
    // An unchanged snapshot shows a failure leaves no half-made folders and no temporary file
    // beside the target.
    EXPECT_EQ(Snapshot(), before);
  }
  // Protected and outside places are refused before anything is made.
  for (const std::string& target : {home_ + "/.ssh/authorized_keys", sandbox_ + "/outside/new/x"}) {
    // A protected place under home and a folder outside the allowed ones both fail with the step's
    // location sentence.
    SCOPED_TRACE(target);
    const auto before = Snapshot();
    Output out = Run(target, {{"operation", "write"}, {"content", "key"}});
    EXPECT_FALSE(out.Success);
    EXPECT_TRUE(out.Error.starts_with("file_op: \"" + target + "\" is in a")) << out.Error;
    // Neither .ssh nor outside/new was created, so the refusal came before any mkdir.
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
    // Whether exists still reports true after the delete.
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
    // exists succeeds either way, giving the answer as text in Data and as a boolean in Meta.
    Output exists = Run(P(c.name), {{"operation", "exists"}});
    EXPECT_TRUE(exists.Success);
    EXPECT_EQ(exists.Data, c.stays ? "true" : "false");
    EXPECT_EQ(exists.Meta, (nlohmann::json{{"exists", c.stays}}));
  }
  // The failed delete of full left the file inside it in place.
  EXPECT_EQ(Run(P("full/inside.txt"), {{"operation", "exists"}}).Data, "true");
}

// Delete and move take a link they are pointed at, never the file or folder it points to; the
// link is judged where it lies, so one pointing into a protected place may still be removed.
TEST_F(FileOpTest, DeleteAndMoveActOnALinkItself) {
  Put("real.txt", "keep me");
  fs::create_directory(P("archive"));
  const std::string secret = home_ + "/.ssh/id_ed25519";
  fs::create_directories(home_ + "/.ssh");
  // The temporary stream writes and closes at the end of the statement.
  std::ofstream(secret) << "key";
  fs::create_symlink(P("real.txt"), P("to-real"));
  // The link lies in the allowed folder but points at the protected key, so it may be removed
  // while the key stays.
  fs::create_symlink(secret, P("to-key"));
  fs::create_symlink(P("real.txt"), P("moving"));

  for (const char* link : {"to-real", "to-key"}) {
    SCOPED_TRACE(link);
    Output out = Run(P(link), {{"operation", "delete"}});
    ASSERT_TRUE(out.Success) << out.Error;
    EXPECT_EQ(out.Data, "deleted " + P(link));
    // symlink_status checks the link itself; plain exists would follow it to real.txt, which is
    // still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(P(link))));
  }
  EXPECT_EQ(Slurp(P("real.txt")), "keep me");
  EXPECT_EQ(Slurp(secret), "key");

  // The destination is an existing folder, so the link moves into it under its own name.
  Output moved = Run(P("moving"), {{"operation", "move"}, {"destination", P("archive")}});
  ASSERT_TRUE(moved.Success) << moved.Error;
  EXPECT_TRUE(fs::is_symlink(P("archive/moving")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(P("moving"))));
  EXPECT_EQ(Slurp(P("real.txt")), "keep me");

  // A link in a protected folder stays protected, whatever it points to.
  fs::create_symlink(P("real.txt"), home_ + "/.ssh/link");
  // Judged where it lies, inside .ssh, so the delete is refused although its target is an ordinary
  // file.
  Output refused = Run(home_ + "/.ssh/link", {{"operation", "delete"}});
  EXPECT_FALSE(refused.Success);
  EXPECT_NE(refused.Error.find("is in a protected location"), std::string::npos) << refused.Error;
  EXPECT_TRUE(fs::is_symlink(home_ + "/.ssh/link"));
  // Reading through a link still reads what it points to.
  fs::create_symlink(P("real.txt"), P("reader"));
  // Unlike delete and move, read follows the link.
  EXPECT_EQ(Run(P("reader"), {{"operation", "read"}}).Data, "keep me");
}

// Each value is filled in, runs of whitespace, including non-breaking and ideographic spaces,
// become one space, and the ends are trimmed. The result is then compared with the stored text and
// stored. The answer is first when there is no file yet, and otherwise same or changed. After an
// empty value is stored, a second empty value is same, not first, because the file now exists.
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
  // The state folder does not exist yet; the first run makes it.
  const std::string file = P("state/btc last.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // price is given to every run but matters only for the "{{price}}" case, which stores 79000.
    Output out = Run(file, {{"operation", "remember"}, {"value", c.value}}, {{"price", "79000"}});
    ASSERT_TRUE(out.Success) << out.Error;
    EXPECT_EQ(out.Data, c.want);
    EXPECT_EQ(Slurp(file), c.stored);
  }
  fs::create_directory(P("folder"));
  const auto before = Snapshot();
  // A folder at the path fails at the read stage, before anything could be written.
  Output out = Run(P("folder"), {{"operation", "remember"}, {"value", "x"}});
  EXPECT_EQ(out.Error, "file_op/remember: read " + P("folder") + ": is a directory");
  MakeFifo("pipe");
  out = Run(P("pipe"), {{"operation", "remember"}, {"value", "x"}});
  EXPECT_EQ(out.Error, "file_op/remember: " + notOrdinaryRead(P("pipe")));
  // The pipe was made after the snapshot, so it is removed before comparing; the error_code keeps
  // a missing pipe from throwing.
  std::error_code ec;
  fs::remove(P("pipe"), ec);
  // An unchanged sandbox shows that neither failed remember wrote anything.
  EXPECT_EQ(Snapshot(), before);
}

// write and remember put the new content beside the file and rename it over, so the file is
// never seen cut; the file keeps its permission bits, and a new one gets 0644 less the umask.
TEST_F(FileOpTest, WriteAndRememberReplaceTheWholeFileAndKeepItsMode) {
  struct Case {
    const char* op;
    const char* key;
  } const cases[] = {{"write", "content"}, {"remember", "value"}};
  // With 027, a new file's default 0644 becomes 0640.
  const mode_t old_umask = ::umask(027);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    const std::string kept = P(std::string(c.op) + "/kept.txt");
    Put(std::string(c.op) + "/kept.txt", "old content");
    // The kept file is narrowed to 0600 so that keeping its mode is distinguishable from the
    // new-file default.
    fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write);
    struct stat before {};
    ASSERT_EQ(::stat(kept.c_str(), &before), 0);
    Output out = Run(kept, {{"operation", c.op}, {c.key, "new"}});
    ASSERT_TRUE(out.Success) << out.Error;
    EXPECT_EQ(Slurp(kept), "new");
    struct stat after {};
    ASSERT_EQ(::stat(kept.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    // A new inode shows the content went to another file that was renamed over the old one.
    EXPECT_NE(after.st_ino, before.st_ino) << "written in place";

    const std::string fresh = P(std::string(c.op) + "/fresh.txt");
    out = Run(fresh, {{"operation", c.op}, {c.key, "new"}});
    ASSERT_TRUE(out.Success) << out.Error;
    ASSERT_EQ(::stat(fresh.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    // Nothing but the two files is left in the folder.
    std::vector<std::string> names;
    // Only the two named files may remain, so no temporary file is left beside them.
    for (const auto& e : fs::directory_iterator(P(c.op))) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"fresh.txt", "kept.txt"}));
  }
  ::umask(old_umask);
}

TEST_F(FileOpTest, ReadDocument) {
  Put("doc.txt", "  Hello world, plain text.  \n");
  Put("picture.png", std::string("\x89PNG\r\n\x1a\n", 8) + "rest");
  Put("fake.docx", "PK\x03\x04 not really a zip");
  fs::create_directory(P("folder"));
  // A Word file whose only paragraph is empty: read with a note about it.
  {
    int err = 0;
    // Builds a minimal Word file with libzip: a zip holding only word/document.xml with one empty
    // paragraph.
    zip_t* z = zip_open(P("blank.docx").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    static const char kXML[] =
        R"(<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p></w:p></w:body></w:document>)";
    // The last argument 0 tells libzip not to free the static buffer.
    zip_source_t* src = zip_source_buffer(z, kXML, sizeof kXML - 1, 0);
    ASSERT_GE(zip_file_add(z, "word/document.xml", src, ZIP_FL_OVERWRITE), 0);
    ASSERT_EQ(zip_close(z), 0);
  }
  // The note added when max_chars cuts the text short.
  const std::string cut = "\n\n[The file is longer than this. Only the first part was read.]";
  // Plain text is trimmed. A positive max_chars cuts after that many characters, with 5.9 treated
  // as 5. Zero, negative and string values leave the text whole.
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
    // The picture and fake Word cases are told apart by content, not by extension alone.
    Output out = Run(P(c.file), payload);
    EXPECT_EQ(out.Success, c.ok);
    EXPECT_EQ(c.ok ? out.Data : out.Error, c.want);
  }
}

TEST(FileOpRegistry, DefaultRegistryHasTheFileStep) {
  // A registry built with no options maps "file_op" to a FileOpHandler.
  auto registry = NewDefaultRegistry({});
  EXPECT_NE(std::dynamic_pointer_cast<FileOpHandler>(registry->Lookup("file_op")), nullptr);
}

}  // namespace

// Another program swaps a checked folder for a link into a protected place, over and over, while
// steps read and write below it: a step may fail, but never reads or writes through the link.
TEST_F(FileOpTest, AFolderSwappedForALinkAfterTheCheckIsNeverFollowed) {
  const std::string ssh = home_ + "/.ssh";
  fs::create_directories(ssh);
  std::ofstream(ssh + "/x.txt") << "SECRET KEY";
  fs::create_directories(P("docs/sub"));
  Put("docs/sub/x.txt", "ordinary");
  // docs/swap starts as a link to .ssh; each exchange trades it with the real docs/sub, so
  // docs/sub is by turns a folder and a link.
  fs::create_directory_symlink(ssh, P("docs/swap"));

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      // Exchanges the two names in one step: docs/sub is the real folder, then the link.
      if (::renameat2(AT_FDCWD, P("docs/sub").c_str(), AT_FDCWD, P("docs/swap").c_str(),
                      RENAME_EXCHANGE) == 0) {
        // Counted only when the exchange succeeded, for the check at the end.
        swaps.fetch_add(1);
      }
    }
  });
  int leaked = 0;
  int wroteThrough = 0;
  int read = 0;
  // Stops early at the first leak or write-through, and runs at most 200 rounds.
  for (int i = 0; i < 200 && leaked == 0 && wroteThrough == 0; ++i) {
    Output got = Run(P("docs/sub/x.txt"), {{"operation", "read"}});
    if (got.Success) ++read;
    if (got.Data.find("SECRET") != std::string::npos) ++leaked;
    (void)Run(P("docs/sub/y.txt"), {{"operation", "write"}, {"content", "planted"}});
    if (fs::exists(ssh + "/y.txt")) ++wroteThrough;
  }
  stop.store(true);
  swapper.join();
  EXPECT_EQ(leaked, 0) << "a read returned the protected file";
  EXPECT_EQ(wroteThrough, 0) << "a write landed in the protected folder";
  // These two checks guard against a pass where the race never really happened.
  EXPECT_GT(swaps.load(), 100) << "the folder was hardly swapped; the test proved nothing";
  EXPECT_GT(read, 0) << "no read ever succeeded; the test proved nothing";
  // Only the x.txt made above may remain in the protected folder.
  for (const auto& e : fs::directory_iterator(ssh)) {
    EXPECT_EQ(e.path().filename(), "x.txt") << "left in the protected folder: " << e.path();
  }
}

}  // namespace korvo::handlers::fileop_test
