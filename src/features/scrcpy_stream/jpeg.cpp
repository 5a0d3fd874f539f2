#include "features/scrcpy_stream/jpeg.hpp"

#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "features/scrcpy_stream/recorder.hpp"
#include "features/scrcpy_stream/stream_threads.hpp"
#include "platform/process/child_process.hpp"
#include "platform/image/jpeg_size.hpp"
#include "platform/process/pipe_reader.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace halcyra::scrcpy_stream {

namespace {

constexpr std::size_t kErrorTail = 4000;

// What the video thread and the pipeline's threads share.
struct VideoPumpShared {
  std::atomic<std::uint32_t> width{0};
  std::atomic<std::uint32_t> height{0};
  std::atomic<std::uint64_t> bytes_fed{0};
  app::PoisonMutex<std::string> first_packet_note;
  app::PoisonMutex<std::string> decoder_error;
};

std::string snapshot(app::PoisonMutex<std::string>& text) {
  auto guard = text.try_lock_value();
  return guard ? **guard : std::string();
}

// The decoder's readers end with the decoder, whoever else holds its pipes.
void decoder_stderr_collector(int fd, std::shared_ptr<platform::ChildEndWatch> end,
                              std::shared_ptr<VideoPumpShared> shared) {
  platform::ChildPipeReader pipe(fd, std::move(end));
  char buf[1024];
  for (;;) {
    ssize_t n = pipe.read(buf, sizeof buf);
    if (n <= 0) break;
    auto chunk = util::to_valid_utf8(std::string_view(buf, static_cast<std::size_t>(n)));
    if (auto guard = shared->decoder_error.try_lock_value()) {
      (**guard) += chunk;
      keep_error_tail(**guard);
    }
  }
}

void jpeg_frame_reader(app::App& app, const std::string& scid, int fd,
                       std::shared_ptr<platform::ChildEndWatch> end,
                       std::shared_ptr<VideoPumpShared> shared, std::uint64_t video_buffer) {
  platform::ChildPipeReader pipe(fd, std::move(end));
  std::string buffer;
  char chunk[16384];
  for (;;) {
    ssize_t n = pipe.read(chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (auto& image : cut_jpeg_images(buffer)) {
      auto [w, h] = jpeg_frame_size(image);
      const std::uint32_t sw = shared->width;
      const std::uint32_t sh = shared->height;
      JpegFrame frame{scid, sw ? sw : w, sh ? sh : h, util::base64_encode(image)};
      if (video_buffer) std::this_thread::sleep_for(std::chrono::milliseconds(video_buffer));
      auto text = json::dump(json::encode(frame));
      if (auto guard = LatestFrameSlot::of(app).frame.try_lock_value()) **guard = std::move(frame);
      try {
        app.events().emit_text("scrcpy:frame", std::move(text));
      } catch (...) {
      }
    }
  }
}

std::optional<std::string> video_decode_loop(app::App& app, int fd,
                                             platform::ChildProcess& decoder,
                                             const std::string& scid, bool h264, bool not_annexb,
                                             VideoPumpShared& shared) {
  auto feed = [&](const std::string& chunk) -> std::optional<std::string> {
    if (int e = platform::write_to_child_input(decoder, chunk))
      return "写入解码器失败: " + std::string(std::strerror(e));
    shared.bytes_fed += chunk.size();
    recorder_push_video(app, scid, chunk);
    return std::nullopt;
  };
  VideoChunker chunker(app, scid, h264, not_annexb);
  return for_each_video_packet(fd, [&](VideoPacket& packet) -> std::optional<std::string> {
    if (packet.session_header) {
      if (packet.width && packet.height) {
        shared.width = packet.width;
        shared.height = packet.height;
      }
      return std::nullopt;
    }
    if (auto guard = shared.first_packet_note.try_lock_value(); guard && (**guard).empty())
      **guard = first_packet_note_text(packet.header, packet.payload);
    return chunker.take(packet, feed);
  });
}

}  // namespace

std::optional<JpegFrame> latest_frame(app::App& app, const std::string& scid) {
  auto guard = LatestFrameSlot::of(app).frame.try_lock_value();
  if (!guard || !**guard || (**guard)->scid != scid) return std::nullopt;
  return **guard;
}

std::vector<std::string> jpeg_decoder_arguments(const std::string& format) {
  return {"-hide_banner", "-loglevel", "error", "-probesize", "32768", "-analyzeduration", "0",
          "-flags", "low_delay", "-threads", "1", "-framerate", "60", "-f", format, "-i",
          "pipe:0", "-an", "-strict", "unofficial", "-f", "image2pipe", "-vcodec", "mjpeg",
          "-q:v", "8", "-flush_packets", "1", "pipe:1"};
}

std::pair<std::uint32_t, std::uint32_t> jpeg_frame_size(std::string_view jpeg) {
  return platform::jpeg_picture_size(jpeg).value_or(std::make_pair(0u, 0u));
}

std::vector<std::string> cut_jpeg_images(std::string& buffer) {
  std::vector<std::string> images;
  for (;;) {
    const auto start = buffer.find("\xFF\xD8");
    if (start == std::string::npos) break;
    const auto end = buffer.find("\xFF\xD9", start + 2);
    if (end == std::string::npos) break;
    images.push_back(buffer.substr(start, end + 2 - start));
    buffer.erase(0, end + 2);
  }
  return images;
}

std::string first_packet_note_text(const unsigned char* header, std::string_view payload) {
  static constexpr char kDigits[] = "0123456789abcdef";
  auto list = [](const unsigned char* bytes, std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out += ", ";
      out += kDigits[bytes[i] >> 4];
      out += kDigits[bytes[i] & 15];
    }
    return out + "]";
  };
  return "首包 " + list(header, 12) + " 数据 " +
         list(reinterpret_cast<const unsigned char*>(payload.data()),
              std::min<std::size_t>(payload.size(), 8));
}

