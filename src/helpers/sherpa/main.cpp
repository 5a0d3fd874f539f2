// halcyra-sherpa: runs the sherpa-onnx speech library outside the back end, one job per run.
// The library aborts its whole process on a damaged model file, so the back end never loads it
// itself: it starts this program, writes one JSON request to its standard input and reads one
// JSON line from its standard output.
//
//   halcyra-sherpa asr  {"model", "tokens", "wav", "numThreads"?}  ->  {"ok":true,"text":...}
//   halcyra-sherpa tts  {"model", "voices", "tokens", "dataDir", "dictDir", "lexicon",
//                        "ruleFsts", "lengthScale", "numThreads", "text", "sid", "speed",
//                        "output"}  ->  {"ok":true,"sampleRate":N,"samples":N}
//
// Every failure the program can see answers {"ok":false,"error":"..."}; the exit code is 0 in
// both cases, so a non-zero code or a signal always means the process died.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

#include "helpers/sherpa/sherpa_api.hpp"
#include "json/json.hpp"
#include "util/error.hpp"

namespace halcyra::helpers::sherpa {
namespace {

constexpr const char* kDefaultLibraryDir =
    "/usr/local/lib/halcyra-node/node_modules/sherpa-onnx-linux-x64";

std::string library_dir() {
  if (const char* set = std::getenv("HALCYRA_SHERPA_LIB_DIR"); set && *set) return set;
  return kDefaultLibraryDir;
}

template <class F>
void resolve(void* handle, const char* name, F& slot) {
  void* symbol = dlsym(handle, (std::string("SherpaOnnx") + name).c_str());
  if (!symbol) throw util::Error(std::string("sherpa-onnx 库缺少函数 SherpaOnnx") + name);
  slot = reinterpret_cast<F>(symbol);
}

Api load_api() {
  std::string path = library_dir() + "/libsherpa-onnx-c-api.so";
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) throw util::Error(std::string("无法加载 sherpa-onnx 库: ") + dlerror());
  Api api{};
  resolve(handle, "GetVersionStr", api.GetVersionStr);
  std::string version = api.GetVersionStr() ? api.GetVersionStr() : "";
  // The structures below are laid out as this one version has them.
  if (version != kSherpaVersion)
    throw util::Error(std::string("sherpa-onnx 版本不符：需要 ") + kSherpaVersion + "，实际为 " +
                      version);
  resolve(handle, "ReadWave", api.ReadWave);
  resolve(handle, "FreeWave", api.FreeWave);
  resolve(handle, "CreateOfflineRecognizer", api.CreateOfflineRecognizer);
  resolve(handle, "DestroyOfflineRecognizer", api.DestroyOfflineRecognizer);
  resolve(handle, "CreateOfflineStream", api.CreateOfflineStream);
  resolve(handle, "DestroyOfflineStream", api.DestroyOfflineStream);
  resolve(handle, "AcceptWaveformOffline", api.AcceptWaveformOffline);
  resolve(handle, "DecodeOfflineStream", api.DecodeOfflineStream);
  resolve(handle, "GetOfflineStreamResult", api.GetOfflineStreamResult);
  resolve(handle, "DestroyOfflineRecognizerResult", api.DestroyOfflineRecognizerResult);
  resolve(handle, "CreateOfflineTts", api.CreateOfflineTts);
  resolve(handle, "DestroyOfflineTts", api.DestroyOfflineTts);
  resolve(handle, "OfflineTtsSampleRate", api.OfflineTtsSampleRate);
  resolve(handle, "OfflineTtsGenerate", api.OfflineTtsGenerate);
  resolve(handle, "DestroyOfflineTtsGeneratedAudio", api.DestroyOfflineTtsGeneratedAudio);
  resolve(handle, "WriteWave", api.WriteWave);
  return api;
}

std::string text_of(const json::Json& request, const char* key, bool required = false) {
  const json::Json* value = json::find_member(request, key);
  if (!value || value->is_null()) {
    if (required) throw util::Error(std::string("缺少参数 ") + key);
    return "";
  }
  if (!value->is_string()) throw util::Error(std::string("参数 ") + key + " 必须是字符串");
  return value->get<std::string>();
}

double number_of(const json::Json& request, const char* key, double fallback) {
  const json::Json* value = json::find_member(request, key);
  if (!value || value->is_null()) return fallback;
  if (!value->is_number()) throw util::Error(std::string("参数 ") + key + " 必须是数字");
  return value->get<double>();
}

// Releases what the library handed out, on every way out of a job.
template <class T, class Free>
struct Owned {
  const T* value;
  Free free;
  ~Owned() {
    if (value) free(value);
  }
};
template <class T, class Free>
Owned(const T*, Free) -> Owned<T, Free>;

// A failure whose answer is a fixed text while its cause goes to the caller's log apart.
struct StepFailure : util::Error {
  StepFailure(std::string text, std::string cause_text)
      : util::Error(std::move(text)), cause(std::move(cause_text)) {}
  std::string cause;
};

// The library is C++ behind its C functions: a model it cannot load (a damaged file) throws
// through them. Such a throw becomes the step's text followed by the library's own reason, or,
// where the step's text is fixed (CauseGoes::apart), the text alone with the reason beside it.
enum class CauseGoes { in_text, apart };
template <class F>
auto guarded(const char* step, F&& call, CauseGoes cause = CauseGoes::in_text) {
  try {
    return call();
  } catch (const std::exception& e) {
    if (cause == CauseGoes::apart) throw StepFailure(step, e.what());
    throw util::Error(std::string(step) + ": " + e.what());
  }
}

json::Json recognize(const Api& api, const json::Json& request) {
  std::string model = text_of(request, "model", true);
  std::string tokens = text_of(request, "tokens", true);
  std::string wav_path = text_of(request, "wav", true);
  int threads = int(number_of(request, "numThreads", 0));

  Owned wave{api.ReadWave(wav_path.c_str()), api.FreeWave};
  if (!wave.value) throw util::Error("读取 WAV 失败");
  if (wave.value->sample_rate != 16000)
    throw util::Error("仅支持 16kHz WAV，当前采样率: " + std::to_string(wave.value->sample_rate) +
                      "Hz");

  ConfigRoom<OfflineRecognizerConfigHead> config;
  config.head.feat_config = {16000, 80};
  auto& model_config = config.head.model_config;
  model_config.sense_voice = {model.c_str(), "auto", 1};
  model_config.tokens = tokens.c_str();
  model_config.num_threads = threads;  // 0: the library's own default
  model_config.debug = 0;
  Owned recognizer{
      guarded("创建 recognizer 失败", [&] { return api.CreateOfflineRecognizer(&config); },
              CauseGoes::apart),
      api.DestroyOfflineRecognizer};
  if (!recognizer.value) throw util::Error("创建 recognizer 失败");
  Owned stream{api.CreateOfflineStream(recognizer.value), api.DestroyOfflineStream};
  if (!stream.value) throw util::Error("创建 recognizer 失败");
  guarded("识别失败", [&] {
    api.AcceptWaveformOffline(stream.value, wave.value->sample_rate, wave.value->samples,
                              wave.value->num_samples);
    api.DecodeOfflineStream(recognizer.value, stream.value);
    return 0;
  });
  Owned result{api.GetOfflineStreamResult(stream.value), api.DestroyOfflineRecognizerResult};
  if (!result.value || !result.value->text) throw util::Error("获取识别结果失败");
  json::Json reply = json::Json::object();
  reply["ok"] = true;
  reply["text"] = std::string(result.value->text);
  return reply;
}

json::Json synthesize(const Api& api, const json::Json& request) {
  std::string model = text_of(request, "model", true);
  std::string voices = text_of(request, "voices");
  std::string tokens = text_of(request, "tokens");
  std::string data_dir = text_of(request, "dataDir");
  std::string dict_dir = text_of(request, "dictDir");
  std::string lexicon = text_of(request, "lexicon");
  std::string rule_fsts = text_of(request, "ruleFsts");
  double length_scale = number_of(request, "lengthScale", 1.0);
  int threads = int(number_of(request, "numThreads", 1));
  std::string text = text_of(request, "text", true);
  int sid = int(number_of(request, "sid", 0));
  double speed = number_of(request, "speed", 1.0);
  std::string output = text_of(request, "output", true);
  if (output.empty()) throw util::Error("output 不能为空");

  ConfigRoom<OfflineTtsConfig> config;
  auto& kokoro = config.head.model.kokoro;
  kokoro.model = model.c_str();
  kokoro.voices = voices.c_str();
  kokoro.tokens = tokens.c_str();
  kokoro.data_dir = data_dir.c_str();
  kokoro.length_scale = float(length_scale);
  kokoro.dict_dir = dict_dir.c_str();
  kokoro.lexicon = lexicon.c_str();
  config.head.model.num_threads = threads;
  config.head.rule_fsts = rule_fsts.c_str();
  Owned tts{guarded("创建语音合成模型失败", [&] { return api.CreateOfflineTts(&config); }),
            api.DestroyOfflineTts};
  if (!tts.value) throw util::Error("创建语音合成模型失败（模型配置无效或文件缺失）");
  Owned audio{
      guarded("语音合成失败",
              [&] { return api.OfflineTtsGenerate(tts.value, text.c_str(), sid, float(speed)); }),
      api.DestroyOfflineTtsGeneratedAudio};
  if (!audio.value || !audio.value->samples || audio.value->n <= 0)
    throw util::Error("语音合成没有生成音频");
  if (!api.WriteWave(audio.value->samples, audio.value->n, audio.value->sample_rate,
                     output.c_str()))
    throw util::Error("写入 WAV 失败: " + output);
  json::Json reply = json::Json::object();
  reply["ok"] = true;
  reply["sampleRate"] = audio.value->sample_rate;
  reply["samples"] = audio.value->n;
  return reply;
}

json::Json run(const std::string& mode) {
  if (mode != "asr" && mode != "tts") throw util::Error("未知的模式: " + mode);
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  json::Json request;
  try {
    request = json::parse(input);
  } catch (const std::exception& e) {
    throw util::Error(std::string("请求不是有效的 JSON: ") + e.what());
  }
  if (!request.is_object()) throw util::Error("请求必须是 JSON 对象");
  Api api = load_api();
  return mode == "asr" ? recognize(api, request) : synthesize(api, request);
}

}  // namespace
}  // namespace halcyra::helpers::sherpa

int main(int argc, char** argv) {
  using namespace halcyra;
  json::Json reply;
  try {
    reply = helpers::sherpa::run(argc > 1 ? argv[1] : "");
  } catch (const std::exception& e) {
    reply = json::Json::object();
    reply["ok"] = false;
    reply["error"] = std::string(e.what());
    if (const auto* step = dynamic_cast<const helpers::sherpa::StepFailure*>(&e))
      reply["cause"] = step->cause;
  }
  std::string line = json::dump(reply) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return 0;
}
