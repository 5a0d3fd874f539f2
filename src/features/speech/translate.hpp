// Offline Markdown translation: the document cut into segments, each prose block translated by
// one llama.cpp run with the installed GGUF model, progress events, pause, resume and cancel.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "json/record.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::speech {

inline constexpr const char* kTranslateProgressEvent = "translation-model:translate-progress";

struct TranslateProgress {
  std::string taskId;
  std::string type;  // start, progress, done, error, cancelled
  std::optional<int> percent;
  std::optional<std::string> message;
};

struct TranslateMarkdownReply {
  bool success = false;
  std::optional<std::string> content;
  std::optional<std::string> error;
};

// What a running translation shares with the control commands.
struct TranslateControl {
  TranslateControl();
  std::atomic<bool> cancel{false};
  std::atomic<bool> paused{false};
  std::mutex mutex;
  std::condition_variable wake;
  // An eventfd set_cancel raises, so the wait for llama.cpp wakes on the cancel itself.
  util::UniqueFd cancel_fd;

  void set_cancel();
  void set_paused(bool value);
  // Waits while paused; answers false when the cancel flag is set.
  bool wait_while_paused();
};

class TranslateTasks {
 public:
  static TranslateTasks& of(app::App& app);
  std::shared_ptr<TranslateControl> add(const std::string& task_id);
  void remove(const std::string& task_id);
  std::shared_ptr<TranslateControl> find(const std::string& task_id);
  // Sets every task's cancel flag; false when none runs.
  bool cancel_all();

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<TranslateControl>> running_;
  bool shutdown_hooked_ = false;
};

// One llama.cpp run for one block; throws util::Error ("cancelled" when the control's cancel
// stopped it).
std::string llama_translate_block(const std::filesystem::path& executable,
                                  const std::filesystem::path& model, const std::string& prompt,
                                  const TranslateControl& control);

// The whole command: throws app::CommandError for the refusals before a task exists.
TranslateMarkdownReply translate_markdown(app::App& app, const std::string& content,
                                          const std::optional<std::string>& target_lang);

}  // namespace halcyra::speech

HALCYRA_RECORD(halcyra::speech::TranslateProgress, "TranslateProgress",
               field("taskId", &T::taskId), field("type", &T::type),
               field("percent", &T::percent, kSkipNone),
               field("message", &T::message, kSkipNone));
HALCYRA_RECORD(halcyra::speech::TranslateMarkdownReply, "TranslateMarkdownReply",
               field("success", &T::success), field("content", &T::content, kSkipNone),
               field("error", &T::error, kSkipNone));
