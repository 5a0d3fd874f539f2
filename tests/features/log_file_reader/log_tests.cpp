#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "features/log_file_reader/parser.hpp"
#include "features/log_file_reader/watcher.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/wake_ups.hpp"

namespace halcyra::log_file_reader {
namespace {

namespace fs = std::filesystem;
using namespace halcyra::testing;

// Local times are read in a zone eight hours east of UTC for the life of the object.
class EastZone {
 public:
  EastZone() : old_(std::getenv("TZ") ? std::getenv("TZ") : "") {
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
  }
  ~EastZone() {
    if (old_.empty())
      ::unsetenv("TZ");
    else
      ::setenv("TZ", old_.c_str(), 1);
    ::tzset();
  }

 private:
  std::string old_;
};

TEST(ParseLogLine, TimestampsAndLevels) {
  EastZone zone;
  struct Case {
    const char* line;
    std::optional<std::string> timestamp;
    std::optional<std::string> level;
  };
  const Case cases[] = {
      {"2024-01-02T03:04:05Z ERROR boom", "2024-01-02T03:04:05.000Z", "ERROR"},
      {"2024-01-02 03:04:05+08:00 [info] started", "2024-01-02T03:04:05.000+08:00", "INFO"},
      {"2024-01-02T03:04:05.678 WARNING x", "2024-01-02T03:04:05.678+08:00", "WARN"},
      {"at 2024-01-02T03:04:05.123456Z", "2024-01-02T03:04:05.123+08:00", std::nullopt},
      {"01/02/2024 03:04:05 DBG", "2024-01-02T03:04:05.000+08:00", "DEBUG"},
      {"02-01-2024 03:04:05 err", "2024-01-02T03:04:05.000+08:00", "ERROR"},
      {"13/01/2024 10:00:00", std::nullopt, std::nullopt},
      {"2024-02-30 10:00:00 info", std::nullopt, "INFO"},
      {"info then Error", std::nullopt, "ERROR"},
      {"information only", std::nullopt, std::nullopt},
      {"ERROR_CODE 7", std::nullopt, std::nullopt},
      // a CJK letter right before: no boundary
      {"\xE9\x94\x99" "ERROR", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto entry = parse_log_line(c.line, 7);
    ASSERT_TRUE(entry) << c.line;
    EXPECT_EQ(entry->timestamp, c.timestamp) << c.line;
    EXPECT_EQ(entry->level, c.level) << c.line;
    EXPECT_EQ(entry->line_number, 7u);
  }
  EXPECT_FALSE(parse_log_line(" \t\r", 1));
}

TEST(LogRead, NumbersEveryLineAndPagesThem) {
  TestApp t(false);
  fs::path file = t.data_dir() / "app.log";
  auto read = [&](json::Json options) {
    json::Json args = {{"filePath", file.string()}};
    if (!options.is_null()) args["options"] = options;
    auto r = t.invoke("log_read", args);
    EXPECT_TRUE(r.ok) << r.error;
    return r.value;
  };
  write_file(file, "");
  EXPECT_EQ(
      read(nullptr).dump(),
      R"({"success":true,"entries":[],"totalLines":1,"startLine":0,"endLine":1,"error":null})");
  write_file(file, "first INFO\r\n\n  \nfourth \xff\n");
  auto all = read(nullptr);
  EXPECT_EQ(all["totalLines"], 5);
  ASSERT_EQ(all["entries"].size(), 2u);
  EXPECT_EQ(all["entries"][0]["raw"], "first INFO\r");
  EXPECT_EQ(all["entries"][0]["message"], "first INFO");
  EXPECT_EQ(all["entries"][1]["lineNumber"], 4);
  EXPECT_EQ(all["entries"][1]["message"], "fourth \xEF\xBF\xBD");
  auto page = read({{"startLine", -5}, {"maxLines", 0}});
  EXPECT_EQ(page["startLine"], 0);
  EXPECT_EQ(page["endLine"], 1);
  EXPECT_EQ(page["entries"].size(), 1u);
  auto at_end = read({{"startLine", 5}});
  EXPECT_EQ(at_end["entries"], json::Json::array());
  EXPECT_EQ(at_end["endLine"], 5);
  auto beyond = read({{"startLine", 9}});
  EXPECT_EQ(beyond["endLine"], 5);
  EXPECT_FALSE(t.invoke("log_read", {{"filePath", "x"}, {"options", {{"maxLines", 1.5}}}}).ok);
  auto missing = t.invoke("log_read", {{"filePath", (t.data_dir() / "none.log").string()},
                                       {"options", {{"startLine", 3}}}});
  EXPECT_EQ(
      missing.dump(),
      R"~({"success":false,"entries":null,"totalLines":null,"startLine":3,"endLine":null,"error":"No such file or directory (os error 2)"})~");
}

TEST(LogFile, OpenAndClear) {
  TestApp t(false);
  fs::path file = t.data_dir() / "x.log";
  write_file(file, "abc\n");
  auto info = t.invoke("log_get_stats", {{"filePath", file.string()}});
  EXPECT_EQ(info.value["name"], "x.log");
  EXPECT_EQ(info.value["size"], 4);
  EXPECT_EQ(info.value["encoding"], "utf8");
  auto cleared = t.invoke("log_clear", {{"filePath", file.string()}});
  EXPECT_TRUE(cleared.ok);
  EXPECT_EQ(cleared.value, json::Json(true));
  EXPECT_EQ(fs::file_size(file), 0u);
  for (const char* command : {"log_open", "log_clear"}) {
    auto missing = t.invoke(command, {{"filePath", (t.data_dir() / "none").string()}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error, "文件不存在");
  }
}

void append(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out << text;
}

std::vector<json::Json> updates(TestApp& t) {
  std::vector<json::Json> out;
  for (const auto& e : t.events().events())
    if (e.name == "log-file:update") out.push_back(json::Json::parse(e.payload));
  return out;
}

// The payload of the update after the first `seen` ones, or null after a bounded wait.
json::Json next_update(TestApp& t, std::size_t seen) {
  for (int i = 0; i < 250; ++i) {
    auto all = updates(t);
    if (all.size() > seen) return all[seen];
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nullptr;
}

// Appends marker lines until the watch reports one, so the watch has surely taken the
// file's starting size; answers that update.
json::Json prime(TestApp& t, const fs::path& file) {
  for (int i = 0; i < 20; ++i) {
    std::size_t seen = updates(t).size();
    append(file, "ready\n");
    for (int k = 0; k < 25; ++k) {
      auto all = updates(t);
      if (all.size() > seen) return all.back();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return nullptr;
}

TEST(LogWatch, AppendedLinesArriveNumberedAfterTheExistingOnes) {
  TestApp t(false);
  fs::path file = t.data_dir() / "tail.log";
  write_file(file, "one\n\ntwo\n");
  auto started = t.invoke("log_watch", {{"filePath", file.string()}});
  EXPECT_EQ(started.dump(), R"({"success":true,"message":"开始监控日志文件","error":null})");
  auto ready = prime(t, file);
  ASSERT_FALSE(ready.is_null());
  std::uint64_t before = ready["totalLines"];
  EXPECT_GE(before, 3u);  // "one", "two" and at least one marker

  // A line is delivered once its line feed has come, whole: the start of "four" waits for the
  // rest of it.
  std::size_t seen = updates(t).size();
  append(file, "three ERROR\n\nfo");
  auto update = next_update(t, seen);
  ASSERT_FALSE(update.is_null());
  EXPECT_EQ(update["filePath"], file.string());
  ASSERT_EQ(update["newLines"].size(), 1u);
  EXPECT_EQ(update["newLines"][0].dump(),
            json::Json::parse(
                R"({"lineNumber":)" + std::to_string(before + 1) +
                R"(,"timestamp":null,"level":"ERROR","message":"three ERROR","raw":"three ERROR"})")
                .dump());
  EXPECT_EQ(update["totalLines"], before + 1);
  append(file, "ur\n");
  update = next_update(t, seen + 1);
  ASSERT_FALSE(update.is_null());
  ASSERT_EQ(update["newLines"].size(), 1u);
  EXPECT_EQ(update["newLines"][0]["raw"], "four");
  EXPECT_EQ(update["newLines"][0]["lineNumber"], before + 2);
  EXPECT_EQ(update["totalLines"], before + 2);

  EXPECT_EQ(t.invoke("log_stop_watching", {{"filePath", file.string()}}).dump(),
            R"({"success":true,"message":"停止监控日志文件","error":null})");
  EXPECT_EQ(t.invoke("log_stop_watching", {{"filePath", file.string()}}).dump(),
            R"({"success":false,"message":null,"error":"文件未在监控中"})");
  EXPECT_EQ(t.invoke("log_watch", {{"filePath", (t.data_dir() / "none.log").string()}}).dump(),
            R"({"success":false,"message":null,"error":"文件不存在"})");
  EXPECT_EQ(t.invoke("log_stop_all_watching").dump(),
            R"({"success":true,"message":"停止所有监控","error":null})");
}

TEST(LogWatch, ClearingTheFileStartsNumberingAgain) {
  TestApp t(false);
  fs::path file = t.data_dir() / "tail.log";
  write_file(file, "a\nb\n");
  t.invoke("log_watch", {{"filePath", file.string()}});
  ASSERT_FALSE(prime(t, file).is_null());
  // The new text is shorter than the old, so the watch sees the file shrink even if the
  // clear and the append fall into one tick.
  std::size_t seen = updates(t).size();
  t.invoke("log_clear", {{"filePath", file.string()}});
  append(file, "new\n");
  auto update = next_update(t, seen);
  ASSERT_FALSE(update.is_null());
  EXPECT_EQ(update["newLines"][0]["lineNumber"], 1);
  EXPECT_EQ(update["totalLines"], 1);
}

// The text of every line delivered so far, in the order delivered.
std::vector<std::string> delivered_lines(TestApp& t) {
  std::vector<std::string> out;
  for (const auto& update : updates(t))
    for (const auto& line : update["newLines"]) out.push_back(line["raw"]);
  return out;
}

// A line of a busy log: its number and a tail of varying length, so lines cross the file's
// pages anywhere.
std::string busy_line(const std::string& kind, int i) {
  return kind + " " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i * 37 % 300), 'x');
}

// Appends the lines in writes that end anywhere, inside a line too (as a buffered logger's do),
// without a pause.
void append_in_pieces(const fs::path& file, const std::vector<std::string>& lines) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string pending;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    pending += lines[i] + "\n";
    if (pending.size() < 3000 + i % 1500) continue;
    std::size_t cut = pending.size() - i % 97;
    ASSERT_EQ(::write(fd, pending.data(), cut), static_cast<ssize_t>(cut));
    pending.erase(0, cut);
  }
  ASSERT_EQ(::write(fd, pending.data(), pending.size()), static_cast<ssize_t>(pending.size()));
  ::close(fd);
}

// A log appended without pause, then rotated (renamed away, a larger file put in its place and
// appended to): every line arrives once, whole and in order; the new file's from line 1.
TEST(LogWatch, ABusyLogAndARotatedOneDeliverEveryLineOnceAndWhole) {
  TestApp t(false);
  fs::path file = t.data_dir() / "busy.log";
  write_file(file, "");
  ASSERT_EQ(t.invoke("log_watch", {{"filePath", file.string()}}).value["success"], true);
  ASSERT_FALSE(prime(t, file).is_null());
  const std::size_t primed = delivered_lines(t).size();

  std::vector<std::string> first, rotated, later;
  for (int i = 0; i < 20000; ++i) first.push_back(busy_line("old", i));
  for (int i = 0; i < 30000; ++i) rotated.push_back(busy_line("new", i));
  for (int i = 0; i < 5000; ++i) later.push_back(busy_line("later", i));
  append_in_pieces(file, first);
  std::string larger;
  for (const std::string& line : rotated) larger += line + "\n";
  write_file(t.data_dir() / "busy.log.next", larger);
  fs::rename(file, t.data_dir() / "busy.log.1");
  fs::rename(t.data_dir() / "busy.log.next", file);
  append_in_pieces(file, later);

  std::vector<std::string> expected = first;
  expected.insert(expected.end(), rotated.begin(), rotated.end());
  expected.insert(expected.end(), later.begin(), later.end());
  // Each look parses only the updates that came since the last one, until all lines are there
  // or 30 s have gone.
  std::vector<std::string> lines;
  std::size_t parsed = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (lines.size() < primed + expected.size() && std::chrono::steady_clock::now() < give_up) {
    std::vector<app::Event> events = t.events().events();
    for (; parsed < events.size(); ++parsed) {
      if (events[parsed].name != "log-file:update") continue;
      const json::Json update = json::Json::parse(events[parsed].payload);
      for (const auto& line : update["newLines"]) lines.push_back(line["raw"]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(lines.size(), primed);
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(primed));
  EXPECT_EQ(lines.size(), expected.size());
  auto differ = std::mismatch(lines.begin(), lines.end(), expected.begin(), expected.end());
  EXPECT_TRUE(differ.first == lines.end() && differ.second == expected.end())
      << "line " << (differ.first - lines.begin()) << ": "
      << (differ.first == lines.end() ? "(none)" : *differ.first) << " instead of "
      << (differ.second == expected.end() ? "(none)" : *differ.second);
  // The rotated file is numbered from its own first line.
  auto all = updates(t);
  std::uint64_t first_new = 0;
  for (const auto& update : all)
    for (const auto& line : update["newLines"])
      if (first_new == 0 && line["raw"] == rotated.front()) first_new = line["lineNumber"];
  EXPECT_EQ(first_new, 1u);
  EXPECT_EQ(all.back()["totalLines"], rotated.size() + later.size());
}

// A watch of a log nobody writes sleeps: no wake-up on a clock, counted over all threads. A
// line appended afterwards still arrives.
TEST(LogWatch, AnUnchangedWatchedLogCostsNoWakeUps) {
  TestApp t(false);
  fs::path file = t.data_dir() / "quiet.log";
  write_file(file, "start\n");
  ASSERT_EQ(t.invoke("log_watch", {{"filePath", file.string()}}).value["success"], true);
  ASSERT_FALSE(prime(t, file).is_null());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  constexpr std::chrono::seconds kSpan{10};
  auto idle = wake_ups_over(kSpan);
  std::printf("a watched unchanged log over 10 s: %.2f wake-ups a second%s\n",
              idle.per_second(kSpan), idle.busiest.c_str());
  EXPECT_LE(idle.per_second(kSpan), 0.3) << idle.busiest;
  std::size_t seen = updates(t).size();
  append(file, "after\n");
  auto update = next_update(t, seen);
  ASSERT_FALSE(update.is_null());
  EXPECT_EQ(update["newLines"][0]["raw"], "after");
}

// Removed and written again under its name, the log is read from its start.
TEST(LogWatch, ARemovedLogIsFollowedWhenItComesBack) {
  TestApp t(false);
  fs::path file = t.data_dir() / "gone.log";
  write_file(file, "a\n");
  t.invoke("log_watch", {{"filePath", file.string()}});
  ASSERT_FALSE(prime(t, file).is_null());
  std::size_t seen = updates(t).size();
  fs::remove(file);
  write_file(file, "back\n");
  auto update = next_update(t, seen);
  ASSERT_FALSE(update.is_null());
  EXPECT_EQ(update["newLines"][0]["raw"], "back");
  EXPECT_EQ(update["newLines"][0]["lineNumber"], 1);
}

// A watched path that is a link to a log in another folder: what is written to the log there is
// told by that folder's watch.
TEST(LogWatch, ALinkToALogElsewhereIsFollowed) {
  TestApp t(false);
  fs::create_directories(t.data_dir() / "real");
  fs::path log = t.data_dir() / "real" / "app.log";
  write_file(log, "a\n");
  fs::path link = t.data_dir() / "current.log";
  fs::create_symlink(log, link);
  t.invoke("log_watch", {{"filePath", link.string()}});
  ASSERT_FALSE(prime(t, log).is_null());
  std::size_t seen = updates(t).size();
  append(log, "through the link\n");
  auto update = next_update(t, seen);
  ASSERT_FALSE(update.is_null());
  EXPECT_EQ(update["filePath"], link.string());
  EXPECT_EQ(update["newLines"][0]["raw"], "through the link");
}

TEST(LogWatch, BrokenRegistryLockRejectsNewWatches) {
  TestApp t(false);
  fs::path file = t.data_dir() / "a.log";
  write_file(file, "");
  LogWatchRegistry::of(t.app()).poison_for_testing();
  auto r = t.invoke("log_watch", {{"filePath", file.string()}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Log watcher 锁异常");
  EXPECT_EQ(t.invoke("log_stop_watching", {{"filePath", file.string()}}).value["error"],
            "文件未在监控中");
  EXPECT_EQ(t.invoke("log_stop_all_watching").value["success"], true);
}


TEST(LogRead, OnlyRegularFilesAreReadAndNeverWaitedOn) {
  TestApp t(false);
  // A named pipe without a writer: opening it to read would wait for one forever.
  const fs::path pipe = t.data_dir() / "pipe.log";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto piped = t.invoke("log_read", {{"filePath", pipe.string()}});
  EXPECT_EQ(piped.value["success"], false);
  EXPECT_EQ(piped.value["error"], "不是普通文件（命名管道）");
  EXPECT_EQ(t.invoke("log_clear", {{"filePath", pipe.string()}}).error, "不是普通文件（命名管道）");
  auto folder = t.invoke("log_read", {{"filePath", t.data_dir().string()}});
  EXPECT_EQ(folder.value["error"], "Is a directory (os error 21)");
}

TEST(LogRead, APageOfAHugeFileHoldsOnlyThePage) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident sizes mean nothing under AddressSanitizer (shadow memory, quarantine)";
#endif
  TestApp t(false);
  // Three lines, the last one a gigabyte long (a sparse file: no disk is used).
  const fs::path file = t.data_dir() / "huge.log";
  write_file(file, "ERROR first\nsecond\n");
  ASSERT_EQ(::truncate(file.c_str(), 1L << 30), 0);
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // the peak resident size starts again from the present one
  }
  auto r = t.invoke("log_read", {{"filePath", file.string()}, {"options", {{"maxLines", 2}}}});
  long peak = -1;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) peak = std::stol(line.substr(6)) * 1024;
  ASSERT_EQ(r.value["success"], true) << r.dump().substr(0, 300);
  EXPECT_EQ(r.value["totalLines"], 3);
  EXPECT_EQ(r.value["endLine"], 2);
  ASSERT_EQ(r.value["entries"].size(), 2u);
  EXPECT_EQ(r.value["entries"][0]["level"], "ERROR");
  EXPECT_EQ(r.value["entries"][1]["raw"], "second");
  EXPECT_LT(peak, 100L << 20);
}

}  // namespace
}  // namespace halcyra::log_file_reader
