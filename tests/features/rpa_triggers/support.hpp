// What the trigger tests share: curl against the webhook, a free loopback port, the trigger
// file written by hand, and the firing events of an application.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/events.hpp"
#include "json/json.hpp"
#include "platform/process/child_process.hpp"
#include "util/files.hpp"
#include "tests/support/connection_flood.hpp"

namespace halcyra::rpa_triggers::testing {

struct CurlAnswer {
  int status = 0;  // 0: no answer (refused)
  std::string body;
};

inline CurlAnswer curl(std::vector<std::string> args) {
  std::vector<std::string> argv{"curl", "-s", "--max-time", "10", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::ChildOptions options;
  options.argv = argv;
  auto result = platform::run_child_to_end(options, std::nullopt, std::chrono::seconds(15));
  auto cut = result.stdout_bytes.rfind('\n');
  if (cut == std::string::npos) return {0, result.stdout_bytes};
  return {std::atoi(result.stdout_bytes.c_str() + cut + 1), result.stdout_bytes.substr(0, cut)};
}

inline std::string trigger_url(int port, const std::string& path = "/rpa/trigger") {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// A loopback port nothing listens on just now.
inline int free_port() { return halcyra::testing::free_loopback_port(); }

inline void write_triggers(const std::filesystem::path& data_dir, const std::string& text) {
  std::filesystem::create_directories(data_dir / "rpa");
  util::write_file(data_dir / "rpa" / "triggers.json", text);
}

// The workflow ids of the "rpa:file-trigger" events, in order.
inline std::vector<std::string> fired(const std::vector<app::Event>& events) {
  std::vector<std::string> ids;
  for (const auto& e : events)
    if (e.name == "rpa:file-trigger") ids.push_back(json::parse(e.payload).get<std::string>());
  return ids;
}

}  // namespace halcyra::rpa_triggers::testing
