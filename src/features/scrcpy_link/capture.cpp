#include "features/scrcpy_link/capture.hpp"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <memory>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/out_of_memory.hpp"
#include "app/poison_mutex.hpp"
#include "app/setup.hpp"
#include "features/adb/adb.hpp"
#include "features/scrcpy_link/shell.hpp"
#include "features/scrcpy_link/store.hpp"
#include "features/scrcpy_link/tasks.hpp"
#include "features/scrcpy_stream/ffmpeg.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/start_failure.hpp"
#include "platform/image/jpeg_encoder.hpp"
#include "platform/image/resize.hpp"
#include "platform/image/image_codec.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/file_names.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"
#include "util/time.hpp"

namespace halcyra::scrcpy_link {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::minutes kConvertLimit{10};

template <class Body>
LinkReply replying(Body&& body) {
  try {
    return body();
  } catch (const util::Error& e) {
    return link_error_reply(e.what());
  }
}

LinkReply output_reply(std::string output) {
  LinkReply reply;
  reply.success = true;
  reply.output = std::move(output);
  return reply;
}

bool ends_with_ascii_case(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() &&
         util::to_ascii_lower(text.substr(text.size() - tail.size())) == tail;
}

// A local file argument of adb or ffmpeg: one that begins with "-" would be read as an option.
std::string file_argument(const std::string& path) {
  return !path.empty() && path[0] == '-' ? "./" + path : path;
}

struct Recording {
  std::unique_ptr<platform::ChildProcess> recorder;
  std::string serial;
  std::string device_path;
  AdbTarget target;
};

// The one recording of the process. Its adb child is ended and reaped at a stop and when the
// application shuts down.
class RecordingSlot {
 public:
  explicit RecordingSlot(app::App& app) {
    app.on_shutdown([this] {
      if (auto slot = recording.try_lock_value(); slot && **slot) {
        end_recorder(***slot);
        (**slot).reset();
      }
    });
  }
  static RecordingSlot& of(app::App& app) { return app.state_or_make<RecordingSlot>(app); }
  static void end_recorder(Recording& r) {
    if (!r.recorder) return;
    r.recorder->kill_group(SIGTERM);
    // A recorder that does not go within a second is killed; either way it is reaped here.
    try {
      if (r.recorder->wait_for(std::chrono::seconds(1))) return;
    } catch (...) {
      return;
    }
    r.recorder->kill_group(SIGKILL);
    try {
      r.recorder->wait();
    } catch (...) {
    }
  }
  app::PoisonMutex<std::optional<Recording>> recording;
};

// "Physical size: 1080x2401" (or Override) as "1080x2400": both sides rounded down to even.
std::optional<std::string> record_size(const std::string& output) {
  std::string_view line = output;
  line = line.substr(0, line.find('\n'));
  for (std::string_view prefix : {"Physical size:", "Override size:"}) {
    if (line.substr(0, prefix.size()) != prefix) continue;
    auto rest = util::trim_unicode(line.substr(prefix.size()));
    auto x = rest.find('x');
    if (x == std::string_view::npos) return std::nullopt;
    auto w = util::parse_decimal_uint64(util::trim_unicode(rest.substr(0, x)), 100000);
    auto h = util::parse_decimal_uint64(util::trim_unicode(rest.substr(x + 1)), 100000);
    if (!w || !h) return std::nullopt;
    return std::to_string(*w / 2 * 2) + "x" + std::to_string(*h / 2 * 2);
  }
  return std::nullopt;
}

}  // namespace

std::string capture_device_png(app::App& app, const AdbTarget& target, const std::string& serial) {
  const auto device = require_device_serial(serial);
  auto run = adb::adb_binary_runner(app, target.host, target.port,
                                    {"-s", device, "exec-out", "screencap", "-p"});
  if (run.exit_code != 0 || run.timed_out) {
    auto text = adb::adb_output_text(run);
    throw util::Error(util::trim_unicode(text).empty() ? "截屏失败。" : text);
  }
  std::string not_whole;
  auto png = adb::screencap_png(run.stdout_bytes, not_whole);
  if (!png) throw util::Error(not_whole);
  return std::move(*png);
}

LinkReply screencap_reply(app::App& app, const AdbTarget& target, const std::string& serial) {
  return replying(
      [&] { return output_reply(util::base64_encode(capture_device_png(app, target, serial))); });
}

PreviewSize preview_size(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t w = width == 0 ? 1 : width;
  const std::uint64_t bound = std::max<std::uint64_t>(1, std::uint64_t(height) * kPreviewWidth / w);
  const double ratio =
      std::min(double(kPreviewWidth) / double(w), double(bound) / double(height == 0 ? 1 : height));
  auto side = [&](std::uint32_t v) {
    return std::max<std::uint32_t>(1, std::uint32_t(std::lround(double(v) * ratio)));
  };
  return {side(width), side(height)};
}

