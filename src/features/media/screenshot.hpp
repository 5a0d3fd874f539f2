// Screenshots: the rows of the screenshots table, the capture of the X screen into a PNG of
// the data folder's "screenshots", the front end's screenshot preferences and the ways a
// stored screenshot leaves the application (a file, the clipboard).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "features/global_shortcuts/screenshot_capture.hpp"
#include "features/media/tools.hpp"
#include "json/json.hpp"
#include "json/record.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::media {

struct ScreenshotRecord {
  std::string id;
  std::string file_path;
  std::optional<std::string> project_id;
  std::string created_at;
};

struct ScreenshotSettings {
  std::optional<std::string> default_format;
  std::optional<std::uint8_t> default_quality;
  std::optional<std::string> save_path;
  std::optional<bool> auto_save;
  std::optional<bool> show_notification;
};

// The settings answered when the file is missing or unusable.
ScreenshotSettings default_screenshot_settings();

// --- store -----------------------------------------------------------------------------
std::vector<ScreenshotRecord> list_screenshots(db::Connection& db,
                                               const std::optional<std::string>& project_id);
// Records the path under a new id; answers the id.
std::string save_screenshot(db::Connection& db, const std::string& file_path,
                            const std::optional<std::string>& project_id);
void delete_screenshot(db::Connection& db, const std::string& id);
// The row's file, or none when there is no such row; a failed lookup throws.
std::optional<std::string> get_screenshot_file_path(const std::string& id);

// --- capture ---------------------------------------------------------------------------
using global_shortcuts::ScreenshotBounds;
using global_shortcuts::ScreenshotOptions;

// Reads the region tool's answer "x,y,w,h". Throws util::Error with the decline text.
ScreenshotBounds parse_region_answer(const std::string& output);
// Lets the user drag a rectangle with slop. Throws util::Error with the decline text.
ScreenshotBounds pick_screen_region(MediaChildren* children);
// Captures the rectangle the type and bounds name and writes it as an RGBA PNG to target.
// Throws util::Error with the decline text.
void capture_screen_to_png(const std::string& type, const std::optional<ScreenshotBounds>& bounds,
                           const std::filesystem::path& target, MediaChildren* children);
// The whole capture: declines answered as {success:false,error}, other failures thrown as
// app::CommandError or app::AppError.
json::Json take_screenshot(app::App& app, const ScreenshotOptions& options);

// --- settings --------------------------------------------------------------------------
std::filesystem::path screenshot_settings_path(app::App& app);
ScreenshotSettings read_screenshot_settings(app::App& app);
void write_screenshot_settings(app::App& app, const ScreenshotSettings& settings);

// --- export ----------------------------------------------------------------------------
// Each throws app::CommandError with the rejection text.
void copy_screenshot_file_to_clipboard(const std::string& file_path);
void copy_screenshot_file(const std::string& from, const std::string& to, bool create_parents);

}  // namespace halcyra::media

HALCYRA_RECORD(halcyra::media::ScreenshotRecord, "ScreenshotRecord", field("id", &T::id),
               field("file_path", &T::file_path), field("project_id", &T::project_id),
               field("created_at", &T::created_at));
HALCYRA_RECORD(halcyra::media::ScreenshotSettings, "ScreenshotSettings",
               field("defaultFormat", &T::default_format),
               field("defaultQuality", &T::default_quality), field("savePath", &T::save_path),
               field("autoSave", &T::auto_save), field("showNotification", &T::show_notification));
HALCYRA_RECORD(halcyra::global_shortcuts::ScreenshotBounds, "ScreenshotBounds", field("x", &T::x),
               field("y", &T::y), field("width", &T::width), field("height", &T::height));
HALCYRA_RECORD(halcyra::global_shortcuts::ScreenshotOptions, "ScreenshotOptions",
               field("type", &T::type), field("format", &T::format), field("bounds", &T::bounds));
