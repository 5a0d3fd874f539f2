#include "features/speech/translate.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <utility>

#include "app/app.hpp"
#include "app/blocking.hpp"
#include "app/errors.hpp"
#include "app/out_of_memory.hpp"
#include "db/job.hpp"
#include "features/speech/hub_download.hpp"
#include "features/speech/markdown.hpp"
#include "features/speech/store.hpp"
#include "platform/process/child_process.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::speech {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNoModelText = "请先下载并安装翻译模型";

std::string trimmed(std::string_view text) { return std::string(util::trim_unicode(text)); }

}  // namespace

TranslateControl::TranslateControl() : cancel_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (cancel_fd.get() < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

void TranslateControl::set_cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    cancel = true;
  }
  wake.notify_all();
  std::uint64_t one = 1;
  (void)!::write(cancel_fd.get(), &one, sizeof one);
}

void TranslateControl::set_paused(bool value) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    paused = value;
  }
  if (!value) wake.notify_all();
}

bool TranslateControl::wait_while_paused() {
  std::unique_lock<std::mutex> lock(mutex);
  wake.wait(lock, [&] { return cancel.load() || !paused.load(); });
  return !cancel;
}

TranslateTasks& TranslateTasks::of(app::App& app) {
  auto& tasks = app.state_or_make<TranslateTasks>();
  bool hook = false;
  {
    std::lock_guard<std::mutex> lock(tasks.mutex_);
    hook = !std::exchange(tasks.shutdown_hooked_, true);
  }
  // A paused translation holds a blocking thread: an app that shuts down cancels it.
  if (hook) app.on_shutdown([&tasks] { tasks.cancel_all(); });
  return tasks;
}

std::shared_ptr<TranslateControl> TranslateTasks::add(const std::string& task_id) {
  auto control = std::make_shared<TranslateControl>();
  std::lock_guard<std::mutex> lock(mutex_);
  running_[task_id] = control;
  return control;
}

void TranslateTasks::remove(const std::string& task_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  running_.erase(task_id);
}

std::shared_ptr<TranslateControl> TranslateTasks::find(const std::string& task_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = running_.find(task_id);
  return it == running_.end() ? nullptr : it->second;
}

bool TranslateTasks::cancel_all() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [id, control] : running_) control->set_cancel();
  return !running_.empty();
}

std::string llama_translate_block(const fs::path& executable, const fs::path& model,
                                  const std::string& prompt, const TranslateControl& control) {
  platform::ChildOptions options;
  options.argv = {executable.string(), "--model", model.string(), "-p", prompt, "--jinja", "-ngl",
                  "0", "-n", "4096", "-st", "--no-display-prompt", "--temp", "0.7", "--top-p",
                  "0.6", "--top-k", "20", "--repeat-penalty", "1.05"};
  options.group = platform::ChildOptions::Group::NewGroup;
  std::optional<platform::ChildProcess> child;
  try {
    child.emplace(platform::ChildProcess::spawn(options));
  } catch (const std::system_error& e) {
    throw util::Error(std::string("启动 llama.cpp 失败: ") + e.what());
  }
  platform::OutputDrain drain(*child);
  int exit_code = 0;
  try {
    // Woken by llama.cpp's end or by the cancel.
    std::optional<int> code =
        child->wait_until(std::chrono::steady_clock::time_point::max(), control.cancel_fd.get());
    if (!code || control.cancel) {
      child->kill_group(SIGKILL);
      child->wait();
      throw util::Error("cancelled");
    }
    exit_code = *code;
  } catch (const std::system_error& e) {
    throw util::Error(std::string("等待 llama.cpp 失败: ") + e.what());
  }
  drain.wait();
  if (drain.overflowed()) throw util::Error("读取 llama.cpp 输出失败: output too large");
  auto [out, err] = drain.take();
  if (exit_code != 0) {
    std::string error = trimmed(util::to_valid_utf8(err));
    if (error.empty()) error = "llama.cpp 退出码 " + std::to_string(exit_code);
    throw util::Error(error);
  }
  return trimmed(util::to_valid_utf8(out));
}

TranslateMarkdownReply translate_markdown(app::App& app, const std::string& content,
                                          const std::optional<std::string>& target_lang) {
  auto read_model = [&app] {
    return db::run_database_job(app,
                                [](db::Connection& db) { return translation_model_repo_get(db); });
  };
  auto first = read_model();
  if (!first) throw app::CommandError(kNoModelText);
  std::string lang = target_lang && !util::trim_unicode(*target_lang).empty()
                         ? *target_lang
                         : first->default_target_lang;
  std::string task_id = make_task_id("translationtranslate");
  auto& tasks = TranslateTasks::of(app);
  auto control = tasks.add(task_id);
  auto emit = [&](TranslateProgress progress) {
    progress.taskId = task_id;
    app.emit(kTranslateProgressEvent, json::encode(progress));
  };
  emit({"", "start", 0, std::nullopt});

  std::optional<std::string> result;
  std::string failure;
  try {
    auto second = read_model();
    if (!second) throw util::Error(kNoModelText);
    fs::path model = translation_model_file_path(*second);
    std::error_code ec;
    if (!fs::is_regular_file(model, ec)) throw util::Error("翻译模型文件不存在，请重新下载");
    locate_llama_cpp(app);
    auto work = [&]() -> std::string {
      auto segments = split_markdown_segments(content);
      std::size_t total = 0;
      for (const auto& segment : segments) total += segment.passthrough ? 0 : 1;
      if (total == 0) return content;
      std::string out;
      std::size_t done = 0;
      for (const auto& segment : segments) {
        if (control->cancel) throw util::Error(kCancelledText);
        if (control->paused && !control->wait_while_paused()) throw util::Error(kCancelledText);
        if (segment.passthrough) {
          out += segment.text;
          continue;
        }
        std::string t = trimmed(segment.text);
        if (t.empty()) {
          out += segment.text;
          continue;
        }
        std::string prompt = build_translation_prompt(lang, t);
        if (control->cancel) throw util::Error(kCancelledText);
        fs::path executable = locate_llama_cpp(app);
        std::string answer = llama_translate_block(executable, model, prompt, *control);
        out += trimmed(clean_model_output(answer, prompt, t));
        if (segment.text.ends_with("\n") && (out.empty() || !out.ends_with("\n"))) out += "\n";
        if (segment.text.ends_with("\n\n"))
          while (!out.ends_with("\n\n")) out += "\n";
        ++done;
        int percent = int(done * 100 / total);
        emit({"", "progress", percent > 99 ? 99 : percent, std::nullopt});
      }
      return out;
    };
    try {
      result = app::run_blocking(app, work);
    } catch (const util::Error&) {
      throw;
    } catch (const std::exception& e) {
      // Anything but a domain failure is the blocking job itself breaking down.
      throw util::Error(std::string("执行 llama.cpp 任务失败: ") + app::failure_text(e));
    }
  } catch (const std::exception& e) {
    failure = app::failure_text(e);
  }
  tasks.remove(task_id);
  if (result) {
    emit({"", "done", 100, std::nullopt});
    return {true, std::move(result), std::nullopt};
  }
  if (failure == kCancelledText) {
    emit({"", "cancelled", std::nullopt, std::nullopt});
    return {false, std::nullopt, "翻译已取消"};
  }
  emit({"", "error", std::nullopt, failure});
  return {false, std::nullopt, failure};
}

}  // namespace halcyra::speech
