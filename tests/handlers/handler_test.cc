/*
 * Checks the handler registry. Dispatch looks up the action type exactly and turns an unknown kind
 * into a failed Output. It catches anything a handler throws, a standard exception or not, into a
 * failed Output while logging the fault, so the engine keeps running. Register replaces an earlier
 * handler of the same kind and dies on an empty kind.
 */
#include "handlers/handler.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/fakes.h"
#include "support/log_capture.h"

namespace korvo::handlers {
namespace {

TEST(Registry, DispatchFindsTheExactKindAndContainsFaults) {
  // Lookup is case-sensitive, so "OK" does not find the handler registered as "ok".
  Registry r;
  r.Register("ok", std::make_shared<test::FuncHandler>(
                       [](const Context&, const schema::Task& t, PipelineContext&) {
                         return Output{.Success = true, .Data = "ran " + t.target};
                       }));
  r.Register("throws", std::make_shared<test::FuncHandler>(
                           [](const Context&, const schema::Task&, PipelineContext&) -> Output {
                             throw std::runtime_error("index out of range");
                           }));
  r.Register("throws_other",
             std::make_shared<test::FuncHandler>([](const Context&, const schema::Task&,
                                                    PipelineContext&) -> Output { throw 42; }));
  // The capture is in place before any dispatch, so the line logged for the throwing handler is
  // caught.
  test::LogCapture log;
  struct Case {
    const char* kind;
    bool ok;
    const char* want;
  } const cases[] = {
      {"ok", true, "ran x"},
      {"OK", false, R"(korvo: no handler registered for action_type "OK")"},
      {"throws", false,
       R"(korvo: internal error in "throws" handler: index out of range (the task failed; the engine is still running))"},
      {"throws_other", false,
       R"(korvo: internal error in "throws_other" handler: unknown fault (the task failed; the engine is still running))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    test::FakePipelineContext pc;
    schema::Task task = test::MakeTask(c.kind, "x");
    Output out = r.Dispatch(Context{}, pc, task);
    EXPECT_EQ(out.Success, c.ok);
    EXPECT_EQ(c.ok ? out.Data : out.Error, c.want);
  }
  // The log line names the task id "t", which MakeTask gives since no id is set here.
  const std::string text = log.Text();
  EXPECT_NE(text.find(R"(korvo: handler "throws" panicked on task "t": index out of range)"),
            std::string::npos)
      << text;

  // Registering again replaces the handler.
  r.Register("ok", std::make_shared<test::FuncHandler>(
                       [](const Context&, const schema::Task&, PipelineContext&) {
                         return Output{.Success = true, .Data = "second"};
                       }));
  test::FakePipelineContext pc;
  EXPECT_EQ(r.Dispatch(Context{}, pc, test::MakeTask("ok", "")).Data, "second");
}

// An empty kind is a programming error: Register aborts the process with this message instead of
// returning.
TEST(RegistryDeathTest, EmptyActionTypeIsAProgrammingError) {
  Registry r;
  EXPECT_DEATH(r.Register("", nullptr), "cannot register handler for empty action_type");
}

}  // namespace
}  // namespace korvo::handlers
