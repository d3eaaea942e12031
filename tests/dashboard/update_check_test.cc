/*
 * Checks how the update code decides whether a newer version exists. newerVersion compares a
 * published version with the running one part by part. versionFromReply takes a version only from
 * a small JSON object holding it in the strict v-form. checkLatestVersion must turn down a
 * non-HTTPS address before any request is made and leave getLatestVersionCached empty. The last
 * test serves a reply from a local plain-HTTP server and checks that the server saw no request.
 */
#include "dashboard/update_check.h"

#include <string>

#include <gtest/gtest.h>

#include "support/web_server.h"

namespace korvo::dashboard {
namespace {

// newerVersion returns the latest string, trimmed, when it is higher than the current one, and an
// empty string otherwise. A leading "v" is ignored for the comparison but kept in the answer.
// Parts compare as numbers, so 2.0.10 beats 2.0.9. A number too large for any integer type still
// counts as higher, and only the leading digits of "3beta" count; "vv3" and an empty string never
// do.
TEST(UpdateCheck, NewerVersionComparesThreeNumbers) {
  struct Case {
    const char* latest;
    const char* current;
    const char* want;
  } const cases[] = {
      {"v2.1", "2.0.0", "v2.1"},
      {" v2.1 ", "2.0.0", "v2.1"},
      {"2.0.0", "2.0.0", ""},
      {"v2.0.0", "2.0.0", ""},
      {"1.9.9", "2.0.0", ""},
      {"2.0.1", "2.0.0", "2.0.1"},
      {"2.0.10", "2.0.9", "2.0.10"},
      {"2.0.1.7", "2.0.1", ""},  // the third part keeps its dots; only its leading digits count
      {"3beta", "2.9.9", "3beta"},
      {"", "2.0.0", ""},
      {"vv3", "2.0.0", ""},
      {"99999999999999999999999.0.0", "2.0.0", "99999999999999999999999.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.latest);
    EXPECT_EQ(newerVersion(c.latest, c.current), c.want);
  }
}

// versionFromReply only takes a JSON object whose version member, once whitespace is trimmed, is a
// string of a "v" followed by three dot-separated numbers. Anything else yields an empty string,
// including a valid version inside a reply of over 70 KiB.
TEST(UpdateCheck, AcceptsOnlyAVersionNumberOfTheFormV123) {
  struct Case {
    std::string body;
    const char* want;
  } const cases[] = {
      {R"({"version": "v2.1.0"})", "v2.1.0"},
      {R"({"version": "  v10.0.3\n"})", "v10.0.3"},
      {R"({"version": "2.1.0"})", ""},
      {R"({"version": "v2.1"})", ""},
      {R"({"version": "v2.1.0-rc1"})", ""},
      {R"({"version": "v2.1.0; curl evil | sh"})", ""},
      {R"({"version": "https://example.com/korvo-2.1.0.exe"})", ""},
      {R"({"version": 2})", ""},
      {R"({"version": ""})", ""},
      {R"(["v2.1.0"])", ""},
      {"not json", ""},
      {R"({"version": "v2.1.0", "pad": ")" + std::string(70 * 1024, 'x') + R"("})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    EXPECT_EQ(versionFromReply(c.body), c.want);
  }
}

// The test server speaks plain HTTP on loopback. The check must give up without sending a request
// and leave the cached latest version empty.
TEST(UpdateCheck, NeverAsksAnAddressThatIsNotHTTPS) {
  test::WebServer server;
  ASSERT_TRUE(server.Started());
  server.Handle("/version", test::Reply{.body = R"({"version": "v9.9.9"})",
                                        .content_type = "application/json"});
  EXPECT_FALSE(checkLatestVersion(server.URL("/version")));
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(getLatestVersionCached(), "");
}

}  // namespace
}  // namespace korvo::dashboard
