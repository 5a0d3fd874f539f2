#include "features/media/screenshot.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "app/app.hpp"
#include "app/errors.hpp"
#include "app/out_of_memory.hpp"
#include "app/setup.hpp"
#include "app/store_files.hpp"
#include "db/database.hpp"
#include "platform/process/child_process.hpp"
#include "platform/desktop/clipboard.hpp"
#include "platform/image/image_codec.hpp"
#include "platform/desktop/screen_capture.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"
#include "util/time.hpp"

namespace halcyra::media {

namespace fs = std::filesystem;

ScreenshotSettings default_screenshot_settings() {
  return {std::string("png"), std::uint8_t{90}, std::nullopt, true, true};
}

// --- store -----------------------------------------------------------------------------

namespace {

ScreenshotRecord read_record(const db::Row& row) {
  return {row.get<std::string>(0), row.get<std::string>(1), row.get<std::optional<std::string>>(2),
          row.get<std::string>(3)};
}

}  // namespace

std::vector<ScreenshotRecord> list_screenshots(db::Connection& db,
                                               const std::optional<std::string>& project_id) {
  if (project_id) {
    auto statement = db.prepare_cached(
        "SELECT id, file_path, project_id, created_at FROM screenshots WHERE project_id = ?1 "
        "ORDER BY created_at DESC");
    statement->bind_all(*project_id);
    return statement->query_map(read_record);
  }
  auto statement = db.prepare_cached(
      "SELECT id, file_path, project_id, created_at FROM screenshots ORDER BY created_at DESC");
  return statement->query_map(read_record);
}

std::string save_screenshot(db::Connection& db, const std::string& file_path,
                            const std::optional<std::string>& project_id) {
  std::string id = util::new_uuid_v4();
  db.execute("INSERT INTO screenshots (id, file_path, project_id) VALUES (?1, ?2, ?3)", id,
             file_path, project_id);
  return id;
}

void delete_screenshot(db::Connection& db, const std::string& id) {
  db.execute("DELETE FROM screenshots WHERE id = ?1", id);
}

std::optional<std::string> get_screenshot_file_path(const std::string& id) {
  try {
    return db::with_database([&](db::Connection& db) -> std::optional<std::string> {
      auto statement = db.prepare_cached("SELECT file_path FROM screenshots WHERE id = ?1");
      statement->bind_all(id);
      auto rows = statement->query_map([](const db::Row& row) { return row.get<std::string>(0); });
      if (rows.empty()) return std::nullopt;
      return rows.front();
    });
  } catch (const db::SqliteError& e) {
    // A failed lookup is no missing screenshot: the command rejects with it.
    throw app::AppError::database(e.what());
  }
}

// --- capture ---------------------------------------------------------------------------

ScreenshotBounds parse_region_answer(const std::string& output) {
  std::string text = util::to_valid_utf8(output);
  std::optional<std::string> line;
  for (auto& piece : util::split(text, '\n')) {
    std::string l(piece);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!util::trim_unicode(l).empty()) {
      line = l;
      break;
    }
  }
  if (!line) throw util::Error("Windows 区域选择未返回 bounds");
  std::vector<std::int32_t> numbers;
  for (auto& piece : util::split(*line, ',')) {
    auto value = util::parse_decimal_int64(util::trim_unicode(piece));
    if (!value || *value < INT32_MIN || *value > INT32_MAX)
      throw util::Error("Windows 区域选择 bounds 解析失败");
    numbers.push_back(static_cast<std::int32_t>(*value));
  }
  if (numbers.size() != 4) throw util::Error("Windows 区域选择 bounds 格式错误");
  return {numbers[0], numbers[1], numbers[2], numbers[3]};
}

ScreenshotBounds pick_screen_region(MediaChildren* children) {
  MediaRun run;
  try {
    run = run_media_child(children, {"slop", "-q", "-f", "%x,%y,%w,%h"}, {});
  } catch (const std::system_error& e) {
    throw util::Error("调用 Windows 区域选择失败: " + util::os_error_text(e.code()));
  }
  if (run.exit_code != 0) {
    // slop's own cancel (Escape, right click) reads as the capture's cancel text.
    std::string text = trimmed_stderr_or(run.err, "区域截图已取消");
    if (text.find("Selection was cancelled") != std::string::npos) text = "区域截图已取消";
    throw util::Error(text);
  }
  return parse_region_answer(run.out);
}

