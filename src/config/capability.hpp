// The application's one capability, the part of the framework's permission catalogue it
// refers to, and the rule that turns the capability into the resolved access table.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/access_table.hpp"
#include "json/json.hpp"

namespace halcyra::config {

// One entry of the permission catalogue: a permission (commands and scope entries) or a set
// (members, resolved recursively).
struct Permission {
  std::vector<std::string> allow_commands{};
  std::vector<std::string> deny_commands{};
  std::vector<json::Json> scope_allow{};
  std::vector<json::Json> scope_deny{};
  std::vector<std::string> members{};  // a set when not empty
  bool is_set = false;
};

// Identifiers are "MANIFEST:NAME" ("core:window:allow-center", "dialog:default").
class PermissionCatalogue {
 public:
  void add(std::string identifier, Permission permission);
  // Throws ConfigError for an identifier the catalogue does not hold.
  const Permission& get(const std::string& identifier) const;

 private:
  std::map<std::string, Permission, std::less<>> permissions_;
};

// The catalogue entries the application's capability refers to.
PermissionCatalogue framework_permission_catalogue();

struct Capability {
  std::string identifier{};
  std::string description{};
  std::vector<std::string> windows{};
  std::vector<std::string> webviews{};
  bool local = true;
  std::vector<std::string> remote_urls{};
  std::vector<std::string> permissions{};
};

// The application capability: the three window patterns, local pages, 42 permissions.
Capability application_capability();

// Resolves capabilities into the access table: sets expanded, one record per grant (so a
// command granted twice holds two records), deny lists and plug-in scopes gathered.
// Throws PatternError for a pattern that does not compile, ConfigError for an unknown id.
CommandAccessTable resolve_access_table(const std::vector<Capability>& capabilities,
                                        const PermissionCatalogue& catalogue);

// The opener's check of a URL against its plug-in scope: an allowed {"url": PATTERN} entry
// admits it ("*" spans any run, "/" included) and no deny entry does; a request naming an
// application is admitted only by entries naming that application (none here).
bool opener_url_allowed(const AccessScope& scope, std::string_view url,
                        const std::optional<std::string>& with_app);

// The shell plug-in's open check for the configured value of its "open" setting: true admits
// targets matching ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+, a string is an anchored
// pattern, false admits nothing.
bool shell_open_allowed(const json::Json& open_setting, std::string_view target);

}  // namespace halcyra::config
