// The one way to end the back end: a request reaches the route the main wait gave, from any
// thread, its first code kept; without a route it is only kept, for the caller that ran the
// command (a one-shot `invoke`), and a route given later takes a request made before it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/exit.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::app {
namespace {

using halcyra::testing::TempDir;

TEST(RequestExit, ReachesTheRouteFromAnyThreadAndKeepsTheFirstCode) {
  TempDir dir;
  App app(dir.path());
  std::atomic<int> routed{0};
  route_exits(app, [&] { ++routed; });
  EXPECT_EQ(requested_exit(app), std::nullopt);
  std::vector<std::thread> askers;
  askers.emplace_back([&] { request_exit(app, 3); });
  askers.back().join();
  for (int code : {0, 7}) askers.emplace_back([&app, code] { request_exit(app, code); });
  for (auto& asker : askers)
    if (asker.joinable()) asker.join();
  EXPECT_EQ(routed, 3);
  EXPECT_EQ(requested_exit(app), 3);
}

TEST(RequestExit, WithoutARouteIsKeptAndALaterRouteTakesIt) {
  TempDir dir;
  App app(dir.path());
  request_exit(app);
  EXPECT_EQ(requested_exit(app), 0);
  int routed = 0;
  route_exits(app, [&] { ++routed; });
  EXPECT_EQ(routed, 1);
}

}  // namespace
}  // namespace halcyra::app
