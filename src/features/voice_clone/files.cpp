#include "features/voice_clone/files.hpp"

#include <optional>
#include <system_error>

#include "app/setup.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/start_failure.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

namespace halcyra::voice_clone {

namespace fs = std::filesystem;

namespace {

// The last component of a name, "/" and "\" both separating.
std::string_view last_name_component(std::string_view name) {
  auto cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// The component's extension: the text after its last "." unless that "." opens the name.
std::string_view name_extension(std::string_view component) {
  auto dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return component.substr(dot + 1);
}

void make_folder(const fs::path& folder, const std::string& prefix) {
  app::create_private_folder(folder);
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    if (!error) error = std::make_error_code(std::errc::not_a_directory);
    throw util::Error(prefix + util::os_error_text(error));
  }
}

bool is_ascii_stem_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool lies_under(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
    if (p == path.end() || *p != *f) return false;
  return p != path.end();
}

}  // namespace

VoiceCloneDirs voice_clone_dir_paths(const fs::path& data_dir) {
  fs::path audio = data_dir / "audio";
  return {audio / "voice-cloning", audio / "voice-cloning" / "source", audio / "voice-clone-img"};
}

VoiceCloneDirs voice_clone_dirs(const fs::path& data_dir) {
  VoiceCloneDirs dirs = voice_clone_dir_paths(data_dir);
  make_folder(dirs.source_dir, "创建音频目录失败: ");
  make_folder(dirs.image_dir, "创建图片目录失败: ");
  return dirs;
}

std::string new_short_id() {
  std::string id;
  for (char c : util::new_uuid_v4())
    if (c != '-') id += c;
  return id.substr(0, 12);
}

std::string sanitize_file_stem(std::string_view name) {
  std::string_view component = last_name_component(name);
  auto dot = component.rfind('.');
  if (dot != std::string_view::npos && dot != 0) component = component.substr(0, dot);
  std::string stem;
  for (std::size_t pos = 0; pos < component.size();) {
    unsigned char c = static_cast<unsigned char>(component[pos]);
    if (c < 0x80) {
      stem += is_ascii_stem_char(char(c)) ? char(c) : '_';
      ++pos;
    } else {
      util::decode_utf8(component, pos);  // one character, whatever its length
      stem += '_';
    }
  }
  auto first = stem.find_first_not_of('_');
  if (first == std::string::npos) return "file";
  stem = stem.substr(first, stem.find_last_not_of('_') - first + 1);
  return stem.substr(0, 48);
}

std::string audio_extension_for_format(std::string_view format) {
  std::string lower = util::to_ascii_lower(format);
  if (lower.find("mpeg") != std::string::npos || lower.find("mp3") != std::string::npos)
    return "mp3";
  if (lower.find("pcm") != std::string::npos) return "pcm";
  return "wav";
}

std::string voice_preview_text(std::string_view language, std::string_view name) {
  std::string voice(util::trim_unicode(name));
  if (voice.empty()) voice = "这个声音";
  std::string code = util::to_ascii_lower(language);
  if (code == "en") return "Hello, this is the preview audio generated for " + voice + ".";
  if (code == "ja") return voice + " の音色プレビューです。";
  if (code == "es") return "Hola, este es el audio de prueba generado para " + voice + ".";
  if (code == "id") return "Halo, ini adalah audio pratinjau yang dibuat untuk " + voice + ".";
  if (code == "pt") return "Olá, este é o áudio de demonstração gerado para " + voice + ".";
  if (code == "de") return "Hallo, dies ist die generierte Vorschau für " + voice + ".";
  if (code == "fr") return "Bonjour, ceci est l'audio d'aperçu généré pour " + voice + ".";
  return "你好，这是一段为" + voice + "生成的试听音频。";
}

std::string remote_voice_name(std::string_view name, std::string_view short_id) {
  return sanitize_file_stem(name).substr(0, 32) + "_" + std::string(short_id);
}

std::string_view strip_base64_head(std::string_view text) {
  auto head = text.find("base64,");
  if (head != std::string_view::npos) text = text.substr(head + 7);
  return util::trim_unicode(text);
}

fs::path save_base64_file(const VoiceCloneBinaryFilePayload& file, const fs::path& folder,
                          const std::string& stem, const std::string& default_extension) {
  make_folder(folder, "创建目录失败: ");
  std::string extension = util::to_ascii_lower(name_extension(last_name_component(file.name)));
  if (extension.empty()) {
    static const std::pair<const char*, const char*> kByMime[] = {
        {"audio/mpeg", "mp3"}, {"audio/mp3", "mp3"},   {"audio/wav", "wav"},
        {"audio/x-wav", "wav"}, {"audio/mp4", "m4a"},  {"audio/x-m4a", "m4a"},
        {"audio/aac", "aac"},   {"audio/ogg", "ogg"},  {"audio/webm", "webm"},
        {"audio/webm;codecs=opus", "webm"}, {"image/png", "png"}, {"image/jpeg", "jpg"},
        {"image/jpg", "jpg"},   {"image/gif", "gif"},  {"image/webp", "webp"}};
    std::string mime = util::to_ascii_lower(file.mime_type);
    for (const auto& [type, ext] : kByMime)
      if (mime == type) extension = ext;
    if (extension.empty()) extension = default_extension;
  }
  fs::path path = folder / (stem + "_" + sanitize_file_stem(file.name) + "." + extension);
  std::string bytes;
  try {
    bytes = util::base64_decode(strip_base64_head(file.base64));
  } catch (const util::Error& e) {
    throw util::Error(std::string("解析 base64 文件失败: ") + e.what());
  }
  try {
    util::write_file(path, bytes, true);
  } catch (const util::Error& e) {
    throw util::Error(std::string("写入文件失败: ") + e.what());
  }
  return path;
}

PreparedAudio ensure_clone_audio_format(const fs::path& input, const fs::path& folder,
                                        const std::string& stem,
                                        std::chrono::milliseconds time_limit) {
  std::string extension = util::to_ascii_lower(name_extension(input.filename().string()));
  if (extension == "wav" || extension == "mp3") return {input, extension};

  fs::path output = folder / (stem + "_converted.wav");
  // Written beside its name, which it takes only once the conversion ended well.
  std::optional<util::ProgramOutput> converted;
  try {
    converted.emplace(output);
  } catch (const util::Error& e) {
    throw util::Error(std::string("写入文件失败: ") + e.what());
  }
  platform::ChildOptions convert;
  convert.argv = {"ffmpeg", "-i", input.string(), "-ar", "24000", "-ac", "1", "-y",
                  converted->path().string()};
  // Its output is read only for why it failed: its reason lines and its last lines are kept.
  convert.keep_reasons_past_limit = true;
  convert.output_limit = platform::kReasonsOutputLimit;
  platform::ChildResult result;
  try {
    result = platform::run_child_to_end(convert, std::nullopt, time_limit);
  } catch (const std::system_error& e) {
    // Only a conversion that cannot start asks whether ffmpeg is there at all, so the
    // usual road starts one process, not two.
    platform::ChildOptions probe;
    probe.argv = {"ffmpeg", "-version"};
    probe.discard_output = true;
    try {
      platform::run_child_to_end(probe, std::nullopt, kFfmpegProbeLimit);
    } catch (const std::exception&) {
      throw util::Error("ffmpeg 未安装，无法处理当前音频格式");
    }
    throw util::Error(std::string("启动 ffmpeg 失败: ") + e.code().message());
  }
  if (result.timed_out)
    throw util::Error("ffmpeg 转换音频失败: " +
                      platform::time_limit_failure_text(time_limit, result.stderr_bytes,
                                                        result.stdout_bytes));
  if (result.exit_code != 0) throw util::Error("ffmpeg 转换音频失败");
  try {
    converted->publish();
  } catch (const util::Error& e) {
    throw util::Error(std::string("写入文件失败: ") + e.what());
  }
  return {output, "wav"};
}

void check_upload_size(const fs::path& path) {
  std::error_code error;
  auto size = fs::file_size(path, error);
  if (error) throw util::Error(util::os_error_text(error));
  if (size > kMaxUploadBytes) throw util::Error("GLM 上传音频不能超过 10MB");
}

bool is_inside_voice_folders(const fs::path& data_dir, const std::string& path) {
  std::error_code error;
  fs::path target = fs::canonical(fs::path(path), error);
  if (error || !fs::is_regular_file(target, error)) return false;
  VoiceCloneDirs dirs = voice_clone_dir_paths(data_dir);
  for (const fs::path& folder : {dirs.clone_dir, dirs.image_dir}) {
    fs::path real = fs::canonical(folder, error);
    if (!error && lies_under(target, real)) return true;
    error.clear();
  }
  return false;
}

void remove_voice_file(const fs::path& data_dir, const std::string& path) {
  std::error_code error;
  if (!fs::path(path).is_absolute() || !is_inside_voice_folders(data_dir, path)) return;
  fs::remove(fs::canonical(fs::path(path), error), error);
}

bool is_synthesis_audio_path(const fs::path& path) {
  std::error_code error;
  if (!path.is_absolute() || !path.has_parent_path()) return false;
  fs::path folder = fs::canonical(path.parent_path(), error);
  if (error || folder.filename() != "Audio" || folder.parent_path().filename() != "Assets")
    return false;
  // STEM_YYYY-MM-DDTHH-MM-SS.mmmZ.EXT
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string extension = name.substr(dot + 1);
  if (extension != "mp3" && extension != "pcm" && extension != "wav") return false;
  std::string_view rest(name.data(), dot);
  constexpr std::size_t kStampLength = 24;  // 2025-03-04T05-06-07.089Z
  if (rest.size() < kStampLength + 2 || rest[rest.size() - kStampLength - 1] != '_') return false;
  std::string_view stamp = rest.substr(rest.size() - kStampLength);
  std::string_view stem = rest.substr(0, rest.size() - kStampLength - 1);
  if (stem.size() > 48) return false;
  for (char c : stem)
    if (!is_ascii_stem_char(c)) return false;
  return all_digits(stamp.substr(0, 4)) && stamp[4] == '-' && all_digits(stamp.substr(5, 2)) &&
         stamp[7] == '-' && all_digits(stamp.substr(8, 2)) && stamp[10] == 'T' &&
         all_digits(stamp.substr(11, 2)) && stamp[13] == '-' && all_digits(stamp.substr(14, 2)) &&
         stamp[16] == '-' && all_digits(stamp.substr(17, 2)) && stamp[19] == '.' &&
         all_digits(stamp.substr(20, 3)) && stamp[23] == 'Z';
}

}  // namespace halcyra::voice_clone
