/*
 * Tests the drop-folder routes two ways: DropRoutes builds them with AddDropFolderRoutes over a
 * sandbox recipes folder and calls the router with hand-made Request values, with no socket, while
 * DropUploadServed sends one raw upload through the running server. The router tests cover making
 * a drop-sheet recipe and its refusals, saving dropped files under rewritten names that never
 * overwrite an existing file or follow a link, copying parts stored on disk, and the pick route
 * driven by a zenity script placed on PATH. The served test checks that uploads with a foreign
 * Origin or no token are refused and that a 48 MiB upload is saved byte for byte.
 */
#include "dashboard/drop_routes.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "authoring/drop_sheet.h"
#include "support/sandbox.h"
#include "support/served_workspace.h"
#include "workspace/workspace.h"

namespace korvo::dashboard {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Routes are built over a recipes folder inside the sandbox, and tests call router_ directly.
class DropRoutes : public test::FileSandbox {
 protected:
  void SetUp() override {
    FileSandbox::SetUp();
    recipes_ = sandbox_ + "/work/recipes";
    fs::create_directories(recipes_);
    std::vector<Route> routes;
    AddDropFolderRoutes(routes, recipes_);
    router_ = NewRouter(std::move(routes));
  }

  // Fills path and target alike; attached files turn the request into a multipart form by adding
  // its Content-Type, and method lets a test send GET to a POST-only route.
  Response Post(const std::string& path, const std::string& body, std::vector<FormFile> files = {},
                const std::string& method = "POST") {
    Request req;
    req.method = method;
    req.path = req.target = path;
    req.body = body;
    req.files = std::move(files);
    if (!req.files.empty()) req.headers = {{"Content-Type", "multipart/form-data; boundary=x"}};
    return router_(req);
  }
  // Errors come back as JSON too, so this parses every answer; it throws on a body that is not
  // JSON.
  static json body(const Response& r) { return json::parse(r.body); }

  std::string recipes_;
  Handler router_;
};

TEST_F(DropRoutes, MakeDropSheetSavesOrSaysWhy) {
  fs::create_directories(P("Bills"));
  fs::create_directories(P("Other"));
  const std::string sheet = (fs::path(workspace::ProofDir()) / "bills.xlsx").string();

  // template_only answers with the sheet path and a recipe whose task has a manual trigger, and
  // saves no recipe file.
  Response only = Post(
      "/korvo/make/drop_sheet",
      json{{"columns", {"Vendor", "Total"}}, {"sheet", "bills"}, {"template_only", true}}.dump());
  ASSERT_EQ(only.status, 200) << only.body;
  EXPECT_EQ(body(only)["sheet"], sheet);
  EXPECT_EQ(body(only)["korvo"]["tasks"][0]["trigger"], "manual");
  EXPECT_FALSE(fs::exists(recipes_ + "/personal/drop_folder_bills.json"));

  Response made = Post(
      "/korvo/make/drop_sheet",
      json{{"folder", P("Bills")}, {"columns", {"Vendor", "Total"}}, {"sheet", "bills"}}.dump());
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(body(made)["name"], "drop_folder_bills");
  EXPECT_EQ(body(made)["saved_to"], recipes_ + "/personal/drop_folder_bills.json");
  EXPECT_TRUE(fs::exists(recipes_ + "/personal/drop_folder_bills.json"));

  // Another folder for the same sheet name never replaces the first one's recipe.
  Response other =
      Post("/korvo/make/drop_sheet",
           json{{"folder", P("Other")}, {"columns", {"Vendor"}}, {"sheet", "bills"}}.dump());
  EXPECT_EQ(other.status, 400);
  EXPECT_TRUE(body(other)["error"].get<std::string>().starts_with(
      "a drop folder called drop_folder_bills already watches"))
      << other.body;
  auto kept = Slurp(recipes_ + "/personal/drop_folder_bills.json");
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->find(P("Bills")), std::string::npos);

