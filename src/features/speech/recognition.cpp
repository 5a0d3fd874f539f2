#include "features/speech/recognition.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>

#include "app/app.hpp"
#include "app/blocking.hpp"
#include "app/errors.hpp"
#include "app/log.hpp"
#include "app/out_of_memory.hpp"
#include "app/setup.hpp"
#include "db/connection.hpp"
#include "db/errors.hpp"
#include "db/job.hpp"
#include "features/speech/store.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/start_failure.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace halcyra::speech {
namespace {

namespace fs = std::filesystem;

// ffmpeg converts a recording of minutes in seconds; recognition of a long recording on one
// thread takes longer. Both are stopped (the child killed) past these limits.
constexpr auto kFfmpegLimit = std::chrono::minutes(5);

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string path_text(const fs::path& path) { return util::to_valid_utf8(path.string()); }

std::string tail_of(const std::string& text, std::size_t bytes) {
  std::string_view view = util::trim_unicode(text);
  if (view.size() > bytes) view = view.substr(view.size() - bytes);
  return util::to_valid_utf8(view);
}

std::int64_t duration_ms_of(double duration) {
  if (std::isnan(duration)) return 0;
  double truncated = std::trunc(duration);
  if (truncated >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (truncated <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return std::int64_t(truncated);
}

}  // namespace

VoiceRecordingFlag& VoiceRecordingFlag::of(app::App& app) {
  return app.state_or_make<VoiceRecordingFlag>();
}

std::string sense_voice_model_file(const fs::path& folder) {
  for (const char* name : {"model.int8.onnx", "model_quant.onnx"})
    if (is_file(folder / name)) return path_text(folder / name);
  throw util::Error("模型目录中未找到 model.int8.onnx 或 model_quant.onnx：" + path_text(folder));
}

std::string sense_voice_tokens_file(const fs::path& folder) {
  fs::path txt = folder / "tokens.txt";
  if (is_file(txt)) return path_text(txt);
  fs::path json_file = folder / "tokens.json";
  if (!is_file(json_file))
    throw util::Error("模型目录中未找到 tokens.txt 或 tokens.json：" + path_text(folder));
  std::string text;
  try {
    text = util::read_file(json_file);
  } catch (const std::exception& e) {
    throw util::Error(std::string("读取 tokens.json 失败: ") + app::failure_text(e));
  }
  if (!util::is_valid_utf8(text))
    throw util::Error("读取 tokens.json 失败: stream did not contain valid UTF-8");
  std::vector<std::string> tokens;
  try {
    tokens = json::decode<std::vector<std::string>>(json::parse(text));
  } catch (const std::exception& e) {
    throw util::Error(std::string("解析 tokens.json 失败: ") + app::failure_text(e));
  }
  if (tokens.empty()) throw util::Error("tokens.json 为空数组");
  std::string lines;
  for (const auto& token : tokens) {
    lines += token;
    lines += '\n';
  }
  try {
    util::write_file(txt, lines);
  } catch (const std::exception& e) {
    throw util::Error(std::string("写入 tokens.txt 失败: ") + app::failure_text(e));
  }
  return path_text(txt);
}

fs::path sherpa_helper_path() {
  if (const char* set = std::getenv("HALCYRA_SHERPA_HELPER"); set && *set) return set;
  fs::path beside = platform::current_executable().parent_path() / "halcyra-sherpa";
  if (is_file(beside)) return beside;
#ifdef HALCYRA_SHERPA_BUILD_DIR
  fs::path built = fs::path(HALCYRA_SHERPA_BUILD_DIR) / "halcyra-sherpa";
  if (is_file(built)) return built;
#endif
  return beside;
}

std::string sherpa_sense_voice_recognize(const std::string& wav, const std::string& model,
                                         const std::string& tokens,
                                         std::chrono::milliseconds time_limit) {
  if (!util::is_valid_utf8(wav)) throw util::Error("WAV 路径包含非 UTF-8 字符");
  json::Json request = json::Json::object();
  request["model"] = model;
  request["tokens"] = tokens;
  request["wav"] = wav;
  platform::ChildOptions options;
  options.argv = {sherpa_helper_path().string(), "asr"};
  options.pipe_stdin = true;
  options.output_limit = 16u << 20;
  platform::ChildResult result;
  try {
    result = platform::run_child_to_end(options, json::dump(request), time_limit);
  } catch (const std::system_error& e) {
    throw util::Error(std::string("启动语音识别进程失败: ") + e.what());
  } catch (const platform::OutputLimitError& e) {
    throw util::Error(e.what());
  }
  if (result.timed_out)
    throw util::Error("语音识别失败，" +
                      platform::time_limit_failure_text(time_limit, result.stderr_bytes,
                                                        result.stdout_bytes));
  // The helper answers every failure it sees with exit code 0; anything else is its death
  // (the library aborts on a damaged model file).
  if (result.exit_code != 0) {
    std::string how = result.exit_code > 128
                          ? "信号 " + std::to_string(result.exit_code - 128)
                          : "退出码 " + std::to_string(result.exit_code);
    std::string detail = tail_of(result.stderr_bytes, 600);
    throw util::Error("语音识别进程异常退出（" + how + "），模型文件可能已损坏" +
                      (detail.empty() ? "" : ": " + detail));
  }
  json::Json reply;
  try {
    auto lines = util::split(util::trim_unicode(result.stdout_bytes), '\n');
    reply = json::parse(lines.empty() ? std::string_view() : lines.back());
  } catch (const std::exception&) {
    throw util::Error("获取识别结果失败");
  }
  const json::Json* ok = json::find_member(reply, "ok");
  if (!ok || !ok->is_boolean() || !ok->get<bool>()) {
    const json::Json* error = json::find_member(reply, "error");
    std::string text = error && error->is_string() ? error->get<std::string>() : "获取识别结果失败";
    // A fixed answer's cause (the library's reason a model did not load) is for the log.
    const json::Json* cause = json::find_member(reply, "cause");
    if (cause && cause->is_string())
      app::log::warn("[SenseVoice] " + text + ": " + cause->get<std::string>());
    throw util::Error(text);
  }
  const json::Json* text = json::find_member(reply, "text");
  if (!text || !text->is_string()) throw util::Error("获取识别结果失败");
  std::string transcript(util::trim_unicode(text->get<std::string>()));
  return transcript.empty() ? kNothingRecognised : transcript;
}

std::int64_t insert_voice_record(db::Connection& db, const std::string& audio_path,
                                 const std::string& transcript, std::int64_t duration_ms) {
  try {
    db.execute(
        "INSERT INTO voice_records (audio_path, transcript_text, duration_ms) VALUES (?1, ?2, ?3)",
        audio_path, transcript, duration_ms);
    return db.last_insert_rowid();
  } catch (const db::SqliteError& e) {
    throw util::Error(std::string("insert voice_records: ") + e.what());
  }
}

std::vector<VoiceRecord> list_voice_records(db::Connection& db, std::optional<std::int64_t> limit) {
  std::int64_t rows = limit ? std::clamp<std::int64_t>(*limit, 1, 1000) : 200;
  std::optional<db::Statement> statement;
  try {
    statement.emplace(db.prepare(
        "SELECT id, audio_path, transcript_text, llm_text, duration_ms, prompt_content_id, "
        "ai_model_id, created_at FROM voice_records ORDER BY id DESC LIMIT ?1"));
  } catch (const db::SqliteError& e) {
    throw util::Error(std::string("prepare: ") + e.what());
  }
  try {
    statement->bind_all(rows);
  } catch (const db::SqliteError& e) {
    throw util::Error(std::string("query: ") + e.what());
  }
  std::vector<VoiceRecord> records;
  try {
    while (statement->step()) {
      db::Row row = statement->row();
      try {
        records.push_back({row.get<std::int64_t>(0), row.get<std::string>(1),
                           row.get<std::string>(2), row.get<std::string>(3),
                           row.get<std::int64_t>(4), row.get<std::optional<std::int64_t>>(5),
                           row.get<std::optional<std::string>>(6),
                           row.get<std::optional<std::string>>(7)});
      } catch (const std::exception&) {
        // A row of another shape is left out.
      }
    }
  } catch (const db::SqliteError&) {
    // The rows read so far are the answer.
  }
  statement->reset();
  return records;
}

bool delete_voice_record(db::Connection& db, std::int64_t id) {
  try {
    return db.execute("DELETE FROM voice_records WHERE id = ?1", id) > 0;
  } catch (const db::SqliteError& e) {
    throw util::Error(std::string("delete: ") + e.what());
  }
}

VoiceRecordingReply process_voice_recording(app::App& app,
                                            const records::VoiceRecordingProcessPayload& payload) {
  if (payload.audioData.empty()) throw app::CommandError("audioData 为空");
  return app::run_blocking(app, [&app, &payload]() -> VoiceRecordingReply {
    FfmpegStatus ffmpeg = probe_ffmpeg();
    if (!ffmpeg.available) throw app::CommandError("ffmpeg 未安装或不可用，请先安装 ffmpeg");
    auto model = db::with_database([](db::Connection& db) { return voice_model_repo_get(db); });
    if (!model) throw app::CommandError("未找到已安装的语音模型，请先在系统设置中下载模型");
    fs::path temp = app.paths().data_dir() / "temp" / "voice";
    try {
      app::create_private_folder(temp);
    } catch (const std::exception& e) {
      throw app::CommandError(std::string("创建临时目录失败: ") + app::failure_text(e));
    }
    // Two recordings named in the same millisecond get their own files.
    std::string stem = "voice_" + std::to_string(util::unix_millis());
    for (int n = 1; is_file(temp / (stem + ".webm")); ++n)
      stem = "voice_" + std::to_string(util::unix_millis()) + "_" + std::to_string(n);
    fs::path webm = temp / (stem + ".webm");
    fs::path wav = temp / (stem + "_16k.wav");
    try {
      util::write_file(webm,
                       std::string_view(reinterpret_cast<const char*>(payload.audioData.data()),
                                        payload.audioData.size()),
                       true);
    } catch (const std::exception& e) {
      throw app::CommandError(std::string("保存 webm 失败: ") + app::failure_text(e));
    }
    platform::ChildOptions options;
    options.argv = {ffmpeg.path.value_or("ffmpeg"), "-i", path_text(webm), "-ar", "16000",
                    "-ac", "1", "-y", path_text(wav)};
    options.group = platform::ChildOptions::Group::NewSession;
    platform::ChildResult converted;
    try {
      converted = platform::run_child_to_end(options, std::nullopt, kFfmpegLimit);
    } catch (const std::system_error& e) {
      throw app::CommandError(std::string("执行 ffmpeg 失败: ") + e.what());
    } catch (const platform::OutputLimitError& e) {
      throw app::CommandError(std::string("执行 ffmpeg 失败: ") + e.what());
    }
    if (converted.timed_out)
      throw app::CommandError("ffmpeg 转码失败，" +
                              platform::time_limit_failure_text(kFfmpegLimit,
                                                                converted.stderr_bytes,
                                                                converted.stdout_bytes));
    if (converted.exit_code != 0)
      throw app::CommandError("ffmpeg 转码失败: " + util::to_valid_utf8(converted.stderr_bytes));
    fs::path folder = model->local_dir;
    std::string model_file = sense_voice_model_file(folder);
    std::string tokens_file = sense_voice_tokens_file(folder);
    std::string transcript = sherpa_sense_voice_recognize(path_text(wav), model_file, tokens_file);
    std::error_code ignored;
    fs::remove(webm, ignored);
    std::int64_t id = db::with_database([&](db::Connection& db) {
      return insert_voice_record(db, path_text(wav), transcript, duration_ms_of(payload.duration));
    });
    VoiceRecordingFlag::of(app).clear();
    return {true, VoiceRecordingResult{transcript, std::nullopt, id}, false, std::nullopt};
  });
}

}  // namespace halcyra::speech
