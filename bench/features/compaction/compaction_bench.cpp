// Conversation compaction at its two sizes that matter:
// - the projection of one agent turn over a conversation of 4,000 messages (1,000 turns, about
//   8 MB of JSON) that must compact: estimates, the candidate search, the summary walk over the
//   older turns and the clearing of old tool results. The texts carry no error, decision or
//   open-work keyword, so the summary walk reads every summarised message (its worst case);
// - get_conversation_compaction_state's reads (runtime state, latest compaction, pending
//   summaries) and the answer's JSON, with 5,000 pending summaries in a real SQLite file.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "db/database.hpp"
#include "features/compaction/store.hpp"
#include "features/orchestration/turn/compaction.hpp"

namespace {

namespace fs = std::filesystem;
namespace orch = halcyra::orchestration;
namespace compaction = halcyra::compaction;
using halcyra::json::Json;

std::string prose(std::size_t bytes, int seed) {
  static const char* words[] = {"the", "module", "reads", "config", "values", "and", "returns", "a",
                                "list", "of", "entries", "for", "each", "request", "handler", "we",
                                "keep", "order", "stable", "when", "merging", "results", "from", "cache"};
  std::string out;
  int i = seed;
  while (out.size() < bytes) {
    out += words[static_cast<unsigned>(i * 7 + 3) % (sizeof words / sizeof *words)];
    out += (++i % 13 == 0) ? "\n" : " ";
  }
  return out;
}

std::vector<Json> long_conversation() {
  std::vector<Json> messages;
  for (int turn = 0; turn < 1000; ++turn) {
    std::string id = "call_" + std::to_string(turn);
    std::string path = "/work/project/src/module_" + std::to_string(turn % 50) + ".cpp";
    messages.push_back({{"role", "user"}, {"content", "Please look at " + path + " " + prose(260, turn)}});
    messages.push_back({{"role", "assistant"},
                        {"content", ""},
                        {"tool_calls",
                         {{{"id", id}, {"type", "function"},
                           {"function", {{"name", "Read"}, {"arguments", Json({{"file_path", path}}).dump()}}}}}}});
    messages.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", prose(6000, turn + 1)}});
    messages.push_back({{"role", "assistant"}, {"content", prose(1600, turn + 2)}});
  }
  return messages;
}

void BM_ProjectionOf4000Messages(benchmark::State& state) {
  const std::vector<Json> base = long_conversation();
  std::size_t bytes = 0;
  for (const Json& message : base) bytes += halcyra::json::dump(message).size();
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back("turn-" + std::to_string(i));
  std::optional<Json> pending = Json{{"pendingToolBatchSummaries", {{{"id", 1}}, {{"id", 2}}}}};
  for (auto _ : state) {
    orch::TurnProjection projection = orch::project_compaction_state(
        {base, ids, "continue with the refactoring", pending, "deepseek", "chat", std::nullopt, 16000, std::nullopt});
    if (!projection.compaction_payload) state.SkipWithError("no compaction applied");
    benchmark::DoNotOptimize(projection);
  }
  state.counters["json_mb"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_ProjectionOf4000Messages)->Unit(benchmark::kMillisecond)->MinTime(2.0);

struct StateFixture {
  std::string folder;
  halcyra::db::Connection db;
  StateFixture() {
    std::string pattern = (fs::temp_directory_path() / "halcyra-compaction-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder = pattern;
    db = halcyra::db::open_main_database(folder);
    db.transaction([&] {
      db.execute("INSERT INTO projects (project_id, project_name, project_path) VALUES ('p', 'p', '/p')");
      for (const char* conversation : {"c", "other"})
        db.execute("INSERT INTO conversations (conversation_id, project_id, user_id) VALUES (?1, 'p', 'u')",
                   conversation);
      for (int i = 0; i < 5000; ++i) {
        compaction::ToolBatchSummaryPayload payload;
        payload.conversation_id = i % 10 == 9 ? "other" : "c";
        payload.project_id = "p";
        payload.source_message_id = "m" + std::to_string(i);
        payload.tool_call_ids = std::vector<std::string>{"call_" + std::to_string(i), "call_x" + std::to_string(i)};
        payload.tool_names = std::vector<std::string>{"Read", "Grep"};
        payload.summary_label = "Read module_" + std::to_string(i % 50) + ".cpp";
        payload.summary_text = "Read two files and searched for the handler registration";
        payload.payload = Json{{"files", {"/work/project/src/module.cpp"}}, {"ok", true}};
        compaction::insert_tool_batch_summary(db, payload);
      }
    });
    compaction::CompactionTransactionPayload stored;
    stored.conversation_id = "c";
    stored.project_id = "p";
    stored.summary_text = "Current objective: refactor";
    stored.compacted_message_ids = std::vector<std::string>{"m1", "m2"};
    compaction::run_compaction_transaction(db, stored);
    // 5,000 pending summaries of c: 4,500 inserted for it above, 500 more.
    db.transaction([&] {
      for (int i = 0; i < 500; ++i) {
        compaction::ToolBatchSummaryPayload payload;
        payload.conversation_id = "c";
        payload.project_id = "p";
        payload.summary_label = "Ran tests";
        compaction::insert_tool_batch_summary(db, payload);
      }
    });
  }
  ~StateFixture() {
    db.close();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

void BM_StateWith5000PendingSummaries(benchmark::State& state) {
  static StateFixture fixture;
  std::string text;
  for (auto _ : state) {
    compaction::CompactionStateReply reply{true, compaction::read_compaction_state(fixture.db, "c", "p")};
    text = halcyra::json::dump(halcyra::json::encode(reply));
    benchmark::DoNotOptimize(text);
  }
  if (halcyra::json::parse(text)["state"]["pendingToolBatchSummaries"].size() != 5000)
    state.SkipWithError("expected 5000 pending summaries");
}
BENCHMARK(BM_StateWith5000PendingSummaries)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