  // A sheet already on the Desktop stops here unless rows are to be added to it.
  fs::create_directories(workspace::ProofDir());
  // Strips the 5 characters of .xlsx, so .../bills.xlsx becomes .../bills.csv.
  const std::string csv = sheet.substr(0, sheet.size() - 5) + ".csv";
  { std::ofstream(csv) << "Vendor,Total\nAcme,5\nBeta,6\n"; }
  Response exists =
      Post("/korvo/make/drop_sheet",
           json{{"folder", P("Other")}, {"columns", {"Vendor"}}, {"sheet", "bills.csv"}}.dump());
  // rows counts data rows only: the header line plus Acme and Beta make 2.
  EXPECT_EQ(exists.status, 409);
  EXPECT_EQ(
      body(exists),
      json({{"exists", true},
            {"rows", 2},
            {"sheet", csv},
            {"error", "a spreadsheet called bills.csv is already on your Desktop with 2 rows"}}));
  // The sheet name bills.csv would give a recipe name ending in _csv, and nothing was saved under
  // it.
  EXPECT_FALSE(fs::exists(recipes_ + "/personal/drop_folder_bills_csv.json"));
  Response added = Post("/korvo/make/drop_sheet", json{{"folder", P("Other")},
                                                       {"columns", {"Vendor"}},
                                                       {"sheet", "bills.csv"},
                                                       {"add_to_existing", true}}
                                                      .dump());
  // Past the sheet check, the recipe's name is the one that already watches Bills.
  EXPECT_EQ(added.status, 400) << added.body;
  EXPECT_TRUE(body(added)["error"].get<std::string>().starts_with("a drop folder called"));

  struct Case {
    std::string method;
    std::string body;
    int status;
    const char* error;
  } const cases[] = {
      {"GET", "", 405, "POST only"},
      {"POST", "{", 400, "unreadable request"},
      {"POST", R"({"columns": "Vendor"})", 400, "unreadable request"},
      {"POST", R"({"folder": "", "columns": ["Vendor"], "sheet": "x"})", 400,
       "choose the folder first"},
  };
  // A columns value that is a string rather than a list is as unreadable as broken JSON.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    Response r = Post("/korvo/make/drop_sheet", c.body, {}, c.method);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(body(r)["error"], c.error);
  }
}

