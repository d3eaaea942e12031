// The preferences, allow-list, memory and path routes, through the real server and its guard.
#include "dashboard/routes_settings.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/served_workspace.h"

namespace korvo::dashboard {
namespace {

namespace fs = std::filesystem;
using test::RawAnswer;

class SettingsRoutes : public test::ServedWorkspace {
 protected:
  // Returns the permission bits including setuid, setgid and sticky (mask 07777), so 0600 means
  // exactly owner read and write. A failed stat records a non-fatal failure naming the path, and
  // the zeroed struct then yields 0.
  unsigned Mode(const std::string& path) const {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
};

// For each readable route, a bare Send carries no token and must get 401. Call gets 200 on the
// same route, so it passes the guard, and it gets 405 for DELETE.
TEST_F(SettingsRoutes, EveryRouteNeedsTheToken) {
  ASSERT_NO_FATAL_FAILURE(Start());
  for (const char* route :
       {"/korvo/prefs", "/korvo/programs", "/korvo/folders", "/korvo/memory", "/korvo/backup"}) {
    SCOPED_TRACE(route);
    EXPECT_EQ(test::Send(port_, "GET", route).status, 401);
    EXPECT_EQ(Call("GET", route).status, 200);
    EXPECT_EQ(Call("DELETE", route).status, 405);
  }
  // The two action routes take POST only. Without the token even a valid POST gets 401; with it, a
  // GET gets 405 and the error text "POST only".
  for (const char* route : {"/korvo/pathinfo", "/korvo/restore"}) {
    SCOPED_TRACE(route);
    EXPECT_EQ(test::Send(port_, "POST", route, "Content-Type: application/json\r\n", "{}").status,
              401);
    RawAnswer get = Call("GET", route);
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(Body(get)["error"], "POST only");
  }
  // The prefs route takes both GET and POST, so its 405 names both methods instead of POST only.
  EXPECT_EQ(Body(Call("DELETE", "/korvo/prefs"))["error"], "GET or POST");
}

// The steps run in order against one stored state, so each expected answer depends on the step
// before. Pin and hide keep an id in at most one list: pinning the hidden "a" in step three moves
// it out of hidden and appends it after "b". Hiding it again in step five takes it out of pinned.
TEST_F(SettingsRoutes, PinningAndHidingKeepOneListEach) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Step {
    nlohmann::json body;
    // Compared byte for byte with a newline added, so key order, the compact form and the absence
    // of local_ai_host when it is unset are all part of what is checked.
    const char* want;  // the answer's body
  } const steps[] = {
      {{{"id", "a"}, {"hide", true}}, R"({"pinned":[],"hidden":["a"]})"},
      {{{"id", "b"}, {"pin", true}}, R"({"pinned":["b"],"hidden":["a"]})"},
      {{{"id", "a"}, {"pin", true}}, R"({"pinned":["b","a"],"hidden":[]})"},
      {{{"id", "b"}, {"pin", false}}, R"({"pinned":["a"],"hidden":[]})"},
      {{{"id", "a"}, {"hide", true}}, R"({"pinned":[],"hidden":["a"]})"},
      {{{"local_ai_host", " 192.168.1.20 "}},
       R"({"pinned":[],"hidden":["a"],"local_ai_host":"192.168.1.20"})"},
      {{{"local_ai_host", "  "}}, R"({"pinned":[],"hidden":["a"]})"},
  };
  // The host value is stored trimmed of its surrounding spaces. A blank host drops the key from
  // the answer instead of storing an empty string.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.body.dump());
    RawAnswer a = Post("/korvo/prefs", s.body);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, std::string(s.want) + "\n");
    // The GET must match the POST's answer, which shows the answer reflects what was stored and
    // not just the request.
    EXPECT_EQ(Call("GET", "/korvo/prefs").body, std::string(s.want) + "\n");
  }
  const std::string file = SettingsDir() + "/korvo_prefs.json";
  // On disk the same prefs are indented by two spaces, unlike the compact answer. They hold only
  // the two lists because the last step blanked the host.
  EXPECT_EQ(Slurp(file), "{\n  \"pinned\": [],\n  \"hidden\": [\n    \"a\"\n  ]\n}\n");
  // The prefs file is kept readable and writable by its owner only.
  EXPECT_EQ(Mode(file), 0600u);

  // Refused requests change nothing.
  const std::string before = Slurp(file).value_or("");
  // Unparsable bodies, a non-object and wrong member types all give "invalid prefs body". A
  // missing id, or one of 301 characters, gives "which recipe?". The 4090-character id is refused
  // as an invalid body instead, so a body of that size is turned down before the id's length is
  // looked at.
  struct Bad {
    std::string body;
    const char* error;
  } const bad[] = {
      {"not json", "invalid prefs body"},
      {"[]", "invalid prefs body"},
      {R"({"id":"a","pin":"yes"})", "invalid prefs body"},
      {R"({"id":7})", "invalid prefs body"},
      {"{}", "which recipe?"},
      {nlohmann::json{{"id", std::string(301, 'x')}, {"pin", true}}.dump(), "which recipe?"},
      {R"({"id":")" + std::string(4090, 'x') + R"("})", "invalid prefs body"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.body.substr(0, 40));
    RawAnswer a = Call("POST", "/korvo/prefs", b.body);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(Body(a)["error"], b.error);
    // Each refused request must leave the stored file byte for byte as it was.
    EXPECT_EQ(Slurp(file), before);
  }
}

