// Which program a terminal runs and with which environment: the shell name the front end
// asks for, the terminal variables, and the locale from the user's preferred language.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/process/pty.hpp"

namespace halcyra::zulk_terminal {

// The program and arguments for a requested shell name (trimmed, ASCII lower-cased):
// none or blank gives the user's login shell; "cmd", "powershell", "pwsh", "bash" and the
// Git Bash names map as on the desktop platform; any other name is the program itself.
// Throws util::Error with the Git Bash text when no Git Bash is found.
platform::PtyCommand terminal_shell_command(const std::optional<std::string>& shell);

// TERM, TERM_PROGRAM, COLORTERM, LANG, LC_CTYPE and, when the application's own is not
// UTF-8, LC_ALL.
void terminal_environment(platform::PtyCommand& command);

bool is_utf8_locale(const std::optional<std::string>& value);
// The locale for a language tag such as zh-CN or zh-Hans-CN: "zh_CN.UTF-8".
std::string locale_for_language_tag(std::string_view tag);
// The user's first preferred language as a tag (LANGUAGE, then LC_ALL, LC_MESSAGES, LANG),
// none when unset or "C"/"POSIX".
std::optional<std::string> preferred_language_tag();
// locale_for_language_tag of the preferred language; "en_US.UTF-8" without one.
std::string terminal_locale();
// The bash of a Git installation; throws util::Error.
std::string find_git_bash();

}  // namespace halcyra::zulk_terminal