TEST_F(DropRoutes, UploadKeepsEveryFileUnderASafeNewName) {
  // Uploads land in droppedFilesDir, not in the recipes folder the routes were given.
  const std::string dir = authoring::droppedFilesDir();
  // Only parts named file are kept, so skip.pdf sent under other is dropped; the : and * in a name
  // each become _.
  Response first = Post(
      "/korvo/upload", "",
      {{"file", "report.pdf", "one"}, {"file", "a:b*c.pdf", "two"}, {"other", "skip.pdf", "no"}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(body(first),
            json({{"paths", {dir + "/report.pdf", dir + "/a_b_c.pdf"}}, {"folder", dir}}));
  EXPECT_EQ(Slurp(dir + "/a_b_c.pdf"), "two");

  // A second drop of the same name, and a link put where a name would go, are never written over.
  fs::create_symlink(P("victim.txt"), dir + "/report (2).pdf");
  // Only the last part of a Windows path is used, so this is report.pdf again; report.pdf is taken
  // and report (2).pdf holds the link, which leaves report (3).pdf.
  Response second = Post("/korvo/upload", "", {{"file", "C:\\Users\\me\\report.pdf", "again"}});
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(body(second)["paths"], json({dir + "/report (3).pdf"}));
  EXPECT_EQ(Slurp(dir + "/report.pdf"), "one");
  EXPECT_EQ(Slurp(dir + "/report (3).pdf"), "again");
  // The link was not followed, since its target was never created.
  EXPECT_FALSE(fs::exists(P("victim.txt")));

  Response none = Post("/korvo/upload", "", {{"other", "x.pdf", "x"}});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(body(none)["error"],
            "no files came through. Folders cannot be dropped here; use Browse for a folder");
  EXPECT_EQ(Post("/korvo/upload", "", {}, "GET").status, 405);
}

TEST_F(DropRoutes, UploadCopiesStoredPartsAndACopyThatFailsLeavesNothing) {
  const std::string dir = authoring::droppedFilesDir();
  const std::string stored = P("stored-part");
  std::ofstream(stored, std::ios::binary) << std::string(300000, 's');
  // big.bin is copied from its stored part, lost.bin's part does not exist and it is left out of
  // paths, and small.txt comes from memory; the answer is still 200.
  Response r = Post("/korvo/upload", "",
                    {{.name = "file", .filename = "big.bin", .stored_at = stored},
                     {.name = "file", .filename = "lost.bin", .stored_at = P("missing-part")},
                     {.name = "file", .filename = "small.txt", .content = "tiny"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r)["paths"], json({dir + "/big.bin", dir + "/small.txt"}));
  EXPECT_EQ(Slurp(dir + "/big.bin"), std::string(300000, 's'));
  // The part that could not be read left no file, whole or cut, under any name.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"big.bin", "small.txt"}));

  Request unreadable;
  unreadable.method = "POST";
  unreadable.path = unreadable.target = "/korvo/upload";
  unreadable.headers = {{"Content-Type", "multipart/form-data; boundary=x"}};
  // form_unreadable is how the server marks a form it could not take in, such as one that was too
  // big or broken.
  unreadable.form_unreadable = true;
  Response refused = router_(unreadable);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(body(refused)["error"],
            "those files are too big or could not be read (200 MB at most per drop)");
}

TEST_F(DropRoutes, PickAnswersWithTheDialogsChoiceOrWhyItCouldNotOpen) {
  const std::string bin = P("bin");
  fs::create_directories(bin);
  // PATH holds only bin, so a zenity script written there is the only one found; before one is
  // written, the pick fails with 500.
  env_.Set("PATH", bin.c_str());
  fs::create_directories(P("chosen"));
  auto dialog = [&](const std::string& body) {
    std::ofstream(bin + "/zenity") << "#!/bin/sh\n" << body << "\n";
    // owner_all makes the script executable.
    fs::permissions(bin + "/zenity", fs::perms::owner_all);
  };
  const json kind = {{"kind", "folder"}};

  Response missing = Post("/korvo/pick", kind.dump());
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(
      body(missing)["error"],
      R"(sysutil: could not open the file dialog: exec: "zenity": executable file not found in $PATH)");

  // The script prints the chosen path on a line of its own, and the route answers with it in
  // paths.
  dialog("printf '%s\\n' '" + P("chosen") + "'");
  Response picked = Post("/korvo/pick", kind.dump());
  ASSERT_EQ(picked.status, 200) << picked.body;
  EXPECT_EQ(body(picked), json({{"paths", {P("chosen")}}}));

  // Cancelling is a choice of nothing, not a failure; an unreadable request still opens the
  // dialog.
  dialog("exit 1");
  Response cancelled = Post("/korvo/pick", "not json");
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(body(cancelled), json({{"paths", json::array()}}));
  EXPECT_EQ(Post("/korvo/pick", kind.dump(), {}, "GET").status, 405);
}

class DropUploadServed : public test::ServedWorkspace {};

TEST_F(DropUploadServed, ADropOver32MiBIsSavedWholeAndACrossSiteOneIsNeverRead) {
  Start();
  // 48 MiB, past the 32 MiB body cap, in bytes that vary so that a shifted or cut copy differs.
  const std::string content = [] {
    std::string s(std::size_t{48} << 20, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 7) % 253);
    return s;
  }();
  const std::string form =
      "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"scan.pdf\"\r\nContent-Type: application/pdf\r\n\r\n" +
      content + "\r\n--b0undary--\r\n";
  // Sends the whole form raw with X-Korvo-Upload; extra adds headers before Content-Type, such as
  // the token or an Origin.
  auto upload = [&](const std::string& extra) {
    return test::SendRaw(port_,
                         "POST /korvo/upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                             "\r\nConnection: close\r\nX-Korvo-Upload: 1\r\n" + extra +
                             "Content-Type: multipart/form-data; boundary=b0undary\r\n"
                             "Content-Length: " +
                             std::to_string(form.size()) + "\r\n\r\n" + form,
                         60000);
  };
  const std::string dir = DesktopDir() + "/Dropped files";
  test::RawAnswer cross = upload(TokenHeader() + "Origin: http://evil.example\r\n");
  EXPECT_EQ(cross.status, 403) << cross.body;
  test::RawAnswer no_token = upload("");
  EXPECT_EQ(no_token.status, 401) << no_token.body;
  // Neither refusal created the folder, so neither body was saved.
  EXPECT_FALSE(fs::exists(dir));

  test::RawAnswer a = upload(TokenHeader());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Body(a), json({{"paths", {dir + "/scan.pdf"}}, {"folder", dir}}));
  // EXPECT_TRUE keeps a failure from printing both 48 MiB strings.
  EXPECT_TRUE(Slurp(dir + "/scan.pdf") == content) << "the saved file differs from the drop";
}

}  // namespace
}  // namespace korvo::dashboard
