// Tests of placeholder filling, JSON paths, sessions, credentials and the user-folder rewrite.
#include "runtime/resolver.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdlib.h>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/context.h"
#include "secrets/store.h"
#include "workspace/workspace.h"

namespace korvo::runtime {
namespace {

namespace fs = std::filesystem;

// Sets (or, for nullptr, unsets) environment variables and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      value ? setenv(name, value, 1) : unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      it->second ? setenv(it->first.c_str(), it->second->c_str(), 1) : unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

using Vars = std::vector<std::pair<std::string, std::string>>;

void setAll(pipelineContext& pc, const Vars& vars) {
  for (const auto& [k, v] : vars) pc.set(k, v);
}

TEST(ResolveTest, FillsPlaceholders) {
  struct Case {
    const char* text;
    Vars vars;
    const char* want;
    std::vector<std::string> unresolved;
  } const cases[] = {
      // The default form.
      {R"({{missing or "n/a"}})", {}, "n/a", {}},
      {"{{missing}}", {}, "{{missing}}", {"missing"}},
      {"{{  missing  }}", {}, "{{missing}}", {"missing"}},
      {R"({{step.count or "0"}})", {{"step", R"({"count": []})"}}, "0", {}},
      {R"({{step.count or "0"}})", {{"step", R"({"count": null})"}}, "0", {}},
      {R"({{step.count or "0"}})", {{"step", R"({"count": {}})"}}, "0", {}},
      {R"({{step.count or "0"}})", {{"step", R"({"count": 3, "x": 1})"}}, "3", {}},
      {R"({{name or "nobody"}})", {{"name", "  "}}, "nobody", {}},
      {R"({{name   or   ""}})", {}, "", {}},
      {R"({{a or "x" or "y"}})", {}, "x", {}},
      {R"({{store.gone or "d"}})", {}, "d", {}},
      {"{{a\tor\n\"x\"}}", {}, "x", {}},
      {R"({{a or ""}})", {{"a", "v"}}, "v", {}},
      {R"({{a or"x"}})", {}, R"({{a or"x"}})", {R"(a or"x")"}},
      {R"({{color "x"}})", {}, R"({{color "x"}})", {R"(color "x")"}},
      {R"({{or "x"}})", {}, R"({{or "x"}})", {R"(or "x")"}},
      {R"({{a or "x" "y"}})", {}, R"({{a or "x" "y"}})", {R"(a or "x" "y")"}},
      {"{{a\nb or \"x\"}}", {}, "{{a\nb or \"x\"}}", {"a\nb or \"x\""}},
      {R"({{a or "{{b}}"}})", {}, R"({{a or "{{b}}"}})", {R"(a or "{{b)"}},
      // The default drops only what its own lookup noted.
      {R"({{gone}} {{gone2 or "d"}})", {}, "{{gone}} d", {"gone"}},
      // Single-member objects are unwrapped; wrappers and only members are stepped into.
      {"{{step}}", {{"step", R"({"result": {"title": "Hi"}})"}}, "Hi", {}},
      {"{{step.output.price}}", {{"step", R"({"price": 5})"}}, "5", {}},
      {"{{step.a}}", {{"step", R"({"data": {"a": 1}})"}}, "1", {}},
      {"{{step.x.items}}", {{"step", R"({"payload": {"items": {"n": 3}}})"}}, "3", {}},
      {"{{step.x.n}}", {{"step", R"({"payload": {"items": {"n": 3}}})"}}, "", {}},
      {"{{step.output}}", {{"step", "plain words"}}, "plain words", {}},
      {"{{step.output}}", {{"step", R"({"output": "kept", "b": 1})"}}, "kept", {}},
      {"{{step.data}}", {{"step", R"({"data": null, "b": 1})"}}, R"({"b":1,"data":null})", {}},
      {"{{step.missing}}", {{"step", R"({"a": 1, "b": 2})"}}, "", {}},
      {"{{step.a.b.c}}", {{"step", R"({"a": {"b": {"c": true}}})"}}, "true", {}},
      {"{{step.body.a}}", {{"step", R"({"body": "{\"a\": 7}", "x": 1})"}}, "7", {}},
      {"{{nosuch.path}}", {}, "{{nosuch.path}}", {"nosuch.path"}},
      // Field aliases, owner_login nesting and list indexes.
      {"{{repo.stars}}", {{"repo", R"({"stargazers_count": 42, "x": 1})"}}, "42", {}},
      {"{{repo.forks}}", {{"repo", R"({"forks_count": 7, "x": 1})"}}, "7", {}},
      {"{{repo.issue_count}}", {{"repo", R"({"open_issues_count": 2, "x": 1})"}}, "2", {}},
      {"{{repo.owner_login}}", {{"repo", R"({"owner": {"login": "ann"}, "x": 1})"}}, "ann", {}},
      {"{{items.list[1]}}", {{"items", R"({"list": ["a", "b", "c"], "x": 1})"}}, "b", {}},
      {"{{items.list[7]}}", {{"items", R"({"list": ["a"], "x": 1})"}}, "", {}},
      {"{{items.list[1]}}", {{"items", R"({"list": [{"k": 1}, {"k": 2}], "x": 1})"}}, "2", {}},
      // Numbers keep their exact form.
      {"{{step}}", {{"step", "12345678"}}, "12345678", {}},
      {"{{step}}", {{"step", "950.25"}}, "950.25", {}},
      {"{{step}}", {{"step", R"({"usd": 1234567.5})"}}, "1234567.5", {}},
      {"{{step}}", {{"step", "null"}}, "", {}},
      {"{{step}}", {{"step", "[1, 2]"}}, "[1,2]", {}},
      // "_step"/"_task" fallbacks, store. and a stored value that is not scanned again.
      {"{{fetch}}", {{"fetch_step", "got"}}, "got", {}},
      {"{{store.v}}", {{"v", R"({"a": 1})"}}, R"({"a": 1})", {}},
      {"{{store.nope}}", {}, "{{store.nope}}", {"store.nope"}},
      {"{{a}}-{{b}}", {{"a", "{{b}}"}, {"b", "x"}}, "{{b}}-x", {}},
      // Text functions apply to the literal text.
      {"{{upper:abc é}}", {}, "ABC É", {}},
      {"{{lower:ABC É}}", {}, "abc é", {}},
      {"{{trim:  x  }}", {}, "x", {}},
      {"{{len:hello}}", {}, "5", {}},
      {"{{len:é}}", {}, "2", {}},
      {"{{upper:{{name}}}}", {{"name", "bob"}}, "{{NAME}}", {}},
      {"{{replace:a-b-c|-|+}}", {}, "a+b+c", {}},
      {"{{replace:a-b|-|+|x}}", {}, "a+|xb", {}},
      {"{{replace:abc||x}}", {}, "abc", {}},
      {"{{replace:abc|b}}", {}, "{{replace:abc|b}}", {"replace:abc|b"}},
      // Arithmetic.
      {"{{add:2|3}}", {}, "5", {}},
      {"{{add: 2 | 3 }}", {}, "5", {}},
      {"{{sub:2|3}}", {}, "-1", {}},
      {"{{mul:2.5|2}}", {}, "5", {}},
      {"{{div:1|3}}", {}, "0.3333333333333333", {}},
      {"{{div:1|8}}", {}, "0.125", {}},
      {"{{mul:1e-7|1}}", {}, "0.0000001", {}},
      {"{{add:-0.5|0}}", {}, "-0.5", {}},
      {"{{mul:1e10|1e10}}", {}, "100000000000000000000", {}},
      {"{{div:1|0}}", {}, "{{div:1|0}}", {"div:1|0"}},
      {"{{add:x|1}}", {}, "{{add:x|1}}", {"add:x|1"}},
      {"{{add:1}}", {}, "{{add:1}}", {"add:1"}},
      {"{{mul:1e200|1e200}}", {}, "{{mul:1e200|1e200}}", {"mul:1e200|1e200"}},
      // Texts that hold no complete placeholder stay as written.
      {"{{name", {{"name", "x"}}, "{{name", {}},
      {"{{}}", {}, "{{}}", {}},
      {"{{a}", {{"a", "x"}}, "{{a}", {}},
      {"{{{a}}}", {{"a", "x"}}, "{{{a}}}", {"{a"}},
      {"} {{a}} }}", {{"a", "x"}}, "} x }}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    pipelineContext pc(nullptr);
    setAll(pc, c.vars);
    EXPECT_EQ(pc.Resolve(c.text), c.want);
    EXPECT_EQ(pc.takeUnresolved(), c.unresolved);
  }
}

TEST(ResolveTest, PreviousOutput) {
  struct Case {
    const char* prev;
    const char* text;
    const char* want;
  } const cases[] = {
      {"12345678", "{{prev_output}}", "12345678"},
      {R"({"a": 1})", "{{prev_output}}", R"({"a": 1})"},
      {R"({"a": {"b": 2}})", "{{prev_output.a}}", R"({"b":2})"},
      {R"({"list": [4, 5]})", "{{prev_output.list[1]}}", "5"},
      {R"({"a": 1})", "{{prev_output.zz}}", ""},
      {"", "[{{prev_output}}]", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    pipelineContext pc(nullptr);
    pc.setPrevOutput(c.prev);
    EXPECT_EQ(pc.Resolve(c.text), c.want);
    EXPECT_TRUE(pc.takeUnresolved().empty());
  }
}

TEST(ResolveTest, LargeTextsStayLinear) {
  pipelineContext pc(nullptr);
  pc.set("a", "x");
  const std::string braces(1 << 20, '{');
  EXPECT_EQ(pc.Resolve(braces), braces);
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "{{a}";
  EXPECT_EQ(pc.Resolve(many), many);
  std::string filled;
  for (int i = 0; i < 20000; ++i) filled += "{{a}}";
  EXPECT_EQ(pc.Resolve(filled), std::string(20000, 'x'));
  std::string chain = "{{gone";
  while (chain.size() < (1 << 20)) chain += R"( or "")";
  EXPECT_EQ(pc.Resolve(chain + R"( or "last"}})"), "last");
  EXPECT_TRUE(pc.takeUnresolved().empty());
}

TEST(LookupVarTest, EnvironmentWithoutCredentials) {
  ScopedEnv env({{"KORVO_TEST_PLAIN", "hello"},
                 {"KORVO_TEST_UNSET", nullptr},
                 {"KORVO_SECRETS_PASSPHRASE", "hunter2"},
                 {"MY_API_KEY", "k-123"},
                 {"GITHUB_TOKEN", "t-123"},
                 {"db_password", "pw"},
                 {"AWS_SECRET_ACCESS_KEY", "s"},
                 {"SERVICE_CREDENTIALS", "c"},
                 {"gpg_passphrase", "p"},
                 {"MYSQL_PWD", "my-pw"},
                 {"PGPASS", "pg-pw"},
                 {"HTTP_AUTHORIZATION", "Basic eA=="},
                 {"BROWSER_COOKIE", "sid=1"},
                 {"KORVO_TEST_SESSION", "s-1"},
                 {"SSH_PRIVATE", "-----BEGIN"},
                 {"SENTRY_DSN", "https://k@sentry.example/1"},
                 {"PWD", "/home/me/work"},
                 {"OLDPWD", "/home/me"},
                 {"DATABASE_URL", "postgres://app:s3cr%40t@db.example:5432/shop?sslmode=require"},
                 {"KORVO_TEST_AT_URL", "https://me:pw@x@host.example/a@b"},
                 {"KORVO_TEST_USER_URL", "https://me@host.example:8080/x"},
                 {"KORVO_TEST_PATH_URL", "https://host.example:8080/u:v@w"},
                 {"KORVO_TEST_NOT_URL", "me:pw@host"}});
  const std::string address_note =
      "}}: the password in the address was left out; use the step's auth with a stored credential";
  struct Case {
    const char* name;
    const char* want;
    bool refused;
    bool address = false;  // a password was taken out of an address
  } const cases[] = {
      {"KORVO_TEST_PLAIN", "hello", false},
      {"KORVO_TEST_UNSET", "", false},
      {"KORVO_SECRETS_PASSPHRASE", "", true},
      {"MY_API_KEY", "", true},
      {"GITHUB_TOKEN", "", true},
      {"db_password", "", true},
      {"AWS_SECRET_ACCESS_KEY", "", true},
      {"SERVICE_CREDENTIALS", "", true},
      {"gpg_passphrase", "", true},
      {"MYSQL_PWD", "", true},
      {"PGPASS", "", true},
      {"HTTP_AUTHORIZATION", "", true},
      {"BROWSER_COOKIE", "", true},
      {"KORVO_TEST_SESSION", "", true},
      {"SSH_PRIVATE", "", true},
      {"SENTRY_DSN", "", true},
      {"PWD", "/home/me/work", false},
      {"OLDPWD", "/home/me", false},
      {"DATABASE_URL", "postgres://app@db.example:5432/shop?sslmode=require", false, true},
      {"KORVO_TEST_AT_URL", "https://me@host.example/a@b", false, true},
      {"KORVO_TEST_USER_URL", "https://me@host.example:8080/x", false},
      {"KORVO_TEST_PATH_URL", "https://host.example:8080/u:v@w", false},
      {"KORVO_TEST_NOT_URL", "me:pw@host", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pipelineContext pc(nullptr);
    EXPECT_EQ(pc.Resolve(std::string("[{{env.") + c.name + "}}]"), std::string("[") + c.want + "]");
    EXPECT_TRUE(pc.takeUnresolved().empty());
    std::vector<std::string> want_warnings;
    if (c.refused) {
      want_warnings.push_back(
          std::string("{{env.") + c.name +
          "}} was left empty: environment variables that hold keys, tokens or passwords are not filled into recipes; use the step's auth with a stored credential");
    }
    if (c.address) want_warnings.push_back(std::string("{{env.") + c.name + address_note);
    EXPECT_EQ(pc.takeWarnings(), want_warnings);
  }
}

// Sets TZ for localtime_r, which reads it only through tzset, and puts the zone back.
class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) {
    env_.emplace(std::initializer_list<std::pair<const char*, const char*>>{{"TZ", tz}});
    tzset();
  }
  ~ScopedZone() {
    env_.reset();
    tzset();
  }

 private:
  std::optional<ScopedEnv> env_;
};

TEST(ResolveDates, UsesTheGivenClock) {
  using std::chrono::seconds;
  // 2024-12-31T20:00:00Z: already the next day and year east of UTC.
  const TimePoint eve{seconds(1735675200)};
  // 2024-03-05T01:02:03Z: still the day before west of UTC.
  const TimePoint march{seconds(1709600523)};
  struct Case {
    const char* tz;
    TimePoint now;
    const char* text;
    const char* want;
  } const cases[] = {
      {"XST-5:30", eve, "{{date}} {{current_date}} {{today}}", "2025-01-01 2025-01-01 2025-01-01"},
      {"XST-5:30", eve, "{{datetime}}", "2025-01-01T01:30:00+05:30"},
      {"XST-5:30", eve, "{{now}}|{{current_datetime}}",
       "2025-01-01T01:30:00+05:30|2025-01-01T01:30:00+05:30"},
      {"XST-5:30", eve, "{{date_utc}} {{datetime_utc}}", "2024-12-31 2024-12-31T20:00:00Z"},
      {"XST-5:30", eve, "{{time}} {{current_time}}", "01:30:00 01:30:00"},
      {"XST-5:30", eve, "{{timestamp}} {{unix_ts}}", "1735675200 1735675200"},
      {"XST-5:30", eve, "{{year}}-{{month}}-{{day}}", "2025-01-01"},
      {"XST-5:30", eve, "{{current_year}}/{{current_month}}/{{current_day}}", "2025/01/01"},
      {"YST+3", march, "{{datetime}}", "2024-03-04T22:02:03-03:00"},
      {"YST+3", march, "{{date}} {{date_utc}}", "2024-03-04 2024-03-05"},
      {"UTC0", march, "{{datetime}}", "2024-03-05T01:02:03Z"},
      {"UTC0", march, "{{time}}", "01:02:03"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.text);
    ScopedZone zone(c.tz);
    pipelineContext pc(nullptr);
    EXPECT_EQ(resolve(c.text, pc, c.now), c.want);
    EXPECT_TRUE(pc.takeUnresolved().empty());
  }
}

TEST(ResolveSessions, FillsCapturedSignIns) {
  struct Case {
    const char* stored;  // nullptr: nothing captured
    const char* header;
    std::vector<std::string> want;  // any one of these
  } const cases[] = {
      {R"({"cookie_string": "a=1; b=2", "cookies": {"x": "y"}})",
       "Cookie: {{session:github}}",
       {"Cookie: a=1; b=2"}},
      {R"({"cookie_string": "", "cookies": {"sid": "x"}})", "{{session:github}}", {"sid=x"}},
      {R"({"cookies": {"sid": "x", "lang": "en", "n": 5}})",
       "{{session:github}}",
       {"sid=x; lang=en", "lang=en; sid=x"}},
      {R"({"cookies": {}})", "[{{session:github}}]", {"[]"}},
      {R"({"other": 1})", "[{{session:github}}]", {"[]"}},
      {"not json", "[{{session:github}}]", {"[]"}},
      {nullptr, "[{{session:github}}]", {"[]"}},
      {nullptr, "Bearer {{tok}} {{session:github}}", {"Bearer abc "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "<nothing>");
    auto store = secrets::Store::NewMemory();
    if (c.stored) {
      ASSERT_TRUE(store->Set("session:github", c.stored).has_value());
    }
    pipelineContext pc(store.get());
    pc.set("tok", "abc");
    const std::string got = pc.ResolveHeader(c.header);
    EXPECT_NE(std::find(c.want.begin(), c.want.end(), got), c.want.end()) << got;
    EXPECT_TRUE(pc.takeUnresolved().empty());
  }
}

TEST(ResolveSessions, OnlyInHeaders) {
  auto store = secrets::Store::NewMemory();
  ASSERT_TRUE(store->Set("session:github", R"({"cookie_string": "a=1"})").has_value());
  pipelineContext with_store(store.get());
  EXPECT_EQ(with_store.Resolve("{{session:github}}"), "{{session:github}}");
  EXPECT_EQ(with_store.takeUnresolved(), std::vector<std::string>{"session:github"});
  pipelineContext without_store(nullptr);
  EXPECT_EQ(without_store.ResolveHeader("[{{session:github}}]"), "[]");
}

TEST(ResolveSecret, ReadsTheStore) {
  auto store = secrets::Store::NewMemory();
  ASSERT_TRUE(store->Set("gh", "ghp-1").has_value());
  struct Case {
    bool with_store;
    const char* name;
    bool ok;
    const char* want;  // the value when ok, else the error
  } const cases[] = {
      {true, "gh", true, "ghp-1"},
      {true, "", true, ""},
      {true, "none", true, ""},
      {false, "", true, ""},
      {false, "none", true, ""},
      {true, "nope", false,
       "korvo/secrets: credential \"nope\" not found — add it with 'korvo secrets set nope <value>'"},
      {false, "gh", false, R"(korvo/runtime: no secrets store configured (ref="gh"))"},
      {false, "a\"b", false, R"(korvo/runtime: no secrets store configured (ref="a\"b"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pipelineContext pc(c.with_store ? store.get() : nullptr);
    auto got = pc.Secret(c.name);
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error(), c.want);
  }
}

TEST(JsonFieldTest, ReadsMembersAndElements) {
  struct Case {
    const char* json;
    const char* field;
    const char* want;
  } const cases[] = {
      {R"({"a": "x"})", "a", "x"},
      {R"({"a": 1.5})", "a", "1.5"},
      {R"({"a": 12345678901})", "a", "12345678901"},
      {R"({"a": null})", "a", "null"},
      {R"({"a": {"z": 1, "b": [true]}})", "a", R"({"b":[true],"z":1})"},
      {R"({"A": 1})", "a", ""},
      {R"({"a": 1})", "b", ""},
      {R"({"Forks": 1, "forks_count": 9})", "Forks", "1"},
      {R"({"forks_count": 9})", "FORKS", "9"},
      {R"({"forks_count": 9})", "fork_count", "9"},
      {R"({"stargazers_count": 4})", "stargazers", "4"},
      {R"({"stargazers_count": 4})", "star_count", "4"},
      {R"({"open_issues_count": 3})", "issues", "3"},
      {R"({"owner": {"login": "ann"}})", "owner_login", "ann"},
      {R"({"owner": "ann"})", "owner_login", ""},
      {R"({"a": {"b_c": 1}})", "a_b_c", "1"},
      {R"({"l": [1, "two", {"k": 3}]})", "l[1]", "two"},
      {R"({"l": [1, "two", {"k": 3}]})", "l[2]", R"({"k":3})"},
      {R"({"l": [1]})", "l[1]", ""},
      {R"({"l": [1]})", "l[-1]", ""},
      {R"({"l": {"x": 1}})", "l[0]", ""},
      {R"({"l": [1, 2]})", "l[x]", "[1,2]"},
      {R"(["a", {"b": 1}])", "anything[0]", "a"},
      {R"(["a", {"b": 1}])", "[1]", R"({"b":1})"},
      {R"(["a"])", "x", ""},
      {"not json", "a", ""},
      {R"("text")", "a", ""},
      {R"({"h": "<b>&"})", "h", "<b>&"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.json) + " / " + c.field);
    EXPECT_EQ(jsonField(c.json, c.field), c.want);
  }
}

TEST(ExtractLeafValueTest, GivesPlainValues) {
  struct Case {
    const char* text;
    const char* want;
  } const cases[] = {
      {"12345678", "12345678"},
      {"1234567", "1234567"},
      {"950.25", "950.25"},
      {"0.1", "0.1"},
      {"-3", "-3"},
      {"18446744073709551615", "18446744073709551615"},
      {"1e21", "1e+21"},
      {"2.50", "2.5"},
      {"null", ""},
      {"true", "true"},
      {"false", "false"},
      {R"("quoted")", "quoted"},
      {R"({"a": {"b": {"c": 42}}})", "42"},
      {R"({"a": null})", ""},
      {R"({"a": 1, "b": 2})", R"({"a":1,"b":2})"},
      {"{}", "{}"},
      {"[]", "[]"},
      {R"({"a": [1, {"b": 2}]})", R"([1,{"b":2}])"},
      {"plain text", "plain text"},
      {"  5  ", "5"},
      {"{broken", "{broken"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(extractLeafValue(c.text), c.want);
  }
}

TEST(JsonHelpersTest, KeysAndOnlyMembers) {
  EXPECT_TRUE(hasJSONKey(R"({"a": null})", "a"));
  EXPECT_FALSE(hasJSONKey(R"({"A": 1})", "a"));
  EXPECT_FALSE(hasJSONKey(R"(["a"])", "a"));
  EXPECT_FALSE(hasJSONKey("a", "a"));

  struct Case {
    const char* json;
    std::optional<std::string> want;
  } const cases[] = {
      {R"({"data": {"a": 1}})", R"({"a":1})"},
      {R"({"k": "v"})", R"("v")"},
      {R"({"k": null})", "null"},
      {R"({"a": 1, "b": 2})", std::nullopt},
      {"{}", std::nullopt},
      {"[1]", std::nullopt},
      {"nope", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(onlyJSONValue(c.json), c.want);
  }
}

TEST(ResolveParseFloat, ReadsNumbersOnly) {
  struct Case {
    const char* text;
    std::optional<double> want;
  } const cases[] = {
      {"5", 5},
      {"-2.5", -2.5},
      {"+3", 3},
      {".5", 0.5},
      {"5.", 5},
      {"1e3", 1000},
      {"1E-2", 0.01},
      {"1e-400", 0},
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"1e", std::nullopt},
      {"abc", std::nullopt},
      {"nan(1)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseFloat(c.text), c.want);
  }
  for (const char* inf : {"inf", "Inf", "INFINITY", "+infinity"}) {
    SCOPED_TRACE(inf);
    auto v = ParseFloat(inf);
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(std::isinf(*v) && *v > 0);
  }
  auto neg = ParseFloat("-Inf");
  ASSERT_TRUE(neg.has_value());
  EXPECT_TRUE(std::isinf(*neg) && *neg < 0);
  for (const char* nan : {"nan", "NaN", "-NAN"}) {
    SCOPED_TRACE(nan);
    auto v = ParseFloat(nan);
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(std::isnan(*v));
  }
}

// A home under /home that does not exist, and a pinned results folder, so the desktop is known.
class SanitizeUserPathTest : public testing::Test {
 protected:
  static constexpr const char* kHome = "/home/korvo-person";
  static constexpr const char* kResults = "/tmp/korvo-results";
  ScopedEnv env_{{"HOME", kHome},
                 {"USERPROFILE", nullptr},
                 {"KORVO_PROJECT_DIR", nullptr},
                 {"KORVO_PROOF_DIR", nullptr},
                 {"KORVO_DESKTOP_DIR", kResults},
                 {"KORVO_NO_ONEDRIVE", "0"}};
};

TEST_F(SanitizeUserPathTest, PointsGuessedUsersAtThisPerson) {
  ASSERT_EQ(getActiveDesktopDir(), kResults);
  struct Case {
    const char* text;
    const char* want;
  } const cases[] = {
      // Windows forms, any drive, user and slash.
      {"C:/Users/someone/Desktop/out.txt", "/tmp/korvo-results/out.txt"},
      {R"(C:\Users\John\Desktop\notes.txt)", R"(/tmp/korvo-results\notes.txt)"},
      {R"(d:\USERS\x\desktop)", "/tmp/korvo-results"},
      {R"(see C:\Users\NAME\report.txt now)", R"(see /home/korvo-person\report.txt now)"},
      {R"(a C:\Users\A\x and D:/users/B/y)", R"(a /home/korvo-person\x and /home/korvo-person/y)"},
      // Linux forms where a path begins.
      {"/home/bob/Desktop/a.txt", "/tmp/korvo-results/a.txt"},
      {"/home/bob/Desktop", "/tmp/korvo-results"},
      {"/home/bob/notes.txt", "/home/korvo-person/notes.txt"},
      {"/home/korvo-person/x", "/home/korvo-person/x"},
      {"/home/bob", "/home/korvo-person"},
      {"/home/bob/Desktops/a", "/home/korvo-person/Desktops/a"},
      {"cp /home/bob/a '/home/eve/Desktop/b'", "cp /home/korvo-person/a '/tmp/korvo-results/b'"},
      {R"(path="/home/bob/x")", R"(path="/home/korvo-person/x")"},
      {"out=/home/bob/x", "out=/home/korvo-person/x"},
      {"(/home/bob),/home/eve", "(/home/korvo-person),/home/korvo-person"},
      {"line\n/home/bob/x", "line\n/home/korvo-person/x"},
      // Not where "/home/" sits inside something else.
      {"https://example.com/home/about", "https://example.com/home/about"},
      {"file:///home/bob/x", "file:///home/bob/x"},
      {"x/home/bob", "x/home/bob"},
      {"/home/", "/home/"},
      {"/homes/bob", "/homes/bob"},
      {"nothing to change", "nothing to change"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sanitizeUserPath(c.text), c.want);
  }
}

TEST_F(SanitizeUserPathTest, EveryResolvedTextIsRewritten) {
  pipelineContext pc(nullptr);
  pc.set("file", "C:/Users/someone/Desktop/out.txt");
  EXPECT_EQ(pc.Resolve("{{file}}"), "/tmp/korvo-results/out.txt");
  EXPECT_EQ(pc.Resolve(R"(Saved in C:\Users\NAME\docs.)"), R"(Saved in /home/korvo-person\docs.)");
  EXPECT_EQ(pc.Resolve("{{desktop_dir}}|{{proof_dir}}|{{proof_exports}}"),
            "/tmp/korvo-results|/tmp/korvo-results|/tmp/korvo-results");
  EXPECT_EQ(pc.Resolve("{{home_dir}}|{{user_profile}}"), "/home/korvo-person|/home/korvo-person");
  EXPECT_EQ(pc.Resolve("{{project_dir}}|{{korvo_dir}}"),
            workspace::Root() + "|" + workspace::Root());
  EXPECT_TRUE(pc.takeUnresolved().empty());
}

TEST_F(SanitizeUserPathTest, LinuxFormsOnlyForAHomeUnderHome) {
  ScopedEnv env({{"HOME", "/var/korvo-home"}});
  EXPECT_EQ(sanitizeUserPath("/home/bob/x"), "/home/bob/x");
  EXPECT_EQ(sanitizeUserPath("/home/bob/Desktop/x"), "/home/bob/Desktop/x");
  EXPECT_EQ(sanitizeUserPath(R"(C:\Users\John\a)"), R"(/var/korvo-home\a)");
}

TEST_F(SanitizeUserPathTest, OneDriveRefused) {
  ScopedEnv env({{"KORVO_NO_ONEDRIVE", "1"}});
  struct Case {
    const char* text;
    const char* want;
  } const cases[] = {
      {R"(C:\Users\x\OneDrive\Documents\AI\Workspace\a.txt)", R"(C:\Dev\a.txt)"},
      {R"(C:\Users\x\OneDrive\Desktop\a.txt)", R"(/tmp/korvo-results\a.txt)"},
      {R"(C:\Users\x\OneDrive-Contoso\f)", R"(/tmp/korvo-results\f)"},
      {"/home/bob/OneDrive/x", "/home/korvo-person/OneDrive/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sanitizeUserPath(c.text), c.want);
  }
}

TEST(SanitizeOneDrive, RewritesOneDriveFolders) {
  struct Case {
    const char* text;
    const char* want;
  } const cases[] = {
      {R"(C:\Users\x\OneDrive\Documents\AI\Workspace\r.json)", R"(C:\Dev\r.json)"},
      {R"(C:\Users\x\OneDrive\Documents\AI\n.txt)", R"(C:\Dev\n.txt)"},
      {R"(C:\Users\x\OneDrive\Documents\n.txt)", R"(C:\Dev\n.txt)"},
      {"e:/users/Y Z/onedrive/documents/ai/workspace", R"(C:\Dev)"},
      {R"(C:\Users\x\OneDrive\Desktop\a.txt)", R"(D:\Out\a.txt)"},
      {R"(C:\Users\x\OneDrive\Pictures\p.png)", R"(D:\Out\Pictures\p.png)"},
      {R"(C:\Users\x\OneDrive-Contoso Ltd\p.png)", R"(D:\Out\p.png)"},
      {R"(C:\Dev\keep.txt)", R"(C:\Dev\keep.txt)"},
      {R"(C:\Users\x\Documents\n.txt)", R"(C:\Users\x\Documents\n.txt)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rewriteOneDrive(c.text, R"(D:\Out)"), c.want);
  }
}

// A real home folder in a temporary directory, with no pinned folders.
class ResolveDesktopDir : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "korvo-home-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST_F(ResolveDesktopDir, PicksTheDesktopOrTheResultsFolder) {
  struct Case {
    const char* label;
    const char* home;                  // below root_
    std::vector<const char*> folders;  // created below home
    const char* no_onedrive;
    const char* want;  // below home; nullptr: ProofDir()
  } const cases[] = {
      {"desktop", "h1", {"Desktop"}, "0", "Desktop"},
      {"both", "h2", {"Desktop", "OneDrive/Desktop"}, "0", "Desktop"},
      {"only onedrive", "h3", {"OneDrive/Desktop"}, "0", "OneDrive/Desktop"},
      {"only onedrive, refused", "h4", {"OneDrive/Desktop"}, "1", nullptr},
      {"none", "h5", {}, "0", nullptr},
      {"home in onedrive, refused", "OneDrive/h6", {"Desktop"}, "1", nullptr},
      {"home in onedrive, allowed", "OneDrive/h7", {"Desktop"}, "0", "Desktop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path home = root_ / c.home;
    fs::create_directories(home);
    for (const char* f : c.folders) fs::create_directories(home / f);
    ScopedEnv env({{"HOME", home.c_str()},
                   {"KORVO_PROJECT_DIR", nullptr},
                   {"KORVO_PROOF_DIR", nullptr},
                   {"KORVO_DESKTOP_DIR", nullptr},
                   {"KORVO_NO_ONEDRIVE", c.no_onedrive}});
    EXPECT_FALSE(workspacePinned());
    EXPECT_EQ(getActiveDesktopDir(), c.want ? (home / c.want).string() : workspace::ProofDir());
  }
}

TEST_F(ResolveDesktopDir, PinnedWorkspaceUsesTheResultsFolder) {
  fs::create_directories(root_ / "Desktop");
  const std::string results = (root_ / "results").string();
  struct Case {
    const char* project;
    const char* proof;
    bool pinned;
  } const cases[] = {
      {nullptr, nullptr, false},
      {"  ", "", false},
      {nullptr, results.c_str(), true},
      {root_.c_str(), nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << (c.project ? c.project : "-") << " / " << (c.proof ? c.proof : "-"));
    ScopedEnv env({{"HOME", root_.c_str()},
                   {"KORVO_PROJECT_DIR", c.project},
                   {"KORVO_PROOF_DIR", c.proof},
                   {"KORVO_DESKTOP_DIR", nullptr},
                   {"KORVO_NO_ONEDRIVE", "0"}});
    EXPECT_EQ(workspacePinned(), c.pinned);
    EXPECT_EQ(getActiveDesktopDir(),
              c.pinned ? workspace::ProofDir() : (root_ / "Desktop").string());
  }
  ScopedEnv env({{"KORVO_DESKTOP_DIR", results.c_str()}, {"KORVO_NO_ONEDRIVE", "0"}});
  EXPECT_TRUE(workspacePinned());
  EXPECT_EQ(getActiveDesktopDir(), results);
}

}  // namespace
}  // namespace korvo::runtime
