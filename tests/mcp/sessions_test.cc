/*
 * Checks two pieces of session state. The first is SessionQueue, a bounded queue of kRoom messages
 * read through Next with a deadline. When it is full, PushNotification fails at once, while
 * PushResponse waits up to its timeout for room. A response that times out closes the queue, and
 * from then on reads and writes fail. The second is the session IDs from NewSessionID and
 * HTTPSessions.
 */
#include "mcp/sessions.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace korvo::mcp {
namespace {

using namespace std::chrono_literals;

// Five seconds ahead, so a Next that finds nothing fails the test instead of blocking it.
std::chrono::steady_clock::time_point soon() { return std::chrono::steady_clock::now() + 5s; }

TEST(SessionQueue, AFullQueueDropsNotificationsButNeverAResponse) {
  SessionQueue q;
  for (std::size_t i = 0; i < SessionQueue::kRoom; ++i) {
    ASSERT_TRUE(q.PushNotification("n" + std::to_string(i)));
  }
  EXPECT_FALSE(q.PushNotification("dropped"));

  // A response waits for room: it goes in as soon as the reader takes one message.
  auto pushed = std::async(std::launch::async, [&] { return q.PushResponse("answer", 20s); });
  // After 200ms the push has still not returned, which shows the response is waiting for room, not
  // dropped.
  EXPECT_EQ(pushed.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(q.Next(soon()), "n0");
  EXPECT_TRUE(pushed.get());
  for (std::size_t i = 1; i < SessionQueue::kRoom; ++i) {
    EXPECT_EQ(q.Next(soon()), "n" + std::to_string(i));
  }
  // The response takes the slot freed by "n0", so it arrives after all remaining notifications, in
  // push order.
  EXPECT_EQ(q.Next(soon()), "answer");
  EXPECT_FALSE(q.Closed());
}

TEST(SessionQueue, AResponseThatFindsNoRoomInTimeClosesTheSession) {
  SessionQueue q;
  for (std::size_t i = 0; i < SessionQueue::kRoom; ++i) ASSERT_TRUE(q.PushResponse("r", 1s));
  // With the queue full of responses and no reader, 100ms passes without room, so the push fails.
  EXPECT_FALSE(q.PushResponse("late", 100ms));
  EXPECT_TRUE(q.Closed());
  // The reader learns at once that the session is over; later messages are refused.
  EXPECT_EQ(q.Next(soon()), std::nullopt);
  EXPECT_FALSE(q.PushNotification("n"));
  EXPECT_FALSE(q.PushResponse("r", 10ms));
}

TEST(SessionQueue, CloseWakesAWaitingResponse) {
  SessionQueue q;
  for (std::size_t i = 0; i < SessionQueue::kRoom; ++i) ASSERT_TRUE(q.PushNotification("n"));
  auto pushed = std::async(std::launch::async, [&] { return q.PushResponse("answer", 20s); });
  // Gives the async push time to start waiting before Close is called.
  std::this_thread::sleep_for(50ms);
  q.Close();
  EXPECT_EQ(pushed.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(pushed.get());
}

TEST(SessionIDs, AreHexAndDistinct) {
  auto a = NewSessionID();
  auto b = NewSessionID();
  ASSERT_TRUE(a && b);
  // For example, an ID is 32 lowercase hex characters with no dashes.
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);

  HTTPSessions http;
  auto id = http.Start();
  ASSERT_TRUE(id);
  EXPECT_TRUE(http.Known(*id));
  EXPECT_FALSE(http.Known(*b));
  EXPECT_TRUE(http.End(*id));
  EXPECT_FALSE(http.Known(*id));
  // Ending an ID twice reports false the second time.
  EXPECT_FALSE(http.End(*id));
}

}  // namespace
}  // namespace korvo::mcp
