#include "features/zulk_git/suite/ref_results.hpp"

#include <algorithm>
#include <array>

#include "util/text.hpp"
#include "features/zulk_git/internal/fields.hpp"
#include "features/zulk_git/suite/status.hpp"

namespace halcyra::zulk_git::suite {


namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view line : util::split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// "name (text)" -> ("name", "text"), split at the last " (" (or the first when first_paren).
std::pair<std::string, std::optional<std::string>> split_parenthesised(std::string_view text,
                                                                       bool first_paren) {
  if (!text.empty() && text.back() == ')') {
    std::size_t open = first_paren ? text.find(" (") : text.rfind(" (");
    if (open != std::string_view::npos)
      return {std::string(text.substr(0, open)),
              std::string(text.substr(open + 2, text.size() - 1 - (open + 2)))};
  }
  return {std::string(text), std::nullopt};
}

}  // namespace

RefList parse_ref_list(std::string_view output, const std::vector<std::string>& remotes) {
  RefList refs;
  // Read in place: a listing can hold tens of thousands of references.
  internal::FieldRecords records(output, 9, '\n');
  for (std::vector<std::string_view> f; records.next(f);) {
    std::string_view name = f[0];
    if (starts_with(name, "refs/heads/")) {
      LocalBranch b;
      b.name = name.substr(11);
      b.hash = f[1];
      if (!f[2].empty()) b.upstream = std::string(f[2]);
      std::string_view track = util::trim_unicode(f[3]);
      while (starts_with(track, "[")) track.remove_prefix(1);
      while (!track.empty() && track.back() == ']') track.remove_suffix(1);
      for (std::string_view part : util::split(track, ',')) {
        part = util::trim_unicode(part);
        if (part == "gone")
          b.gone = true;
        else if (starts_with(part, "ahead "))
          b.ahead = parse_i64_or_zero(part.substr(6));
        else if (starts_with(part, "behind "))
          b.behind = parse_i64_or_zero(part.substr(7));
      }
      b.is_current = util::trim_unicode(f[4]) == "*";
      b.subject = f[5];
      b.date = f[6];
      refs.local.push_back(std::move(b));
    } else if (starts_with(name, "refs/remotes/")) {
      // A remote's own HEAD (refs/remotes/<remote>/HEAD) is no branch; a reference named
      // refs/remotes/HEAD is listed like any other, as remote "HEAD".
      std::string_view rest = name.substr(13);
      if (rest.size() >= 5 && rest.substr(rest.size() - 5) == "/HEAD") continue;
      RemoteBranch b;
      b.name = rest;
      std::tie(b.remote, b.branch) = internal::split_remote_ref(rest, remotes);
      b.hash = f[1];
      b.subject = f[5];
      b.date = f[6];
      refs.remote.push_back(std::move(b));
    } else if (starts_with(name, "refs/tags/")) {
      TagEntry t;
      t.name = name.substr(10);
      t.hash = f[1];
      t.annotated = f[7] == "tag";
      t.target = t.annotated && !f[8].empty() ? std::string(f[8]) : t.hash;
      t.subject = f[5];
      t.date = f[6];
      refs.tags.push_back(std::move(t));
    }
  }
  // Newest first by the date text; equal texts keep git's order.
  std::stable_sort(refs.tags.begin(), refs.tags.end(),
                   [](const TagEntry& a, const TagEntry& b) { return a.date > b.date; });
  return refs;
}

std::vector<RemoteEntry> parse_remote_list(std::string_view output) {
  // As `git remote -v` answered for the remotes it lists: the first url fetched from, the last
  // push URL (the last url without one).
  std::map<std::string, RemoteEntry> remotes;
  std::map<std::string, std::string> last_url;
  std::map<std::string, bool> has_url, has_push;
  internal::NulRecords records(output);
  for (std::string_view record; records.next(record);) {
    auto [key, value] = internal::config_entry(record);
    if (!starts_with(key, "remote.")) continue;
    key.remove_prefix(7);
    std::size_t dot = key.rfind('.');
    if (dot == std::string_view::npos || dot == 0) continue;
    std::string name(key.substr(0, dot));
    const std::string setting = util::to_ascii_lower(key.substr(dot + 1));  // keys ignore case
    RemoteEntry& entry = remotes[name];
    entry.name = name;
    if (setting == "url") {
      if (!has_url[name]) entry.fetch_url = value;
      has_url[name] = true;
      last_url[name] = value;
    } else if (setting == "pushurl") {
      has_push[name] = true;
      entry.push_url = value;
    }
  }
  std::vector<RemoteEntry> list;
  for (auto& [name, entry] : remotes) {
    if (!has_push[name]) entry.push_url = last_url[name];
    list.push_back(std::move(entry));
  }
  return list;
}

std::vector<FlowBranch> flow_branches(const FlowConfig& config, std::string_view branch_lines) {
  const std::pair<const char*, const std::string*> kinds[] = {{"feature", &config.feature_prefix},
                                                              {"bugfix", &config.bugfix_prefix},
                                                              {"release", &config.release_prefix},
                                                              {"hotfix", &config.hotfix_prefix},
                                                              {"support", &config.support_prefix}};
  std::vector<FlowBranch> active;
  for (std::string_view line : lines_of(branch_lines)) {
    std::string_view branch = util::trim_unicode(line);
    if (branch.empty()) continue;
    for (const auto& [kind, prefix] : kinds)
      if (!prefix->empty() && starts_with(branch, *prefix))
        active.push_back({kind, std::string(branch.substr(prefix->size())), std::string(branch)});
  }
  return active;
}

