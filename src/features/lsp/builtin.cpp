#include "features/lsp/builtin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "app/app.hpp"
#include "app/blocking.hpp"
#include "app/log.hpp"
#include "app/out_of_memory.hpp"
#include "app/resource_dir.hpp"
#include "app/setup.hpp"
#include "db/database.hpp"
#include "features/lsp/catalogue.hpp"
#include "platform/system/archive.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::lsp {

namespace fs = std::filesystem;

namespace {

struct LanguageExtensions {
  const char* language;
  std::vector<const char*> extensions;
};

const std::vector<LanguageExtensions>& extension_table() {
  static const std::vector<LanguageExtensions> table = {
      {"c", {".c"}},
      {"cpp", {".cpp", ".cc", ".cxx"}},
      {"css", {".css"}},
      {"go", {".go"}},
      {"html", {".html", ".htm"}},
      {"java", {".java"}},
      {"javascript", {".js", ".mjs"}},
      {"javascriptreact", {".jsx"}},
      {"json", {".json"}},
      {"jsonc", {".jsonc"}},
      {"kotlin", {".kt"}},
      {"less", {".less"}},
      {"markdown", {".md", ".markdown"}},
      {"php", {".php"}},
      {"python", {".py"}},
      {"ruby", {".rb"}},
      {"rust", {".rs"}},
      {"scala", {".scala"}},
      {"scss", {".scss"}},
      {"swift", {".swift"}},
      {"typescript", {".ts"}},
      {"typescriptreact", {".tsx"}},
      {"xml", {".xml"}},
      {"yaml", {".yaml", ".yml"}},
  };
  return table;
}

// A single folder name: not empty, ".", "..", no separator, no drive.
bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  return true;
}

std::string path_text(const fs::path& path) { return util::to_valid_utf8(path.native()); }

std::string error_text(const std::error_code& code) { return util::os_error_text(code); }

void remove_if_present(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) return;
  fs::remove_all(folder, ec);
  if (ec) throw util::Error("清理旧 LSP 扩展目录失败: " + error_text(ec));
}

void create_folder(const fs::path& folder) {
  app::create_private_folder(folder);
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    throw util::Error("创建 LSP 扩展目录失败: " +
                      (ec ? error_text(ec) : util::os_error_text(ENOTDIR)));
}

// The entry's name as components inside the archive, or none when it would leave the top
// (absolute, a drive, NUL, ".." above the top).
std::optional<std::vector<std::string>> contained_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.starts_with('/') || name.starts_with('\\')) return std::nullopt;
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;
  std::string text(name);
  for (char& c : text)
    if (c == '\\') c = '/';
  std::vector<std::string> parts;
  for (std::string_view part : util::split(text, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.emplace_back(part);
  }
  return parts;
}

// Opens (creating when missing) each folder of parts beneath the open folder, never
// following a link. Throws "创建目录失败: ...".
util::UniqueFd open_folders_beneath(int top, const std::vector<std::string>& parts,
                                    std::size_t count) {
  util::UniqueFd current(::dup(top));
  for (std::size_t i = 0; i < count; ++i) {
    const char* name = parts[i].c_str();
    if (::mkdirat(current.get(), name, 0755) != 0 && errno != EEXIST)
      throw util::Error("创建目录失败: " + util::os_error_text(errno));
    int next = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) throw util::Error("创建目录失败: " + util::os_error_text(errno));
    current.reset(next);
  }
  return current;
}

using EntryReader = std::function<std::size_t(char*, std::size_t)>;

