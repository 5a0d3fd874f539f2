#include "features/remote_desktop/service/recording.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "app/app.hpp"
#include "app/setup.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/time.hpp"

namespace halcyra::remote_desktop {
namespace {

constexpr std::uint64_t kTotalFramesOffset = 48;
constexpr std::uint64_t kLengthOffset = 140;
constexpr std::uint64_t kMoviSizeOffset = 216;
constexpr std::uint64_t kMoviBase = kAviHeaderSize;

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void put_u16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

bool patch_u32(int fd, std::uint64_t offset, std::uint32_t value) {
  std::string bytes;
  put_u32(bytes, value);
  return ::pwrite(fd, bytes.data(), 4, static_cast<off_t>(offset)) == 4;
}

}  // namespace

std::string avi_header(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t buffer = std::uint64_t{width} * height * 3;
  const std::uint32_t suggested = buffer > std::numeric_limits<std::uint32_t>::max()
                                      ? std::numeric_limits<std::uint32_t>::max()
                                      : static_cast<std::uint32_t>(buffer);
  std::string h;
  h.reserve(kAviHeaderSize);
  h += "RIFF";
  put_u32(h, 0);
  h += "AVI LIST";
  put_u32(h, 192);
  h += "hdrlavih";
  put_u32(h, 56);
  put_u32(h, 100000);  // microseconds per frame
  put_u32(h, 0);
  put_u32(h, 0);
  put_u32(h, 0x110);  // has an index, interleaved
  put_u32(h, 0);      // total frames
  put_u32(h, 0);
  put_u32(h, 1);  // streams
  put_u32(h, suggested);
  put_u32(h, width);
  put_u32(h, height);
  h.append(16, '\0');
  h += "LIST";
  put_u32(h, 116);
  h += "strlstrh";
  put_u32(h, 56);
  h += "vidsMJPG";
  put_u32(h, 0);
  put_u16(h, 0);
  put_u16(h, 0);
  put_u32(h, 0);
  put_u32(h, 1);   // scale
  put_u32(h, 10);  // rate: 10 frames per second
  put_u32(h, 0);
  put_u32(h, 0);  // length in frames
  put_u32(h, 0);
  put_u32(h, 0);
  put_u32(h, 0);
  put_u16(h, 0);
  put_u16(h, 0);
  put_u16(h, static_cast<std::uint16_t>(width & 0xffff));
  put_u16(h, static_cast<std::uint16_t>(height & 0xffff));
  h += "strf";
  put_u32(h, 40);
  put_u32(h, 40);
  put_u32(h, width);
  put_u32(h, height);
  put_u16(h, 1);
  put_u16(h, 24);
  h += "MJPG";
  h.append(20, '\0');
  h += "LIST";
  put_u32(h, 0);  // size of the "movi" list
  h += "movi";
  return h;
}

SessionRecording::SessionRecording(app::App& app)
    : app_(app), folder_(app.paths().data_dir() / "remote-desktop" / "recordings") {}

SessionRecording::~SessionRecording() { stop(); }

SessionRecording& SessionRecording::of(app::App& app) {
  return app.state_or_make<SessionRecording>(app);
}

void SessionRecording::start() {
  std::lock_guard lock(mutex_);
  if (state_.phase != Phase::Idle) throw util::Error("已经在录制");
  app::create_private_folder(folder_);
  std::error_code error;
  if (!std::filesystem::is_directory(folder_, error)) {
    std::filesystem::create_directories(folder_, error);  // for the reason it cannot be made
    throw util::Error(
        "创建录制目录失败: " +
        util::os_error_text(error ? error : std::make_error_code(std::errc::not_a_directory)));
  }
  auto path = folder_ / ("remote-" + std::to_string(util::unix_millis()) + ".avi");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw util::Error("创建录制文件失败: " + util::os_error_text(errno));
  state_ = State{Phase::Armed, path, fd, {}, 0, 0, 0};
}

void SessionRecording::record_frame(std::string_view jpeg, std::uint32_t width,
                                    std::uint32_t height) {
  std::unique_lock lock(mutex_);
  if (state_.phase == Phase::Idle || state_.frame_count >= kRecordingFrameLimit) return;
  if (state_.phase == Phase::Writing && (width != state_.width || height != state_.height))
    return;
  auto report = [&](const std::string& prefix) {
    const std::string text = prefix + util::os_error_text(errno);
    lock.unlock();
    app_.emit("remote-desktop:error", json::Json(text));
  };
  if (state_.phase == Phase::Armed) {
    const std::string header = avi_header(width, height);
    if (::pwrite(state_.fd, header.data(), header.size(), 0) !=
        static_cast<ssize_t>(header.size())) {
      if (errno == 0) errno = EIO;
      return report("写入录制头失败: ");
    }
    ::lseek(state_.fd, static_cast<off_t>(header.size()), SEEK_SET);
    state_.width = width;
    state_.height = height;
    state_.phase = Phase::Writing;
  }
  const off_t position = ::lseek(state_.fd, 0, SEEK_CUR);
  if (position < 0) return report("定位录制文件失败: ");
  const std::size_t padded = jpeg.size() + (jpeg.size() % 2);
  std::string chunk = "00dc";
  put_u32(chunk, static_cast<std::uint32_t>(padded));
  chunk.append(jpeg);
  if (padded != jpeg.size()) chunk += '\0';
  try {
    util::write_all(state_.fd, chunk);
  } catch (const util::FileError& e) {
    errno = e.error_number();
    return report("写入画面失败: ");
  }
  state_.index += "00dc";
  put_u32(state_.index, 0x10);
  put_u32(state_.index, static_cast<std::uint32_t>(position - static_cast<off_t>(kMoviBase)));
  put_u32(state_.index, static_cast<std::uint32_t>(padded));
  if (++state_.frame_count < kRecordingFrameLimit) return;
  State full = std::move(state_);
  state_ = State{};
  lock.unlock();
  if (auto path = finish(std::move(full)))
    app_.emit("remote-desktop:notice", json::Json("录制已达到 1800 帧并保存: " + path->string()));
}

std::optional<std::filesystem::path> SessionRecording::stop() {
  State taken;
  {
    std::lock_guard lock(mutex_);
    taken = std::move(state_);
    state_ = State{};
  }
  if (taken.phase == Phase::Idle) return std::nullopt;
  return finish(std::move(taken));
}

bool SessionRecording::recording() {
  std::lock_guard lock(mutex_);
  return state_.phase != Phase::Idle;
}

std::optional<std::filesystem::path> SessionRecording::finish(State state) {
  if (state.frame_count == 0) {
    ::close(state.fd);
    std::error_code ignored;
    std::filesystem::remove(state.path, ignored);
    return std::nullopt;
  }
  const off_t chunks_end = ::lseek(state.fd, 0, SEEK_CUR);
  std::string index = "idx1";
  put_u32(index, static_cast<std::uint32_t>(state.index.size()));
  index += state.index;
  bool ok = chunks_end >= 0;
  try {
    if (ok) util::write_all(state.fd, index);
  } catch (const util::FileError&) {
    ok = false;
  }
  const off_t end = ok ? ::lseek(state.fd, 0, SEEK_CUR) : -1;
  ok = ok && end >= 0 && patch_u32(state.fd, 4, static_cast<std::uint32_t>(end - 8)) &&
       patch_u32(state.fd, kTotalFramesOffset, state.frame_count) &&
       patch_u32(state.fd, kLengthOffset, state.frame_count) &&
       patch_u32(state.fd, kMoviSizeOffset,
                 static_cast<std::uint32_t>(chunks_end - static_cast<off_t>(kMoviBase) + 4));
  ::close(state.fd);
  if (!ok) return std::nullopt;
  return state.path;
}

}  // namespace halcyra::remote_desktop