// The cases share state and run in order: a folder is allowed and later removed, and so is a
// program, so both lists end empty. A folder must exist and may not be the settings folder. A
// program given as a bare name is looked for on this PC and refused when it is not found. A
// non-string or empty value is refused with a question.
TEST_F(SettingsRoutes, AllowListsGoThroughThePathPolicy) {
  ASSERT_NO_FATAL_FAILURE(Start());
  fs::create_directories(P("docs"));
  struct Case {
    const char* route;
    nlohmann::json body;
    int status;
    std::string want;  // the list after, or the error
  } const cases[] = {
      {"/korvo/folders", {{"allow", P("docs")}}, 200, R"({"folders":[")" + P("docs") + R"("]})"},
      {"/korvo/folders",
       {{"allow", sandbox_ + "/nowhere"}},
       400,
       "there is no folder \"" + sandbox_ + "/nowhere\" on this PC"},
      {"/korvo/folders", {{"allow", SettingsDir()}}, 400, "is a protected place"},
      {"/korvo/folders", {{"allow", 5}}, 400, "which folder?"},
      {"/korvo/folders", {{"remove", P("docs")}}, 200, R"({"folders":[]})"},
      {"/korvo/programs", {{"allow", "/bin/sh"}}, 200, R"({"programs":["/bin/sh"]})"},
      {"/korvo/programs",
       {{"allow", "no-such-program-here"}},
       400,
       "no program \"no-such-program-here\" was found on this PC"},
      {"/korvo/programs", {{"allow", ""}}, 400, "which program?"},
      {"/korvo/programs", {{"remove", "/bin/sh"}}, 200, R"({"programs":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    RawAnswer a = Post(c.route, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    // A success is checked against the whole body and a refusal against its error field, each as a
    // substring. A case therefore only needs to name the part that matters, such as "is a
    // protected place".
    const std::string got = a.status == 200 ? a.body : Body(a).value("error", "");
    EXPECT_NE(got.find(c.want), std::string::npos) << a.body;
  }
  // After the last case, the program list the server holds is empty again.
  EXPECT_EQ(Call("GET", "/korvo/programs").body, "{\"programs\":[]}\n");
}

// Notes are stored trimmed, cut to a byte limit on a letter boundary and capped at 100 in all, and
// they are removed by id. The answer to each change is the whole list.
TEST_F(SettingsRoutes, MemoriesAreCutWholeCappedAndDeleted) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // 700 bytes of two-byte letters: the cut keeps 300 whole letters.
  std::string long_text;
  for (int i = 0; i < 350; ++i) long_text += "é";
  // The two spaces on each side are trimmed before the cut, since the stored text is expected to
  // begin with the first letter.
  RawAnswer added = Post("/korvo/memory", {{"text", "  " + long_text + "  "}});
  ASSERT_EQ(added.status, 200) << added.body << proc_->Err();
  nlohmann::json notes = Body(added);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["text"], long_text.substr(0, 600));
  const std::string id = notes[0]["id"];
  // Only the "m" at the start of the id is checked. The delete near the end uses the id exactly as
  // it was returned.
  EXPECT_TRUE(id.starts_with("m")) << id;
  const std::string time = notes[0]["time"];
  // The time begins with a year starting "20" and has "T" at index 10, right after a YYYY-MM-DD
  // date.
  EXPECT_EQ(time.substr(0, 2), "20") << time;
  EXPECT_EQ(time[10], 'T') << time;
  const std::string file = SettingsDir() + "/memories.json";
  EXPECT_EQ(Mode(file), 0600u);
  // The file is a pretty-printed array whose objects list "id" before "text", indented by two and
  // four spaces.
  EXPECT_NE(Slurp(file).value_or("").find("\n  {\n    \"id\": \"" + id + "\",\n    \"text\""),
            std::string::npos);

  // None of these refusals adds a note, so the list still holds one note when the loop below adds
  // 99 more. The 1 MiB text is refused as unreadable rather than cut, so the body's size is
  // checked before the text is read.
  struct Bad {
    std::string body;
    const char* error;
  } const bad[] = {
      {"nope", "unreadable request"},
      {R"({"text":5})", "unreadable request"},
      {R"({"text":"   "})", "nothing to remember"},
      {nlohmann::json{{"text", std::string(std::size_t{1} << 20, 'm')}}.dump(),
       "unreadable request"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.body.substr(0, 30));
    RawAnswer a = Call("POST", "/korvo/memory", b.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(Body(a)["error"], b.error);
  }
  // Notes 1 to 99 bring the count to 100, the cap, so the next add is refused with the count in
  // its message.
  for (int i = 1; i < 100; ++i) {
    ASSERT_EQ(Post("/korvo/memory", {{"text", "note " + std::to_string(i)}}).status, 200);
  }
  RawAnswer full = Post("/korvo/memory", {{"text", "one too many"}});
  EXPECT_EQ(full.status, 400);
  EXPECT_EQ(Body(full)["error"], "there are already 100 memories; remove some first");

  // Deleting the first note by its id frees a place. Both the answer and a fresh GET list the 99
  // notes left.
  RawAnswer deleted = Post("/korvo/memory", {{"delete", id}});
  ASSERT_EQ(deleted.status, 200);
  EXPECT_EQ(Body(deleted).size(), 99u);
  EXPECT_EQ(Body(Call("GET", "/korvo/memory")).size(), 99u);
}

