// Backups on the Desktop and their restore, through the real server: zips that other tools read,
// a restore into an empty workspace, and hostile zips written by Python's zipfile.
#include "dashboard/backup.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/served_workspace.h"

namespace korvo::dashboard {
namespace {

namespace fs = std::filesystem;
using test::RawAnswer;

// Python's zipfile both reads the server's backups and forges the hostile and broken zips below,
// so every test that calls Python needs this interpreter at this path.
constexpr const char* kPython = "/usr/bin/python3";

// Each test seeds the served workspace's recipes and settings folders, calls Start, then talks to
// the backup and restore routes over HTTP, naming a backup on the Desktop by its file name alone.
class Backups : public test::ServedWorkspace {
 protected:
  // A minimal recipe of one notify task. The id is spliced into the JSON as it is, so it must need
  // no escaping; restored copies are compared with this text byte for byte.
  std::string Recipe(const std::string& id) const {
    return R"({"workflow_id":")" + id +
           R"(","tasks":[{"id":"a","action_type":"notify","target":"stdout","payload":{"message":"hi"}}]})";
  }

  // Runs a Python program with the arguments; fails the test when it fails.
  void Python(const std::string& program, const std::vector<std::string>& args) {
    // Builds python3 -c program followed by args, so sys.argv[1] inside the program is the first
    // of args.
    std::vector<std::string> all = {"-c", program};
    all.insert(all.end(), args.begin(), args.end());
    test::ProgramResult r = test::RunProgram(kPython, all);
    // An ASSERT in a void helper only leaves the helper, so callers wrap Python in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  }

  // Every file below the sandbox whose name contains "evil".
  std::vector<std::string> EvilFiles() const {
    std::vector<std::string> found;
    // Walks everything under sandbox_, so a file a restore writes anywhere there is found, not
    // only one inside the recipes folder.
    for (auto it = fs::recursive_directory_iterator(sandbox_);
         it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename().string().find("evil") != std::string::npos) {
        found.push_back(it->path().string());
      }
    }
    return found;
  }

  // extra carries request options such as allow_folders; file is set last, so a file key in extra
  // is always replaced by name.
  RawAnswer Restore(const std::string& name, nlohmann::json extra = nlohmann::json::object()) {
    extra["file"] = name;
    return Post("/korvo/restore", extra);
  }
};