void capture_screen_to_png(const std::string& type, const std::optional<ScreenshotBounds>& bounds,
                           const fs::path& target, MediaChildren* children) {
  std::int64_t x = 0, y = 0, w = 0, h = 0;
  std::optional<platform::X11Screen> screen;
  auto open_screen = [&] {
    if (screen) return;
    try {
      screen.emplace();
    } catch (const std::exception& e) {
      throw util::Error(std::string("获取屏幕 DC 失败: ") + app::failure_text(e));
    }
  };
  if (bounds) {
    if (bounds->width < 1 || bounds->height < 1) throw util::Error("区域截图尺寸必须大于 0");
    x = bounds->x;
    y = bounds->y;
    w = bounds->width;
    h = bounds->height;
  } else if (type == "region") {
    ScreenshotBounds picked = pick_screen_region(children);
    x = picked.x;
    y = picked.y;
    w = picked.width;
    h = picked.height;
  } else {
    open_screen();
    std::vector<platform::ScreenMonitor> monitors;
    try {
      monitors = screen->monitors();
    } catch (const std::exception& e) {
      throw util::Error(std::string("获取屏幕 DC 失败: ") + app::failure_text(e));
    }
    // The virtual screen: the bounding box of every monitor.
    bool first = true;
    std::int64_t right = 0, bottom = 0;
    for (const auto& m : monitors) {
      std::int64_t mr = m.x + static_cast<std::int64_t>(m.width);
      std::int64_t mb = m.y + static_cast<std::int64_t>(m.height);
      if (first || m.x < x) x = m.x;
      if (first || m.y < y) y = m.y;
      if (first || mr > right) right = mr;
      if (first || mb > bottom) bottom = mb;
      first = false;
    }
    w = right - x;
    h = bottom - y;
  }
  if (w <= 0 || h <= 0) throw util::Error("截图尺寸必须大于 0");
  open_screen();
  platform::ScreenPixels pixels;
  try {
    pixels = screen->grab(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                          static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  } catch (const std::exception& e) {
    throw util::Error(std::string("复制屏幕像素失败: ") + app::failure_text(e));
  }
  if (!pixels.data || pixels.width != w || pixels.height != h)
    throw util::Error("读取截图像素失败");
  platform::RgbaImage image;
  image.width = pixels.width;
  image.height = pixels.height;
  image.pixels.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  auto* out = reinterpret_cast<unsigned char*>(image.pixels.data());
  for (std::uint32_t row = 0; row < pixels.height; ++row) {
    const std::uint8_t* in = pixels.data + row * pixels.stride;
    for (std::uint32_t col = 0; col < pixels.width; ++col, in += 4, out += 4) {
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
      out[3] = 255;
    }
  }
  try {
    util::replace_file_atomically(target, platform::encode_png(image), true);
  } catch (const std::exception& e) {
    throw util::Error(std::string("保存 Windows 截图失败: ") + app::failure_text(e));
  }
}

json::Json take_screenshot(app::App& app, const ScreenshotOptions& options) {
  std::string format = util::unicode_lower(options.format.value_or("png"));
  auto declined = [](const std::string& text) {
    json::Json answer = json::Json::object();
    answer["success"] = false;
    answer["error"] = text;
    return answer;
  };
  if (format != "png") return declined("当前截图实现仅支持 png");
  fs::path folder = app.paths().data_dir() / "screenshots";
  app::create_private_folder(folder);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    int error = ::mkdir(folder.c_str(), 0700) == 0 ? EEXIST : errno;
    throw app::CommandError("创建截图目录失败: " + util::os_error_text(error));
  }
  std::string id = util::new_uuid_v4();
  fs::path target = folder / (id + ".png");
  std::string type = options.type.value_or("fullscreen");
  if (type != "fullscreen" && type != "window" && type != "editor" && type != "region")
    return declined("不支持的截图类型: " + type);
  try {
    capture_screen_to_png(type, options.bounds, target, &MediaChildren::of(app));
  } catch (const util::Error& e) {
    return declined(e.what());
  }
  std::string bytes;
  try {
    bytes = util::read_file(target);
  } catch (const util::FileError& e) {
    throw app::CommandError("读取截图文件失败: " + util::os_error_text(e.error_number()));
  }
  std::string path_text = util::path_text(target);
  try {
    db::with_database([&](db::Connection& db) {
      db.execute("INSERT INTO screenshots (id, file_path, project_id) VALUES (?1, ?2, NULL)", id,
                 path_text);
    });
  } catch (const db::SqliteError& e) {
    throw app::AppError::database(e.what());
  }
  json::Json data = json::Json::object();
  data["base64"] = util::base64_encode(bytes);
  data["size"] = bytes.size();
  data["format"] = "png";
  data["timestamp"] = util::format_rfc3339_utc_offset(std::chrono::system_clock::now());
  json::Json answer = json::Json::object();
  answer["success"] = true;
  answer["screenshotId"] = id;
  answer["data"] = std::move(data);
  return answer;
}

