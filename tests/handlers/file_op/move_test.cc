// The file step's copy and move against real files.

#include <gtest/gtest.h>

#include "handlers/file_op/fixture.h"

namespace korvo::handlers::fileop_test {
namespace {

// a.txt is copied to a new nested path, over an existing file, to a name from a variable that
// holds quotes and a line break, and to a non-ASCII name.
TEST_F(FileOpTest, CopyStreamsAndReplaces) {
  Put("a.txt", "alpha");
  Put("old.txt", "old content");
  // dest is where the copy must end; for the template case it is the expanded d variable.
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
    // The d variable is passed on every run, though only the third case uses it.
    Output out = Run(P("a.txt"), payload, {{"d", P("name with \"quotes\" and\nline.txt")}});
    ASSERT_TRUE(out.Success) << out.Error;
    // The byte count 5 is the length of alpha, and the arrow is part of the expected text.
    EXPECT_EQ(out.Data, "copied " + P("a.txt") + " → " + c.dest + " (5 bytes)");
    EXPECT_EQ(Slurp(c.dest), "alpha");
    // The source keeps its content after each copy.
    EXPECT_EQ(Slurp(P("a.txt")), "alpha");
  }
  // No working file is left beside a destination.
  for (const auto& e : fs::directory_iterator(files_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".korvo-copy-")) << e.path();
  }
}

// Each failing copy must leave every file exactly as the Snapshot before it recorded.
TEST_F(FileOpTest, CopyFailuresChangeNothing) {
  Put("a.txt", "alpha");
  Put("dest/existing.txt", "keep");
  // A FIFO and an oversized file are sources the read refuses; notOrdinaryRead and tooLarge build
  // the expected reason for each.
  MakeFifo("pipe");
  MakeHuge("huge.bin");
  // Copy does not take to as a destination, so the first case fails like an empty destination; a
  // destination that is a folder fails at the open, and one under a plain file fails at the mkdir.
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
    // The Snapshot is taken per case, so each failure is judged on its own.
    const auto before = Snapshot();
    Output out = Run(c.source, payload);
    EXPECT_FALSE(out.Success);
    EXPECT_EQ(out.Error, c.want);
    EXPECT_EQ(Snapshot(), before);
  }
  // A destination outside the allowed folders is refused, and Meta names its parent folder as the
  // one to allow.
  Output out = Run(P("a.txt"), {{"operation", "copy"}, {"destination", sandbox_ + "/outside/a"}});
  EXPECT_EQ(out.Meta, (nlohmann::json{{"allow_folder", sandbox_ + "/outside"}}));
}

// A fresh file is moved in each case, and shown is the full path where it must end.
TEST_F(FileOpTest, MovePlacesTheFile) {
  fs::create_directory(P("archive"));
  // An existing folder as destination keeps the file's name inside it; to is used when destination
  // is missing or empty; to new folder ends as new folder/m2.txt, renamed.md becomes the new name,
  // and the dotted x.v2.txt is kept whole.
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
    // The content is the name, so reading shown proves that the right file arrived.
    Put(c.name, c.name);
    nlohmann::json payload = c.payload;
    payload["operation"] = "move";
    Output out = Run(P(c.name), payload, {{"where", P("sub")}});
    ASSERT_TRUE(out.Success) << out.Error;
    EXPECT_EQ(out.Data, "moved " + P(c.name) + " to " + c.shown);
    EXPECT_EQ(Slurp(c.shown), c.name);
    // The source path no longer exists after the move.
    EXPECT_FALSE(fs::exists(P(c.name)));
  }
}

// Every refused move leaves the files as before, and a file already at the final place is never
// replaced.
TEST_F(FileOpTest, MoveFailuresChangeNothing) {
  Put("a.txt", "alpha");
  Put("b.txt", "beta");
  // archive/a.txt makes a move of a.txt into archive collide.
  Put("archive/a.txt", "older alpha");
  // In the missing-source case the error names newplace/missing.txt, so to is joined with the
  // source's name before the rename is tried.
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
  // The joined place links/m.txt is this link, whose target is outside the allowed folders.
  fs::create_symlink(sandbox_ + "/outside/elsewhere.txt", P("links/m.txt"));
  const auto before = Snapshot();
  // Meta names the outside folder, and nothing moves.
  Output out = Run(P("m.txt"), {{"operation", "move"}, {"to", P("links")}});
  EXPECT_FALSE(out.Success);
  EXPECT_EQ(out.Meta, (nlohmann::json{{"allow_folder", sandbox_ + "/outside"}}));
  EXPECT_EQ(Snapshot(), before);
}

// MoveNoReplace is called directly to show the refusal comes from the rename call itself.
TEST_F(FileOpTest, MoveNeverReplacesAFileThatAppearsLate) {
  // The check before the rename cannot see a file made after it; the rename itself refuses.
  Put("from.txt", "from");
  Put("late.txt", "made by another program");
  std::string err;
  // late.txt already exists, standing for a file made after the check, so kExists is returned and
  // neither file changes.
  EXPECT_EQ(sysutil::MoveNoReplace(P("from.txt"), P("late.txt"), &err), sysutil::MoveResult::kExists);
  EXPECT_EQ(Slurp(P("from.txt")), "from");
  EXPECT_EQ(Slurp(P("late.txt")), "made by another program");
  // With a free name the same call moves the file, and the source path disappears.
  EXPECT_EQ(sysutil::MoveNoReplace(P("from.txt"), P("free.txt"), &err), sysutil::MoveResult::kMoved);
  EXPECT_EQ(Slurp(P("free.txt")), "from");
  EXPECT_FALSE(fs::exists(P("from.txt")));
}

}  // namespace
}  // namespace korvo::handlers::fileop_test
