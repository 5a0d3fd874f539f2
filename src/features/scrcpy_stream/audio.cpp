#include "features/scrcpy_stream/audio.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>

#include "features/scrcpy_stream/ffmpeg.hpp"
#include "features/scrcpy_stream/ogg.hpp"
#include "features/scrcpy_stream/recorder.hpp"
#include "features/scrcpy_stream/socket_io.hpp"
#include "features/scrcpy_stream/stream_threads.hpp"
#include "platform/process/child_process.hpp"
#include "util/text.hpp"

namespace halcyra::scrcpy_stream {

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kMaxAudioPacket = 0x100000;

enum class Codec { Opus, Aac, Flac, Raw, Unknown };

Codec codec_of(std::string_view id) {
  if (id == "opus") return Codec::Opus;
  if (id == std::string_view("\0aac", 4)) return Codec::Aac;
  if (id == "flac") return Codec::Flac;
  if (id == std::string_view("\0raw", 4)) return Codec::Raw;
  return Codec::Unknown;
}

// The codec id as a name for messages: its four bytes without the NUL padding around the
// letters ("\0raw", "raw\0" both read "raw"); the name ends at the first NUL after them.
std::string codec_name(std::string_view id) {
  id.remove_prefix(std::min(id.find_first_not_of('\0'), id.size()));
  return util::to_valid_utf8(id.substr(0, id.find('\0')));
}

bool pulse_server_answers() {
  std::string path;
  if (const char* server = std::getenv("PULSE_SERVER")) {
    std::string_view s = server;
    if (s.starts_with("unix:")) path = std::string(s.substr(5));
  }
  if (path.empty()) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime) return false;
    path = std::string(runtime) + "/pulse/native";
  }
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

void emit_server_error(app::App& app, const AudioStreamInput& input, const std::string& message) {
  const std::string text =
      (input.fatal ? "音频失败，会话停止: " : "音频播放失败，画面继续: ") + message;
  try {
    app.events().emit("scrcpy:server-error",
                      json::Json{{"scid", input.scid}, {"message", text}, {"fatal", input.fatal}});
  } catch (...) {
  }
}

// Packet loop of both modes; no decoder without playback.
std::optional<std::string> audio_loop(app::App& app, const std::string& scid, int fd, Codec codec,
                                      platform::ChildProcess* decoder) {
  OggOpusWriter writer;
  std::string payload;
  for (;;) {
    unsigned char header[12];
    switch (read_exact(fd, reinterpret_cast<char*>(header), 12)) {
      case ReadEnd::Closed:
        return std::nullopt;
      case ReadEnd::Failed:
        return "读取音频包失败: " + errno_text();
      case ReadEnd::Done:
        break;
    }
    if (header[0] & 0x80) continue;
    const bool config = header[0] & 0x40;
    const std::uint32_t length = (std::uint32_t(header[8]) << 24) |
                                 (std::uint32_t(header[9]) << 16) |
                                 (std::uint32_t(header[10]) << 8) | header[11];
    if (length > kMaxAudioPacket) return "音频包过大: " + std::to_string(length);
    payload.assign(length, '\0');
    if (length > 0) switch (read_exact(fd, payload.data(), length)) {
        case ReadEnd::Closed:
          return std::string("读取音频数据失败: 音频连接已关闭");
        case ReadEnd::Failed:
          return "读取音频数据失败: " + errno_text();
        case ReadEnd::Done:
          break;
      }
    std::string chunk;
    switch (codec) {
      case Codec::Opus:
        // One page carries one packet whole; the device's encoder never comes near the limit.
        if (length > kOggPacketLimit) return "音频包过大: " + std::to_string(length);
        chunk = ogg_opus_packet_to_pages(writer, config, payload);
        break;
      case Codec::Aac:
        if (config) continue;
        if (length > kAdtsPacketLimit) return "音频包过大: " + std::to_string(length);
        chunk = adts_wrap_aac(payload);
        break;
      default:
        chunk = std::move(payload);
        break;
    }
    if (chunk.empty()) continue;
    if (decoder)
      if (int e = platform::write_to_child_input(*decoder, chunk))
        return "写入音频播放失败: " + std::string(std::strerror(e));
    recorder_push_audio(app, scid, chunk);
  }
}