// --- settings --------------------------------------------------------------------------

fs::path screenshot_settings_path(app::App& app) {
  return app.paths().data_dir() / "screenshot-settings.json";
}

// A file that cannot be read as settings reads as the defaults; it is set aside first, so the
// next save does not write over it.
ScreenshotSettings read_screenshot_settings(app::App& app) {
  const fs::path path = screenshot_settings_path(app);
  try {
    std::string text = util::read_file(path);
    if (!util::is_valid_utf8(text)) throw util::Error("stream did not contain valid UTF-8");
    json::Json value = json::parse(text);
    if (!value.is_object()) throw util::Error("invalid type: expected a map");
    return json::decode<ScreenshotSettings>(value);
  } catch (const util::FileError& e) {
    if (e.error_number() == ENOENT) return default_screenshot_settings();
  } catch (const std::exception&) {
  }
  try {
    app::set_aside_damaged_store(path);
  } catch (const util::FileError&) {
    // Not moved (gone meanwhile, or the folder is read-only): the defaults still stand.
  }
  return default_screenshot_settings();
}

void write_screenshot_settings(app::App& app, const ScreenshotSettings& settings) {
  fs::path path = screenshot_settings_path(app);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw app::CommandError("创建设置目录失败: " + util::os_error_text(ec));
  try {
    util::replace_file_atomically(path, json::dump_pretty(json::encode(settings)));
  } catch (const util::FileError& e) {
    throw app::CommandError("保存截图设置失败: " + util::os_error_text(e.error_number()));
  }
}

// --- export ----------------------------------------------------------------------------

void copy_screenshot_file_to_clipboard(const std::string& file_path) {
  std::string bytes;
  try {
    bytes = util::read_file(file_path);
  } catch (const util::FileError& e) {
    throw app::CommandError("读取截图文件失败: " + util::os_error_text(e.error_number()));
  }
  // The format is told by the content: only PNG is known here, the one the capture writes.
  static constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
  if (bytes.compare(0, kPngSignature.size(), kPngSignature) != 0)
    throw app::CommandError("解析截图图片失败: The image format could not be determined");
  try {
    platform::decode_png(bytes);
  } catch (const std::exception& e) {
    throw app::CommandError(std::string("解析截图图片失败: ") + app::failure_text(e));
  }
  try {
    platform::write_clipboard("image/png", bytes);
  } catch (const std::exception& e) {
    throw app::CommandError(std::string("写入剪贴板失败: ") + app::failure_text(e));
  }
}

void copy_screenshot_file(const std::string& from, const std::string& to, bool create_parents) {
  std::error_code ec;
  if (create_parents) {
    fs::path parent = fs::path(to).parent_path();
    if (!parent.empty()) {
      fs::create_directories(parent, ec);
      if (ec) throw app::CommandError("创建保存目录失败: " + util::os_error_text(ec));
    }
  }
  // The copy replaces the destination whole or not at all.
  try {
    util::replace_file_atomically(to, util::read_file(from));
  } catch (const util::FileError& e) {
    throw app::CommandError(std::string("保存截图失败: ") + e.what());
  }
}

}  // namespace halcyra::media
