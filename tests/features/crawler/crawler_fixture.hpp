// The crawler's commands over a fresh data folder, the Weibo detail request the tests vary, and
// the helpers the job tests share: a failure's text, what a fake site saw, the ended job.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "features/crawler/commands.hpp"
#include "json/json.hpp"
#include "tests/support/area_app.hpp"
#include "tests/support/error_of.hpp"

namespace halcyra::crawler::test {

struct CrawlerApp : testing::AreaApp {
  CrawlerApp() : AreaApp(register_crawler_commands) {}
};

inline json::Json weibo_request(const std::string& dir) {
  return json::parse(R"({"sourceId":"weibo","accessMode":"public-only","harvestMode":"detail",
    "keywords":[],"itemIds":["4990000000000001"],"creatorIds":[],"startPage":1,
    "includeComments":true,"includeReplies":false,"saveTarget":"csv","maxItems":5,
    "maxCommentsPerItem":10,"throttleMs":800,"outputDir":")" + dir + R"("})");
}

using testing::error_of;

// What a fake site's handlers saw, one line a request, from any of its threads.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

// The job history once it holds an ended job; empty when none ended within 30 s.
inline json::Json wait_for_history(testing::AreaApp& app) {
  for (int i = 0; i < 600; ++i) {
    auto history = app.invoke("content_crawler_get_history");
    if (!history.value.empty()) return history.value;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return json::Json::array();
}

}  // namespace halcyra::crawler::test
