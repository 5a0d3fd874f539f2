#include "config/access_table.hpp"

namespace halcyra::config {

GlobPattern::GlobPattern(std::string pattern) : pattern_(std::move(pattern)) {
  if (pattern_.empty()) throw PatternError("empty pattern");
  for (char c : pattern_) {
    if (c == '[' || c == ']')
      throw PatternError("unsupported character class in pattern " + pattern_);
    if (c == '*' || c == '?') has_wildcards_ = true;
  }
}

bool GlobPattern::matches(std::string_view text) const {
  if (!has_wildcards_) return text == pattern_;
  // Greedy match with one back-tracking point at the last star: linear for these patterns.
  std::size_t p = 0, t = 0, star = std::string::npos, resume = 0;
  const std::string& pat = pattern_;
  while (t < text.size()) {
    if (p < pat.size() && (pat[p] == '?' || pat[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

namespace {

bool any_matches(const std::vector<GlobPattern>& patterns, std::string_view text) {
  for (const auto& pattern : patterns)
    if (pattern.matches(text)) return true;
  return false;
}

bool applies(const CommandAccessRecord& record, const CallSite& site) {
  if (record.remote != site.remote) return false;
  if (record.remote && !(record.remote_url && record.remote_url->matches(site.page_url)))
    return false;
  return any_matches(record.webviews, site.webview_label) ||
         any_matches(record.windows, site.window_label);
}

}  // namespace

std::optional<AccessRecords> CommandAccessTable::resolve_access(std::string_view command,
                                                                const CallSite& site) const {
  if (!denied.empty() && denied.find(command) != denied.end()) return std::nullopt;
  auto it = allowed.find(command);
  if (it == allowed.end()) return std::nullopt;
  AccessRecords records;
  for (const auto& record : it->second)
    if (applies(record, site)) records.push_back(&record);
  if (records.empty()) return std::nullopt;
  return records;
}

bool CommandAccessTable::grants(std::string_view command, const CallSite& site) const {
  if (!denied.empty() && denied.find(command) != denied.end()) return false;
  auto it = allowed.find(command);
  if (it == allowed.end()) return false;
  for (const auto& record : it->second)
    if (applies(record, site)) return true;
  return false;
}

const AccessScope& CommandAccessTable::plugin_scope(std::string_view plugin) const {
  static const AccessScope empty;
  auto it = plugin_scopes.find(plugin);
  return it == plugin_scopes.end() ? empty : it->second;
}

AccessScope CommandAccessTable::command_scope(const AccessRecords& records) const {
  AccessScope out;
  for (const auto* record : records) {
    if (!record->scope_id) continue;
    auto it = command_scopes.find(*record->scope_id);
    if (it == command_scopes.end()) continue;
    out.allow.insert(out.allow.end(), it->second.allow.begin(), it->second.allow.end());
    out.deny.insert(out.deny.end(), it->second.deny.begin(), it->second.deny.end());
  }
  return out;
}

std::optional<PluginCommandName> split_plugin_command(std::string_view name) {
  constexpr std::string_view prefix = "plugin:";
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  name.remove_prefix(prefix.size());
  auto bar = name.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return PluginCommandName{name.substr(0, bar), name.substr(bar + 1)};
}

namespace {
bool is_plugin_command(std::string_view name) {
  return name.substr(0, 7) == "plugin:";
}
}  // namespace

std::optional<AccessVerdict> decide_without_table(bool app_commands_checked,
                                                  std::string_view command, const CallSite& site) {
  const bool plugin = is_plugin_command(command);
  if (plugin && command == kChannelFetchCommand) return AccessVerdict::Plugin;
  if (!plugin && !app_commands_checked && !site.remote) return AccessVerdict::Dispatch;
  return std::nullopt;
}

AccessVerdict decide_call(const CommandAccessTable& table, std::string_view command,
                          const CallSite& site) {
  if (auto verdict = decide_without_table(table.app_commands_checked, command, site))
    return *verdict;
  if (!table.grants(command, site)) return AccessVerdict::Refuse;
  return is_plugin_command(command) ? AccessVerdict::Plugin : AccessVerdict::Dispatch;
}

}  // namespace halcyra::config
