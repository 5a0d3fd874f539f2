// Preparing an agent turn on the event loop: a coding turn over 200 history messages whose
// Read calls name 20 files of the project, hydrated into a fresh read-state map each time,
// followed by the reserve estimate, the compaction projection, the changed-files check and the
// turn assembly (prompt, tools, messages): the body of the compaction-aware prepare command
// without the registry's copy.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "features/agent_tools/read_state.hpp"
#include "features/orchestration/file_context.hpp"
#include "features/orchestration/turn/compaction.hpp"
#include "features/orchestration/turn/turn.hpp"

namespace fs = std::filesystem;
namespace orch = halcyra::orchestration;
using halcyra::json::Json;

namespace {

struct Fixture {
  fs::path root;
  orch::OrchestrationPrepareTurnParams params;

  Fixture() {
    char pattern[] = "/tmp/halcyra-orchestration-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    std::vector<Json> history;
    for (int i = 0; history.size() < 200; ++i) {
      std::string id = "call_" + std::to_string(i);
      fs::path file = root / "src" / ("file_" + std::to_string(i % 20) + ".rs");
      fs::create_directories(file.parent_path());
      if (i < 20) {
        std::ofstream out(file);
        for (int line = 0; line < 300; ++line) out << "fn item_" << line << "() -> u32 { " << line << " }\n";
      }
      history.push_back({{"role", "user"}, {"content", "please look at " + file.string()}});
      history.push_back({{"role", "assistant"}, {"content", "Reading the file."},
                         {"tool_calls", {{{"id", id}, {"type", "function"},
                                          {"function", {{"name", "Read"},
                                                        {"arguments", Json({{"file_path", file.string()}}).dump()}}}}}}});
      history.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", std::string(400, 'r')}});
      history.push_back({{"role", "assistant"}, {"content", std::string(300, 'a')}});
    }
    params.session_key = "bench";
    params.base_messages = std::move(history);
    params.user_message = "continue";
    params.model_type = "openai";
    params.model_version = "gpt-4o";
    params.agent_profile = "coding";
    params.content_type = 1;
    params.use_tool_calls = true;
    params.runtime_config = Json{{"working_directory", root.string()}, {"language", "en"}};
  }
  ~Fixture() {
    std::error_code error;
    fs::remove_all(root, error);
  }
};

void BM_PrepareTurnWithHydration(benchmark::State& state) {
  static Fixture fixture;
  orch::SectionStore store;
  for (auto _ : state) {
    halcyra::agent_tools::ReadStateMap map;
    std::size_t hydrated = halcyra::orchestration::hydrate_file_read_states(
        map, fixture.params.base_messages, fixture.root.string());
    if (hydrated != 20) state.SkipWithError("expected 20 hydrated files");
    orch::AgentProfile profile = orch::resolve_agent_profile(fixture.params.agent_profile, 1);
    std::uint64_t reserve = orch::estimate_turn_reserve(store, fixture.params, profile);
    std::vector<std::string> ids;
    std::optional<Json> compaction_state;
    orch::TurnProjection projection = orch::project_compaction_state(
        {fixture.params.base_messages, ids, fixture.params.user_message, compaction_state,
         fixture.params.model_type, fixture.params.model_version, 128000u, reserve, std::nullopt});
    auto reminder = halcyra::orchestration::build_changed_files_reminder(map);
    for (Json& message : reminder) projection.messages.push_back(std::move(message));
    orch::AssembledTurn turn = orch::assemble_turn(store, fixture.params, profile, std::move(projection.messages));
    benchmark::DoNotOptimize(turn);
  }
}
BENCHMARK(BM_PrepareTurnWithHydration)->Unit(benchmark::kMillisecond);

void BM_PrepareTurn(benchmark::State& state) {
  static Fixture fixture;
  orch::SectionStore store;
  for (auto _ : state) {
    orch::AgentProfile profile = orch::resolve_agent_profile(fixture.params.agent_profile, 1);
    orch::AssembledTurn turn =
        orch::assemble_turn(store, fixture.params, profile, fixture.params.base_messages);
    benchmark::DoNotOptimize(turn);
  }
}
BENCHMARK(BM_PrepareTurn)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
