#include "features/zulk_terminal/shell_env.hpp"

#include <cstdlib>
#include <vector>

#include "platform/process/child_process.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::zulk_terminal {

namespace {

constexpr const char* kGitBashMissing = "Git Bash 未安装或未找到 bash.exe；请安装 Git for Windows";

// The application's own variable when it is set and valid text.
std::optional<std::string> own_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !util::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

void set_env(platform::PtyCommand& command, std::string name, std::string value) {
  command.env.emplace_back(std::move(name), std::move(value));
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

std::string find_git_bash() {
  // Git on Linux brings no bash of its own: the Git Bash shell is the system's bash.
  if (auto bash = platform::find_on_path("bash")) return bash->string();
  throw util::Error(kGitBashMissing);
}

platform::PtyCommand terminal_shell_command(const std::optional<std::string>& shell) {
  platform::PtyCommand command;
  std::string_view trimmed = shell ? util::trim_unicode(*shell) : std::string_view();
  if (trimmed.empty()) return command;  // the user's login shell
  const std::string name = util::to_ascii_lower(trimmed);
  if (name == "cmd") {
    command.program = "/bin/sh";
  } else if (name == "powershell" || name == "pwsh") {
    command.program = "pwsh";
  } else if (name == "bash") {
    command.program = "bash";
  } else if (name == "gitbash" || name == "git-bash" || name == "git bash") {
    command.program = find_git_bash();
    command.args = {"--login", "-i"};
  } else {
    command.program = name;
  }
  return command;
}

bool is_utf8_locale(const std::optional<std::string>& value) {
  if (!value) return false;
  const std::string lower = util::to_ascii_lower(*value);
  auto ends_with = [&](std::string_view suffix) {
    return lower.size() >= suffix.size() &&
           std::string_view(lower).substr(lower.size() - suffix.size()) == suffix;
  };
  return ends_with(".utf-8") || ends_with(".utf8");
}

std::string locale_for_language_tag(std::string_view tag) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= tag.size(); ++i) {
    if (i == tag.size() || tag[i] == '-' || tag[i] == '_') {
      parts.push_back(tag.substr(start, i - start));
      start = i + 1;
    }
  }
  const std::string_view language = parts[0];
  auto from_table = [&]() -> std::string {
    static const std::pair<std::string_view, std::string_view> table[] = {
        {"zh", "CN"}, {"ja", "JP"}, {"ko", "KR"}, {"fr", "FR"}, {"de", "DE"},
        {"es", "ES"}, {"it", "IT"}, {"pt", "BR"}, {"ru", "RU"}};
    for (const auto& [lang, country] : table)
      if (lang == language) return std::string(country);
    return "US";
  };
  std::string country;
  if (parts.size() == 1 || (parts.size() == 2 && parts[1].size() == 4))
    country = from_table();
  else if (parts.size() >= 3 && parts[1].size() == 4)
    country = ascii_upper(parts[2]);
  else
    country = ascii_upper(parts[1]);
  return std::string(language) + "_" + country + ".UTF-8";
}

std::optional<std::string> preferred_language_tag() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = own_env(name);
    if (!value) continue;
    std::string_view text = util::trim_unicode(*value);
    if (std::string_view(name) == "LANGUAGE") text = text.substr(0, text.find(':'));
    text = text.substr(0, text.find('.'));  // the encoding
    text = text.substr(0, text.find('@'));  // the modifier
    if (text.empty()) continue;
    if (text == "C" || text == "POSIX") return std::nullopt;
    return std::string(text);
  }
  return std::nullopt;
}

std::string terminal_locale() {
  auto tag = preferred_language_tag();
  return tag ? locale_for_language_tag(*tag) : "en_US.UTF-8";
}

void terminal_environment(platform::PtyCommand& command) {
  auto term = own_env("TERM");
  std::string_view term_value = term ? util::trim_unicode(*term) : std::string_view();
  set_env(command, "TERM", term_value.empty() ? "xterm-256color" : std::string(term_value));
  set_env(command, "TERM_PROGRAM", "ferrowind");
  set_env(command, "COLORTERM", "truecolor");
  const std::string locale = terminal_locale();
  if (!is_utf8_locale(own_env("LANG"))) set_env(command, "LANG", locale);
  if (!is_utf8_locale(own_env("LC_CTYPE"))) set_env(command, "LC_CTYPE", locale);
  auto lc_all = own_env("LC_ALL");
  if (lc_all && !util::trim_unicode(*lc_all).empty() && !is_utf8_locale(lc_all))
    set_env(command, "LC_ALL", locale);
}

}  // namespace halcyra::zulk_terminal