// The files are written before the server starts, each with a stray byte: one in a stored text and
// one in a history line. Both routes still answer 200 with valid JSON. The bad byte comes back as
// the three-byte sequence in each expectation instead of breaking the whole answer.
TEST_F(SettingsRoutes, StoredTextsWithBrokenUTF8StillAnswerAsJSON) {
  fs::create_directories(SettingsDir());
  std::ofstream(SettingsDir() + "/memories.json")
      << "[{\"id\":\"m1\",\"text\":\"caf\xc3 ok\",\"time\":\"t\"}]";
  std::ofstream(SettingsDir() + "/run_history.jsonl")
      << "{\"time\":\"2025-01-01T00:00:00Z\",\"source\":\"app\",\"workflow_id\":\"w\xff\"}\n";
  ASSERT_NO_FATAL_FAILURE(Start());
  RawAnswer memories = Call("GET", "/korvo/memory");
  ASSERT_EQ(memories.status, 200);
  EXPECT_EQ(Body(memories)[0]["text"], "caf\xEF\xBF\xBD ok");
  RawAnswer history = Call("GET", "/korvo/history");
  ASSERT_EQ(history.status, 200);
  EXPECT_EQ(Body(history)[0]["workflow_id"], "w\xEF\xBF\xBD");
}

TEST_F(SettingsRoutes, PathInfoReportsEachPathInOrder) {
  ASSERT_NO_FATAL_FAILURE(Start());
  fs::create_directories(P("many/sub"));
  // 600 files are more than the 500 a folder's expansion lists, so both the cap and the order get
  // checked.
  for (int i = 0; i < 600; ++i) {
    std::ofstream(P("many/f" + std::to_string(1000 + i) + ".PDF")) << "x";
  }
  std::ofstream(P("many/skip.exe")) << "x";
  std::ofstream(P("many/sub/deep.pdf")) << "x";
  std::ofstream(P("one.txt")) << "x";
  // Six inputs give four results in input order. The quotes around the first path are stripped,
  // the blank entry and "." give no result, and the folder's trailing slash is dropped. A path
  // that does not exist is "missing", and the token file inside the settings folder is "blocked".
  RawAnswer a = Post("/korvo/pathinfo", {{"paths",
                                          {"\"" + P("one.txt") + "\"", "  ", ".", P("many/"),
                                           P("gone.txt"), SettingsDir() + "/api_token"}},
                                         {"expand", true}});
  ASSERT_EQ(a.status, 200) << a.body.substr(0, 300);
  nlohmann::json r = Body(a);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0]["path"], P("one.txt"));
  EXPECT_EQ(r[0]["kind"], "file");
  EXPECT_EQ(r[1]["path"], P("many"));
  EXPECT_EQ(r[1]["kind"], "folder");
  // Only folders get a file list. It is capped at 500 and sorted by name, so f1000 comes first and
  // f1499 is the last one kept; the upper-case .PDF names are listed.
  ASSERT_EQ(r[1]["files"].size(), 500u);
  EXPECT_EQ(r[1]["files"][0], P("many/f1000.PDF"));
  EXPECT_EQ(r[1]["files"][499], P("many/f1499.PDF"));
  EXPECT_EQ(r[2]["kind"], "missing");
  EXPECT_FALSE(r[2].contains("files"));
  EXPECT_EQ(r[3]["kind"], "blocked");

  // paths must be an array; a single string is refused as unreadable.
  EXPECT_EQ(Body(Call("POST", "/korvo/pathinfo", R"({"paths":"one"})"))["error"],
            "unreadable request");
  // Without expand, even a folder comes back with no file list.
  EXPECT_EQ(Body(Post("/korvo/pathinfo", {{"paths", {P("many")}}}))[0].contains("files"), false);
}

}  // namespace
}  // namespace korvo::dashboard
