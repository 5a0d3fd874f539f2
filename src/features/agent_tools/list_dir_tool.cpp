#include "features/agent_tools/list_dir_tool.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <vector>

#include "features/agent_tools/file_support.hpp"
#include "util/error_texts.hpp"
#include "util/file_names.hpp"
#include "util/text.hpp"

namespace halcyra::agent_tools {

namespace fs = std::filesystem;

namespace {

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

constexpr std::array<std::string_view, 13> kIgnoredDirs = {
    "node_modules", ".git", "dist", "build", ".next", "tmp", "out",
    "logs", "temp", ".idea", ".vscode", "coverage", ".nyc_output"};

constexpr std::array<std::string_view, 19> kKeyFiles = {
    "package.json", "package-lock.json", "yarn.lock",     "Cargo.toml",      "go.mod",
    "pom.xml",      "build.gradle",      "composer.json", "requirements.txt", "Makefile",
    "Dockerfile",   ".dockerignore",     ".gitignore",    ".env",            ".env.local",
    ".env.production", ".babelrc",       ".prettierrc",   ".eslintrc.js"};

constexpr std::array<std::string_view, 60> kCodeExtensions = {
    ".c",     ".h",      ".m",     ".r",     ".js",    ".ts",    ".py",    ".go",    ".rs",
    ".rb",    ".cs",     ".sh",    ".db",    ".kt",    ".mm",    ".hs",    ".ml",    ".fs",
    ".jl",    ".pl",     ".el",    ".jsx",   ".tsx",   ".vue",   ".css",   ".php",   ".cpp",
    ".hpp",   ".zsh",    ".ps1",   ".bat",   ".cmd",   ".yml",   ".xml",   ".ini",   ".sql",
    ".elm",   ".clj",    ".fsx",   ".lua",   ".vim",   ".html",  ".scss",  ".sass",  ".less",
    ".styl",  ".java",   ".bash",  ".fish",  ".json",  ".yaml",  ".toml",  ".conf",  ".dart",
    ".cljs",  ".swift",  ".scala", ".config", ".sqlite", ".groovy"};

// Folders that counting skips with everything below them (hidden ones never get this far).
constexpr std::array<std::string_view, 8> kCountSkippedDirs = {
    "tmp", "out", "dist", "logs", "temp", "build", "coverage", "node_modules"};

struct Entry {
  std::string name;
  std::string detail;
  bool is_directory = false;
};

std::string failure_text(const std::string& reason) {
  return std::string(kQueryFailed) + reason;
}

ListDirResult failure(const std::string& reason) {
  return ListDirResult{false, failure_text(reason), ""};
}

// Characters of UTF-8 text.
std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

std::string padded(const std::string& text, std::size_t width) {
  std::size_t chars = character_count(text);
  return chars >= width ? text : text + std::string(width - chars, ' ');
}

}  // namespace

bool is_ignored_listing_dir(std::string_view name) { return listed(kIgnoredDirs, name); }
bool is_key_project_file(std::string_view name) { return listed(kKeyFiles, name); }
bool is_code_file_extension(std::string_view extension) {
  return listed(kCodeExtensions, extension);
}

std::string format_file_size(std::uint64_t bytes) {
  if (bytes == 0) return "0 bytes";
  static const char* kUnits[] = {"bytes", "KB", "MB", "GB"};
  double e = std::floor(std::log(static_cast<double>(bytes)) / 6.931471805599453);
  unsigned power = e < 0 ? 0 : static_cast<unsigned>(e);
  if (power > 3) power = 3;
  double value = static_cast<double>(bytes) / std::pow(1024.0, power);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f %s", value, kUnits[power]);
  return buffer;
}

std::pair<std::uint64_t, std::uint64_t> count_listing_children(const fs::path& dir) {
  std::uint64_t files = 0;
  std::uint64_t dirs = 0;
  DIR* handle = ::opendir(dir.c_str());
  if (!handle) return {0, 0};
  while (dirent* entry = ::readdir(handle)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name.front() == '.') continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::lstat((dir / std::string(name)).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      if (listed(kCountSkippedDirs, name)) continue;
      auto [below_files, below_dirs] = count_listing_children(dir / std::string(name));
      dirs += 1 + below_dirs;
      files += below_files;
    } else {
      ++files;
    }
  }
  ::closedir(handle);
  return {files, dirs};
}

ListDirResult list_dir_core(const std::string& project_path,
                            const std::optional<std::string>& file_path) {
  std::string project = util::name_as_given(project_path);
  if (project.empty()) return failure("缺少 project_path，无法定位项目根目录");
  std::string file = util::name_as_given(file_path.value_or(""));
  if (file.empty()) file = ".";
  fs::path target;
  if (file == "/") {
    target = project;
  } else if (is_absolute_path_text(file)) {
    target = file;
  } else {
    target = fs::path(project) / file;
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(target, ec);
  if (ec) return failure("无法访问目录: " + util::os_error_text(ec));
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0)
    return failure("无法访问目录: " + util::os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return failure("指定路径不是一个目录");
  DIR* handle = ::opendir(canonical.c_str());
  if (!handle) return failure("无法访问目录: " + util::os_error_text(errno));
  std::vector<Entry> entries;
  while (dirent* entry = ::readdir(handle)) {
    std::string raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    std::string name = util::to_valid_utf8(raw);
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat entry_stat {};
      is_dir = ::lstat((canonical / raw).c_str(), &entry_stat) == 0 && S_ISDIR(entry_stat.st_mode);
    }
    if (is_dir) {
      if (is_ignored_listing_dir(name)) continue;
      if (name.front() == '.' && name != ".github") continue;
      auto [files, dirs] = count_listing_children(canonical / raw);
      entries.push_back({name, std::to_string(files + dirs) + " children", true});
      continue;
    }
    bool keep = is_key_project_file(name);
    if (!keep && name.front() != '.') {
      std::size_t dot = name.rfind('.');
      if (dot != std::string::npos && dot != 0)
        keep = is_code_file_extension("." + util::unicode_lower(name.substr(dot + 1)));
    }
    if (!keep) continue;
    struct stat file_stat {};
    std::uint64_t size =
        ::stat((canonical / raw).c_str(), &file_stat) == 0 ? file_stat.st_size : 0;
    entries.push_back({name, format_file_size(size), false});
  }
  ::closedir(handle);
  if (entries.empty()) return ListDirResult{true, "ok", "目录为空或没有找到相关的开发文件\n"};
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.is_directory != b.is_directory) return a.is_directory;
    return a.name < b.name;
  });
  std::size_t longest = 20;
  for (const auto& entry : entries) longest = std::max(longest, entry.name.size());
  std::size_t width = longest + 2;
  std::string data;
  for (const auto& entry : entries) {
    data += padded(entry.is_directory ? entry.name + "/" : entry.name, width);
    data += ' ';
    data += padded(entry.is_directory ? "directory" : "file", 10);
    data += ' ';
    data += entry.detail;
    data += '\n';
  }
  return ListDirResult{true, "ok", std::move(data)};
}

}  // namespace halcyra::agent_tools
