// The requirement list of one project holding 100,000 requirements (of 200,000 in the table),
// as the command answers it (rows read and written as the reply's JSON text), against
// `sqlite3 -json` running the same statement on the same file; and the Markdown export of
// 1,000 requirements into a folder.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "bench/support/interleaved_main.hpp"
#include "db/database.hpp"
#include "features/requirement/export.hpp"
#include "features/requirement/replies.hpp"
#include "features/requirement/store.hpp"
#include "json/json.hpp"
#include "platform/process/child_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace requirement = halcyra::requirement;
using halcyra::db::Connection;

constexpr int kRows = 200000;
constexpr int kExported = 1000;

struct Fixture {
  std::string folder;
  std::string file;
  Connection db;
  std::vector<std::int64_t> export_ids;
  ~Fixture() {
    db.close();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

std::string make_temp_folder() {
  std::string pattern = (fs::temp_directory_path() / "halcyra-req-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

Fixture& fixture() {
  static std::unique_ptr<Fixture> made;
  if (made) return *made;
  made = std::make_unique<Fixture>();
  Fixture& f = *made;
  f.folder = make_temp_folder();
  f.db = halcyra::db::open_main_database(f.folder);
  f.file = halcyra::db::database_file(f.folder);
  const std::string description =
      "用户登录后记住会话 30 天。\nKeep the \"remember me\" box checked by default;\n"
      "clear it on sign-out. 需要同时支持移动端和桌面端的浏览器。";
  const char* statuses[] = {"created", "queued", "in_progress", "pending", "cancelled", "done"};
  f.db.transaction([&] {
    auto insert = f.db.prepare(
        "INSERT INTO requirements (parent_id, tab_id, tab_name, project_id, project_name, subject, "
        "description, complexity, code_summary, attachments, conversation_id, status, created_at, "
        "updated_at, metadata) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
        "?13, ?14)");
    for (int i = 1; i <= kRows; ++i) {
      bool big = i % 2 == 0;
      std::optional<std::int64_t> parent;
      if (i % 10 < 3 && i > 20) parent = i - 20;  // a child of an earlier row of its project
      std::optional<std::int64_t> tab;
      std::optional<std::string> tab_name;
      if (i % 4 != 0) {
        tab = i % 12;
        tab_name = "Sprint " + std::to_string(i % 12) + " / UI";
      }
      char created[32];
      std::snprintf(created, sizeof created, "2025-%02d-%02dT%02d:%02d:%02d.%03dZ", 1 + i % 12,
                    1 + i % 28, i % 24, i % 60, (i / 60) % 60, i % 1000);
      insert.bind_all(parent, tab, tab_name, big ? std::string("big") : "p" + std::to_string(i % 10),
                      std::string("Halcyra 应用"),
                      "Requirement " + std::to_string(i) + ": 登录页面 remember me",
                      description, std::to_string(1 + i % 5),
                      i % 3 == 0 ? std::optional<std::string>("src/login.cpp: session cookie")
                                 : std::nullopt,
                      std::string("[]"), "conv-" + std::to_string(i % 500),
                      std::string(statuses[i % 6]), std::string(created),
                      std::string(R"({"source":"bench","weight":3})"));
      insert.execute();
      if (big && static_cast<int>(f.export_ids.size()) < kExported) f.export_ids.push_back(i);
    }
  });
  f.db.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
  return f;
}

const std::string kListSql =
    std::string("SELECT ") + requirement::kRequirementColumns +
    " FROM requirements WHERE COALESCE(is_draft, 0) = 0 AND (archived_at IS NULL OR archived_at "
    "= '') AND project_id = 'big' ORDER BY parent_id ASC NULLS FIRST, created_at ASC";

// The command's work: the list read and written as the reply's text.
void BM_ListRequirements(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string rows = requirement::list_requirements_json(f.db, "big", std::nullopt, std::nullopt);
    std::string reply =
        halcyra::json::dump(halcyra::json::encode(requirement::DataReply{true, halcyra::json::raw_json(rows)}));
    bytes = reply.size();
    benchmark::DoNotOptimize(reply.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// sqlite3's own JSON output of the same statement on the same file.
void BM_ListRequirements_Sqlite3Json(benchmark::State& state) {
  Fixture& f = fixture();
  halcyra::platform::ChildOptions options;
  options.argv = {"sqlite3", "-json", "-readonly", f.file, kListSql};
  std::size_t bytes = 0;
  for (auto _ : state)
    bytes = halcyra::platform::run_child_to_end(options, std::nullopt).stdout_bytes.size();
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_Export1000(benchmark::State& state) {
  Fixture& f = fixture();
  int round = 0;
  for (auto _ : state) {
    std::string target = f.folder + "/export-" + std::to_string(round++);
    fs::create_directories(target);
    auto files = requirement::export_requirements_to(f.db, target, f.export_ids);
    if (files.size() != f.export_ids.size()) state.SkipWithError("not every requirement written");
    state.PauseTiming();
    fs::remove_all(target);
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_ListRequirements)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListRequirements_Sqlite3Json)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Export1000)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) { return halcyra::bench::run_interleaved(argc, argv, 5); }
