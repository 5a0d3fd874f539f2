// One caller's round trip through the loopback bridge: POST /invoke/greet on one keep-alive
// connection, in process against a bridge over a fresh application. Quiet: nothing else
// connected. Crowded: 1,000 connections that send half a head or nothing, and 200 open event
// streams. Each iteration is one call; p50 and p99 of the calls are reported as counters.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "bench/support/loopback.hpp"
#include "program/bridge.hpp"
#include "ipc/invoke.hpp"
#include "program/register.hpp"

namespace {

using namespace halcyra;
using Clock = std::chrono::steady_clock;

using halcyra::bench::connect_loopback;

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<app::App> app;
  std::unique_ptr<ipc::Invoker> invoker;
  std::unique_ptr<program::Bridge> bridge;
  std::vector<int> crowd;

  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bridge-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    app = std::make_unique<app::App>(dir);
    invoker = std::make_unique<ipc::Invoker>(*app, program::command_table());
    bridge = std::make_unique<program::Bridge>(*app, *invoker, program::BridgeOptions{});
    bridge->start();
  }
  ~Fixture() {
    disperse();
    bridge.reset();
    invoker.reset();
    app->shutdown();
    app.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  void gather() {
    for (int i = 0; i < 1000; ++i) {
      int fd = connect_loopback(bridge->port());
      if (i % 2 == 0) {
        std::string_view half = "POST /invoke/greet HTTP/1.1\r\nX-Slow: ";
        (void)!::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
      }
      crowd.push_back(fd);
    }
    std::string events = "GET /events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + bridge->token() +
                         "\r\n\r\n";
    for (int i = 0; i < 200; ++i) {
      int fd = connect_loopback(bridge->port());
      (void)!::send(fd, events.data(), events.size(), MSG_NOSIGNAL);
      crowd.push_back(fd);
    }
  }
  void disperse() {
    for (int fd : crowd) ::close(fd);
    crowd.clear();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Sends one call and reads its whole answer; false when the answer is not a 200.
bool call(int fd, const std::string& request, std::string& buffer) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return false;
  buffer.clear();
  std::size_t need = std::string::npos;
  char chunk[4096];
  while (need == std::string::npos || buffer.size() < need) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    if (need == std::string::npos) {
      std::size_t end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::size_t at = buffer.find("Content-Length: ");
      if (at == std::string::npos || at > end) return false;
      need = end + 4 + std::strtoul(buffer.c_str() + at + 16, nullptr, 10);
    }
  }
  return buffer.compare(0, 12, "HTTP/1.1 200") == 0;
}

void report(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_GreetOneConnection(benchmark::State& state) {
  Fixture& f = fixture();
  bool crowded = state.range(0) != 0;
  if (crowded) f.gather();
  int fd = connect_loopback(f.bridge->port());
  std::string body = R"({"name":"Ann"})";
  std::string request = "POST /invoke/greet HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                        f.bridge->token() +
                        "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string buffer;
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    auto started = Clock::now();
    if (!call(fd, request, buffer)) {
      state.SkipWithError("the call failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
  }
  ::close(fd);
  if (crowded) f.disperse();
  report(state, micros);
}
BENCHMARK(BM_GreetOneConnection)->ArgName("crowded")->Arg(0)->Arg(1)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
