// The stores a user fills over years, each at a size and at four times it, interleaved: the
// store work of get_project_files and delete_project (10,000 and 40,000 files of one project,
// two versions each), delete_conversations_by_status (20,000 and 80,000 conversations with a
// message and an operation file each, 1 in 160 of the status deleted), agentTaskUpdate (load,
// one task changed, save: 800 tasks of one conversation among 20,000 and 80,000 task rows),
// prompt_category_get_with_count and prompt_category_get_all_with_prompts (1,000 and 4,000
// categories, 20,000 and 80,000 prompts) and the crawler's JSON output of 2,000 and 8,000
// records. The ratio of the 4x median to the 1x median is printed for each: linear growth
// shows as about 4.
//
// The stores are written once per run into a folder removed at the end; a command that
// deletes works on a copy of its store made with the clock stopped.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "bench/support/interleaved_main.hpp"
#include "bench/support/removed_at_exit.hpp"
#include "db/database.hpp"
#include "features/agent_tools/task_store.hpp"
#include "features/conversation/conversation_store.hpp"
#include "features/crawler/storage.hpp"
#include "features/project/project_store.hpp"
#include "features/prompt/prompt_store.hpp"

namespace {

namespace fs = std::filesystem;
using halcyra::db::Connection;

const halcyra::bench::RemovedAtExit& root() {
  static const halcyra::bench::RemovedAtExit folder(
      fs::temp_directory_path() / ("halcyra-store-growth-" + std::to_string(::getpid())));
  return folder;
}

// A data folder written once per (kind, size) by fill; later calls answer the same folder.
std::string store(const std::string& kind, int size, void (*fill)(Connection&, int)) {
  static std::map<std::string, std::string> made;
  const std::string key = kind + "-" + std::to_string(size);
  if (auto found = made.find(key); found != made.end()) return found->second;
  const std::string dir = (root().path() / key).string();
  {
    Connection db = halcyra::db::open_main_database(dir);
    db.execute(
        "INSERT INTO projects (project_id, project_name, project_path) VALUES ('p', 'P', "
        "'/p'), ('other', 'O', '/o')");
    db.transaction([&] { fill(db, size); });
  }
  return made[key] = dir;
}

// A copy of the store's data folder to change, made while the clock is stopped.
std::string copy_of(const std::string& dir) {
  const fs::path copy = fs::path(dir + "-work");
  fs::remove_all(copy);
  fs::copy(dir, copy, fs::copy_options::recursive);
  return copy.string();
}

void fill_files(Connection& db, int files) {
  auto file =
      db.prepare("INSERT INTO files (project_id, file_path, file_name) VALUES (?1, ?2, ?3)");
  auto version = db.prepare(
      "INSERT INTO file_history (file_id, project_id, file_content, is_latest) VALUES (?1, ?2, "
      "?3, ?4)");
  for (int i = 0; i < files; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    file.bind_all("p", "/p/src/" + name, name).execute();
    const std::int64_t id = db.last_insert_rowid();
    version.bind_all(id, "p", "old text of " + name, 0).execute();
    version.bind_all(id, "p", "the text of " + name + " as saved last", 1).execute();
  }
}

void fill_conversations(Connection& db, int conversations) {
  auto conversation = db.prepare(
      "INSERT INTO conversations (conversation_id, project_id, user_id, title, status) VALUES "
      "(?1, 'p', 'u', 't', ?2)");
  auto message = db.prepare(
      "INSERT INTO conversation_messages (message_id, conversation_id, project_id, user_message) "
      "VALUES (?1, ?2, 'p', 'hello')");
  auto operation = db.prepare(
      "INSERT INTO operation_files (operation_id, project_id, conversation_id, file_path) VALUES "
      "(?1, 'p', ?2, '/p/a.txt')");
  for (int i = 0; i < conversations; ++i) {
    const std::string id = "c" + std::to_string(i);
    conversation.bind_all(id, i % 160 == 0 ? 2 : 1).execute();
    message.bind_all("m" + std::to_string(i), id).execute();
    operation.bind_all("o" + std::to_string(i), id).execute();
  }
}

constexpr int kTasksOfTheConversation = 800;

void fill_tasks(Connection& db, int rows) {
  auto task = db.prepare(
      "INSERT INTO requirements (conversation_id, task_id, project_id, subject, description, "
      "status, blocks, blocked_by) VALUES (?1, ?2, 'p', ?3, 'what to do', 'pending', '[]', '[]')");
  for (int i = 0; i < rows; ++i) {
    const bool ours = i < kTasksOfTheConversation;
    const std::string conversation = ours ? "now" : "past" + std::to_string(i / 50);
    task.bind_all(conversation, std::to_string(ours ? i + 1 : i % 50 + 1),
                  "task " + std::to_string(i))
        .execute();
  }
}

void fill_prompts(Connection& db, int prompts) {
  auto category = db.prepare("INSERT INTO prompt_categories (name, is_system) VALUES (?1, 0)");
  auto prompt = db.prepare(
      "INSERT INTO prompt_contents (category_id, tags, content, is_active) VALUES (?1, ?2, ?3, 1)");
  const int categories = prompts / 20;
  for (int i = 0; i < categories; ++i) category.bind_all("category " + std::to_string(i)).execute();
  for (int i = 0; i < prompts; ++i)
    prompt
        .bind_all(i % categories + 1, i % 97 == 0 ? "agency:x" + std::to_string(i) : "plain",
                  "a prompt of some length, number " + std::to_string(i))
        .execute();
}

void ProjectFiles(benchmark::State& state) {
  Connection db =
      halcyra::db::open_main_database(store("files", static_cast<int>(state.range(0)), fill_files));
  for (auto _ : state) {
    auto files = halcyra::project::project_files(db, "p");
    if (files.size() != static_cast<std::size_t>(state.range(0)) || !files.back().file_content)
      state.SkipWithError("wrong listing");
    benchmark::DoNotOptimize(files);
  }
}

void DeleteProject(benchmark::State& state) {
  const std::string dir = store("files", static_cast<int>(state.range(0)), fill_files);
  for (auto _ : state) {
    state.PauseTiming();
    Connection db = halcyra::db::open_main_database(copy_of(dir));
    state.ResumeTiming();
    halcyra::project::delete_project(db, "p");
    state.PauseTiming();
    if (db.query_value<std::int64_t>("SELECT COUNT(*) FROM file_history") != 0)
      state.SkipWithError("history left");
    state.ResumeTiming();
  }
}

void DeleteConversationsByStatus(benchmark::State& state) {
  const std::string dir =
      store("conversations", static_cast<int>(state.range(0)), fill_conversations);
  for (auto _ : state) {
    state.PauseTiming();
    Connection db = halcyra::db::open_main_database(copy_of(dir));
    state.ResumeTiming();
    auto reply = halcyra::conversation::delete_conversations_by_status(db, "u", "p", 2);
    if (reply.deleted_count != (state.range(0) + 159) / 160) state.SkipWithError("wrong count");
  }
}

// agentTaskUpdate's store work: the list loaded, one task's status changed, the list saved.
void AgentTaskUpdate(benchmark::State& state) {
  const std::string path =
      halcyra::db::database_file(store("tasks", static_cast<int>(state.range(0)), fill_tasks));
  bool done = false;
  for (auto _ : state) {
    auto list = halcyra::agent_tools::load(path, "now");
    if (list.tasks.size() != kTasksOfTheConversation) state.SkipWithError("wrong list");
    list.tasks[400].status = done ? "pending" : "completed";
    done = !done;
    halcyra::agent_tools::save(path, "now", "p", list.tasks);
  }
}

void CategoriesWithCount(benchmark::State& state) {
  Connection db = halcyra::db::open_main_database(
      store("prompts", static_cast<int>(state.range(0)), fill_prompts));
  for (auto _ : state) {
    auto categories = halcyra::prompt::categories_with_count(db);
    if (categories.size() != static_cast<std::size_t>(state.range(0) / 20))
      state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(categories);
  }
}

void CategoriesWithPrompts(benchmark::State& state) {
  Connection db = halcyra::db::open_main_database(
      store("prompts", static_cast<int>(state.range(0)), fill_prompts));
  for (auto _ : state) {
    auto categories = halcyra::prompt::all_categories_with_prompts(db);
    if (categories.front().prompts.size() != 20) state.SkipWithError("wrong listing");
    benchmark::DoNotOptimize(categories);
  }
}

halcyra::crawler::CollectedContent record(std::int64_t i) {
  halcyra::crawler::CollectedContent c;
  c.item_id = std::to_string(4990000000000000LL + i);
  c.source_id = "weibo";
  c.title = "今天天气很好，出去走走 #" + std::to_string(i);
  c.url = "https://m.weibo.cn/detail/" + c.item_id;
  c.author = "用户" + std::to_string(i % 977);
  c.summary = "今天天气很好，出去走走, \"quoted\" and more text to make a realistic post body";
  c.collected_at = "2024-03-05T07:08:09.123+00:00";
  c.raw = halcyra::json::Json::object();
  c.raw["source"] = {{"id", 4990000000000000LL + i}, {"text", c.summary.value()}};
  return c;
}

void CrawlerJsonOutput(benchmark::State& state) {
  const fs::path dir = root().path() / "crawl";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    fs::create_directories(dir);
    state.ResumeTiming();
    halcyra::crawler::CrawlOutput output(dir.string(), halcyra::crawler::SaveTarget::kJson, "r1");
    for (std::int64_t i = 0; i < state.range(0); ++i) output.save(record(i));
    output.close();
  }
}

BENCHMARK(ProjectFiles)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DeleteProject)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DeleteConversationsByStatus)
    ->Arg(20000)
    ->Arg(80000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(AgentTaskUpdate)->Arg(20000)->Arg(80000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CategoriesWithCount)
    ->Arg(20000)
    ->Arg(80000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(CategoriesWithPrompts)
    ->Arg(20000)
    ->Arg(80000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(CrawlerJsonOutput)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  halcyra::bench::RatioPairs ratios;
  for (const auto& [name, small, large] :
       std::vector<std::tuple<std::string, int, int>>{{"ProjectFiles", 10000, 40000},
                                                      {"DeleteProject", 10000, 40000},
                                                      {"DeleteConversationsByStatus", 20000, 80000},
                                                      {"AgentTaskUpdate", 20000, 80000},
                                                      {"CategoriesWithCount", 20000, 80000},
                                                      {"CategoriesWithPrompts", 20000, 80000},
                                                      {"CrawlerJsonOutput", 2000, 8000}})
    ratios.emplace_back(name + "/" + std::to_string(large) + "/real_time",
                        name + "/" + std::to_string(small) + "/real_time");
  return halcyra::bench::run_interleaved(argc, argv, 5, ratios);
}