std::optional<std::string> run_audio(app::App& app, const AudioStreamInput& input) {
  std::optional<std::filesystem::path> ffmpeg;
  if (input.playback && !(ffmpeg = find_ffmpeg())) return std::string("找不到 ffmpeg，无法播放音频。");
  if (!set_blocking(input.fd)) return "设置音频连接失败: " + errno_text();
  if (!set_read_timeout(input.fd, 20s)) return "设置音频读超时失败: " + errno_text();
  char id_bytes[4];
  switch (read_exact(input.fd, id_bytes, 4)) {
    case ReadEnd::Closed:
      return std::string("读取音频编码失败: 音频连接已关闭");
    case ReadEnd::Failed:
      return "读取音频编码失败: " + errno_text();
    case ReadEnd::Done:
      break;
  }
  const std::string id(id_bytes, 4);
  if (!set_read_timeout(input.fd, 0ms)) return "取消音频读超时失败: " + errno_text();
  if (id == std::string("\0\0\0\0", 4) || id == std::string("\0\0\0\x01", 4))
    return std::string("设备关闭了音频。");
  const Codec codec = codec_of(id);
  if (auto format = audio_format_name(id)) recorder_set_audio_format(app, input.scid, *format);
  if (!input.playback) return audio_loop(app, input.scid, input.fd, codec, nullptr);
  auto args = audio_playback_args(id, input.audio_buffer, input.audio_output_buffer,
                                  default_sound_output());
  if (!args) return "暂不播放该音频编码: " + codec_name(id);
  platform::ChildOptions options;
  options.argv.push_back(ffmpeg->string());
  options.argv.insert(options.argv.end(), args->begin(), args->end());
  options.pipe_stdin = true;
  options.discard_output = true;
  std::unique_ptr<platform::ChildProcess> child;
  try {
    child = std::make_unique<platform::ChildProcess>(platform::ChildProcess::spawn(options));
  } catch (const std::system_error& e) {
    return "启动音频播放失败: " + e.code().message();
  }
  if (child->stdin_fd() < 0) return std::string("音频播放没有输入");
  auto error = audio_loop(app, input.scid, input.fd, codec, child.get());
  child->close_stdin();
  int code = 0;
  try {
    code = child->wait();
  } catch (...) {
  }
  // A player that could not open the sound output may end before its input pipe fills: its
  // exit status is then the only sign that nothing was played.
  if (!error && code != 0) error = "音频播放进程退出: exit code: " + std::to_string(code);
  return error;
}

}  // namespace

SoundOutput default_sound_output() {
  return SoundOutput{pulse_server_answers() ? "pulse" : "alsa", "default"};
}

std::optional<std::string> audio_format_name(std::string_view id) {
  switch (codec_of(id)) {
    case Codec::Opus:
      return "ogg";
    case Codec::Aac:
      return "aac";
    case Codec::Flac:
      return "flac";
    case Codec::Raw:
      return "s16le";
    case Codec::Unknown:
      break;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> audio_playback_args(std::string_view codec_id,
                                                            std::uint64_t audio_buffer,
                                                            std::uint64_t audio_output_buffer,
                                                            const SoundOutput& output) {
  std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-fflags", "nobuffer"};
  if (audio_output_buffer != 0) {
    args.push_back("-max_delay");
    args.push_back(std::to_string(audio_output_buffer * 1000));
  }
  switch (codec_of(codec_id)) {
    case Codec::Opus:
      args.insert(args.end(), {"-f", "ogg"});
      break;
    case Codec::Aac:
      args.insert(args.end(), {"-f", "aac"});
      break;
    case Codec::Flac:
      args.insert(args.end(), {"-f", "flac"});
      break;
    case Codec::Raw:
      args.insert(args.end(), {"-f", "s16le", "-ar", "48000", "-ac", "2"});
      break;
    case Codec::Unknown:
      return std::nullopt;
  }
  args.insert(args.end(), {"-i", "pipe:0"});
  if (audio_buffer != 0) {
    args.push_back("-af");
    const auto n = std::to_string(audio_buffer);
    args.push_back("adelay=" + n + "|" + n);
  }
  args.insert(args.end(), {"-f", output.format, output.device});
  return args;
}

void run_audio_stream(app::App& app, const AudioStreamInput& input) {
  if (auto message = run_audio(app, input)) emit_server_error(app, input, *message);
}

void start_audio_stream(app::App& app, AudioStreamInput input) {
  const int fd = input.fd;
  const std::string scid = input.scid;
  StreamThreads::of(app).start(scid, fd,
                               [&app, input = std::move(input)] { run_audio_stream(app, input); });
}

}  // namespace halcyra::scrcpy_stream
