#include "features/app_menu/app_menu.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "app/app.hpp"
#include "app/blocking.hpp"
#include "app/errors.hpp"
#include "app/out_of_memory.hpp"
#include "app/window_chrome.hpp"
#include "platform/desktop/dialogs.hpp"
#include "records/db_client.hpp"
#include "util/error_texts.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/files_open.hpp"

namespace halcyra::app_menu {

namespace {

[[noreturn]] void fail(const std::string& text) {
  throw app::CommandError(text);
}

void emit_or_fail(app::App& app, const char* event, const json::Json& payload) {
  if (!app.emit(event, payload)) fail(app::kInvalidEventNameText);
}

// Reads the whole file as UTF-8 text; the failure's text otherwise.
std::string read_utf8_file(const std::string& path) {
  // A named pipe or a device is refused at once, never waited on.
  int fd = -1;
  try {
    fd = util::open_regular_file(path, O_RDONLY).release();
  } catch (const util::Error& e) {
    fail(std::string("读取 SQL 文件失败: ") + e.what());
  }
  std::string text;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      fail("读取 SQL 文件失败: " + util::os_error_text(error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!util::is_valid_utf8(text)) fail("读取 SQL 文件失败: stream did not contain valid UTF-8");
  return text;
}

// The dialog waits for the user and the file is read from disk, so both run off the loop.
void open_sql_file(app::App& app) {
  auto opened = app::run_blocking(app, []() -> std::optional<records::SqlFileOpened> {
    auto path = pick_file("SQL", {"sql"});
    if (!path) return std::nullopt;
    std::string content = read_utf8_file(*path);
    return records::SqlFileOpened{*path, std::move(content), file_name_or_path(*path)};
  });
  if (opened) emit_or_fail(app, records::SqlFileOpened::kEvent, json::encode(*opened));
}

void open_sqlite_file(app::App& app) {
  auto path = app::run_blocking(app, [] {
    return pick_file("SQLite", {"db", "sqlite", "sqlite3"});
  });
  if (!path) return;
  emit_or_fail(app, records::SqliteFileOpened::kEvent,
               json::encode(records::SqliteFileOpened{*path, file_name_or_path(*path)}));
}

void toggle_fullscreen(app::App& app, const std::string& label) {
  bool on = !app.windows().is_fullscreen(label).value_or(false);
  if (!app.windows().set_fullscreen(label, on)) fail(kWindowNotFoundText);
}

void zoom(app::App& app, const std::string& label) {
  bool ok = app.windows().is_maximized(label).value_or(false) ? app.windows().unmaximize(label)
                                                              : app.windows().maximize(label);
  if (!ok) fail(kWindowNotFoundText);
}

}  // namespace

std::string open_project_window(app::App& app) {
  app::WindowState window;
  window.label = "main-" + util::new_uuid_v4();
  window.url = "index.html";
  window.title = "Halcyra";
  window.init_scripts = {kNewWindowFlagScript};
  window.width = 1200;
  window.height = 800;
  window.min_width = 900;
  window.min_height = 600;
  window.decorations = false;
  window.drag_drop_handler = false;
  std::string label = window.label;
  try {
    app.windows().create(std::move(window));
  } catch (const std::exception& e) {
    fail(app::failure_text(e));
  }
  app.windows().set_focus(label);
  app::apply_window_chrome(app, label);
  return label;
}

void focus_window_by_label(app::App& app, const std::string& label) {
  if (!app.windows().exists(label)) fail("窗口不存在: " + label);
  app.windows().unminimize(label);
  if (!app.windows().show(label)) fail(kWindowNotFoundText);
  if (!app.windows().set_focus(label)) fail(kWindowNotFoundText);
}

void request_close(app::App& app, const std::string& label) {
  if (!app.windows().close(label)) fail(kWindowNotFoundText);
}

std::string file_name_or_path(std::string_view path) {
  std::string_view rest = path;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::size_t slash = rest.rfind('/');
  std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  if (name.empty() || name == ".." || name == "." || !util::is_valid_utf8(name))
    return std::string(path);
  return std::string(name);
}

std::optional<std::string> pick_file(const std::string& filter_name,
                                     const std::vector<std::string>& extensions) {
  static constexpr platform::DialogFailureTexts kTexts{
      "no file dialog is available: zenity was not found on PATH", "the file dialog failed: "};
  platform::FileDialog dialog;
  dialog.filters.push_back({filter_name, extensions});
  std::vector<std::string> chosen = platform::choose_files(dialog, kTexts);
  if (chosen.empty()) return std::nullopt;
  return chosen.front();
}

void run_menu_command(app::App& app, const std::string& calling_label, const std::string& id) {
  if (id == "file.newWindow") {
    open_project_window(app);
    return;
  }
  static constexpr std::string_view kFocusPrefix = "window.focus:";
  if (id.rfind(kFocusPrefix, 0) == 0) {
    std::string_view label = id;
    while (label.rfind(kFocusPrefix, 0) == 0) label.remove_prefix(kFocusPrefix.size());
    focus_window_by_label(app, std::string(label));
    return;
  }
  if (id == "db.query") return emit_or_fail(app, "db-client:menu-query", nullptr);
  if (id == "db.table") return emit_or_fail(app, "db-client:menu-table", nullptr);
  if (id == "db.newQuery") return emit_or_fail(app, "db-client:menu-new-query", nullptr);
  if (id == "db.connection") return emit_or_fail(app, "db-client:menu-connection", nullptr);
  if (id == "db.openSqlFile") return open_sql_file(app);
  if (id == "db.openSqliteFile") return open_sqlite_file(app);
  if (id == "view.reload") {
    app.windows().eval(calling_label, "location.reload()");
    return;
  }
  if (id == "view.toggleDevTools") return;
  if (id == "view.toggleFullscreen") return toggle_fullscreen(app, calling_label);
  if (id == "window.minimize") {
    if (!app.windows().minimize(calling_label)) fail(kWindowNotFoundText);
    return;
  }
  if (id == "window.zoom") return zoom(app, calling_label);
  if (id == "window.close" || id == "app.closeOrQuit") return request_close(app, calling_label);
  fail("Unknown menu command: " + id);
}

}  // namespace halcyra::app_menu
