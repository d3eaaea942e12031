/*
 * Table-driven tests of the network guard, working from the small parts up: literal address
 * parsing and range flags, URL splitting, the URL check checkSSRF, the per-connection check
 * CheckConnection on the address a dial actually got, the own port shared through a file, and the
 * guarded DialContext. The own-port tests share one fixture whose teardown clears the process-wide
 * port, so a port set by one test never reaches the next. Refusal sentences are compared whole, so
 * any change of wording in the guard must be repeated here. Cases that depend on
 * KORVO_ALLOW_INTERNAL_HTTP set it before each check, because the result changes with it from one
 * call to the next.
 */
#include "netguard/guard.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/context.h"
#include "netguard/dial.h"
#include "netguard/url.h"
#include "support/sandbox.h"
#include "support/web_server.h"

namespace korvo::netguard {
namespace {

// Each case gives the text, the canonical String() form and five flags; a nullptr want means
// ParseIP must return no value, and the flags are then ignored.
TEST(NetguardIP, ParsesStrictFormsAndKnowsTheRanges) {
  struct Case {
    const char* text;
    const char* want;  // String(); nullptr: not an address
    bool v4, loopback, unspecified, link_local, ll_multicast;
  } const cases[] = {
      {"127.0.0.1", "127.0.0.1", true, true, false, false, false},
      {"127.9.8.7", "127.9.8.7", true, true, false, false, false},
      {"::1", "::1", false, true, false, false, false},
      {"::ffff:127.0.0.1", "127.0.0.1", true, true, false, false, false},
      {"::ffff:7f00:1", "127.0.0.1", true, true, false, false, false},
      {"0.0.0.0", "0.0.0.0", true, false, true, false, false},
      {"::", "::", false, false, true, false, false},
      {"169.254.169.254", "169.254.169.254", true, false, false, true, false},
      {"::ffff:169.254.169.254", "169.254.169.254", true, false, false, true, false},
      {"fe80::1", "fe80::1", false, false, false, true, false},
      {"FEBF:0:0:0:0:0:0:1", "febf::1", false, false, false, true, false},
      {"fe80::1%eth0", "fe80::1", false, false, false, true, false},
      {"224.0.0.251", "224.0.0.251", true, false, false, false, true},
      {"224.0.1.1", "224.0.1.1", true, false, false, false, false},
      {"ff02::fb", "ff02::fb", false, false, false, false, true},
      {"192.168.1.10", "192.168.1.10", true, false, false, false, false},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false, false, false, false, false},
      {"fd00:ec2::254", "fd00:ec2::254", false, false, false, false, false},
      // Spellings the system resolver reads as numbers are not literals here: they are looked up.
      {"127.1", nullptr},
      {"2130706433", nullptr},
      {"0x7f000001", nullptr},
      {"0177.0.0.1", nullptr},
      {"256.1.1.1", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1::2::3", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"12345::", nullptr},
      {"", nullptr},
      {"localhost", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = ParseIP(c.text);
    // ASSERT_EQ returns from the whole test, so the first case whose parse result is wrong ends
    // the run and later cases go unchecked; the SCOPED_TRACE text shows which case it was.
    ASSERT_EQ(ip.has_value(), c.want != nullptr);
    if (!ip) continue;
    // String() lowers hex digits, drops a zone such as %eth0 and collapses the first of the
    // longest zero runs: 2001:db8:0:0:1:0:0:1 has two runs of two and prints as 2001:db8::1:0:0:1.
    EXPECT_EQ(ip->String(), c.want);
    EXPECT_EQ(ip->v4, c.v4);
    EXPECT_EQ(ip->IsLoopback(), c.loopback);
    EXPECT_EQ(ip->IsUnspecified(), c.unspecified);
    EXPECT_EQ(ip->IsLinkLocalUnicast(), c.link_local);
    EXPECT_EQ(ip->IsLinkLocalMulticast(), c.ll_multicast);
  }
}

// Cases with ok false leave the other fields empty; the loop stops after the has_value check for
// them.
TEST(NetguardURL, TakesAddressesApartAndRefusesBrokenOnes) {
  struct Case {
    const char* text;
    bool ok;
    const char* scheme;
    const char* host;
    const char* port;
    const char* rest;
    bool userinfo;
  } const cases[] = {
      {"https://Example.com/a?b=1#c", true, "https", "Example.com", "", "/a?b=1#c", false},
      {"HTTP://127.0.0.1:8080", true, "http", "127.0.0.1", "8080", "", false},
      {"http://[::ffff:127.0.0.1]:9010/x", true, "http", "::ffff:127.0.0.1", "9010", "/x", false},
      {"http://u:p@host/x", true, "http", "host", "", "/x", true},
      {"http://a@b@host/", true, "http", "host", "", "/", true},
      {"file:///etc/passwd", true, "file", "", "", "/etc/passwd", false},
      {"/relative/path", true, "", "", "", "/relative/path", false},
      {"example.com/x", true, "", "", "", "example.com/x", false},
      {"http://host/a%20b", true, "http", "host", "", "/a%20b", false},
      {"http://host/a b", false},
      {"http://host/a\tb", false},
      {"http://host/\r\nX: 1", false},
      {"http://host/%zz", false},
      {"http://host/%4", false},
      {"http://host:0/", false},
      {"http://host:65536/", false},
      {"http://host:80x/", false},
      {"http://host:-1/", false},
      {"http://[::1/", false},
      {"http://[::1]x/", false},
      {"http://ho<st/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ParseURL(c.text);
    // The error text is printed only when parsing failed, so an unexpected refusal shows its
    // reason.
    ASSERT_EQ(u.has_value(), c.ok) << (u ? "" : u.error());
    if (!u) continue;
    // The scheme is lowered (HTTP becomes http) but the host keeps its case; bracketed IPv6 hosts
    // lose their brackets; with no scheme the whole text goes to rest, as for /relative/path and
    // example.com/x.
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->rest, c.rest);
    // Any "@" in the authority sets has_userinfo, and with several the host is the part after the
    // last one: a@b@host gives host.
    EXPECT_EQ(u->has_userinfo, c.userinfo);
  }
}

// Own-port tests keep the port file inside a private home folder and put the process value back.
class NetguardOwnPort : public test::FileSandbox {
 protected:
  // SetOwnServerPort(0) runs before the sandbox teardown so that the port, which outlives a single
  // test, is back at its default for the next one.
  void TearDown() override {
    SetOwnServerPort(0);
    test::FileSandbox::TearDown();
  }
};

// The %s slot takes the host and port as written in the URL, letter case kept, so LOCALHOST:9010
// stays upper case in the sentence.
constexpr const char* kOwn9010 =
    "a recipe may not open Quen Engine's own dashboard or API (%s): settings such as allowed programs and folders are changed by a person in the app";

// Replaces the first %s only; kOwn9010 holds exactly one, so find never returns npos here.
std::string ownSentence(const std::string& host_port) {
  std::string s = kOwn9010;
  return s.replace(s.find("%s"), 2, host_port);
}

TEST_F(NetguardOwnPort, CheckSSRFRefusesTheDashboardMetadataAndLinkLocal) {
  SetOwnServerPort(9010);
  const std::string linklocal =
      "which is blocked (cloud metadata lives there). Set KORVO_ALLOW_INTERNAL_HTTP=true to override";
  struct Case {
    const char* url;
    const char* allow_internal;  // nullptr: unset
    std::string want;            // "" when allowed
  } const cases[] = {
      {"http://127.0.0.1:8080/api", nullptr, ""},
      {"http://192.168.1.10/status", nullptr, ""},
      {"http://10.0.0.5:11434/v1", nullptr, ""},
      {"http://localhost/", nullptr, ""},
      {"http://127.0.0.2:9010/", nullptr, ""},
      {"http://localhost:9010/korvo/allowed", nullptr, ownSentence("localhost:9010")},
      {"http://LOCALHOST:9010/", "true", ownSentence("LOCALHOST:9010")},
      {"http://127.0.0.1:9010/", "True", ownSentence("127.0.0.1:9010")},
      {"http://[::1]:9010/", nullptr, ownSentence("[::1]:9010")},
      {"http://0.0.0.0:9010/", "TRUE", ownSentence("0.0.0.0:9010")},
      {"http://169.254.169.254/latest/meta-data/", nullptr,
       "http_request: \"169.254.169.254\" resolves to link-local address 169.254.169.254, " +
           linklocal},
      {"http://169.254.169.254/latest/meta-data/", "True", ""},
      {"http://169.254.169.254/", " true ", ""},
      {"http://169.254.169.254/", "yes",
       "http_request: \"169.254.169.254\" resolves to link-local address 169.254.169.254, " +
           linklocal},
      {"http://[::ffff:169.254.169.254]/", nullptr,
       "http_request: \"::ffff:169.254.169.254\" resolves to link-local address 169.254.169.254, " +
           linklocal},
      {"http://[fe80::a:1]:8080/", nullptr,
       "http_request: \"fe80::a:1\" resolves to link-local address fe80::a:1, " + linklocal},
      {"http://224.0.0.251/", nullptr,
       "http_request: \"224.0.0.251\" resolves to link-local address 224.0.0.251, " + linklocal},
      {"http://[ff02::1]/", nullptr,
       "http_request: \"ff02::1\" resolves to link-local address ff02::1, " + linklocal},
      {"http://0.0.0.0:8080/", nullptr,
       "http_request: \"0.0.0.0\" resolves to link-local address 0.0.0.0, " + linklocal},
      {"http://[::]/", nullptr,
       "http_request: \"::\" resolves to link-local address ::, " + linklocal},
      {"http://metadata.google.internal/computeMetadata/v1/", nullptr,
       "http_request: \"metadata.google.internal\" is a cloud metadata endpoint and is blocked"},
      {"http://Metadata.Google.Internal./", nullptr,
       "http_request: \"metadata.google.internal\" is a cloud metadata endpoint and is blocked"},
      {"http://metadata.goog/", nullptr,
       "http_request: \"metadata.goog\" is a cloud metadata endpoint and is blocked"},
      {"http://instance-data/latest/", nullptr,
       "http_request: \"instance-data\" is a cloud metadata endpoint and is blocked"},
      {"http://[fd00:ec2::254]/latest/", nullptr,
       "http_request: \"fd00:ec2::254\" is a cloud metadata endpoint and is blocked"},
      {"http://metadata.goog/", "true", ""},
      {"http://bad host/", nullptr, "http_request: invalid URL \"http://bad host/\""},
      {"http://bad host/", "true", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.url << " with " << (c.allow_internal ? c.allow_internal : "<unset>"));
    // A nullptr value unsets the variable, so no case inherits the setting of the one before it.
    env_.Set("KORVO_ALLOW_INTERNAL_HTTP", c.allow_internal);
    Status got = checkSSRF(c.url);
    // Success converts to true and is compared as "", the form the table uses for allowed.
    EXPECT_EQ(got ? "" : got.error(), c.want);
  }
}

TEST_F(NetguardOwnPort, ConnectionGuardJudgesTheAddressActuallyUsed) {
  SetOwnServerPort(9010);
  env_.Set("KORVO_ALLOW_INTERNAL_HTTP", nullptr);
  struct Case {
    const char* ip;
    int port;
    bool allowed;
  } const cases[] = {
      {"127.0.0.1", 9010, false},     {"::ffff:127.0.0.1", 9010, false},
      {"::1", 9010, false},           {"0.0.0.0", 9010, false},
      {"127.0.0.1", 9011, true},      {"::1", 11434, true},
      {"127.0.0.2", 9010, true},      {"192.168.1.10", 9010, true},
      {"169.254.169.254", 80, false}, {"::ffff:169.254.169.254", 80, false},
      {"fe80::1", 80, false},         {"fd00:ec2::254", 80, false},
      {"10.1.2.3", 80, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ip << " port " << c.port);
    EXPECT_EQ(CheckConnection(c.ip, c.port, "name", "name:1").has_value(), c.allowed);
  }
  // The refusal quotes the fourth argument, the caller's own spelling, not the IP that the name
  // resolved to.
  EXPECT_EQ(CheckConnection("::ffff:127.0.0.1", 9010, "2130706433", "2130706433:9010").error(),
            ownSentence("2130706433:9010"));
  // Allowing internal addresses opens link-local targets but never the dashboard's own port.
  env_.Set("KORVO_ALLOW_INTERNAL_HTTP", "true");
  EXPECT_TRUE(CheckConnection("169.254.169.254", 80, "x", "x:80"));
  EXPECT_FALSE(CheckConnection("127.0.0.1", 9010, "x", "x:9010"));
}

TEST_F(NetguardOwnPort, PortFileIsPrivateAndReadWhenThisProcessHasNoPort) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(home_) / ".config" / "Korvo-Tamsil";
  // A fresh sandbox has no port file and no process port, so the result is 0.
  EXPECT_EQ(OwnServerPort(), 0);
  SetOwnServerPort(9042);
  EXPECT_EQ(OwnServerPort(), 9042);
  // A non-zero port is written at once as bare decimal text in dashboard_port.
  EXPECT_EQ(Slurp((dir / "dashboard_port").string()), "9042");
  // The file is owner read/write only and its folder owner-only, so no other user can read the
  // port or put another one in its place.
  EXPECT_EQ(fs::status(dir / "dashboard_port").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);

  // Another process (here: this one without a port of its own) reads the file.
  SetOwnServerPort(0);
  // With no process port, OwnServerPort falls back to the file, which is how a second process
  // learns the dashboard's port and refuses it.
  EXPECT_EQ(OwnServerPort(), 9042);
  EXPECT_FALSE(checkSSRF("http://localhost:9042/"));
  std::ofstream(dir / "dashboard_port", std::ios::trunc) << " 9043\n";
  // The file is read afresh on each call; surrounding spaces and a newline are tolerated.
  EXPECT_EQ(OwnServerPort(), 9043);
  std::ofstream(dir / "dashboard_port", std::ios::trunc) << "nine";
  // Text that is not a number gives 0, meaning no own port, so 9042 is reachable again.
  EXPECT_EQ(OwnServerPort(), 0);
  EXPECT_TRUE(checkSSRF("http://localhost:9042/"));
}

TEST_F(NetguardOwnPort, DialContextConnectsOnlyWhereTheGuardAllows) {
  // The server listens on loopback, so allowed dials really connect and the refusals below are
  // shown to come from the guard, not from a missing listener.
  test::WebServer server;
  ASSERT_TRUE(server.Started());
  const std::string port = std::to_string(server.Port());
  struct Case {
    const char* network;
    std::string address;
    bool ok;
    const char* error_has;
  } const cases[] = {
      {"tcp", "127.0.0.1:" + port, true, ""},
      {"tcp", "localhost:" + port, true, ""},
      {"tcp4", "LocalHost:" + port, true, ""},
      {"tcp6", "127.0.0.1:" + port, false, "could not resolve"},
      {"tcp", "127.0.0.1", false, "address 127.0.0.1: missing port in address"},
      {"tcp", "[::1", false, "missing ']' in address"},
      {"tcp", "127.0.0.1:http", false, "unknown port"},
      {"tcp", "169.254.169.254:80", false, "resolves to link-local address 169.254.169.254"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto conn = DialContext(Context(), c.network, c.address);
    EXPECT_EQ(conn.has_value(), c.ok) << (conn ? "" : conn.error());
    if (!conn) {
      // error_has is matched as a substring of the error; ok cases skip this check, so their empty
      // error_has is never searched for.
      EXPECT_NE(conn.error().find(c.error_has), std::string::npos) << conn.error();
    }
  }
  // The dashboard's own port is refused in every spelling; the refusal comes before a socket.
  SetOwnServerPort(server.Port());
  for (const std::string& address :
       {"127.0.0.1:" + port, "localhost:" + port, "[::ffff:127.0.0.1]:" + port}) {
    SCOPED_TRACE(address);
    auto conn = DialContext(Context(), "tcp", address);
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().find("own dashboard or API"), std::string::npos) << conn.error();
  }
  SetOwnServerPort(0);
  // A port where nothing listens gives the dial error.
  auto refused = DialContext(Context(), "tcp", "127.0.0.1:1");
  ASSERT_FALSE(refused);
  // Nothing listens on port 1 here, so the guard allows the dial and the error is the dialer's
  // own: network, address, the failing call, then the system's text.
  EXPECT_EQ(refused.error(), "dial tcp 127.0.0.1:1: connect: Connection refused");
}

}  // namespace
}  // namespace korvo::netguard
