#include "features/office/xlsx_sidecar.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app/app.hpp"
#include "app/out_of_memory.hpp"
#include "app/resource_dir.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/start_failure.hpp"
#include "util/unique_fd.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

#ifndef HALCYRA_OFFICE_DEV_DIR
#define HALCYRA_OFFICE_DEV_DIR ""
#endif

namespace halcyra::office {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = "xlsx-sidecar";
constexpr const char* kPlatform = "linux-x64";

bool same_components(const fs::path& a, const fs::path& b) {
  auto i = a.begin();
  auto j = b.begin();
  for (; i != a.end() && j != b.end(); ++i, ++j) {
    // "a//b" has an empty piece between the separators: skipped on both sides.
    while (i != a.end() && i->empty()) ++i;
    while (j != b.end() && j->empty()) ++j;
    if (i == a.end() || j == b.end()) break;
    if (*i != *j) return false;
  }
  while (i != a.end() && i->empty()) ++i;
  while (j != b.end() && j->empty()) ++j;
  return i == a.end() && j == b.end();
}

}  // namespace

void push_unique_path(std::vector<fs::path>& paths, const fs::path& path) {
  for (const auto& known : paths)
    if (same_components(known, path)) return;
  paths.push_back(path);
}

std::vector<fs::path> xlsx_sidecar_candidates(const std::optional<fs::path>& resources,
                                              const std::optional<fs::path>& development) {
  std::vector<fs::path> list;
  if (resources) {
    const fs::path& r = *resources;
    push_unique_path(list, r / "resources" / "bin" / "xlsx-sidecar" / kPlatform / kProgram);
    push_unique_path(list, r / "resources" / "bin" / "xlsx-sidecar" / kProgram);
    push_unique_path(list, r / "bin" / "xlsx-sidecar" / kPlatform / kProgram);
    push_unique_path(list, r / "bin" / "xlsx-sidecar" / kProgram);
  }
  if (development && !development->empty()) {
    const fs::path& d = *development;
    push_unique_path(list, d / "native/xlsx-engine/target/release" / kProgram);
    push_unique_path(list, d / "resources/bin/xlsx-sidecar" / kPlatform / kProgram);
  }
  return list;
}

fs::path locate_xlsx_sidecar(const std::optional<fs::path>& resources,
                             const std::optional<fs::path>& development) {
  for (const auto& candidate : xlsx_sidecar_candidates(resources, development))
    if (util::path_exists(candidate)) return candidate;
  throw util::Error(kSidecarMissing);
}

struct XlsxSidecar::Running {
  platform::ChildProcess child;
  util::UniqueFd out;    // its answers
  std::string buffered;  // read past the last answer's line feed
  // Its error stream, read for as long as it runs: its reasons and newest lines, so a failure
  // quotes what it said.
  std::unique_ptr<platform::OutputDrain> said;
};


XlsxSidecar::XlsxSidecar(app::App& app) : app_(app) {}

XlsxSidecar& XlsxSidecar::of(app::App& app) { return app.state_or_make<XlsxSidecar>(app); }

XlsxSidecar::~XlsxSidecar() {
  // The program ends with the application: its input closes and it is reaped.
  std::lock_guard lock(mutex_);
  if (running_) {
    running_->child.close_stdin();
    running_->child.kill_group(SIGTERM);
  }
}

json::Json XlsxSidecar::request(const json::Json& payload) {
  std::lock_guard lock(mutex_);
  if (!running_) {
    std::optional<fs::path> resources;
    if (auto found = app::resolve_resource_dir(app_)) resources = *found;
    fs::path program = locate_xlsx_sidecar(resources, fs::path(HALCYRA_OFFICE_DEV_DIR));
    platform::ChildOptions options;
    options.argv = {program.string()};
    options.pipe_stdin = true;
    try {
      auto started = std::make_unique<Running>(Running{platform::ChildProcess::spawn(options), {}, {}, {}});
      auto [out_fd, err_fd] = started->child.release_output_fds();
      started->out.reset(out_fd);
      started->said = std::make_unique<platform::OutputDrain>(
          -1, err_fd, platform::kReasonsOutputLimit, platform::OutputDrain::kOutputReasons);
      running_ = std::move(started);
    } catch (const std::system_error& e) {
      throw util::Error("启动 xlsx-sidecar 失败: " + util::os_error_text(e.code()));
    }
  }
  Running& running = *running_;
  // Ends the program with all it started (the next request starts it again) and words the
  // failure with what it said.
  auto failure = [this](const std::string& text) {
    running_->child.kill_tree();
    try {
      running_->child.wait();
    } catch (const std::system_error&) {
    }
    std::string words;
    if (running_->said) {
      // Its tree is gone, so the pipe ends; a bound all the same.
      if (!running_->said->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(1)))
        running_->said->finish();
      words = platform::child_said_text(running_->said->take().second, "");
    }
    running_.reset();
    return util::Error(words.empty() ? text : text + "：" + words);
  };
  std::string line = json::dump(payload) + "\n";
  if (int error = platform::write_to_child_input(running.child, line))
    throw util::Error("写入 xlsx-sidecar 失败: " + util::os_error_text(error));
  // One line back, within the limit.
  const auto deadline = std::chrono::steady_clock::now() + kSidecarAnswerLimit;
  std::size_t end;
  bool ended = false;
  while ((end = running.buffered.find('\n')) == std::string::npos && !ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw failure("读取 xlsx-sidecar 失败: 超过 60 秒没有回答，已终止");
    pollfd wait{running.out.get(), POLLIN, 0};
    int ready = ::poll(&wait, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[8192];
    ssize_t n = ::read(running.out.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw failure("读取 xlsx-sidecar 失败: " + util::os_error_text(errno));
    if (n == 0) ended = true;
    running.buffered.append(buffer, static_cast<std::size_t>(n));
  }
  // Its answers closed with none left: it answers no more (it ended, or runs on without a way
  // to answer), so it is ended and the next request starts it again.
  if (ended && util::trim_unicode(running.buffered).empty())
    throw failure("读取 xlsx-sidecar 失败: 程序关闭了输出，没有回答");
  std::string answer;
  if (end != std::string::npos) {
    answer = running.buffered.substr(0, end + 1);
    running.buffered.erase(0, end + 1);
  } else {
    answer = std::move(running.buffered);
    running.buffered.clear();
  }
  if (!util::is_valid_utf8(answer))
    throw util::Error("读取 xlsx-sidecar 失败: stream did not contain valid UTF-8");
  if (ended) {
    // Its last answer without a line feed: read, and the program ended all the same.
    std::optional<json::Json> last;
    std::string why;
    try {
      last = json::parse(util::trim_unicode(answer));
    } catch (const std::exception& e) {
      why = std::string("解析 xlsx-sidecar 响应失败: ") + app::failure_text(e);
    }
    util::Error ended_failure = failure(why);
    if (!last) throw ended_failure;
    return std::move(*last);
  }
  try {
    return json::parse(util::trim_unicode(answer));
  } catch (const std::exception& e) {
    throw util::Error(std::string("解析 xlsx-sidecar 响应失败: ") + app::failure_text(e));
  }
}

}  // namespace halcyra::office
