#include "features/library/tts_speech.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include "app/blocking.hpp"
#include "app/errors.hpp"
#include "app/out_of_memory.hpp"
#include "app/setup.hpp"
#include "features/library/tts_model.hpp"
#include "json/json.hpp"
#include "json/seeded_map.hpp"
#include "platform/libraries/own_module.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/start_failure.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

#ifndef HALCYRA_LIBRARY_BUILD_DIR
#define HALCYRA_LIBRARY_BUILD_DIR nullptr
#endif

namespace halcyra::library {

namespace fs = std::filesystem;

namespace {

constexpr std::u32string_view kKeptPunctuation =
    U"，。！？；：、,.!?;:'\"()[]《》〈〉“”‘’—-…·";

bool kept(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= 0xC0 && c <= 0x24F) || (c >= 0x3400 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || kKeptPunctuation.find(c) != std::u32string_view::npos;
}

// The lines of a file: a carriage return before the line feed dropped, a last line without a
// line feed counted, nothing after a final line feed.
std::vector<std::string_view> file_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Fields separated by runs of Unicode white space.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t pos = 0, field_start = std::string_view::npos;
  while (pos < line.size()) {
    std::size_t at = pos;
    char32_t c = util::decode_utf8(line, pos);
    bool space = util::is_unicode_whitespace(c);
    if (space && field_start != std::string_view::npos) {
      out.push_back(line.substr(field_start, at - field_start));
      field_start = std::string_view::npos;
    } else if (!space && field_start == std::string_view::npos) {
      field_start = at;
    }
  }
  if (field_start != std::string_view::npos) out.push_back(line.substr(field_start));
  return out;
}

std::string read_utf8(const fs::path& file, const std::string& prefix) {
  std::string text;
  try {
    text = util::read_file(file);
  } catch (const util::Error& e) {
    throw util::Error(prefix + e.what());
  }
  if (!util::is_valid_utf8(text)) throw util::Error(prefix + "stream did not contain valid UTF-8");
  return text;
}

std::string path_text(const fs::path& path) { return util::to_valid_utf8(path.string()); }

int thread_count() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 2 : static_cast<int>(std::min(n, 4u));
}

}  // namespace

std::string clean_tts_text(std::string_view text) {
  std::string out;
  bool last_space = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = util::decode_utf8(text, pos);
    if (c == 0x5463) {
      util::append_utf8(out, 0x55EF);
      last_space = false;
    } else if (kept(c)) {
      util::append_utf8(out, c);
      last_space = false;
    } else if (util::is_unicode_whitespace(c)) {
      if (!last_space) out += ' ';
      last_space = true;
    }
  }
  return std::string(util::trim_unicode(out));
}

json::SeededStringSet load_kokoro_tokens(std::string_view text) {
  json::SeededStringSet tokens;
  for (std::string_view line : file_lines(text)) tokens.emplace(line.substr(0, line.find(' ')));
  return tokens;
}

bool repair_lexicon(const fs::path& file, const std::string& name,
                    const json::SeededStringSet& tokens) {
  std::string text = read_utf8(file, "读取 " + name + " 失败: ");
  std::string out;
  out.reserve(text.size());
  bool changed = false;
  for (std::string_view line : file_lines(text)) {
    std::vector<std::string_view> parts = fields(line);
    bool all_known =
        std::all_of(parts.begin() + (parts.empty() ? 0 : 1), parts.end(),
                    [&](std::string_view f) { return tokens.contains(std::string(f)); });
    if (parts.empty() || all_known) {
      out.append(line);
      out += '\n';
      continue;
    }
    changed = true;
    std::string entry(parts[0]);
    bool any = false;
    for (std::size_t i = 1; i < parts.size(); ++i) {
      if (!tokens.contains(std::string(parts[i]))) continue;
      entry += ' ';
      entry.append(parts[i]);
      any = true;
    }
    if (any) out += entry + '\n';
  }
  if (!changed) return false;
  try {
    util::replace_file_atomically(file, out);
  } catch (const util::Error& e) {
    throw util::Error("修复 " + name + " 失败: " + e.what());
  }
  return true;
}

void prepare_kokoro_model(const fs::path& model_dir) {
  std::string token_text = read_utf8(model_dir / "tokens.txt", "读取 tokens.txt 失败: ");
  auto tokens = load_kokoro_tokens(token_text);
  if (tokens.size() < 50) throw util::Error("tokens.txt 内容异常，无法校验词典");
  for (const char* name : {"lexicon-zh.txt", "lexicon-us-en.txt", "lexicon-gb-en.txt"}) {
    std::error_code ec;
    if (!fs::is_regular_file(model_dir / name, ec)) continue;
    repair_lexicon(model_dir / name, name, tokens);
  }
}

