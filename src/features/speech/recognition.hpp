// Offline recognition of a voice recording and the voice-record history: the recording saved
// under "temp/voice", converted by ffmpeg to 16 kHz mono WAV, recognised with the installed
// SenseVoice model by the halcyra-sherpa helper process (a damaged model file aborts that
// process, never the back end), and stored in voice_records.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "records/voice.hpp"

namespace halcyra::app {
class App;
}
namespace halcyra::db {
class Connection;
}

namespace halcyra::speech {

inline constexpr const char* kNothingRecognised = "(未识别到语音内容)";

struct VoiceRecordingResult {
  std::string transcript;
  std::optional<std::string> llmText;
  std::int64_t recordId = 0;
};

struct VoiceRecordingReply {
  bool success = true;
  std::optional<VoiceRecordingResult> data;
  bool isRecording = false;
  std::optional<std::string> error;
};

struct VoiceRecord {
  std::int64_t id = 0;
  std::string audioPath;
  std::string transcriptText;
  std::string llmText;
  std::int64_t durationMs = 0;
  std::optional<std::int64_t> promptContentId;
  std::optional<std::string> aiModelId;
  std::optional<std::string> createdAt;
};

struct VoiceRecordsReply {
  bool success = true;
  std::optional<std::vector<VoiceRecord>> data;
  std::optional<std::string> error;
};

// The process-wide recording flag the HUD toggles.
class VoiceRecordingFlag {
 public:
  static VoiceRecordingFlag& of(app::App& app);
  // One atomic read-modify-write: two toggles at once answer different values.
  bool toggle() {
    bool old = active_.load();
    while (!active_.compare_exchange_weak(old, !old)) {
    }
    return !old;
  }
  void clear() { active_ = false; }

 private:
  std::atomic<bool> active_{false};
};

// The model file in the folder: "model.int8.onnx", else "model_quant.onnx".
std::string sense_voice_model_file(const std::filesystem::path& folder);
// "tokens.txt", made from "tokens.json" (one token per line) when only that is there.
std::string sense_voice_tokens_file(const std::filesystem::path& folder);
// The longest a recognition may take before the helper is ended.
inline constexpr std::chrono::milliseconds kRecognitionLimit{10 * 60 * 1000};
// Runs the helper on a 16 kHz WAV; the transcript trimmed, kNothingRecognised when empty. A
// helper still running at `time_limit` is ended: "语音识别失败，超过 N 秒未完成，已终止：" and
// what it said.
std::string sherpa_sense_voice_recognize(const std::string& wav, const std::string& model,
                                         const std::string& tokens,
                                         std::chrono::milliseconds time_limit = kRecognitionLimit);
// The helper program: HALCYRA_SHERPA_HELPER, else beside the running program, else the build
// folder.
std::filesystem::path sherpa_helper_path();

std::int64_t insert_voice_record(db::Connection& db, const std::string& audio_path,
                                 const std::string& transcript, std::int64_t duration_ms);
std::vector<VoiceRecord> list_voice_records(db::Connection& db, std::optional<std::int64_t> limit);
bool delete_voice_record(db::Connection& db, std::int64_t id);

VoiceRecordingReply process_voice_recording(app::App& app,
                                            const records::VoiceRecordingProcessPayload& payload);

}  // namespace halcyra::speech

HALCYRA_RECORD(halcyra::speech::VoiceRecordingResult, "VoiceRecordingResult",
               field("transcript", &T::transcript), field("llmText", &T::llmText, kSkipNone),
               field("recordId", &T::recordId));
HALCYRA_RECORD(halcyra::speech::VoiceRecordingReply, "VoiceRecordingReply",
               field("success", &T::success), field("data", &T::data, kSkipNone),
               field("isRecording", &T::isRecording), field("error", &T::error, kSkipNone));
HALCYRA_RECORD(halcyra::speech::VoiceRecord, "VoiceRecord", field("id", &T::id),
               field("audioPath", &T::audioPath), field("transcriptText", &T::transcriptText),
               field("llmText", &T::llmText), field("durationMs", &T::durationMs),
               field("promptContentId", &T::promptContentId, kSkipNone),
               field("aiModelId", &T::aiModelId, kSkipNone),
               field("createdAt", &T::createdAt, kSkipNone));
HALCYRA_RECORD(halcyra::speech::VoiceRecordsReply, "VoiceRecordsReply",
               field("success", &T::success), field("data", &T::data, kSkipNone),
               field("error", &T::error, kSkipNone));
