// TaskUpdate on a conversation of 200 tasks (load, change, save of every row in one
// transaction) against the sqlite3 shell running the same SELECT and 200 UPDATEs in one
// transaction on the same file; and agentEditWorkflow's "record" on a workflow of 60 cards,
// the file write included. Repetitions run interleaved; compare the medians. The fixture lives
// in a fresh folder under HALCYRA_BENCH_DIR (default /tmp) and is removed at exit.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/app.hpp"
#include "bench/support/interleaved_main.hpp"
#include "db/database.hpp"
#include "features/agent_tools/task_operations.hpp"
#include "features/agent_tools/task_store.hpp"
#include "features/agent_tools/workflow_operations.hpp"
#include "platform/process/child_process.hpp"

namespace fs = std::filesystem;
using namespace halcyra;
using namespace halcyra::agent_tools;

namespace {

constexpr int kTasks = 200;
constexpr int kCards = 60;

struct Fixture {
  fs::path base;
  std::string db_path;
  std::string shell_script;
  std::unique_ptr<app::App> app;
  std::string workflow_id;

  Fixture() {
    // HALCYRA_BENCH_DIR picks the file system (default /tmp).
    const char* root = std::getenv("HALCYRA_BENCH_DIR");
    std::string pattern = std::string(root && *root ? root : "/tmp") + "/halcyra-task-bench-XXXXXX";
    base = ::mkdtemp(pattern.data());
    db::open_main_database(base.string());
    db_path = db::database_file(base.string());
    TaskStore store;
    for (int i = 0; i < kTasks; ++i)
      add_task(store, "Task " + std::to_string(i + 1), "A plan of a few lines\n- step one\n- two",
               "Working", json::Json{{"plannerRequirementId", nullptr}, {"k", i}});
    save(db_path, "conv", "proj", store.tasks);

    // The same work for the shell: the conversation's SELECT and one UPDATE per row.
    shell_script =
        "BEGIN IMMEDIATE;\n"
        "SELECT task_id, subject, description, active_form, status, owner, blocks, blocked_by, "
        "metadata, created_at, updated_at FROM requirements WHERE conversation_id = 'conv' AND "
        "task_id IS NOT NULL AND status != 'cancelled' ORDER BY CAST(task_id AS INTEGER) ASC;\n";
    for (const auto& task : store.tasks)
      shell_script +=
          "UPDATE requirements SET subject = '" + task.subject +
          "', description = 'A plan of a few lines', active_form = 'Working', status = "
          "'pending', owner = NULL, blocks = '[]', blocked_by = '[]', metadata = '{\"k\":1}', "
          "tab_id = NULL, tab_name = NULL, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') "
          "WHERE conversation_id = 'conv' AND task_id = '" +
          task.task_id + "';\n";
    shell_script += "COMMIT;\n";

    app = std::make_unique<app::App>(base);
    AgentCreateWorkflowRequest create{"Bench", "proj"};
    workflow_id = agent_create_workflow(*app, create).data["workflowId"];
    for (int i = 0; i < kCards - 2; ++i) {
      AgentEditWorkflowRequest record;
      record.workflow_id = workflow_id;
      record.operation = "record";
      record.step_kind = "work_item";
      record.title = "Item " + std::to_string(i);
      record.detail = "What this item does, in a sentence or two.";
      agent_edit_workflow(*app, record);
    }
  }
  ~Fixture() {
    app.reset();
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_TaskUpdate200(benchmark::State& state) {
  auto& f = fixture();
  TaskUpdateRequest request;
  request.db_path = f.db_path;
  request.project_path = "/p";
  request.project_id = "proj";
  request.conversation_id = "conv";
  request.task_id = "100";
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    request.status = flip ? "in_progress" : "pending";
    auto result = task_update(request);
    if (!result.success) state.SkipWithError(result.message.c_str());
    benchmark::DoNotOptimize(result);
  }
}

void BM_Sqlite3Shell200(benchmark::State& state) {
  auto& f = fixture();
  platform::ChildOptions options;
  options.argv = {"sqlite3", f.db_path};
  options.pipe_stdin = true;
  for (auto _ : state) {
    auto result = platform::run_child_to_end(options, f.shell_script);
    if (result.exit_code != 0) state.SkipWithError(result.stderr_bytes.c_str());
    benchmark::DoNotOptimize(result);
  }
}

void BM_EditWorkflowRecord60(benchmark::State& state) {
  auto& f = fixture();
  AgentEditWorkflowRequest record;
  record.workflow_id = f.workflow_id;
  record.operation = "record";
  record.step_kind = "work_item";
  record.title = "Item 30";
  int n = 0;
  for (auto _ : state) {
    record.detail = "Revision " + std::to_string(++n);
    auto reply = agent_edit_workflow(*f.app, record);
    if (!reply.success) state.SkipWithError(reply.message.c_str());
    if (reply.data["nodeCount"] != kCards) state.SkipWithError("unexpected card count");
  }
}

BENCHMARK(BM_TaskUpdate200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite3Shell200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditWorkflowRecord60)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return halcyra::bench::run_interleaved(argc, argv);
}