std::string preview_jpeg(const std::string& png) {
  platform::RgbaImage picture;
  try {
    picture = platform::decode_image_rgba(png);
  } catch (const util::Error& e) {
    throw util::Error(std::string("解码截屏失败: ") + e.what());
  }
  const auto size = preview_size(picture.width, picture.height);
  std::vector<std::uint8_t> rgb(std::size_t(size.width) * size.height * 3);
  platform::PixelsView view{reinterpret_cast<const std::uint8_t*>(picture.pixels.data()),
                            std::size_t(picture.width) * 4, picture.width, picture.height};
  platform::resample_pixels(view, size.width, size.height, platform::PixelOrder::rgbx,
                            platform::ResampleLayout::rgb, rgb.data());
  try {
    return platform::encode_jpeg_rgb(rgb.data(), size.width, size.height, 80);
  } catch (const std::exception& e) {
    throw util::Error(std::string("生成预览失败: ") + app::failure_text(e));
  }
}

std::string preview_file_name(const std::string& serial) {
  std::string name = serial;
  for (auto& c : name)
    if (c == '/' || c == '\0') c = '_';
  return name + ".jpg";
}

LinkReply save_bytes(const std::string& path, const std::string& data_base64) {
  return replying([&] {
    if (util::trim_unicode(path).empty()) return link_error_reply("没有保存路径。");
    std::string bytes;
    try {
      bytes = util::base64_decode(util::trim_unicode(data_base64));
    } catch (const std::exception& e) {
      return link_error_reply(std::string("图片数据无效: ") + app::failure_text(e));
    }
    const auto parent = fs::path(path).parent_path();
    std::error_code ec;
    if (!parent.empty() && !fs::is_directory(parent, ec)) return link_error_reply("本地目录不存在。");
    try {
      util::replace_file_atomically(path, bytes);
    } catch (const util::FileError& e) {
      return link_error_reply("保存失败: " + util::os_error_text(e.error_number()));
    }
    return link_ok_reply(path);
  });
}

LinkReply record_start(app::App& app, const AdbTarget& target, const std::string& serial) {
  return replying([&] {
    const auto device = require_device_serial(serial);
    auto slot = RecordingSlot::of(app).recording.try_lock_value();
    if (!slot) return link_error_reply("录屏状态不可用。");
    if (**slot) return link_error_reply("已有录屏在进行。");
    const std::string device_path =
        "/sdcard/Ferrowind_record_" + std::to_string(util::unix_millis()) + ".mp4";
    // Nothing may throw while the slot is held: a throw would leave it broken for good.
    std::filesystem::path adb_path;
    try {
      adb_path = adb::resolve_adb_path(app);
    } catch (const util::Error& e) {
      return link_error_reply(e.what());
    }
    const auto server = adb::resolve_adb_server(target.host, target.port);
    std::optional<std::string> size;
    bool probed = false;
    try {
      auto probe = adb::adb_runner_with(adb_path, server, {"-s", device, "shell", "wm size"},
                                        adb::kAdbRunnerLimit);
      probed = run_ended_well(probe);
      size = record_size(adb::adb_output_text(probe));
    } catch (const util::Error&) {
    }
    // The recorder is not waited for, so a device adb does not know would be answered as
    // recording. A size probe that ended well shows the device is there; otherwise adb is asked.
    if (!probed) {
      if (auto absent = device_absent_text(adb_path, server, device))
        return link_error_reply(*absent);
    }
    platform::ChildOptions options;
    options.argv = {util::path_text(adb_path)};
    for (auto& a : adb::adb_server_args(server)) options.argv.push_back(a);
    options.argv.push_back("-s");
    options.argv.push_back(device);
    for (const char* a : {"shell", "screenrecord", "--bit-rate", "4000000"})
      options.argv.push_back(a);
    if (size) {
      options.argv.push_back("--size");
      options.argv.push_back(*size);
    }
    options.argv.push_back(device_path);
    options.discard_output = true;
    options.group = platform::ChildOptions::Group::NewGroup;
    Recording recording;
    try {
      recording.recorder =
          std::make_unique<platform::ChildProcess>(platform::ChildProcess::spawn(options));
    } catch (const std::system_error& e) {
      return link_error_reply("启动录屏失败: " + e.code().message());
    }
    recording.serial = device;
    recording.device_path = device_path;
    recording.target = target;
    **slot = std::move(recording);
    return link_ok_reply(device_path);
  });
}

