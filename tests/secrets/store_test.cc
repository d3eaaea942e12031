#include "secrets/store.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

namespace korvo::secrets {
namespace {

TEST(MemoryStore, KeepsValuesUntilDeletedAndNamesWhatIsMissing) {
  auto store = Store::NewMemory();
  EXPECT_FALSE(store->Persistent());
  EXPECT_TRUE(store->List().empty());
  EXPECT_EQ(store->Get("github").error(),
            "korvo/secrets: credential \"github\" not found — add it with 'korvo secrets set github <value>'");
  ASSERT_TRUE(store->Set("github", "tok-1"));
  ASSERT_TRUE(store->Set("github", "tok-2"));
  ASSERT_TRUE(store->Set("session:mail", R"({"cookie_string":"a=b"})"));
  EXPECT_EQ(store->Get("github"), "tok-2");
  std::vector<std::string> names = store->List();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"github", "session:mail"}));
  ASSERT_TRUE(store->Delete("github"));
  ASSERT_TRUE(store->Delete("never-there"));
  EXPECT_FALSE(store->Get("github"));
}

TEST(MemoryStore, ManyWritersAndReadersAtOnce) {
  auto store = Store::NewMemory();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 200; ++i) {
        std::string name = "k" + std::to_string(t) + "_" + std::to_string(i);
        ASSERT_TRUE(store->Set(name, name));
        EXPECT_EQ(store->Get(name), name);
        store->List();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store->List().size(), 800u);
}

}  // namespace
}  // namespace korvo::secrets
