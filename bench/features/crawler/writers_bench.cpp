// The crawl output writers: N collected contents saved as a run saves them, against a Python 3
// script saving the same records the same way with its json, csv and sqlite3 modules (its
// start included). JSON Lines and CSV: each record opens and closes its file. SQLite: one
// connection for the run in write-ahead mode with normal syncs, the insert prepared once, the
// records in one transaction (the run commits before each wait on the network; here nothing
// waits), then the file put back in rollback mode and closed. HALCYRA_BENCH_RECORDS sets N
// (100,000 by default). 7 interleaved rounds, the ratios of the medians printed.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/support/interleaved_main.hpp"
#include "features/crawler/storage.hpp"
#include "platform/process/child_process.hpp"

namespace {

namespace fs = std::filesystem;
using halcyra::crawler::CollectedContent;
using halcyra::crawler::SaveTarget;

std::size_t records() {
  const char* n = std::getenv("HALCYRA_BENCH_RECORDS");
  return n ? std::stoul(n) : 100000;
}

CollectedContent record(std::size_t i) {
  CollectedContent c;
  c.item_id = std::to_string(4990000000000000ULL + i);
  c.source_id = "weibo";
  c.title = "今天天气很好，出去走走 #" + std::to_string(i);
  c.url = "https://m.weibo.cn/detail/" + c.item_id;
  c.author = "用户" + std::to_string(i % 977);
  c.summary = "今天天气很好，出去走走, \"quoted\" and more text to make a realistic post body";
  c.published_at = "Tue Mar 05 07:08:09 +0800 2024";
  c.collected_at = "2024-03-05T07:08:09.123+00:00";
  c.raw = halcyra::json::Json::object();
  c.raw["origin"] = "weibo-search-api";
  c.raw["keyword"] = "天气";
  c.raw["source"] = {{"id", 4990000000000000ULL + i}, {"reposts_count", i % 50}, {"text", c.summary.value()}};
  return c;
}

fs::path fresh_dir(const char* name) {
  fs::path dir = fs::temp_directory_path() / ("halcyra-crawler-bench-" + std::to_string(::getpid())) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void ours(benchmark::State& state, SaveTarget target) {
  const std::size_t n = records();
  for (auto _ : state) {
    state.PauseTiming();
    fs::path dir = fresh_dir("ours");
    state.ResumeTiming();
    halcyra::crawler::CrawlOutput output(dir.string(), target, "20240305_070809");
    for (std::size_t i = 0; i < n; ++i) output.save(record(i));
    output.close();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

constexpr const char* kPython = R"PY(
import csv, datetime, json, os, sqlite3, sys
mode, folder, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
def record(i):
    item = str(4990000000000000 + i)
    summary = "今天天气很好，出去走走, \"quoted\" and more text to make a realistic post body"
    return {"itemId": item, "sourceId": "weibo", "title": "今天天气很好，出去走走 #%d" % i,
            "url": "https://m.weibo.cn/detail/" + item, "author": "用户%d" % (i % 977),
            "summary": summary, "publishedAt": "Tue Mar 05 07:08:09 +0800 2024",
            "collectedAt": "2024-03-05T07:08:09.123+00:00",
            "raw": {"origin": "weibo-search-api", "keyword": "天气",
                    "source": {"id": 4990000000000000 + i, "reposts_count": i % 50, "text": summary}}}
stamp = "20240305_070809"
for i in range(n):
    r = record(i)
    if mode == "jsonl":
        with open(os.path.join(folder, "contents_" + stamp + ".jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps(r, ensure_ascii=False, separators=(",", ":")) + "\n")
    elif mode == "csv":
        path = os.path.join(folder, "contents_" + stamp + ".csv")
        header = not os.path.exists(path)
        with open(path, "a", encoding="utf-8", newline="") as f:
            w = csv.writer(f, lineterminator="\n")
            keys = sorted(r)
            if header: w.writerow(keys)
            w.writerow(["" if r[k] is None else (json.dumps(r[k], ensure_ascii=False, separators=(",", ":")) if isinstance(r[k], dict) else r[k]) for k in keys])
    else:
        if i == 0:
            db = sqlite3.connect(os.path.join(folder, "contents_" + stamp + ".sqlite"))
            db.execute("PRAGMA journal_mode=WAL")
            db.execute("PRAGMA synchronous=NORMAL")
            db.execute("CREATE TABLE IF NOT EXISTS crawler_items (id INTEGER PRIMARY KEY AUTOINCREMENT, item_type TEXT NOT NULL, payload TEXT NOT NULL, created_at TEXT NOT NULL)")
        db.execute("INSERT INTO crawler_items (item_type, payload, created_at) VALUES (?1, ?2, ?3)",
                   ("contents", json.dumps(r, ensure_ascii=False, separators=(",", ":")),
                    datetime.datetime.now(datetime.timezone.utc).isoformat()))
if mode == "sqlite" and n > 0:
    db.commit()
    db.execute("PRAGMA journal_mode=DELETE")
    db.close()
)PY";

void python(benchmark::State& state, const char* mode) {
  const std::size_t n = records();
  for (auto _ : state) {
    state.PauseTiming();
    fs::path dir = fresh_dir("python");
    halcyra::platform::ChildOptions options;
    options.argv = {"python3", "-c", kPython, mode, dir.string(), std::to_string(n)};
    state.ResumeTiming();
    auto result = halcyra::platform::run_child_to_end(options, std::nullopt);
    if (result.exit_code != 0) state.SkipWithError(result.stderr_bytes.c_str());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void Jsonl(benchmark::State& s) { ours(s, SaveTarget::kJsonl); }
void Csv(benchmark::State& s) { ours(s, SaveTarget::kCsv); }
void Sqlite(benchmark::State& s) { ours(s, SaveTarget::kSqlite); }
void PythonJsonl(benchmark::State& s) { python(s, "jsonl"); }
void PythonCsv(benchmark::State& s) { python(s, "csv"); }
void PythonSqlite(benchmark::State& s) { python(s, "sqlite"); }

BENCHMARK(Jsonl)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(PythonJsonl)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(Csv)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(PythonCsv)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(Sqlite)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(PythonSqlite)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  int rc = halcyra::bench::run_interleaved(
      argc, argv, 7, {{"Jsonl", "PythonJsonl"}, {"Csv", "PythonCsv"}, {"Sqlite", "PythonSqlite"}});
  std::error_code ec;
  fs::remove_all(fs::temp_directory_path() / ("halcyra-crawler-bench-" + std::to_string(::getpid())), ec);
  return rc;
}
