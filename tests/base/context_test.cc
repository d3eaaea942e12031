#include "base/context.h"

#include <thread>

#include <gtest/gtest.h>

namespace korvo {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesDerivedContextsAndEndsWaitsEarly) {
  Context root;
  EXPECT_FALSE(root.Cancelled());
  EXPECT_TRUE(root.WaitFor(1ms));

  Context run = root.WithCancel();
  Context nested = run.WithDepth(3).WithTimeout(1h);
  EXPECT_EQ(nested.Depth(), 3);
  EXPECT_EQ(run.Depth(), 0);
  EXPECT_EQ(nested.Reason(), "");

  std::thread canceller([run] {
    std::this_thread::sleep_for(50ms);
    run.Cancel("interrupted");
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(nested.WaitFor(1h));  // would hang the test if cancellation did not arrive
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1h);
  EXPECT_TRUE(nested.Cancelled());
  EXPECT_EQ(nested.Reason(), "interrupted");
  EXPECT_FALSE(root.Cancelled());

  // A child of a cancelled context is cancelled at once; cancelling it again changes nothing.
  Context child = nested.WithCancel();
  EXPECT_TRUE(child.Cancelled());
  child.Cancel("later");
  EXPECT_EQ(child.Reason(), "interrupted");
}

TEST(Context, DeadlinePasses) {
  Context ctx = Context().WithTimeout(30ms);
  EXPECT_FALSE(ctx.WaitFor(1h));
  EXPECT_EQ(ctx.Reason(), "context deadline exceeded");
  // The earlier deadline counts.
  Context later = ctx.WithTimeout(1h);
  EXPECT_TRUE(later.Cancelled());
}

}  // namespace
}  // namespace korvo
