// The read-aloud model on disk: its folder under the data folder, the entries that make it
// complete, its one row in library_tts_models, and its download, unpacking and deletion.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "db/connection.hpp"
#include "features/library/records.hpp"

namespace halcyra::library {

inline constexpr const char* kKokoroModelName = "kokoro-multi-lang-v1_1";
inline constexpr std::array<const char*, 10> kKokoroRequiredFiles = {
    "model.onnx",        "voices.bin",     "tokens.txt",  "espeak-ng-data", "dict",
    "lexicon-us-en.txt", "lexicon-zh.txt", "phone-zh.fst", "date-zh.fst",   "number-zh.fst"};
// The archive's path on the release host; the host is the setting HALCYRA_TTS_MODEL_URL.
inline constexpr const char* kKokoroArchivePath =
    "/k2-fsa/sherpa-onnx/releases/download/tts-models/kokoro-multi-lang-v1_1.tar.bz2";

// "project/models/tts" in the data folder; neither created nor checked.
std::filesystem::path tts_models_dir(app::App& app);

struct LocatedModel {
  std::filesystem::path model_dir;
  std::vector<std::string> missing;
};
// The folder holding model.onnx (the models folder itself, else the first folder up to three
// levels below it, links not followed), else models/kokoro-multi-lang-v1_1; never fails.
LocatedModel locate_kokoro_model(const std::filesystem::path& models_dir);

// The names joined with "、".
std::string join_missing(const std::vector<std::string>& names);

void upsert_tts_model(db::Connection& db, const std::filesystem::path& models_dir,
                      const std::string& status, const std::optional<std::string>& error);

TtsModelStatus tts_status(app::App& app);
// Downloads, unpacks and checks the model. A download started while another runs waits for it
// and answers with its outcome (the same status or the same failure text).
TtsModelStatus tts_download(app::App& app);
void tts_delete(app::App& app);

// The base address of the release host: HALCYRA_TTS_MODEL_URL, else GitHub over https.
std::string tts_model_base_url();

}  // namespace halcyra::library
