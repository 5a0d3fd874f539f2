#include "features/zulk_git/suite/repo.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "features/zulk_git/internal/status_cache.hpp"
#include "features/zulk_git/suite/runner.hpp"
#include "util/error_texts.hpp"
#include "util/file_names.hpp"
#include "util/text.hpp"

namespace halcyra::zulk_git::suite {

namespace {

bool metadata_readable(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Trimmed stderr, else trimmed stdout.
std::string git_message(const GitRunOutput& output) {
  std::string_view err = util::trim_unicode(output.stderr_text);
  return std::string(err.empty() ? util::trim_unicode(output.stdout_text) : err);
}

// repoPath as sent names something (a prefixed or padded path names nothing).
void ensure_path_readable(std::string_view repo_path) {
  if (!metadata_readable(std::string(repo_path)))
    throw util::Error("目录不存在: " + std::string(repo_path));
}

util::Error not_a_repository(std::string_view repo_path) {
  return util::Error("\"" + std::string(repo_path) +
                     "\" 不是一个有效的Git仓库，请先初始化Git仓库或检查路径");
}

}  // namespace

bool is_control_character(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

std::string path_text(const std::filesystem::path& path) {
  return util::to_valid_utf8(path.string());
}

std::string without_extended_path_prefix(std::string_view text) {
  std::string t = util::name_as_given(text);
  if (t.substr(0, 4) == "\\\\?\\" || t.substr(0, 4) == "//?/")
    t.erase(0, 4);
  else if (t.substr(0, 3) == "/?/")
    t.erase(0, 3);
  return t;
}

std::filesystem::path resolve_existing_dir(std::string_view text) {
  const std::string folder = without_extended_path_prefix(text);
  if (folder.empty()) throw util::Error("目录路径不能为空");
  if (!metadata_readable(folder)) throw util::Error("目录不存在: " + std::string(text));
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(folder, ec);
  if (ec) throw util::Error("路径解析失败: " + util::os_error_text(ec));
  return canonical;
}

std::string_view git_path_line(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

std::string index_object(std::string_view relative, char stage) {
  return std::string(":") + stage + ":" + std::string(relative);
}

std::optional<std::string> entry_in_dir(const std::filesystem::path& base, std::string_view text) {
  // A trailing "/" names the folder: the last component is then resolved like the others.
  std::string given(text);
  bool as_folder = false;
  while (given.size() > 1 && given.back() == '/') {
    given.pop_back();
    as_folder = true;
  }
  const std::filesystem::path named{given};
  const std::filesystem::path joined = named.is_absolute() ? named : base / named;
  std::vector<std::string> parts;
  for (const std::filesystem::path& part : joined.relative_path())
    if (!part.empty()) parts.push_back(part.string());

  std::filesystem::path current = joined.root_path();
  bool missing = false;
  // One folder of the way down: resolved while it exists; past a missing one the rest is
  // taken as written, and a ".." there is refused, since it could only be read lexically.
  auto step = [&](const std::string& part) {
    if (part == ".") return true;
    if (missing) {
      if (part == "..") return false;
      current /= part;
      return true;
    }
    const std::filesystem::path next = current / part;
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::canonical(next, ec);
    if (!ec) {
      current = std::move(resolved);
      return true;
    }
    // A link that cannot be followed (dangling, a loop, unreadable) leads nowhere known.
    struct stat info {};
    if (part == ".." || (::lstat(next.c_str(), &info) == 0 && S_ISLNK(info.st_mode))) return false;
    missing = true;
    current = next;
    return true;
  };
  std::string last = parts.empty() ? std::string() : parts.back();
  // The folders at once when they are all there (the common case); else one by one.
  std::error_code parent_ec;
  std::filesystem::path parent =
      parts.empty() ? current : std::filesystem::canonical(joined.parent_path(), parent_ec);
  if (!parent_ec) {
    current = std::move(parent);
  } else {
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
      if (!step(parts[i])) return std::nullopt;
  }
  if (as_folder || last == "." || last == "..") {
    if (!step(last)) return std::nullopt;
    last.clear();
  }

  std::error_code ec;
  std::filesystem::path root = std::filesystem::canonical(base, ec);
  if (ec) root = base;
  auto root_it = root.begin();
  auto it = current.begin();
  for (; root_it != root.end(); ++root_it) {
    if (root_it->empty()) continue;  // a trailing separator of the base
    if (it == current.end() || *it != *root_it) return std::nullopt;
    ++it;
  }
  std::string relative;
  auto append = [&](const std::string& part) {
    if (!relative.empty()) relative += '/';
    relative += part;
  };
  for (; it != current.end(); ++it)
    if (!it->empty()) append(it->string());
  if (!last.empty()) append(last);
  return relative;
}

bool check_inside_work_tree(const std::filesystem::path& dir) {
  GitRunOutput output = run_git_command(dir, {"rev-parse", "--is-inside-work-tree"});
  if (output.success) return util::trim_unicode(output.stdout_text) == "true";
  const std::string err = util::to_ascii_lower(util::trim_unicode(output.stderr_text));
  const std::string out = util::to_ascii_lower(util::trim_unicode(output.stdout_text));
  if (err.find("not a git repository") != std::string::npos) return false;
  if (out.find("not a git repository") != std::string::npos) return false;
  throw util::Error("检查Git仓库失败: " + git_message(output));
}

namespace {

// The top level from git's --show-cdup line, run in dir: "../" once for each level up, empty at
// the top. The way up is all git says, so no folder's name is read back from its output (a
// name holding a line feed or ending in a blank stays the folder it is).
std::filesystem::path top_level(const std::filesystem::path& dir, std::string_view cdup) {
  if (cdup.empty()) return dir;
  std::error_code ec;
  std::filesystem::path top = std::filesystem::canonical(dir / std::string(cdup), ec);
  if (ec) throw util::Error("获取Git仓库根目录失败: " + util::os_error_text(ec));
  return top;
}

}  // namespace

std::filesystem::path resolve_repo_root(std::string_view repo_path) {
  std::filesystem::path dir = resolve_existing_dir(repo_path);
  if (!check_inside_work_tree(dir)) return dir;
  GitRunOutput output = run_git_command(dir, {"rev-parse", "--show-cdup"});
  if (output.success) return top_level(dir, git_path_line(output.stdout_text));
  throw util::Error("获取Git仓库根目录失败: " + git_message(output));
}

void ensure_repo_path_exists(const std::filesystem::path& root, std::string_view repo_path) {
  ensure_path_readable(repo_path);
  if (!check_inside_work_tree(root)) throw not_a_repository(repo_path);
}

std::vector<std::string> repo_probe_args(const std::vector<std::string>& more) {
  GitArgs args = {"rev-parse", "--is-inside-work-tree", "--show-cdup"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::filesystem::path root_from_probe(const GitRunOutput& probe, const std::filesystem::path& dir,
                                      std::string_view repo_path) {
  const std::vector<std::string_view> lines = util::split(probe.stdout_text, '\n');
  const std::string_view inside = lines.empty() ? std::string_view() : util::trim_unicode(lines[0]);
  if (inside != "true") {
    // "false" (a .git folder, a bare repository) is printed before the top level fails; git
    // that answered nothing failed, and only "not a git repository" means a plain folder.
    if (inside != "false" && !probe.success) {
      const std::string err = util::to_ascii_lower(util::trim_unicode(probe.stderr_text));
      const std::string out = util::to_ascii_lower(util::trim_unicode(probe.stdout_text));
      if (err.find("not a git repository") == std::string::npos &&
          out.find("not a git repository") == std::string::npos)
        throw util::Error("检查Git仓库失败: " + git_message(probe));
    }
    ensure_path_readable(repo_path);
    throw not_a_repository(repo_path);
  }
  // The way up to the top level (empty at the top), which git prints on the next line.
  if (lines.size() < 2) {
    std::string_view err = util::trim_unicode(probe.stderr_text);
    throw util::Error("获取Git仓库根目录失败: " + std::string(err));
  }
  std::filesystem::path root = top_level(dir, lines[1]);
  ensure_path_readable(repo_path);
  return root;
}

bool verify_head_exists(const std::filesystem::path& dir) {
  try {
    return run_git_command(dir, {"rev-parse", "--verify", "HEAD"}).success;
  } catch (const util::Error&) {
    return false;
  }
}

std::optional<std::string> read_head_hash(const std::filesystem::path& dir) {
  try {
    GitRunOutput output = run_git_command(dir, {"rev-parse", "--verify", "-q", "HEAD"});
    std::string_view hash = util::trim_unicode(output.stdout_text);
    if (output.success && !hash.empty()) return std::string(hash);
  } catch (const util::Error&) {
  }
  return std::nullopt;
}

std::filesystem::path git_absolute_git_dir(const std::filesystem::path& dir) {
  return std::filesystem::path(
      std::string(git_path_line(run_git_checked(dir, {"rev-parse", "--absolute-git-dir"}))));
}

bool is_merge_commit(const std::filesystem::path& dir, std::string_view revision) {
  try {
    std::string out =
        run_git_checked(dir, {"rev-list", "--parents", "-n", "1", std::string(revision)});
    std::size_t words = 0;
    bool in_word = false;
    for (char c : out) {
      bool space = c == ' ' || (c >= '\t' && c <= '\r');
      if (!space && !in_word) ++words;
      in_word = !space;
    }
    return words >= 3;
  } catch (const util::Error&) {
    return false;
  }
}

std::string resolve_commit(const std::filesystem::path& dir, std::string_view revision) {
  validate_ref_name(revision);
  try {
    return std::string(util::trim_unicode(run_git_checked(
        dir,
        {"rev-parse", "--verify", "-q", std::string(util::trim_unicode(revision)) + "^{commit}"})));
  } catch (const util::Error&) {
    throw util::Error("无法解析提交: " + std::string(revision));
  }
}

std::string empty_tree(const std::filesystem::path& dir) {
  return std::string(
      util::trim_unicode(run_git_checked(dir, {"hash-object", "-t", "tree", "/dev/null"})));
}

bool looks_like_git_error(std::string_view text) {
  std::string_view trimmed = util::trim_unicode(text);
  return !trimmed.empty() && trimmed.find("error:") != std::string_view::npos;
}

void validate_ref_name(std::string_view text) {
  std::string_view trimmed = util::trim_unicode(text);
  if (trimmed.empty()) throw util::Error("引用不能为空");
  if (trimmed[0] == '-') throw util::Error("非法引用: " + std::string(text));
  for (std::size_t pos = 0; pos < trimmed.size();) {
    char32_t c = util::decode_utf8(trimmed, pos);
    if (is_control_character(c) || util::is_unicode_whitespace(c))
      throw util::Error("非法引用: " + std::string(text));
  }
}

void validate_branch_name(const std::filesystem::path& dir, std::string_view name) {
  validate_ref_name(name);
  if (!run_git_command(dir, {"check-ref-format", "--branch", std::string(name)}).success)
    throw util::Error("非法分支名: " + std::string(name));
}

void validate_tag_name(const std::filesystem::path& dir, std::string_view name) {
  validate_ref_name(name);
  if (!run_git_command(dir, {"check-ref-format", "refs/tags/" + std::string(name)}).success)
    throw util::Error("非法标签名: " + std::string(name));
}

void validate_remote_name(std::string_view name) {
  std::string_view trimmed = util::trim_unicode(name);
  bool ok = !trimmed.empty() && trimmed[0] != '-';
  for (char c : trimmed) {
    if (!ok) break;
    ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '/' || c == '-';
  }
  if (!ok) throw util::Error("非法远程名: " + std::string(name));
}

void validate_remote_url(std::string_view url) {
  std::string_view trimmed = util::trim_unicode(url);
  bool ok = !trimmed.empty() && trimmed[0] != '-' &&
            !util::starts_with_ascii_case_insensitive(trimmed, "ext::");
  for (std::size_t pos = 0; ok && pos < trimmed.size();)
    ok = !is_control_character(util::decode_utf8(trimmed, pos));
  if (!ok) throw util::Error("非法仓库地址: " + std::string(url));
}

void stash_ref_check(std::string_view text) {
  bool ok = text.size() >= 9 && text.substr(0, 7) == "stash@{" && text.back() == '}';
  for (std::size_t i = 7; ok && i + 1 < text.size(); ++i) ok = text[i] >= '0' && text[i] <= '9';
  if (!ok) throw util::Error("非法 stash 引用: " + std::string(text));
}

std::string validate_path_in_repo(const std::filesystem::path& root, std::string_view text) {
  // The name as given: " a.txt", "a.txt " and "u.txt\n" are other files than "a.txt" and
  // "u.txt". Only a name of white space alone is no name.
  if (util::trim_unicode(text).empty()) throw util::Error("文件路径不能为空");
  std::optional<std::string> relative = entry_in_dir(root, text);
  if (!relative || relative->empty()) throw util::Error("文件不在仓库内: " + std::string(text));
  return *relative;
}

void invalidate_git_status_cache_pair(internal::StatusCache& cache, std::string_view repo_path,
                                      const std::filesystem::path& root) {
  cache.remove(repo_path);
  cache.remove(path_text(root));
}

}  // namespace halcyra::zulk_git::suite