LinkReply record_stop(app::App& app, const std::string& path, std::optional<std::uint32_t> fps) {
  return replying([&] {
    // The path as named: "a.gif " is no GIF's name, and is never saved as "a.gif".
    const std::string save = util::name_as_given(path);
    const bool gif = ends_with_ascii_case(save, ".gif");
    if (!gif && !ends_with_ascii_case(save, ".mp4"))
      return link_error_reply("保存路径只能是 .mp4 或 .gif。");
    const std::uint32_t rate = fps.value_or(10);
    if (rate < 1 || rate > 60) return link_error_reply("GIF 帧率必须在 1 到 60 之间。");
    Recording recording;
    {
      auto slot = RecordingSlot::of(app).recording.try_lock_value();
      if (!slot) return link_error_reply("录屏状态不可用。");
      if (!**slot) return link_error_reply("当前没有录屏。");
      recording = std::move(***slot);
      (**slot).reset();
    }
    RecordingSlot::end_recorder(recording);
    const auto& t = recording.target;
    try {
      adb::adb_shell(app, t.host, t.port, recording.serial, "pkill -INT screenrecord");
    } catch (const util::Error&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    const auto local = link_data_dir(app) / "record-temp.mp4";
    auto pulled = adb::adb_runner(
        app, t.host, t.port,
        {"-s", recording.serial, "pull", recording.device_path, util::path_text(local)},
        adb::kAdbTransferLimit);
    if (pulled.exit_code != 0 || pulled.timed_out) {
      auto text = adb::adb_output_text(pulled);
      return link_error_reply(util::trim_unicode(text).empty()
                                  ? "失败，退出码 " + adb::exit_status_text(pulled.exit_code)
                                  : text);
    }
    try {
      adb::adb_shell(app, t.host, t.port, recording.serial,
                     "rm -f " + adb::device_quote(recording.device_path));
    } catch (const util::Error&) {
    }
    const auto ffmpeg = scrcpy_stream::find_ffmpeg();
    if (!ffmpeg) return link_error_reply("找不到 ffmpeg。");
    // Written beside the save path, which it takes only once the conversion ended well.
    std::optional<util::ProgramOutput> out;
    try {
      out.emplace(save);
    } catch (const util::Error& e) {
      return link_error_reply(std::string("转码失败: ") + e.what());
    }
    platform::ChildOptions options;
    options.argv = {util::path_text(*ffmpeg), "-y", "-i", util::path_text(local)};
    if (gif) {
      for (std::string a : {std::string("-vf"), "fps=" + std::to_string(rate), std::string("-c:v"),
                            std::string("gif")})
        options.argv.push_back(a);
    } else {
      options.argv.push_back("-vcodec");
      options.argv.push_back("libx264");
    }
    options.argv.push_back(file_argument(out->path().string()));
    platform::ChildResult result;
    try {
      result = platform::run_child_to_end(std::move(options), std::nullopt, kConvertLimit);
    } catch (const std::system_error& e) {
      return link_error_reply("转码失败: " + e.code().message());
    } catch (const util::Error& e) {
      return link_error_reply(std::string("转码失败: ") + e.what());
    }
    if (result.timed_out)
      return link_error_reply("转码失败: ffmpeg " +
                              platform::time_limit_failure_text(kConvertLimit, result.stderr_bytes,
                                                                result.stdout_bytes));
    if (result.exit_code != 0 || !out->wrote_anything()) {
      auto text =
          adb::trimmed_output_text(util::to_valid_utf8(result.stdout_bytes + result.stderr_bytes));
      return link_error_reply(util::trim_unicode(text).empty() ? "转码失败。" : text);
    }
    try {
      out->publish();
    } catch (const util::Error& e) {
      return link_error_reply(std::string("转码失败: ") + e.what());
    }
    return link_ok_reply(save);
  });
}

LinkReply device_preview(app::App& app, const AdbTarget& target, const std::string& serial,
                         bool refresh) {
  return replying([&]() -> LinkReply {
    const auto device = require_device_serial(serial);
    if (!refresh) {
      std::string recorded;
      try {
        recorded = store_get_preview_path(app, device);
      } catch (const util::Error&) {
      }
      std::error_code ec;
      if (!recorded.empty() && fs::is_regular_file(recorded, ec)) {
        try {
          return output_reply(util::base64_encode(util::read_file(recorded)));
        } catch (const util::FileError& e) {
          return link_error_reply("读取预览失败: " + util::os_error_text(e.error_number()));
        }
      }
    }
    const auto png = capture_device_png(app, target, device);
    const auto jpeg = preview_jpeg(png);
    const auto folder = link_data_dir(app) / "preview";
    const auto file = folder / preview_file_name(device);
    try {
      app::create_private_folder(folder);
      util::replace_file_atomically(file, jpeg);
    } catch (const util::FileError& e) {
      return link_error_reply("保存预览失败: " + util::os_error_text(e.error_number()));
    } catch (const std::exception& e) {
      return link_error_reply(std::string("保存预览失败: ") + app::failure_text(e));
    }
    store_set_preview_path(app, device, util::path_text(file));
    return output_reply(util::base64_encode(jpeg));
  });
}

}  // namespace halcyra::scrcpy_link
