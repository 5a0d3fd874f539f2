// The main database: start-up on a fresh data folder and on an existing one, and single-row
// insert/select round trips through the one lock from many threads.
//
// Folders are made under the system's temporary folder (TMPDIR), so the figures include the
// real file system's syncs.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "db/database.hpp"

namespace {

namespace fs = std::filesystem;
using halcyra::db::Connection;

std::string make_temp_folder() {
  std::string pattern = (fs::temp_directory_path() / "halcyra-db-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// init_database on a folder with no database in it.
void BM_InitFreshFolder(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    halcyra::db::testing::reset_database();
    std::string folder = make_temp_folder();
    state.ResumeTiming();

    halcyra::db::init_database(folder);

    state.PauseTiming();
    halcyra::db::testing::reset_database();
    fs::remove_all(folder);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_InitFreshFolder)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// init_database on a folder whose database is up to date (every later start): the start itself
// (which leaves the open to the first use), and the start with its first use.
void reopen_existing_folder(benchmark::State& state, bool use) {
  std::string folder = make_temp_folder();
  halcyra::db::testing::reset_database();
  halcyra::db::init_database(folder);
  for (auto _ : state) {
    state.PauseTiming();
    halcyra::db::testing::reset_database();
    state.ResumeTiming();

    halcyra::db::init_database(folder);
    if (use) benchmark::DoNotOptimize(&halcyra::db::database());
  }
  halcyra::db::testing::reset_database();
  fs::remove_all(folder);
}
void BM_ReopenExistingFolder(benchmark::State& state) { reopen_existing_folder(state, false); }
void BM_ReopenExistingFolderAndUse(benchmark::State& state) { reopen_existing_folder(state, true); }
BENCHMARK(BM_ReopenExistingFolder)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReopenExistingFolderAndUse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One folder shared by the round-trip benchmarks, opened once per run.
std::string g_round_trip_folder;

void open_round_trip_database(const benchmark::State&) {
  halcyra::db::testing::reset_database();
  g_round_trip_folder = make_temp_folder();
  halcyra::db::init_database(g_round_trip_folder);
}

void close_round_trip_database(const benchmark::State&) {
  halcyra::db::testing::reset_database();
  fs::remove_all(g_round_trip_folder);
}

// One lock hold: insert a row, then read it back by its id. range(0): 1 to use the
// connection's statement cache, 0 to prepare both statements on every hold.
void BM_InsertSelectRoundTrip(benchmark::State& state) {
  const bool cached = state.range(0) != 0;
  const std::int64_t thread = state.thread_index();
  constexpr const char* kInsert = "INSERT INTO planner_tabs (name, sort_order) VALUES (?1, ?2)";
  constexpr const char* kSelect = "SELECT name, sort_order FROM planner_tabs WHERE id = ?1";
  for (auto _ : state) {
    std::int64_t sort_order = halcyra::db::with_database([&](Connection& db) {
      if (cached) {
        db.prepare_cached(kInsert)->bind_all("tab", thread).execute();
        auto select = db.prepare_cached(kSelect);
        select->bind_all(db.last_insert_rowid());
        return select->query_row([](const auto& row) { return row.template get<std::int64_t>(1); });
      }
      db.execute(kInsert, "tab", thread);
      return db.query_value<std::int64_t>("SELECT sort_order FROM planner_tabs WHERE id = ?1",
                                          db.last_insert_rowid());
    });
    if (sort_order != thread) state.SkipWithError("read back another thread's row");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertSelectRoundTrip)
    ->ArgName("cached")
    ->Arg(1)
    ->Arg(0)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Setup(open_round_trip_database)
    ->Teardown(close_round_trip_database);

// The same round trip with only a read: how much of the above is the commit's sync.
void BM_SelectRoundTrip(benchmark::State& state) {
  halcyra::db::with_database([](Connection& db) {
    if (db.query_value<std::int64_t>("SELECT COUNT(*) FROM planner_tabs") == 0)
      db.execute("INSERT INTO planner_tabs (name) VALUES ('tab')");
  });
  for (auto _ : state) {
    auto name = halcyra::db::with_database([](Connection& db) {
      auto select = db.prepare_cached("SELECT name FROM planner_tabs WHERE id = ?1");
      select->bind_all(1);
      return select->query_row([](const auto& row) { return row.template get<std::string>(0); });
    });
    benchmark::DoNotOptimize(name);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SelectRoundTrip)
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Setup(open_round_trip_database)
    ->Teardown(close_round_trip_database);

}  // namespace

BENCHMARK_MAIN();