std::string kokoro_request(const fs::path& model_dir, const std::string& text, float speed,
                           int speaker_id, const fs::path& output) {
  auto at = [&](const char* name) { return path_text(model_dir / name); };
  json::Json request = {
      {"model", at("model.onnx")},
      {"voices", at("voices.bin")},
      {"tokens", at("tokens.txt")},
      {"dataDir", at("espeak-ng-data")},
      {"dictDir", at("dict")},
      {"lexicon", at("lexicon-us-en.txt") + "," + at("lexicon-zh.txt")},
      {"ruleFsts", at("phone-zh.fst") + "," + at("date-zh.fst") + "," + at("number-zh.fst")},
      {"lengthScale", 1.0},
      {"numThreads", thread_count()},
      {"text", text},
      {"sid", std::clamp(speaker_id, 0, 102)},
      {"speed", std::clamp(speed, 0.5f, 2.0f)},
      {"output", path_text(output)},
  };
  return json::dump(request);
}

namespace {

// One run of the helper under the engine lock; the lock's holder is `engine`.
void synthesize_locked(std::optional<fs::path>& engine, const fs::path& model_dir,
                       const std::string& text, const fs::path& output, float speed,
                       int speaker_id, std::chrono::milliseconds time_limit) {
  if (engine && *engine != model_dir)
    throw util::Error("Kokoro 模型目录已变更，请重启应用后再朗读");
  if (!engine) prepare_kokoro_model(model_dir);

  auto helper = platform::find_own_program("halcyra-sherpa", HALCYRA_LIBRARY_BUILD_DIR);
  if (!helper) throw util::Error("Kokoro TTS 引擎初始化失败: 找不到语音程序 halcyra-sherpa");
  platform::ChildOptions options;
  options.argv = {helper->string(), "tts"};
  options.pipe_stdin = true;
  options.output_limit = 1 << 20;
  platform::ChildResult result;
  try {
    result = platform::run_child_to_end(options,
                                        kokoro_request(model_dir, text, speed, speaker_id, output),
                                        time_limit);
  } catch (const std::exception& e) {
    throw util::Error(std::string("Kokoro TTS 合成失败: ") + app::failure_text(e));
  }
  if (result.timed_out)
    throw util::Error("Kokoro TTS 合成失败: 语音程序" +
                      platform::time_limit_failure_text(time_limit, result.stderr_bytes,
                                                        result.stdout_bytes));
  if (result.exit_code != 0)
    throw util::Error("Kokoro TTS 合成失败: 语音程序异常退出 (" +
                      (result.exit_code > 128 ? "signal " + std::to_string(result.exit_code - 128)
                                              : "exit code " + std::to_string(result.exit_code)) +
                      ")");
  json::Json answer;
  try {
    std::string line(util::trim_unicode(result.stdout_bytes));
    answer =
        json::parse(line.substr(line.rfind('\n') == std::string::npos ? 0 : line.rfind('\n') + 1));
  } catch (const std::exception&) {
    throw util::Error("Kokoro TTS 合成失败: 语音程序的回答无法读取");
  }
  if (!answer.is_object() || !answer.value("ok", false)) {
    std::string why = answer.is_object() && answer.contains("error") && answer["error"].is_string()
                          ? answer["error"].get<std::string>()
                          : "no answer";
    // The helper makes the engine on every run; until one run succeeded, a failure counts as
    // the engine's preparation.
    throw util::Error((engine ? "Kokoro TTS 合成失败: " : "Kokoro TTS 引擎初始化失败: ") + why);
  }
  engine = model_dir;  // the model loaded: later calls skip the preparation
  auto samples = answer.value("samples", std::int64_t{0});
  if (samples < 1) throw util::Error("Kokoro TTS 生成了无效音频");
  std::error_code ec;
  if (!fs::is_regular_file(output, ec)) throw util::Error("保存朗读音频失败");
}

}  // namespace

void kokoro_synthesize(app::App& app, const fs::path& model_dir, const std::string& text,
                       const fs::path& output, float speed, int speaker_id,
                       std::chrono::milliseconds time_limit) {
  // An ordinary failure (or an allocation that failed) leaves the lock sound: only a fault that
  // escapes breaks it.
  KokoroEngine::of(app).cache().with([&](std::optional<std::filesystem::path>& engine) {
    synthesize_locked(engine, model_dir, text, output, speed, speaker_id, time_limit);
  });
}

std::string tts_synthesize(app::App& app, const std::string& text, float speed, int speaker_id) {
  std::string cleaned = clean_tts_text(text);
  if (cleaned.empty()) throw app::CommandError(kNothingToReadText);
  LocatedModel located = locate_kokoro_model(tts_models_dir(app));
  if (!located.missing.empty())
    throw app::CommandError("Kokoro 模型未完整安装，缺少: " + join_missing(located.missing));
  fs::path folder = app.paths().data_dir() / "library-tts";
  std::error_code ec;
  app::create_private_folder(folder);
  fs::create_directories(folder, ec);
  if (ec) throw app::CommandError(util::os_error_text(ec));
  fs::path output = folder / (util::new_uuid_v4() + ".wav");
  app::run_blocking(app, [&] {
    kokoro_synthesize(app, located.model_dir, cleaned, output, speed, speaker_id);
  });
  return path_text(output);
}

}  // namespace halcyra::library