SubmoduleSettings parse_gitmodules_settings(std::string_view output) {
  SubmoduleSettings sections;
  for (std::string_view record : util::split(output, '\0')) {
    if (record.empty()) continue;
    auto [key, value] = internal::config_entry(record);
    if (!starts_with(key, "submodule.")) continue;
    key.remove_prefix(10);
    std::size_t dot = key.rfind('.');
    if (dot == std::string_view::npos) continue;
    sections[std::string(key.substr(0, dot))][std::string(key.substr(dot + 1))] = value;
  }
  return sections;
}

std::vector<SubmoduleEntry> parse_submodule_status(std::string_view output,
                                                   const SubmoduleSettings& settings) {
  // Path -> section: the "path" setting, else the section name; a later section giving the
  // same path replaces an earlier one.
  std::map<std::string_view, SubmoduleSettings::const_iterator> by_path;
  for (auto it = settings.begin(); it != settings.end(); ++it) {
    auto path = it->second.find("path");
    by_path[path == it->second.end() ? std::string_view(it->first)
                                     : std::string_view(path->second)] = it;
  }
  std::vector<SubmoduleEntry> entries;
  for (std::string_view line : lines_of(output)) {
    if (line.size() < 2) continue;
    SubmoduleEntry e;
    const char marker = line[0];
    e.state = marker == '+'   ? "modified"
              : marker == '-' ? "uninitialized"
              : marker == 'U' ? "conflict"
                              : "initialized";
    // "<marker><hash> <path>[ (<describe>)]": the path as git prints it, blanks at its ends
    // kept, so " lib" and "lib " are the submodules of those names.
    std::string_view rest = line.substr(1);
    std::size_t blank = rest.find(' ');
    e.hash = rest.substr(0, blank);
    std::string_view remainder =
        blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    // A path the .gitmodules names is taken whole ("libs/x (y)"), the longest that the line
    // holds alone or before " (describe)"; one it does not name (a nested submodule's) is cut at
    // its first " (".
    std::string_view known;
    for (const auto& [path, section] : by_path) {
      const bool whole = remainder == path;
      const bool described = remainder.size() > path.size() + 2 && starts_with(remainder, path) &&
                             remainder.substr(path.size(), 2) == " (" && remainder.back() == ')';
      if ((whole || described) && path.size() > known.size()) known = path;
    }
    if (!known.empty()) {
      e.path = known;
      if (remainder.size() > known.size())
        e.describe = std::string(remainder.substr(known.size() + 2,
                                                  remainder.size() - known.size() - 3));
    } else {
      std::tie(e.path, e.describe) = split_parenthesised(remainder, true);
    }
    e.name = e.path;
    if (auto found = by_path.find(e.path); found != by_path.end()) {
      const auto& [section, values] = *found->second;
      e.name = section;
      if (auto url = values.find("url"); url != values.end()) e.url = url->second;
      if (auto branch = values.find("branch"); branch != values.end()) e.branch = branch->second;
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

std::vector<SubtreeEntry> parse_subtree_config(std::string_view output) {
  std::map<std::string, SubtreeEntry> entries;
  for (std::string_view record : util::split(output, '\0')) {
    if (record.empty()) continue;
    auto [key, value] = internal::config_entry(record);
    if (!starts_with(key, "ferrowind-subtree.")) continue;
    key.remove_prefix(18);
    std::size_t dot = key.rfind('.');
    if (dot == std::string_view::npos) continue;
    std::string prefix(key.substr(0, dot));
    std::string_view setting = key.substr(dot + 1);
    SubtreeEntry& entry = entries[prefix];
    entry.prefix = prefix;
    if (setting == "remote")
      entry.remote = value;
    else if (setting == "branch")
      entry.branch = value;
  }
  std::vector<SubtreeEntry> list;
  for (auto& [prefix, entry] : entries) list.push_back(std::move(entry));
  return list;
}

std::vector<std::string> lfs_patterns(std::string_view gitattributes) {
  std::vector<std::string> patterns;
  for (std::string_view line : lines_of(gitattributes)) {
    if (line.find("filter=lfs") == std::string_view::npos) continue;
    std::vector<std::string> words = util::split_ascii_whitespace(line);
    if (!words.empty()) patterns.push_back(words[0]);
  }
  return patterns;
}

std::vector<LfsFile> parse_lfs_files(std::string_view output) {
  std::vector<LfsFile> files;
  for (std::string_view line : lines_of(output)) {
    std::size_t first = line.find(' ');
    if (first == std::string_view::npos) continue;
    std::size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos) continue;
    LfsFile f;
    f.oid = line.substr(0, first);
    f.downloaded = line.substr(first + 1, second - first - 1) == "*";
    std::tie(f.path, f.size) = split_parenthesised(line.substr(second + 1), false);
    files.push_back(std::move(f));
  }
  return files;
}

}  // namespace halcyra::zulk_git::suite
