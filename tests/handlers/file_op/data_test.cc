// The file step's read_csv and read_json against real files.

#include <gtest/gtest.h>

#include "handlers/file_op/fixture.h"

namespace korvo::handlers::fileop_test {
namespace {

// Each case writes a file named after the case, runs read_csv on it, and checks Data on success or
// Error on failure. The expected JSON shows each row as an object keyed by header, with keys in
// sorted order and every value a string. When a later row cannot be parsed, the rows before it are
// still returned as a success and the rest are dropped. Errors come only from the header, reported
// under "read header".
TEST_F(FileOpTest, ReadCSV) {
  struct Case {
    std::string name;
    std::string content;
    bool ok;
    // The expected Data JSON when ok is true, otherwise the exact Error text.
    std::string want;  // Data when ok, else Error
    // The expected row_count in Meta, checked only for successful cases; it equals the number of
    // objects in want.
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
    // Case names double as file names, so the same relative name feeds both the absolute path and
    // Put.
    const std::string file = P(c.name + ".csv");
    Put(c.name + ".csv", c.content);
    Output out = Run(file, {{"operation", "read_csv"}});
    EXPECT_EQ(out.Success, c.ok);
    // Success decides which field is compared, so a failure's Data and a success's Error are not
    // checked here.
    EXPECT_EQ(c.ok ? out.Data : out.Error, c.want);
    if (c.ok) {
      // For "bad quote in row 3" this is 2: the two rows before the bad one, none after it.
      EXPECT_EQ(out.Meta, (nlohmann::json{{"row_count", c.rows}}));
    }
  }
  // A directory named like a CSV gets past open and is refused at the read stage, while a missing
  // file fails at open; the two messages tell the stages apart.
  fs::create_directory(P("folder.csv"));
  EXPECT_EQ(Run(P("folder.csv"), {{"operation", "read_csv"}}).Error,
            "file_op/read_csv: read " + P("folder.csv") + ": is a directory");
  EXPECT_EQ(Run(P("missing.csv"), {{"operation", "read_csv"}}).Error,
            "file_op/read_csv: open " + P("missing.csv") + ": " + kNotThere);
}

// Without a path, or with an empty one, read_json returns the file text as it is, spacing
// included, without parsing it, which is why broken.json succeeds. With a path the file is parsed:
// a string leaf comes back bare, while numbers, arrays and objects come back as compact JSON.
// Dotted segments are only looked up as object keys, so "items.0" fails on an array.
TEST_F(FileOpTest, ReadJSON) {
  Put("user.json",
      R"({"user": {"name": "Ann", "tags": ["a"]}, "items": [1, 2], "n": 1.5, "t": "<a&b>"})");
  Put("broken.json", "{oops");
  Put("empty.json", "");
  struct Case {
    std::string file;
    // Null leaves the key out of the payload, unlike the empty-string case, which sends "path":
    // "".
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
    // Only non-null paths are added, so the nullptr cases reach the branch where the key is
    // missing.
    if (!c.path.is_null()) payload["path"] = c.path;
    Output out = Run(P(c.file), payload);
    EXPECT_EQ(out.Success, c.ok);
    EXPECT_EQ(c.ok ? out.Data : out.Error, c.want);
  }
  // A nested object comes back compact, without the spaces the file has.
  Output nested = Run(P("user.json"), {{"operation", "read_json"}, {"path", "user"}});
  EXPECT_EQ(nested.Data, R"({"name":"Ann","tags":["a"]})");
}

}  // namespace
}  // namespace korvo::handlers::fileop_test