void write_entry_beneath(int top, const std::vector<std::string>& parts,
                         const EntryReader& read) {
  util::UniqueFd folder = open_folders_beneath(top, parts, parts.size() - 1);
  util::UniqueFd file(::openat(folder.get(), parts.back().c_str(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file.valid()) throw util::Error("创建文件失败: " + util::os_error_text(errno));
  char buffer[64 * 1024];
  for (;;) {
    std::size_t n;
    try {
      n = read(buffer, sizeof buffer);
    } catch (const std::exception& e) {
      throw util::Error(std::string("写入文件失败: ") + app::failure_text(e));
    }
    if (n == 0) break;
    try {
      util::write_all(file.get(), std::string_view(buffer, n));
    } catch (const util::FileError& e) {
      throw util::Error("写入文件失败: " + util::os_error_text(e.error_number()));
    }
  }
}

platform::ZipReader open_archive(const fs::path& archive) {
  std::error_code ec;
  if (!fs::is_regular_file(archive, ec)) {
    int error = ec ? ec.value() : EISDIR;
    throw util::Error("打开内置 LSP zip 失败: " + util::os_error_text(error));
  }
  return platform::ZipReader::from_file(archive);
}

std::vector<platform::ArchiveEntry> read_directory(platform::ZipReader& reader) {
  try {
    return reader.list();
  } catch (const std::exception& e) {
    throw util::Error(std::string("读取内置 LSP zip 失败: ") + app::failure_text(e));
  }
}

// The first folder every entry lies in, or none.
std::optional<std::string> common_root(const std::vector<platform::ArchiveEntry>& entries) {
  std::optional<std::string> root;
  for (const auto& entry : entries) {
    std::string name = entry.name;
    for (char& c : name)
      if (c == '\\') c = '/';
    std::size_t slash = name.find('/');
    if (slash == 0) continue;
    // A file at the top is no common folder (its own name would be stripped to nothing).
    if (slash == std::string::npos) return std::nullopt;
    std::string first = name.substr(0, slash);
    if (!root)
      root = first;
    else if (*root != first)
      return std::nullopt;
  }
  return root;
}

void extract(const fs::path& archive, const fs::path& staging,
             const std::optional<std::string>& root) {
  platform::ZipReader reader = open_archive(archive);
  read_directory(reader);
  util::UniqueFd top(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top.valid()) throw util::Error("创建目录失败: " + util::os_error_text(errno));
  try {
    reader.for_each([&](const platform::ArchiveEntry& entry, const EntryReader& read) {
      if (entry.is_symlink) return;  // a link could point anywhere
      auto parts = contained_path(entry.name);
      if (!parts) return;
      if (root && !parts->empty() && parts->front() == *root) parts->erase(parts->begin());
      if (parts->empty()) return;
      bool folder = entry.is_directory || entry.name.ends_with('/') || entry.name.ends_with('\\');
      if (folder) {
        open_folders_beneath(top.get(), *parts, parts->size());
        return;
      }
      if (!entry.is_regular) return;
      write_entry_beneath(top.get(), *parts, read);
    });
  } catch (const util::Error&) {
    throw;
  } catch (const std::exception& e) {
    throw util::Error(std::string("读取 zip 条目失败: ") + app::failure_text(e));
  }
}

ExtensionJson read_manifest(const fs::path& staging) {
  fs::path file = staging / "extension.json";
  std::string text;
  try {
    text = util::read_file(file);
  } catch (const std::exception& e) {
    throw util::Error("读取 extension.json 失败 " + path_text(file) + ": " + app::failure_text(e));
  }
  if (!util::is_valid_utf8(text))
    throw util::Error("读取 extension.json 失败 " + path_text(file) +
                      ": stream did not contain valid UTF-8");
  try {
    return json::decode_text<ExtensionJson>(text);
  } catch (const std::exception& e) {
    throw util::Error(std::string("解析 extension.json 失败: ") + app::failure_text(e));
  }
}

// Element 1 of a command is joined to the plug-in folder only when it names a file there
// (not an option such as "--stdio").
bool names_plugin_file(const fs::path& folder, const std::string& arg) {
  if (arg.empty() || arg.starts_with('-')) return false;
  auto parts = contained_path(arg);
  if (!parts || parts->empty()) return false;
  std::error_code ec;
  return fs::is_regular_file(folder / arg, ec);
}

void register_builtin_plugin(const std::string& staging, const fs::path& extensions_dir,
                             const fs::path& staging_dir, const std::string& file_name,
                             const ExtensionJson& manifest) {
  if (util::trim_unicode(manifest.id).empty()) throw util::Error("extension.json 缺少 id");
  if (!is_plain_name(manifest.id))
    throw util::Error("extension.json 的 id 不是单个文件夹名: " + manifest.id);
  fs::path plugin_dir = staging_dir;
  if (manifest.id != staging) {
    plugin_dir = extensions_dir / manifest.id;
    remove_if_present(plugin_dir);
    std::error_code ec;
    fs::rename(staging_dir, plugin_dir, ec);
    if (ec) throw util::Error("重命名 LSP 扩展目录失败: " + error_text(ec));
  }
  db::with_database([&](db::Connection& db) {
    ensure_lsp_plugins_table(db);
    if (manifest.command.empty())
      throw util::Error("内置插件 " + manifest.id + " 缺少 command");
    if (manifest.languages.empty())
      throw util::Error("内置插件 " + manifest.id + " 缺少 languages");
    std::vector<std::string> command = manifest.command;
    std::string folder_text = path_text(plugin_dir);
    const std::string& program = command[0];
    if (!fs::path(program).is_absolute() &&
        (program.find_first_of("/\\") != std::string::npos || program.starts_with('.')))
      command[0] = folder_text + "/" + program;
    if (command.size() > 1 && !fs::path(command[1]).is_absolute() &&
        names_plugin_file(plugin_dir, command[1]))
      command[1] = folder_text + "/" + command[1];

    std::vector<std::string> extensions;
    auto add = [&](std::string value) {
      for (const auto& taken : extensions)
        if (taken == value) return;
      extensions.push_back(std::move(value));
    };
    if (manifest.file_extensions)
      for (const auto& item : *manifest.file_extensions) {
        std::string_view trimmed = util::trim_unicode(item);
        if (!trimmed.empty()) add(std::string(trimmed));
      }
    if (extensions.empty())
      for (const auto& language : manifest.languages)
        for (auto& extension : builtin_language_extensions(language)) add(extension);

    InstallPluginData row;
    row.id = manifest.id;
    row.title = manifest.name.value_or(manifest.id);
    row.description = manifest.description;
    row.install = "builtin://" + file_name;
    row.command = command[0];
    row.args = std::vector<std::string>(command.begin() + 1, command.end());
    row.language_id = manifest.languages[0];
    row.file_extensions = extensions;
    row.version = manifest.version;
    row.author = manifest.author;
    row.homepage = manifest.homepage;
    upsert_plugin(db, row, util::format_sql_datetime_utc(std::chrono::system_clock::now()));
  });
}

}  // namespace

std::vector<std::string> builtin_language_extensions(std::string_view language) {
  std::string lower = util::to_ascii_lower(language);
  for (const auto& row : extension_table())
    if (lower == row.language) return {row.extensions.begin(), row.extensions.end()};
  return {};
}

std::string staging_name(const std::string& file_name) {
  if (std::size_t cut = file_name.find("-v"); cut != std::string::npos)
    return file_name.substr(0, cut);
  std::string name = file_name;
  while (name.ends_with(".zip")) name.resize(name.size() - 4);
  return name;
}

void install_builtin_archive(const fs::path& archive, const fs::path& extensions_dir) {
  std::string file_name = archive.filename().native();
  if (!util::is_valid_utf8(file_name)) file_name = "builtin-lsp.zip";
  std::string staging = staging_name(file_name);
  if (!is_plain_name(staging))
    throw util::Error("内置 LSP 插件目录名无效: " + staging);
  fs::path staging_dir = extensions_dir / staging;
  remove_if_present(staging_dir);
  create_folder(staging_dir);

  platform::ZipReader reader = open_archive(archive);
  std::optional<std::string> root = common_root(read_directory(reader));
  extract(archive, staging_dir, root);
  ExtensionJson manifest = read_manifest(staging_dir);
  try {
    register_builtin_plugin(staging, extensions_dir, staging_dir, file_name, manifest);
  } catch (const db::SqliteError& e) {
    throw util::Error(e.what());
  }
}

void lsp_install_builtin_plugins(app::App& app) {
  std::optional<std::string> resources = app::resolve_resource_dir(app);
  std::optional<fs::path> source;
  if (resources) {
    for (fs::path candidate : {fs::path(*resources) / "resources" / "bin" / "builtin-lsp",
                               fs::path(*resources) / "bin" / "builtin-lsp"}) {
      std::error_code ec;
      if (fs::exists(candidate, ec)) {
        source = candidate;
        break;
      }
    }
  }
  if (!source) {
    app::log::warn("[LSP] builtin-lsp resource dir not found");
    return;
  }
  fs::path extensions_dir = app.paths().data_dir() / "extensions";
  create_folder(extensions_dir);

  std::error_code ec;
  fs::directory_iterator it(*source, ec);
  if (ec) throw util::Error("读取 builtin-lsp 目录失败: " + error_text(ec));
  std::vector<std::string> installed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw util::Error("读取 builtin-lsp 条目失败: " + error_text(ec));
    const fs::path& archive = it->path();
    if (archive.extension() != ".zip") continue;
    std::string file_name = archive.filename().native();
    if (!util::is_valid_utf8(file_name)) file_name = "builtin-lsp.zip";
    try {
      install_builtin_archive(archive, extensions_dir);
      installed.push_back(file_name);
    } catch (const std::exception& e) {
      app::log::warn("[LSP] install builtin plugin failed " + file_name + ": " +
                     app::failure_text(e));
    }
  }
  if (ec) throw util::Error("读取 builtin-lsp 条目失败: " + error_text(ec));
  if (!installed.empty()) {
    std::string names;
    for (std::size_t i = 0; i < installed.size(); ++i) names += (i ? ", " : "") + installed[i];
    app::log::info("[LSP] builtin plugins installed: " + names);
  }
}

void register_lsp_startup(app::StartupSteps& steps) {
  steps.add({"builtin LSP plugins", app::StartupPhase::Late, 10, [](app::App& app) {
               app.spawn([&app] {
                 app::run_blocking(app, [&app] {
                   app::log::info("[LSP] builtin plugin install started");
                   app::warn_on_failure("builtin LSP plugins install failed: ",
                                        [&app] { lsp_install_builtin_plugins(app); });
                   app::log::info("[LSP] builtin plugin install finished");
                 });
               });
             }});
}

}  // namespace halcyra::lsp
