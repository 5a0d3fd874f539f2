// Calls per second of one command dispatched in process, the way the event-loop thread runs
// a synchronous command: look the name up, read the arguments, run the body, write the JSON
// answer. One benchmark thread is one core.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/app.hpp"
#include "ipc/invoke.hpp"
#include "program/register.hpp"

namespace {

using namespace halcyra;

// One application over a throw-away data folder, shared by every benchmark of the run.
struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<app::App> app;
  std::unique_ptr<ipc::Invoker> invoker;

  Fixture() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "dispatch-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    app = std::make_unique<app::App>(dir);
    invoker = std::make_unique<ipc::Invoker>(*app, program::command_table());
  }
  ~Fixture() {
    invoker.reset();
    app->shutdown();
    app.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

constexpr std::string_view kBody = R"({"name":"Ann"})";

// The arguments parsed once; each call looks the name up and runs the wrapper.
void BM_GreetPreparsed(benchmark::State& state) {
  ipc::Invoker& invoker = *fixture().invoker;
  ipc::Request request;
  request.command = "greet";
  request.payload = ipc::Payload::from_json(json::parse(kBody));
  for (auto _ : state) {
    const ipc::CommandEntry* entry = invoker.table().find(request.command);
    ipc::Reply reply = invoker.run_here(*entry, request);
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GreetPreparsed);

// As the bridge does it: the request body is parsed on every call.
void BM_GreetParsingBody(benchmark::State& state) {
  ipc::Invoker& invoker = *fixture().invoker;
  json::ParseOptions options;
  options.keep_duplicates = true;
  for (auto _ : state) {
    ipc::Request request;
    request.command = "greet";
    request.payload = ipc::Payload::from_json(json::parse(kBody, options));
    const ipc::CommandEntry* entry = invoker.table().find(request.command);
    ipc::Reply reply = invoker.run_here(*entry, request);
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GreetParsingBody);

// A rejected call (missing argument): the path of the argument message.
void BM_GreetRejected(benchmark::State& state) {
  ipc::Invoker& invoker = *fixture().invoker;
  ipc::Request request;
  request.command = "greet";
  request.payload = ipc::Payload::from_json(json::Json::object());
  for (auto _ : state) {
    const ipc::CommandEntry* entry = invoker.table().find(request.command);
    ipc::Reply reply = invoker.run_here(*entry, request);
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GreetRejected);

}  // namespace

BENCHMARK_MAIN();
