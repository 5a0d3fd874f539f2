// The resolved command access table: which plug-in commands a page may call, from which
// windows and from which kind of page, and the scope values the plug-ins receive. Built once
// when the application context is made; read on every IPC call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace halcyra::config {

class PatternError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A glob over a whole text, compiled once: "*" stands for any run of characters (none
// included), "?" for one character; everything else matches itself, case-sensitively.
class GlobPattern {
 public:
  // Throws PatternError for what is not a pattern (a character class, an empty pattern).
  explicit GlobPattern(std::string pattern);
  bool matches(std::string_view text) const;
  const std::string& text() const { return pattern_; }
  bool operator==(const GlobPattern& other) const { return pattern_ == other.pattern_; }

 private:
  std::string pattern_;
  bool has_wildcards_ = false;
};

struct CommandAccessRecord {
  // Local: the application's own pages. Remote: pages whose URL matches remote_url.
  bool remote = false;
  std::optional<GlobPattern> remote_url{};
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews{};
  std::optional<std::uint64_t> scope_id{};
  bool operator==(const CommandAccessRecord&) const = default;
};

// Allow and deny values of a scope; what a value means is up to the plug-in receiving it.
struct AccessScope {
  std::vector<json::Json> allow;
  std::vector<json::Json> deny;
};

// Who is calling: the page's kind (and URL when remote) and the calling labels.
struct CallSite {
  std::string_view window_label;
  std::string_view webview_label;
  bool remote = false;
  std::string_view page_url{};
};

using AccessRecords = std::vector<const CommandAccessRecord*>;

class CommandAccessTable {
 public:
  using RecordMap = std::map<std::string, std::vector<CommandAccessRecord>, std::less<>>;

  RecordMap allowed;
  RecordMap denied;
  std::map<std::uint64_t, AccessScope> command_scopes;
  std::map<std::string, AccessScope, std::less<>> plugin_scopes;
  // True when the application's own commands are listed and checked for local pages too.
  bool app_commands_checked = false;

  // The records that grant the call, or none when it is refused.
  std::optional<AccessRecords> resolve_access(std::string_view command, const CallSite& site) const;
  // Whether resolve_access would grant the call, without collecting the records.
  bool grants(std::string_view command, const CallSite& site) const;

  // The scope stored under a plug-in's name; empty lists when there is none.
  const AccessScope& plugin_scope(std::string_view plugin) const;

  // The values of the command scopes that the applying records name.
  AccessScope command_scope(const AccessRecords& records) const;
};

// What the bridge does with one call before the invoke handler sees it.
enum class AccessVerdict {
  Dispatch,  // an application command: on to the invoke handler
  Plugin,    // a granted plug-in command: on to its plug-in
  Refuse,    // rejected with command_not_allowed text
};

// The reserved framework command that fetches an IPC channel's data; never refused.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__TAURI_CHANNEL__|fetch";

// Decides a call as the framework enforced the table: plug-in names and calls from remote
// pages are checked; the application's own commands from local pages are not while the
// app-command flag is off.
AccessVerdict decide_call(const CommandAccessTable& table, std::string_view command,
                          const CallSite& site);
// The part of decide_call that needs no table (the channel fetch, and the application's own
// commands from local pages while they are not checked); none when the table must decide.
std::optional<AccessVerdict> decide_without_table(bool app_commands_checked,
                                                  std::string_view command, const CallSite& site);

// "plugin:PLUGIN|CMD" split into its two names; none when the name has not that shape.
struct PluginCommandName {
  std::string_view plugin;
  std::string_view command;
};
std::optional<PluginCommandName> split_plugin_command(std::string_view name);

}  // namespace halcyra::config
