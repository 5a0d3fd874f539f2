// Two measurements, median of 5 interleaved rounds each:
//  - a 500 MB model file from a loopback model hub through the hub downloader, against
//    `curl -s -o` of the same file from the same server (throughput ratio; goal >= 0.8);
//  - a 200-block Markdown document translated through a llama.cpp stand-in that answers at once,
//    against running the stand-in 200 times from a shell loop (time ratio; goal <= 1.1).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <httplib.h>

#include "bench/support/timing.hpp"
#include "db/database.hpp"
#include "features/speech/hub_download.hpp"
#include "features/speech/store.hpp"
#include "features/speech/translate.hpp"
#include "platform/process/child_process.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/features/speech/speech_app.hpp"
#include "util/files.hpp"

namespace fs = std::filesystem;
using namespace halcyra;

namespace {

using bench::seconds_of;
using bench::median;

constexpr std::uint64_t kFileBytes = 500ull << 20;
constexpr int kBlocks = 200;

void write_big_file(const fs::path& path) {
  std::mt19937_64 random(5);
  std::string block(1 << 20, '\0');
  for (auto& c : block) c = static_cast<char>(random());
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t written = 0; written < kFileBytes; written += block.size()) {
    block[0] = static_cast<char>(written >> 20);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

void hub_download(const fs::path& dir) {
  fs::path served = dir / "served";
  fs::create_directories(served);
  write_big_file(served / "model_quant.onnx");
  util::write_file(served / "tokens.txt", "a 0\n");
  testing::FakeService hub;
  hub.on().Get(R"(/api/v1/models/(.+)/repo/files)", [](const httplib::Request&, httplib::Response& res) {
    json::Json files = json::Json::array();
    files.push_back({{"Path", "model_quant.onnx"}, {"Size", kFileBytes}});
    files.push_back({{"Path", "tokens.txt"}, {"Size", 4}});
    res.set_content(json::dump(json::Json{{"Data", {{"Files", files}}}}), "application/json");
  });
  hub.on().set_mount_point("/files", served.string());
  hub.on().Get(R"(/api/v1/models/(.+)/repo)", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect("/files/" + req.get_param_value("FilePath"));
  });
  std::string base = hub.start();
  ::setenv("HALCYRA_MODELSCOPE_URL", base.c_str(), 1);
  std::string file_url = speech::model_hub_file_url("owner/model", std::nullopt, "model_quant.onnx");

  std::vector<double> ours, theirs;
  std::atomic<bool> cancel{false};
  for (int round = 0; round < 5; ++round) {
    fs::path mine = dir / "ours", peer = dir / "curl.onnx";
    fs::remove_all(mine);
    fs::remove(peer);
    ours.push_back(seconds_of([&] {
      speech::model_hub_download(speech::speech_twin(), "owner/model", "model_quant.onnx",
                                 mine.string(), std::nullopt, std::nullopt,
                                 [](const speech::ModelDownloadProgress&) {}, cancel);
    }));
    std::string command = "curl -s -L -o '" + peer.string() + "' '" + file_url + "'";
    theirs.push_back(seconds_of([&] {
      if (std::system(command.c_str()) != 0) std::fprintf(stderr, "curl failed\n");
    }));
  }
  double o = median(ours), t = median(theirs);
  double mb = double(kFileBytes) / 1e6;
  std::printf("model_hub_download: %.3f s (%.0f MB/s)   curl -o: %.3f s (%.0f MB/s)   "
              "throughput ratio %.2f (goal >= 0.8)\n",
              o, mb / o, t, mb / t, t / o);
}

void translation_overhead(const fs::path& dir) {
  fs::path stub = dir / "llama-completion";
  util::write_file(stub, "#!/bin/sh\necho translated\n");
  fs::permissions(stub, fs::perms::owner_all);
  ::setenv("LLAMA_CPP_BIN", stub.c_str(), 1);
  testing::SpeechApp app;
  fs::path model_dir = dir / "model";
  fs::create_directories(model_dir);
  util::write_file(model_dir / speech::kTranslationVariant, "gguf");
  db::with_database([&](db::Connection& db) {
    speech::set_installed_model(db, speech::ModelKind::Translation, speech::kTranslationRepoId,
                                speech::kTranslationVariant, model_dir.string(), true);
  });
  std::string document;
  for (int i = 0; i < kBlocks; ++i) document += std::string(700, char('a' + i % 26)) + "\n\n";
  std::string loop = "i=0; while [ $i -lt " + std::to_string(kBlocks) + " ]; do '" +
                     stub.string() + "' --model m -p x > /dev/null; i=$((i+1)); done";
  std::vector<double> ours, theirs;
  for (int round = 0; round < 5; ++round) {
    ours.push_back(seconds_of([&] {
      auto reply = app.invoke("translationModelTranslateMarkdown", json::Json{{"content", document}});
      if (!reply.ok || reply.value["success"] != true) std::fprintf(stderr, "translation failed\n");
    }));
    theirs.push_back(seconds_of([&] {
      if (std::system(loop.c_str()) != 0) std::fprintf(stderr, "shell loop failed\n");
    }));
  }
  double o = median(ours), t = median(theirs);
  std::printf("translate %d blocks: %.3f s   shell loop: %.3f s   ratio %.2f (goal <= 1.1), "
              "%.2f ms per block over the loop\n",
              kBlocks, o, t, o / t, (o - t) * 1000 / kBlocks);
}

// Where the translation's time per block goes: the block runner alone (a child watched with its
// output drained on a thread) against run_child_to_end (the same child read in the calling
// thread), both on the stand-in.
void runner_overhead(const fs::path& dir) {
  fs::path stub = dir / "llama-completion";
  util::write_file(stub, "#!/bin/sh\necho translated\n");
  fs::permissions(stub, fs::perms::owner_all);
  std::atomic<bool> cancel{false};
  std::vector<double> ours, plain;
  for (int round = 0; round < 5; ++round) {
    ours.push_back(seconds_of([&] {
      for (int i = 0; i < kBlocks; ++i) speech::llama_translate_block(stub, "m", "x", cancel);
    }));
    plain.push_back(seconds_of([&] {
      for (int i = 0; i < kBlocks; ++i) {
        platform::ChildOptions options;
        options.argv = {stub.string(), "--model", "m", "-p", "x"};
        platform::run_child_to_end(options, std::nullopt);
      }
    }));
  }
  std::printf("llama_translate_block x%d: %.3f s   run_child_to_end x%d: %.3f s\n", kBlocks,
              median(ours), kBlocks, median(plain));
}

}  // namespace

int main(int argc, char** argv) {
  testing::TempDir dir;
  std::string only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "download") hub_download(dir.path());
  if (only.empty() || only == "translate") translation_overhead(dir.path());
  if (only == "runner") runner_overhead(dir.path());
  return 0;
}
