// The few parts of the sherpa-onnx C API (version 1.13.8) this helper uses, declared as that
// version lays them out. Only the members up to the last one we set must sit where the library
// reads them; members the library added after those are covered by zeroed room at the end of
// each configuration (ConfigRoom), and the library's own defaults apply to every zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace halcyra::helpers::sherpa {

inline constexpr const char* kSherpaVersion = "1.13.8";

struct FeatureConfig {
  std::int32_t sample_rate;
  std::int32_t feature_dim;
};

struct OfflineTransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};

struct OfflineSingleModelConfig {  // paraformer, nemo_ctc, tdnn: one model path each
  const char* model;
};

struct OfflineWhisperModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  const char* task;
  std::int32_t tail_paddings;
  std::int32_t enable_token_timestamps;
  std::int32_t enable_segment_timestamps;
};

struct OfflineSenseVoiceModelConfig {
  const char* model;
  const char* language;
  std::int32_t use_itn;
};

struct OfflineModelConfig {
  OfflineTransducerModelConfig transducer;
  OfflineSingleModelConfig paraformer;
  OfflineSingleModelConfig nemo_ctc;
  OfflineWhisperModelConfig whisper;
  OfflineSingleModelConfig tdnn;
  const char* tokens;
  std::int32_t num_threads;
  std::int32_t debug;
  const char* provider;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* telespeech_ctc;
  OfflineSenseVoiceModelConfig sense_voice;
  // Later model families follow in the library (moonshine, fire_red_asr, dolphin, ...); they
  // stay zero and are covered by the room at the end of the recognizer configuration.
};

// The recognizer configuration starts with the feature and model configurations; everything
// after the model configuration (language model, decoding method, hot words, rule FSTs, ...)
// is left zero, which the library turns into its defaults (scale 1.0, "greedy_search",
// 4 active paths). The room is far larger than the library's structure.
struct OfflineRecognizerConfigHead {
  FeatureConfig feat_config;
  OfflineModelConfig model_config;
};

struct OfflineTtsVitsModelConfig {
  const char* model;
  const char* lexicon;
  const char* tokens;
  const char* data_dir;
  float noise_scale;
  float noise_scale_w;
  float length_scale;
  const char* dict_dir;
};

struct OfflineTtsMatchaModelConfig {
  const char* acoustic_model;
  const char* vocoder;
  const char* lexicon;
  const char* tokens;
  const char* data_dir;
  float noise_scale;
  float length_scale;
  const char* dict_dir;
};

struct OfflineTtsKokoroModelConfig {
  const char* model;
  const char* voices;
  const char* tokens;
  const char* data_dir;
  float length_scale;
  const char* dict_dir;
  const char* lexicon;
  const char* lang;
};

struct OfflineTtsModelConfigHead {
  OfflineTtsVitsModelConfig vits;
  std::int32_t num_threads;
  std::int32_t debug;
  const char* provider;
  OfflineTtsMatchaModelConfig matcha;
  OfflineTtsKokoroModelConfig kokoro;
};

// The whole synthesis configuration: the model configuration holds further model families
// after Kokoro (left zero); the synthesis settings follow it at a fixed place.
inline constexpr std::size_t kTtsModelConfigSize = 0x1a0;

struct OfflineTtsConfig {
  OfflineTtsModelConfigHead model;
  unsigned char later_models[kTtsModelConfigSize - sizeof(OfflineTtsModelConfigHead)];
  const char* rule_fsts;
  std::int32_t max_num_sentences;
  const char* rule_fars;
  float silence_scale;
};

// Where 1.13.8 reads the members we set (checked against the library's own reads).
static_assert(offsetof(OfflineRecognizerConfigHead, model_config.tokens) == 0x68);
static_assert(offsetof(OfflineRecognizerConfigHead, model_config.num_threads) == 0x70);
static_assert(offsetof(OfflineRecognizerConfigHead, model_config.debug) == 0x74);
static_assert(offsetof(OfflineRecognizerConfigHead, model_config.sense_voice.model) == 0xa0);
static_assert(offsetof(OfflineRecognizerConfigHead, model_config.sense_voice.use_itn) == 0xb0);
static_assert(offsetof(OfflineTtsModelConfigHead, num_threads) == 0x38);
static_assert(offsetof(OfflineTtsModelConfigHead, kokoro.model) == 0x80);
static_assert(offsetof(OfflineTtsModelConfigHead, kokoro.length_scale) == 0xa0);
static_assert(offsetof(OfflineTtsModelConfigHead, kokoro.lang) == 0xb8);
static_assert(offsetof(OfflineTtsConfig, rule_fsts) == 0x1a0);
static_assert(offsetof(OfflineTtsConfig, silence_scale) == 0x1b8);

// A configuration inside zeroed room: the library may read members past the head.
template <class Head>
union ConfigRoom {
  Head head;
  unsigned char room[16384];
  ConfigRoom() { std::memset(room, 0, sizeof room); }
};

struct Wave {
  const float* samples;
  std::int32_t sample_rate;
  std::int32_t num_samples;
};

struct OfflineRecognizerResult {
  const char* text;  // the first member; the rest (timestamps, tokens, json, ...) is not read
};

struct GeneratedAudio {
  const float* samples;
  std::int32_t n;
  std::int32_t sample_rate;
};

// The library's functions, looked up by name once it is loaded.
struct Api {
  const char* (*GetVersionStr)();
  const Wave* (*ReadWave)(const char* filename);
  void (*FreeWave)(const Wave* wave);
  const void* (*CreateOfflineRecognizer)(const void* config);
  void (*DestroyOfflineRecognizer)(const void* recognizer);
  const void* (*CreateOfflineStream)(const void* recognizer);
  void (*DestroyOfflineStream)(const void* stream);
  void (*AcceptWaveformOffline)(const void* stream, std::int32_t sample_rate,
                                const float* samples, std::int32_t n);
  void (*DecodeOfflineStream)(const void* recognizer, const void* stream);
  const OfflineRecognizerResult* (*GetOfflineStreamResult)(const void* stream);
  void (*DestroyOfflineRecognizerResult)(const OfflineRecognizerResult* result);
  const void* (*CreateOfflineTts)(const void* config);
  void (*DestroyOfflineTts)(const void* tts);
  std::int32_t (*OfflineTtsSampleRate)(const void* tts);
  const GeneratedAudio* (*OfflineTtsGenerate)(const void* tts, const char* text, std::int32_t sid,
                                              float speed);
  void (*DestroyOfflineTtsGeneratedAudio)(const GeneratedAudio* audio);
  std::int32_t (*WriteWave)(const float* samples, std::int32_t n, std::int32_t sample_rate,
                            const char* filename);
};

}  // namespace halcyra::helpers::sherpa
