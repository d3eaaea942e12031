// The guard against addresses outside this computer, tested where no packet can leave: the test
// program runs itself again in a network namespace of its own (unshare -n), whose only interface
// is a loopback that also carries the metadata address 169.254.169.254 and a private address.
// A build whose guard is broken reaches those servers there, and nothing beyond.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/context.h"
#include "handlers/http_request.h"
#include "handlers/notify.h"
#include "netguard/client.h"
#include "support/fakes.h"
#include "support/scoped_env.h"
#include "support/subprocess.h"
#include "support/web_server.h"

namespace korvo::netguard {
namespace {

using namespace std::chrono_literals;

// Set only in the re-run copy of this program; inside() reads it to choose which half of the tests
// runs.
constexpr const char* kInside = "KORVO_TEST_INSIDE_NETNS";

bool inside() { return std::getenv(kInside) != nullptr; }

// The outer half: it re-runs this binary under unshare -n with only the InsideNetns tests
// selected, then judges the child by its exit code and its gtest summary.
TEST(NetguardNamespace, GuardHoldsWhereOnlyLoopbackExists) {
  if (inside()) GTEST_SKIP() << "already inside";
  // The binary's own path, passed to the shell as $0 so exec can start it again inside the
  // namespace.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Brings lo up and adds the metadata and private addresses before the child starts; exec
  // replaces the shell, so the exit code seen is the child's. The sbin folders are appended
  // because ip is often kept there.
  const std::string script =
      "PATH=$PATH:/usr/sbin:/sbin; ip link set lo up && ip addr add 169.254.169.254/32 dev lo && "
      "ip addr add 192.168.77.1/32 dev lo && exec \"$0\" --gtest_filter='InsideNetns.*'";
  test::ProgramResult r = test::RunProgram(
      "/usr/bin/unshare", {"-n", "--", "/bin/sh", "-c", script, self}, {{kInside, "1"}});
  // Where the system refuses a new network namespace, unshare reports "unshare failed"; the test
  // is then skipped instead of failed.
  if (r.exit_code != 0 && r.err.find("unshare failed") != std::string::npos) {
    GTEST_SKIP() << "no network namespaces here: " << r.err;
  }
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // Exactly three passes and no skips are required, so a child that skipped its tests, or ran
  // none, does not count as success.
  EXPECT_NE(r.out.find("[  PASSED  ] 3 tests."), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("SKIPPED"), std::string::npos) << r.out;
}

const std::string kLinkLocal =
    " resolves to link-local address 169.254.169.254, which is blocked (cloud metadata lives there). Set KORVO_ALLOW_INTERNAL_HTTP=true to override";

// Each spelling goes straight to the client, and each must be refused with the same link-local
// sentence before a connection is made.
TEST(InsideNetns, ConnectionGuardRefusesMetadataBeforeConnecting) {
  if (!inside()) GTEST_SKIP() << "runs inside the network namespace only";
  test::ScopedEnv env;
  env.Set("KORVO_ALLOW_INTERNAL_HTTP", nullptr);
  test::WebServer meta("169.254.169.254");
  ASSERT_TRUE(meta.Started());
  meta.Handle("/latest", test::Reply{.body = "secret-role-credentials"});
  const std::string port = std::to_string(meta.Port());
  // The client alone, without the address check that the web step makes first.
  for (const std::string host : {"169.254.169.254", "0xa9fea9fe", "2852039166", "169.254.43518",
                                 "[::ffff:169.254.169.254]", "[::ffff:a9fe:a9fe]"}) {
    SCOPED_TRACE(host);
    auto res =
        NewHTTPClient(5s).Do(Context(), Request{.url = "http://" + host + ":" + port + "/latest"});
    ASSERT_FALSE(res);
    // The sentence quotes the host without its brackets.
    const std::string name = host.starts_with("[") ? host.substr(1, host.size() - 2) : host;
    EXPECT_EQ(res.error().refusal, "http_request: \"" + name + "\"" + kLinkLocal);
  }
  // Zero hits shows every refusal came before any request reached the server.
  EXPECT_EQ(meta.Hits(), 0);
  // The same request reaches the server once the person allows internal addresses: the test
  // would see a broken guard.
  env.Set("KORVO_ALLOW_INTERNAL_HTTP", "true");
  auto allowed = NewHTTPClient(5s).Do(Context(), Request{.url = meta.URL("/latest")});
  ASSERT_TRUE(allowed) << allowed.error().text;
  EXPECT_EQ(allowed->body, "secret-role-credentials");
  EXPECT_EQ(meta.Hits(), 1);
}

// /jump on the loopback server answers 302 to the metadata URL; the redirected request is judged
// again, and its refusal is wrapped as Get "url": followed by the same sentence.
TEST(InsideNetns, WebStepAndWebhookRefuseMetadataAlsoAfterARedirect) {
  if (!inside()) GTEST_SKIP() << "runs inside the network namespace only";
  test::ScopedEnv env;
  env.Set("KORVO_ALLOW_INTERNAL_HTTP", nullptr);
  test::WebServer meta("169.254.169.254");
  test::WebServer local;
  ASSERT_TRUE(meta.Started() && local.Started());
  const std::string port = std::to_string(meta.Port());
  local.Handle("/jump", test::Reply{.status = 302, .headers = {{"Location", meta.URL("/latest")}}});
  struct Case {
    std::string action, target, want;
  } const cases[] = {
      {"http_request", meta.URL("/latest"), "http_request: \"169.254.169.254\"" + kLinkLocal},
      {"http_request", "http://0xA9FEA9FE:" + port + "/",
       "http_request: \"0xa9fea9fe\"" + kLinkLocal},
      {"http_request", local.URL("/jump"),
       "http_request: Get \"" + meta.URL("/latest") + "\": http_request: \"169.254.169.254\"" +
           kLinkLocal},
      {"notify", "webhook:" + meta.URL("/hook"), "http_request: \"169.254.169.254\"" + kLinkLocal},
      {"notify", "webhook:" + local.URL("/jump"),
       "http_request: Get \"" + meta.URL("/latest") + "\": http_request: \"169.254.169.254\"" +
           kLinkLocal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    test::FakePipelineContext pc;
    schema::Task task = test::MakeTask(c.action, c.target, {{"message", "hello"}});
    // Webhook targets go through the notify handler with a "webhook:" prefix, the rest through the
    // HTTP step; both give the same http_request sentence.
    handlers::Output out = c.action == "notify"
                               ? handlers::NotifyHandler().Execute(Context(), task, pc)
                               : handlers::HTTPRequestHandler().Execute(Context(), task, pc);
    EXPECT_FALSE(out.Success);
    EXPECT_EQ(out.Error, c.want);
  }
  EXPECT_EQ(meta.Hits(), 0);
  // Only the two redirect cases reach local, once each; meta is never reached.
  EXPECT_EQ(local.Hits(), 2);
}

// A private address passes the guard, but a task carrying a saved key is refused over plain http
// before any request, as the single hit at the end shows.
TEST(InsideNetns, PrivateAddressesAreFetchedButGetNoSavedKeyOverHTTP) {
  if (!inside()) GTEST_SKIP() << "runs inside the network namespace only";
  test::WebServer home("192.168.77.1");
  ASSERT_TRUE(home.Started());
  home.Handle("/status", test::Reply{.body = R"({"on":true})", .content_type = "application/json"});
  test::FakePipelineContext pc;
  handlers::Output fetched = handlers::HTTPRequestHandler().Execute(
      Context(), test::MakeTask("http_request", home.URL("/status")), pc);
  EXPECT_TRUE(fetched.Success) << fetched.Error;
  EXPECT_EQ(fetched.Data, R"({"on":true})");

  schema::Task keyed = test::MakeTask("http_request", home.URL("/status"));
  // auth names a saved key, and the refusal quotes that name.
  keyed.auth = "hue_key";
  handlers::Output refused = handlers::HTTPRequestHandler().Execute(Context(), keyed, pc);
  EXPECT_EQ(
      refused.Error,
      "http_request: auth: the saved key \"hue_key\" is sent only over https (or to this computer); change the address to https://");
  EXPECT_EQ(home.Hits(), 1);
}

}  // namespace
}  // namespace korvo::netguard
