// The event bus hands events to its sinks from any thread; a sink's owner may go as soon as
// unsubscribe returns (the bridge does so when it stops while a terminal is printing).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/events.hpp"

namespace halcyra::app {
namespace {

using namespace std::chrono_literals;

TEST(EventBus, NoSinkRunsOnceUnsubscribeHasReturned) {
  EventBus bus;
  std::atomic<bool> emitting = true;
  std::vector<std::thread> emitters;
  for (int i = 0; i < 4; ++i)
    emitters.emplace_back([&] {
      while (emitting) bus.emit("terminal:data:t1", json::Json{{"dataBase64", "eWVz"}});
    });
  int late_calls = 0;
  for (int round = 0; round < 50; ++round) {
    // The sink's owner: marked gone once unsubscribe returned, as a destroyed bridge would be.
    auto owner_gone = std::make_shared<std::atomic<bool>>(false);
    auto late = std::make_shared<std::atomic<int>>(0);
    int id = bus.subscribe([owner_gone, late](const Event&) {
      std::this_thread::sleep_for(200us);  // a delivery takes a while, as a socket write does
      if (owner_gone->load()) ++*late;
    });
    std::this_thread::sleep_for(2ms);
    bus.unsubscribe(id);
    owner_gone->store(true);
    std::this_thread::sleep_for(1ms);
    late_calls += late->load();
  }
  emitting = false;
  for (auto& t : emitters) t.join();
  EXPECT_EQ(late_calls, 0);
}

TEST(EventBus, ASinkMayUnsubscribeItselfAndEmitInTurn) {
  EventBus bus;
  int calls = 0;
  int id = 0;
  id = bus.subscribe([&](const Event& event) {
    ++calls;
    if (event.name == "first") bus.emit("second", nullptr);
    if (event.name == "second") bus.unsubscribe(id);  // returns: no wait on its own delivery
  });
  EXPECT_TRUE(bus.emit("first", nullptr));
  EXPECT_TRUE(bus.emit("third", nullptr));
  EXPECT_EQ(calls, 2);
}

// A payload read from a request holds its arrays of bytes packed: the sinks get its text with
// the arrays written out, and in-process listeners, which walk nodes, get the arrays.
TEST(EventBus, APayloadHoldingPackedBytesReachesSinksAndListenersAsItsArrays) {
  EventBus bus;
  const json::Json payload =
      json::parse(R"({"urls":["a"],"bytes":[1,2,3]})", json::ParseOptions{.pack_bytes = true});
  ASSERT_TRUE(json::holds_packed(payload));
  std::string text;
  const int sink = bus.subscribe([&](const Event& event) { text = event.payload; });
  json::Json heard;
  bus.listen("packed", [&](const json::Json& value) { heard = value; });
  ASSERT_TRUE(bus.emit("packed", payload));
  bus.unsubscribe(sink);
  EXPECT_EQ(text, R"({"urls":["a"],"bytes":[1,2,3]})");
  EXPECT_FALSE(json::holds_packed(heard));
  EXPECT_EQ(heard, json::parse(R"({"urls":["a"],"bytes":[1,2,3]})"));
}

}  // namespace
}  // namespace halcyra::app
