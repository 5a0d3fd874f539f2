// Voice cloning's two costs that matter:
// - the upload of a 30 s 48 kHz stereo Ogg sample end to end: the Base64 sample decoded and
//   stored, converted by ffmpeg to 24 kHz mono WAV, read back, Base64-encoded into the JSON
//   body and posted to a voice service on 127.0.0.1, against the same ffmpeg conversion
//   followed by curl posting the same JSON body. Goal: at most 1.2 times their time;
// - the catalogue list (voice_clone_list's query and records) over a table of 1,000 voices.
//   Goal: under 20 ms.
// Repetitions run interleaved; compare the medians.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "app/app.hpp"
#include "bench/support/interleaved_main.hpp"
#include "db/database.hpp"
#include "features/voice_clone/catalogue.hpp"
#include "features/voice_clone/service.hpp"
#include "platform/process/child_process.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "util/base64.hpp"
#include "util/files.hpp"

namespace {

using namespace halcyra;
namespace fs = std::filesystem;

void run_or_throw(const std::vector<std::string>& argv) {
  platform::ChildOptions options;
  options.argv = argv;
  options.discard_output = true;
  if (platform::run_child_to_end(options, std::nullopt).exit_code != 0)
    throw std::runtime_error("failed: " + argv[0]);
}

// A shared loopback service that accepts uploads, and the 30 s spoken sample.
struct UploadFixture {
  fs::path dir = fs::temp_directory_path() / "halcyra-voice-clone-bench";
  testing::FakeService service;
  std::string url;
  std::string ogg;
  fs::path ogg_path;
  fs::path body_path;

  UploadFixture() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    service.on().Post("/api/v1/glm-file/upload", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(R"({"code":200,"data":{"fileId":"f","bytes":)" + std::to_string(req.body.size()) + "}}",
                      "application/json");
    });
    url = service.start();
    fs::path speech = dir / "speech.wav";
    std::string text;
    for (int i = 0; i < 8; ++i) text += "This is a voice sample read aloud for the cloning benchmark. ";
    run_or_throw({"espeak-ng", "-w", speech.string(), text});
    ogg_path = dir / "sample.ogg";
    run_or_throw({"ffmpeg", "-y", "-i", speech.string(), "-af", "apad", "-t", "30", "-ar", "48000",
                  "-ac", "2", "-c:a", "libvorbis", ogg_path.string()});
    ogg = util::read_file(ogg_path);
    // The body our upload sends, for curl to post.
    fs::path wav = dir / "baseline.wav";
    run_or_throw({"ffmpeg", "-y", "-i", ogg_path.string(), "-ar", "24000", "-ac", "1", wav.string()});
    json::Json body = {{"fileName", "baseline.wav"}, {"mimeType", "audio/wav"},
                       {"fileBase64", util::base64_encode(util::read_file(wav))},
                       {"purpose", "voice-clone-input"}};
    body_path = dir / "body.json";
    util::write_file(body_path, json::dump(body));
  }
  ~UploadFixture() { fs::remove_all(dir); }
};

UploadFixture& upload_fixture() {
  static UploadFixture fixture;
  return fixture;
}

void BM_Upload30sOgg_Ours(benchmark::State& state) {
  UploadFixture& f = upload_fixture();
  fs::path data_dir = f.dir / "data";
  app::App app(data_dir);
  voice_clone::VoiceCloneUploadPayload payload{
      f.url, {"sample.ogg", "audio/ogg", "data:audio/ogg;base64," + util::base64_encode(f.ogg)}};
  for (auto _ : state) {
    auto prepared = voice_clone::prepare_voice_upload(data_dir, payload);
    auto result = voice_clone::voice_service_upload_file(
        app, {prepared.server_url, prepared.audio_file_path, prepared.file_name, prepared.mime_type});
    if (!result.success) state.SkipWithError(result.error.value_or("upload failed").c_str());
  }
}

void BM_Upload30sOgg_FfmpegCurl(benchmark::State& state) {
  UploadFixture& f = upload_fixture();
  fs::path wav = f.dir / "baseline-run.wav";
  for (auto _ : state) {
    run_or_throw({"ffmpeg", "-y", "-i", f.ogg_path.string(), "-ar", "24000", "-ac", "1", wav.string()});
    run_or_throw({"curl", "-sf", "-o", "/dev/null", "-H", "Content-Type: application/json",
                  "--data-binary", "@" + f.body_path.string(), f.url + "/api/v1/glm-file/upload"});
  }
}

void BM_List1000Voices(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() / "halcyra-voice-clone-list-bench";
  fs::remove_all(dir);
  db::init_database(dir.string());
  db::with_database([](db::Connection& db) {
    db.transaction([&] {
      for (int i = 0; i < 1000; ++i)
        db.execute(
            "INSERT INTO voice_clones(speaker_id, voice, name, description, tags, usage_scenarios, "
            "model_types, source_audio_path, demo_audio_url, status, created_at) VALUES (?1, ?1, "
            "?2, 'A warm voice for narration', '[\"warm\",\"calm\"]', '[\"news\"]', '[1,2]', ?3, ?3, "
            "'success', ?4)",
            "voice-" + std::to_string(i), "Voice " + std::to_string(i),
            "/data/audio/voice-cloning/voice-" + std::to_string(i) + "_demo.mp3",
            "2025-01-01T00:00:" + std::to_string(10 + i % 50) + "." + std::to_string(100 + i % 900) + "Z");
    });
  });
  std::size_t listed = 0;
  for (auto _ : state) {
    std::string text = db::with_database([](db::Connection& db) {
      return json::dump(json::encode(voice_clone::query_voice_clone_records(db, 200)));
    });
    listed = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = double(listed);
  db::testing::reset_database();
  fs::remove_all(dir);
}

BENCHMARK(BM_Upload30sOgg_Ours)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Upload30sOgg_FfmpegCurl)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_List1000Voices)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return halcyra::bench::run_interleaved(argc, argv); }
