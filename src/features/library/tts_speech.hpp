// Reading book text aloud: the text reduced to what the model can pronounce, the model's
// lexicons checked against its tokens, and synthesis in the sherpa-onnx helper program
// (halcyra-sherpa), which holds the model so a damaged file can never end this process.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "app/app.hpp"
#include "app/poison_mutex.hpp"
#include "json/seeded_map.hpp"

namespace halcyra::library {

inline constexpr const char* kNothingToReadText = "这段文本没有模型可朗读的字符";

// Keeps digits, Latin letters, CJK ideographs and the punctuation the model reads; runs of
// white space become one space; everything else is dropped; the ends are trimmed.
std::string clean_tts_text(std::string_view text);

// The first space-separated field of every line of tokens.txt.
json::SeededStringSet load_kokoro_tokens(std::string_view text);

// Removes the phonemes that are not tokens from the lexicon file (and entries left with none),
// rewriting it through "<name>.fixing" only when something changed. Answers whether it did.
// Throws util::Error "读取 N 失败: …" / "修复 N 失败: …".
bool repair_lexicon(const std::filesystem::path& file, const std::string& name,
                    const json::SeededStringSet& tokens);

// Reads tokens.txt and repairs the model's lexicons: the part of engine preparation done here.
void prepare_kokoro_model(const std::filesystem::path& model_dir);

// The JSON request halcyra-sherpa's "tts" mode reads for this model and text.
std::string kokoro_request(const std::filesystem::path& model_dir, const std::string& text,
                           float speed, int speaker_id, const std::filesystem::path& output);

// The model folder the prepared engine belongs to; filled once per process.
class KokoroEngine {
 public:
  static KokoroEngine& of(app::App& app) { return app.state_or_make<KokoroEngine>(); }
  app::PoisonMutex<std::optional<std::filesystem::path>>& cache() { return cache_; }

 private:
  app::PoisonMutex<std::optional<std::filesystem::path>> cache_;
};

// The longest one synthesis may take before the helper is ended.
inline constexpr std::chrono::milliseconds kKokoroTimeLimit{30 * 60 * 1000};

// Writes the cleaned text as speech to output through the helper program, under the engine
// lock; throws util::Error with the failure text (a helper still running at `time_limit` is
// ended: "Kokoro TTS 合成失败: 语音程序超过 N 秒未完成，已终止：" and what it said).
void kokoro_synthesize(app::App& app, const std::filesystem::path& model_dir,
                       const std::string& text, const std::filesystem::path& output, float speed,
                       int speaker_id, std::chrono::milliseconds time_limit = kKokoroTimeLimit);

// The whole command: answers the new WAV file's path.
std::string tts_synthesize(app::App& app, const std::string& text, float speed, int speaker_id);

}  // namespace halcyra::library
