#include "handlers/notify.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/fakes.h"

namespace korvo::handlers {
namespace {

TEST(NotifyHandler, AnswersOrRefuses) {
  struct Case {
    const char* target;
    nlohmann::json payload;
    bool ok;
    const char* want;  // Data when ok, else Error
  } const cases[] = {
      {"stdout", {{"message", "{{summary}}"}}, true, "3 files"},
      {"", {{"message", "plain"}}, true, "plain"},
      {"{{where}}", {{"message", "hi"}}, true, "hi"},
      {"stdout", nullptr, false, "notify: payload.message is required"},
      {"stdout", {{"message", ""}}, false, "notify: payload.message is required"},
      {"stdout", {{"message", 5}}, false, "notify: payload.message is required"},
      {"email:me",
       {{"message", "hi"}},
       false,
       R"(notify: unsupported target "email:me" (supported: stdout, webhook:url))"},
      {"Stdout",
       {{"message", "hi"}},
       false,
       R"(notify: unsupported target "Stdout" (supported: stdout, webhook:url))"},
  };
  std::FILE* log = std::tmpfile();
  base::SetLogOutput(log);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.target << " / " << c.payload.dump());
    test::FakePipelineContext pc({{"summary", "3 files"}, {"where", "stdout"}});
    Output out =
        NotifyHandler().Execute(Context{}, test::MakeTask("notify", c.target, c.payload), pc);
    EXPECT_EQ(out.Success, c.ok);
    EXPECT_EQ(c.ok ? out.Data : out.Error, c.want);
  }
  base::SetLogOutput(nullptr);
  std::rewind(log);
  char buf[4096] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, log);
  std::fclose(log);
  std::string text(buf, n);
  EXPECT_NE(text.find("[korvo/notify] 3 files\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace korvo::handlers