std::string decoder_silence_message(std::uint64_t bytes_fed, const std::string& note,
                                    const std::string& decoder_error) {
  std::string message = bytes_fed == 0
                            ? std::string("手机没有送来画面数据")
                            : "解码器没有输出画面（已送入 " + std::to_string(bytes_fed) + " 字节）";
  if (!note.empty()) message += "，" + note;
  if (!decoder_error.empty()) message += ": " + decoder_error;
  return message;
}

void keep_error_tail(std::string& text) {
  if (text.size() <= kErrorTail) return;
  std::size_t cut = text.size() - kErrorTail;
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  text.erase(0, cut);
}

std::optional<std::string> jpeg_pipeline(app::App& app, const VideoStreamInput& input,
                                         const std::filesystem::path& ffmpeg,
                                         const std::string& format, bool h264, bool not_annexb) {
  platform::ChildOptions options;
  options.argv.push_back(ffmpeg.string());
  for (auto& a : jpeg_decoder_arguments(format)) options.argv.push_back(a);
  options.pipe_stdin = true;
  std::unique_ptr<platform::ChildProcess> child;
  try {
    child = std::make_unique<platform::ChildProcess>(platform::ChildProcess::spawn(options));
  } catch (const std::system_error& e) {
    return "启动 ffmpeg 失败: " + e.code().message();
  }
  if (child->stdin_fd() < 0) return std::string("ffmpeg 没有标准输入");
  if (child->stdout_fd() < 0) return std::string("ffmpeg 没有标准输出");
  if (child->stderr_fd() < 0) return std::string("ffmpeg 没有标准错误");
  auto shared = std::make_shared<VideoPumpShared>();
  auto [out_fd, err_fd] = child->release_output_fds();
  auto decoder_end = platform::ChildEndWatch::of(child->pid());
  std::thread collector(decoder_stderr_collector, err_fd, decoder_end, shared);
  const std::string scid = input.scid;
  auto& threads = StreamThreads::of(app);
  threads.start(scid, -1, [&app, &threads, scid, shared] {
    if (threads.wait_for_stop(scid, kPictureWatchdog)) return;
    if (latest_frame(app, scid)) return;
    emit_video_error(app, scid,
                     decoder_silence_message(shared->bytes_fed, snapshot(shared->first_packet_note),
                                             snapshot(shared->decoder_error)));
  });
  std::thread reader(jpeg_frame_reader, std::ref(app), scid, out_fd, decoder_end, shared,
                     input.video_buffer);
  auto error = video_decode_loop(app, input.fd, *child, scid, h264, not_annexb, *shared);
  child->close_stdin();
  try {
    child->wait();
  } catch (...) {
  }
  reader.join();
  collector.join();
  return error;
}

}  // namespace halcyra::scrcpy_stream