TEST_F(Backups, ABackupOpensElsewhereAndRestoresIntoAnEmptyWorkspace) {
  PutRecipe("personal/a.json", Recipe("a"));
  PutRecipe("web/b.json", Recipe("b"));
  PutRecipe("notes/readme.txt", "any kind of file");
  // One byte over 20 MiB: the backup leaves this file out, as the count of 4 and the listing
  // without huge.json show.
  PutRecipe("personal/huge.json", std::string((std::size_t{20} << 20) + 1, ' '));
  fs::create_directories(SettingsDir());
  std::ofstream(SettingsDir() + "/memories.json")
      << R"([{"id":"m1","text":"likes tea","time":"t"}])";
  ASSERT_NO_FATAL_FAILURE(Start());

  RawAnswer none = Call("GET", "/korvo/backup");
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{\"backups\":[]}\n");

  RawAnswer made = Call("POST", "/korvo/backup");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string zip = Body(made)["path"];
  const std::string name = fs::path(zip).filename().string();
  EXPECT_EQ(fs::path(zip).parent_path().string(), DesktopDir());
  EXPECT_TRUE(name.starts_with("Quen Engine backup 20") && name.ends_with(".zip")) << name;
  // The example name fixes only the length, a date and a four-digit time, which is the same for
  // any moment.
  EXPECT_EQ(name.size(), std::string("Quen Engine backup 2025-03-07 0930.zip").size());
  EXPECT_EQ(Body(made)["files"], 4);  // three recipes folder files and the memories
  EXPECT_EQ(Body(made)["backups"], nlohmann::json::array({name}));
  struct stat st {};
  ASSERT_EQ(::stat(zip.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Python's zipfile and unzip read it whole.
  const std::string listing = sandbox_ + "/names.txt";
  // testzip returns None only when every member's CRC matches; the sorted names are written to
  // listing for an exact comparison below.
  ASSERT_NO_FATAL_FAILURE(
      Python("import sys, zipfile\n"
             "z = zipfile.ZipFile(sys.argv[1])\n"
             "assert z.testzip() is None\n"
             "assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in z.infolist())\n"
             "open(sys.argv[2], 'w').write('\\n'.join(sorted(z.namelist())))\n"
             "assert z.read('READ ME.txt').startswith(b'Quen Engine backup, made ')\n"
             "assert b'\\r\\n' in z.read('READ ME.txt')\n",
             {zip, listing}));
  // READ ME.txt sits at the top, recipes keep their folders under recipes/, and the memories file
  // goes under settings/.
  EXPECT_EQ(Slurp(listing),
            "READ ME.txt\nrecipes/notes/readme.txt\nrecipes/personal/a.json\nrecipes/web/b.json\n"
            "settings/memories.json");
  test::ProgramResult unzip = test::RunProgram("/usr/bin/unzip", {"-t", zip});
  EXPECT_EQ(unzip.exit_code, 0) << unzip.out << unzip.err;
  EXPECT_NE(unzip.out.find("No errors detected"), std::string::npos) << unzip.out;

  // A second backup in the same minute replaces the first whole; no temporary file stays.
  ASSERT_EQ(Call("POST", "/korvo/backup").status, 200);
  std::vector<std::string> desk;
  for (const auto& e : fs::directory_iterator(DesktopDir())) desk.push_back(e.path().string());
  // At most two, not exactly one: if the minute turns between the two backups, the second gets a
  // new name and both stay.
  EXPECT_LE(desk.size(), 2u);
  for (const std::string& f : desk) EXPECT_TRUE(f.ends_with(".zip")) << f;

  // Into an empty workspace: every recipe and the memories come back.
  fs::remove_all(RecipesDir());
  fs::remove(SettingsDir() + "/memories.json");
  // recipes 3 counts a.json, b.json and notes/readme.txt, so any kind of file in the recipes
  // folder comes back, not only recipes.
  RawAnswer restored = Restore(name);
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(Body(restored)["recipes"], 3);
  EXPECT_EQ(Body(restored)["settings"], 1);
  EXPECT_EQ(Slurp(RecipesDir() + "/personal/a.json"), Recipe("a"));
  EXPECT_EQ(Slurp(RecipesDir() + "/web/b.json"), Recipe("b"));
  EXPECT_EQ(Slurp(RecipesDir() + "/notes/readme.txt"), "any kind of file");
  EXPECT_NE(Slurp(SettingsDir() + "/memories.json").value_or("").find("likes tea"),
            std::string::npos);

  // The same backup again restores nothing and succeeds.
  RawAnswer twice = Restore(name);
  ASSERT_EQ(twice.status, 200) << twice.body;
  EXPECT_EQ(Body(twice)["recipes"], 0);
  EXPECT_EQ(Body(twice)["settings"], 0);

  // A recipe changed since goes where nothing runs by itself; a changed setting is kept.
  PutRecipe("personal/a.json", Recipe("a_changed"));
  std::ofstream(SettingsDir() + "/memories.json") << "[]";
  RawAnswer changed = Restore(name);
  ASSERT_EQ(changed.status, 200) << changed.body;
  // recipes 1 is the copy of a.json put under _restored; kept 1 is memories.json, left as []
  // rather than overwritten.
  EXPECT_EQ(Body(changed)["recipes"], 1);
  EXPECT_EQ(Body(changed)["kept"], 1);
  EXPECT_EQ(Slurp(RecipesDir() + "/personal/a.json"), Recipe("a_changed"));
  EXPECT_EQ(Slurp(RecipesDir() + "/_restored/personal/a.json"), Recipe("a"));
  EXPECT_EQ(Slurp(SettingsDir() + "/memories.json"), "[]");
  std::set<std::string> listed;
  // The listing holds neither the _restored copy nor readme.txt, so the restored a.json is not
  // offered as a recipe.
  for (const auto& m : Body(Call("GET", "/korvo/recipes"))) listed.insert(m["path"]);
  EXPECT_EQ(listed, (std::set<std::string>{RecipesDir() + "/personal/a.json",
                                           RecipesDir() + "/web/b.json"}));
}

TEST_F(Backups, AHostileZipWritesNothingOutsideTheRecipesFolder) {
  fs::create_directories(P("docs"));
  ASSERT_NO_FATAL_FAILURE(Start());
  // A name in the shape of a real backup on the Desktop, so the restore route looks it up like any
  // other.
  const std::string zip = DesktopDir() + "/Quen Engine backup 2020-01-01 0000.zip";
  const std::string outside = sandbox_ + "/outside/target.txt";
  std::ofstream(outside) << "outside";
  // Warnings are silenced because zipfile warns when dup.json is written twice. add with attr sets
  // create_system 3 so the external attributes are read as a Unix mode, which makes the link
  // entry's data, the outside path, a link target. After closing, the bytes are patched: the
  // record before the last copy of huge.json's name is given the size 0xFFFFFFF0 while the entry
  // holds 13 bytes, and the X in both copies of the nulXevil12 name becomes a NUL byte.
  ASSERT_NO_FATAL_FAILURE(Python(
      "import sys, json, zipfile, warnings\n"
      "warnings.simplefilter('ignore')\n"
      "out, outside, docs, settings = sys.argv[1:5]\n"
      "z = zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED)\n"
      "def add(name, data, attr=None):\n"
      "    zi = zipfile.ZipInfo(name)\n"
      "    zi.compress_type = zipfile.ZIP_DEFLATED\n"
      "    if attr is not None:\n"
      "        zi.create_system = 3\n"
      "        zi.external_attr = attr\n"
      "    z.writestr(zi, data)\n"
      "for name in ['recipes/../../evil1.json', '../evil2.json', '/tmp/evil3.json',\n"
      "             '\\\\evil4.json', 'recipes/a\\\\..\\\\..\\\\evil5.json', 'recipes/..\\\\evil6.json',\n"
      "             'C:/evil7.json', 'recipes/C:evil8.json', 'settings/../evil9.json',\n"
      "             'recipes/x/../../../evil10.json', 'recipes\\\\..\\\\evil11.json']:\n"
      "    add(name, '{}')\n"
      "add('recipes/personal/link.json', outside, 0o120777 << 16)\n"
      "add('recipes/personal/good.json', '{\"workflow_id\":\"good\"}')\n"
      "add('recipes/personal/dup.json', 'first')\n"
      "add('recipes/personal/dup.json', 'second')\n"
      "add('recipes/personal/huge.json', 'declared huge')\n"
      "add('recipes/nulXevil12.json', 'nul')\n"
      "add('settings/allowed_folders.json', json.dumps([docs, settings]))\n"
      "add('settings/allowed_programs.json', json.dumps(['/bin/sh']))\n"
      "z.close()\n"
      "data = bytearray(open(out, 'rb').read())\n"
      "name = b'recipes/personal/huge.json'\n"
      "central = data.rfind(name) - 46\n"
      "data[central + 24:central + 28] = (0xFFFFFFF0).to_bytes(4, 'little')\n"
      "for at in [data.find(b'nulXevil12'), data.rfind(b'nulXevil12')]:\n"
      "    data[at + 3] = 0\n"
      "open(out, 'wb').write(bytes(data))\n",
      {zip, outside, P("docs"), SettingsDir()}));

  // Of the eleven unsafe names, seven count as skipped; with recipes at 4 and skipped at 11, the
  // other four are counted in neither total, and none of them is written anywhere.
  RawAnswer a = Restore(fs::path(zip).filename().string());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Body(a)["recipes"], 4) << a.body;  // good, dup, dup's other copy, nul
  // Seven unsafe names below our two folders, the link, the huge entry and both allow lists.
  EXPECT_EQ(Body(a)["skipped"], 11) << a.body;
  // libzip hands a NUL in a name over as a blank, so every byte of that name is still judged:
  // the file lands inside the recipes folder under the blanked name.
  EXPECT_EQ(EvilFiles(), std::vector<std::string>{RecipesDir() + "/nul evil12.json"});
  EXPECT_EQ(Slurp(outside), "outside");
  // symlink_status makes a dangling link count as existing, so no link of any kind may be there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(RecipesDir() + "/personal/link.json")));
  EXPECT_FALSE(fs::exists(RecipesDir() + "/personal/huge.json"));
  EXPECT_EQ(Slurp(RecipesDir() + "/personal/good.json"), R"({"workflow_id":"good"})");
  // Of two entries with one name, the first lands in place and the differing second goes to
  // _restored, just as a changed recipe does.
  EXPECT_EQ(Slurp(RecipesDir() + "/personal/dup.json"), "first");
  EXPECT_EQ(Slurp(RecipesDir() + "/_restored/personal/dup.json"), "second");
  struct stat st {};
  ASSERT_EQ(::stat((RecipesDir() + "/personal/good.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The allow lists of a backup widen nothing unless the request asks, and then only through
  // the lists' own checks.
  EXPECT_EQ(Call("GET", "/korvo/folders").body, "{\"folders\":[]}\n");
  EXPECT_EQ(Call("GET", "/korvo/programs").body, "{\"programs\":[]}\n");
  EXPECT_FALSE(fs::exists(SettingsDir() + "/allowed_folders.json"));
  // With allow_folders alone, docs joins the folder list while the settings folder from the same
  // list is refused, and the program list stays empty.
  RawAnswer widened = Restore(fs::path(zip).filename().string(), {{"allow_folders", true}});
  ASSERT_EQ(widened.status, 200) << widened.body;
  EXPECT_EQ(Call("GET", "/korvo/folders").body, "{\"folders\":[\"" + P("docs") + "\"]}\n");
  EXPECT_EQ(Call("GET", "/korvo/programs").body, "{\"programs\":[]}\n");
}

TEST_F(Backups, BrokenAndOversizedZipsGetASentenceAndChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Every test zip carries the backup prefix and sits on the Desktop, so only its content decides
  // the answer.
  const std::string desk = DesktopDir() + "/Quen Engine backup ";
  std::ofstream(desk + "text.zip") << "just some text, not a zip";
  std::ofstream(desk + "empty.zip");
  // many.zip holds 100000 empty entries, past the 20000 cap; bomb.zip holds 16 copies of one 20
  // MiB file of zeros; foreign.zip has nothing under recipes/ and only an unknown settings file;
  // cut.zip keeps the first half of whole.zip, losing the directory that zip places at the end.
  ASSERT_NO_FATAL_FAILURE(
      Python("import sys, zipfile\n"
             "d = sys.argv[1]\n"
             "with zipfile.ZipFile(d + 'many.zip', 'w') as z:\n"
             "    for i in range(100000):\n"
             "        z.writestr('recipes/f%d.json' % i, '')\n"
             "with zipfile.ZipFile(d + 'bomb.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
             "    zeros = bytes(20 << 20)\n"
             "    for i in range(16):\n"
             "        z.writestr('recipes/personal/same.json', zeros)\n"
             "with zipfile.ZipFile(d + 'foreign.zip', 'w') as z:\n"
             "    z.writestr('photos/cat.jpg', 'meow')\n"
             "    z.writestr('settings/other.json', '{}')\n"
             "with zipfile.ZipFile(d + 'whole.zip', 'w') as z:\n"
             "    z.writestr('recipes/personal/whole.json', 'x' * 5000)\n"
             "data = open(d + 'whole.zip', 'rb').read()\n"
             "open(d + 'cut.zip', 'wb').write(data[:len(data) // 2])\n",
             {desk}));
  struct Case {
    const char* file;
    int status;
    const char* error;
  } const cases[] = {
      {"text.zip", 400, "that is not a Quen Engine backup (Not a zip archive)"},
      {"cut.zip", 400, "that is not a Quen Engine backup (Not a zip archive)"},
      {"empty.zip", 400, "that is not a Quen Engine backup (Not a zip archive)"},
      {"foreign.zip", 400, "that zip has no recipes or settings from Quen Engine in it"},
      {"many.zip", 400,
       "that zip lists 100000 entries, more than a Quen Engine backup ever holds (20000); nothing was restored"},
      {"bomb.zip", 400,
       "that zip unpacks to more than 256 MiB, far more than a Quen Engine backup; the restore stopped after 1 recipes and 0 settings files"},
      {"missing.zip", 404,
       "There is no backup called Quen Engine backup missing.zip on your Desktop."},
  };
  // For the bomb, 16 copies of 20 MiB make 320 MiB, past the 256 MiB cap; the message reports 1
  // recipe restored before it stopped.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    RawAnswer a = Restore(std::string("Quen Engine backup ") + c.file);
    EXPECT_EQ(a.status, c.status) << a.body << proc_->Err();
    EXPECT_EQ(Body(a)["error"], c.error);
  }
  // The bomb's first copy of its one file was written before the cap stopped it.
  std::set<std::string> written;
  // No restore before the bomb wrote anything, so RecipesDir may not exist, and iterating a
  // missing folder would throw.
  if (fs::exists(RecipesDir())) {
    for (auto it = fs::recursive_directory_iterator(RecipesDir());
         it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file()) written.insert(it->path().string());
    }
  }
  EXPECT_LE(written.size(), 1u);
  struct Bad {
    std::string body;
    int status;
  } const bad[] = {
      {"{}", 400},
      {R"({"file":7})", 400},
      {"nope", 400},
      {R"({"file":"../Quen Engine backup text.zip"})", 404},
      {R"({"file":")" + std::string(4100, 'x') + R"("})", 400},
  };
  // No file, a file that is not a string, text that is not JSON and an overlong name are refused
  // with 400; a name with ../ is looked up on the Desktop and simply not found, hence 404.
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.body.substr(0, 40));
    RawAnswer a = Call("POST", "/korvo/restore", b.body);
    EXPECT_EQ(a.status, b.status) << a.body;
  }
  EXPECT_EQ(Body(Call("POST", "/korvo/restore", "{}"))["error"], "which backup?");
}

}  // namespace
}  // namespace korvo::dashboard
