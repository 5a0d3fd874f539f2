#include "features/search/note_search/work.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::search::note_search {

namespace fs = std::filesystem;

namespace {

std::string forward_slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Depth-first walk in listing order; links are not followed and only regular files are
// handed to visit, with their path and their path relative to the root. visit answers
// false to stop the walk.
bool walk(const std::string& folder, const std::string& relative,
          const std::function<bool(const std::string&, const std::string&)>& visit) {
  std::unique_ptr<DIR, int (*)(DIR*)> owned(::opendir(folder.c_str()), ::closedir);
  DIR* dir = owned.get();
  if (!dir) return true;
  bool go_on = true;
  while (go_on) {
    dirent* d = ::readdir(dir);
    if (!d) break;
    std::string name(d->d_name);
    if (name == "." || name == "..") continue;
    unsigned char type = d->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    std::string path =
        (folder.empty() || folder.back() == '/') ? folder + name : folder + "/" + name;
    std::string rel = relative.empty() ? name : relative + "/" + name;
    if (type == DT_DIR)
      go_on = walk(path, rel, visit);
    else if (type == DT_REG)
      go_on = visit(path, rel);
  }
  return go_on;
}

template <class Hit>
void fill_path_fields(Hit& hit, const std::string& path, const std::string& relative) {
  hit.file_name = util::to_valid_utf8(fs::path(path).filename().native());
  hit.file_path = forward_slashes(util::to_valid_utf8(path));
  hit.relative_path = forward_slashes(util::to_valid_utf8(relative));
  std::string parent =
      forward_slashes(util::to_valid_utf8(fs::path(relative).parent_path().native()));
  hit.directory = parent == "." ? std::string() : parent;
}

// Trims, drops leading "!" and turns backslashes into "/"; empty when nothing is left of a
// pattern that was not made of "!" only.
std::optional<std::string> prepare_pattern(const std::string& raw) {
  std::string_view p = util::trim_unicode(raw);
  if (p.empty()) return std::nullopt;
  while (!p.empty() && p[0] == '!') p.remove_prefix(1);
  return forward_slashes(std::string(p));
}

util::GlobSet build_set(const std::vector<std::string>& patterns,
                        const std::function<std::vector<std::string>(const std::string&)>& widen) {
  util::GlobSet set;
  for (const auto& raw : patterns) {
    auto p = prepare_pattern(raw);
    if (!p) continue;
    if (p->empty()) continue;  // made only of "!": matches no file
    if (p->find('/') != std::string::npos) {
      set.add(*p);
      continue;
    }
    for (const auto& glob : widen(*p)) set.add(glob);
  }
  return set;
}

}  // namespace

fs::path resolve_note_folder(const std::optional<std::string>& note_path) {
  std::string trimmed(util::trim_unicode(note_path.value_or("")));
  try {
    if (!trimmed.empty()) return check_search_root(trimmed);
  } catch (const util::Error&) {
  }
  throw util::Error("笔记路径不存在或无效");
}

std::vector<std::string> normalize_note_file_types(
    const std::optional<std::vector<std::string>>& types) {
  std::vector<std::string> out;
  if (types) {
    for (const auto& raw : *types) {
      std::string_view t = util::trim_unicode(raw);
      while (!t.empty() && t[0] == '.') t.remove_prefix(1);
      std::string lowered = util::unicode_lower(t);
      if (lowered.empty()) continue;
      if (lowered == "markdown")
        lowered = "md";
      else if (lowered == "text")
        lowered = "txt";
      out.push_back(std::move(lowered));
    }
  }
  if (out.empty()) out = {"md", "txt", "org"};
  return out;
}

bool has_note_file_type(const fs::path& file, const std::vector<std::string>& types) {
  const std::string name = file.filename().native();
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string extension = name.substr(dot + 1);
  if (!util::is_valid_utf8(extension)) return false;
  extension = util::unicode_lower(extension);
  return std::find(types.begin(), types.end(), extension) != types.end();
}

std::optional<util::GlobSet> build_note_files_exclude_set(
    const std::vector<std::string>& patterns) {
  if (patterns.empty()) return std::nullopt;
  return build_set(
      patterns, [](const std::string& p) { return std::vector<std::string>{"**/" + p + "/**"}; });
}

std::optional<util::GlobSet> build_note_content_glob_set(const std::vector<std::string>& patterns,
                                                         bool exclusion) {
  if (patterns.empty()) return std::nullopt;
  return build_set(patterns, [exclusion](const std::string& p) {
    if (exclusion) return std::vector<std::string>{"**/" + p, "**/" + p + "/**"};
    return std::vector<std::string>{"**/" + p};
  });
}

std::vector<FileSearchFileHit> note_files_search_task(
    const fs::path& root, const std::vector<std::string>& types, const std::string& lowered_query,
    bool has_query, const std::optional<util::GlobSet>& exclude, std::size_t limit) {
  std::vector<FileSearchFileHit> hits;
  walk(root.native(), "", [&](const std::string& path, const std::string& relative) {
    if (!has_note_file_type(path, types)) return true;
    std::string rel_text = forward_slashes(util::to_valid_utf8(relative));
    if (exclude && exclude->matches(rel_text)) return true;
    if (has_query) {
      const std::string name = fs::path(path).filename().native();
      std::string text = util::is_valid_utf8(name) ? name : std::string();
      if (util::unicode_lower(text).find(lowered_query) == std::string::npos) return true;
    }
    FileSearchFileHit hit;
    fill_path_fields(hit, path, relative);
    hits.push_back(std::move(hit));
    return hits.size() < limit;
  });
  return hits;
}

std::vector<NoteSearchContentHit> note_content_search_task(
    const fs::path& root, const std::optional<util::GlobSet>& exclude,
    const std::optional<util::GlobSet>& include, const util::Regex& matcher, std::size_t limit) {
  std::vector<NoteSearchContentHit> hits;
  walk(root.native(), "", [&](const std::string& path, const std::string& relative) {
    std::string rel_text = forward_slashes(util::to_valid_utf8(relative));
    if (exclude && exclude->matches(rel_text)) return true;
    if (include && !include->matches(rel_text)) return true;
    std::string text;
    try {
      text = util::read_file(path);
    } catch (const util::Error&) {
      return true;  // an unreadable file has no hits
    }
    if (!util::is_valid_utf8(text)) return true;
    std::vector<std::string_view> lines = util::split(text, '\n');
    // A final line feed ends the last line; it does not start another.
    if (lines.back().empty()) lines.pop_back();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string_view line = lines[i];
      bool ended = i + 1 < lines.size() || text.back() == '\n';
      if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      std::optional<std::pair<std::size_t, std::size_t>> match;
      try {
        match = matcher.find(line);
      } catch (const util::Error& e) {
        throw matcher_failure(e);
      }
      if (match) {
        NoteSearchContentHit hit;
        fill_path_fields(hit, path, relative);
        hit.line_number = static_cast<std::int64_t>(i) + 1;
        hit.line_content = std::string(line);
        hit.match_column = static_cast<std::int64_t>(match->first) + 1;
        hits.push_back(std::move(hit));
        if (hits.size() >= limit) return false;
      }
    }
    return true;
  });
  std::stable_sort(hits.begin(), hits.end(),
                   [](const NoteSearchContentHit& a, const NoteSearchContentHit& b) {
                     if (a.file_path != b.file_path) return a.file_path < b.file_path;
                     return a.line_number < b.line_number;
                   });
  return hits;
}

}  // namespace halcyra::search::note_search
