// The shell choice and the environment of terminals.
#include <gtest/gtest.h>

#include <cstdlib>

#include "util/error.hpp"
#include "features/zulk_terminal/shell_env.hpp"

namespace halcyra::zulk_terminal {
namespace {

TEST(TerminalLocale, LanguageTags) {
  struct Case {
    std::string tag, locale;
  };
  for (const Case& c : std::vector<Case>{{"zh-CN", "zh_CN.UTF-8"},
                                         {"zh-Hans-CN", "zh_CN.UTF-8"},
                                         {"zh-Hans", "zh_CN.UTF-8"},
                                         {"ja", "ja_JP.UTF-8"},
                                         {"pt", "pt_BR.UTF-8"},
                                         {"en-us", "en_US.UTF-8"},
                                         {"es-419", "es_419.UTF-8"},
                                         {"nl", "nl_US.UTF-8"},
                                         {"fil", "fil_US.UTF-8"},
                                         {"ZH", "ZH_US.UTF-8"},
                                         {"de_DE", "de_DE.UTF-8"}})
    EXPECT_EQ(locale_for_language_tag(c.tag), c.locale) << c.tag;
}

TEST(TerminalLocale, PreferredLanguageFollowsTheLocaleVariablesInOrder) {
  ::unsetenv("LANGUAGE");
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::unsetenv("LANG");
  EXPECT_EQ(terminal_locale(), "en_US.UTF-8");
  ::setenv("LANG", "fr_FR.ISO-8859-1", 1);
  EXPECT_EQ(terminal_locale(), "fr_FR.UTF-8");
  ::setenv("LC_MESSAGES", "ja_JP.UTF-8", 1);
  EXPECT_EQ(terminal_locale(), "ja_JP.UTF-8");
  ::setenv("LC_ALL", "C", 1);
  EXPECT_EQ(terminal_locale(), "en_US.UTF-8");
  ::setenv("LANGUAGE", "zh_CN:en", 1);
  EXPECT_EQ(terminal_locale(), "zh_CN.UTF-8");
}

TEST(TerminalLocale, Utf8Test) {
  EXPECT_TRUE(is_utf8_locale("en_US.UTF8"));
  EXPECT_TRUE(is_utf8_locale("de_DE.utf-8"));
  EXPECT_FALSE(is_utf8_locale("C"));
  EXPECT_FALSE(is_utf8_locale(std::nullopt));
  EXPECT_FALSE(is_utf8_locale("en_US.UTF-8 "));
}

TEST(TerminalShell, Choice) {
  struct Case {
    std::optional<std::string> shell;
    std::string program;
    std::vector<std::string> args;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, "", {}},
                                         {"   ", "", {}},
                                         {" PowerShell ", "pwsh", {}},
                                         {"pwsh", "pwsh", {}},
                                         {"cmd", "/bin/sh", {}},
                                         {"bash", "bash", {}},
                                         {"WSL", "wsl", {}},
                                         {"/usr/bin/Zsh", "/usr/bin/zsh", {}}}) {
    auto command = terminal_shell_command(c.shell);
    EXPECT_EQ(command.program, c.program) << c.shell.value_or("<none>");
    EXPECT_EQ(command.args, c.args);
  }
  for (std::string name : {"Git-Bash", "gitbash", "git bash"}) {
    auto command = terminal_shell_command(name);
    EXPECT_NE(command.program.find("bash"), std::string::npos);
    EXPECT_EQ(command.args, (std::vector<std::string>{"--login", "-i"}));
  }
  ::setenv("PATH", "/nonexistent", 1);
  try {
    terminal_shell_command("git-bash");
    FAIL();
  } catch (const util::Error& e) {
    EXPECT_STREQ(e.what(), "Git Bash 未安装或未找到 bash.exe；请安装 Git for Windows");
  }
}

std::map<std::string, std::string> env_of(const platform::PtyCommand& command) {
  std::map<std::string, std::string> env;
  for (const auto& [k, v] : command.env) env[k] = v;
  return env;
}

TEST(TerminalShell, Environment) {
  ::unsetenv("LANGUAGE");
  ::unsetenv("LC_MESSAGES");
  ::unsetenv("LC_CTYPE");
  ::setenv("TERM", "  ", 1);
  ::setenv("LANG", "C", 1);
  ::setenv("LC_ALL", "C", 1);
  platform::PtyCommand command;
  terminal_environment(command);
  auto env = env_of(command);
  EXPECT_EQ(env["TERM"], "xterm-256color");
  EXPECT_EQ(env["TERM_PROGRAM"], "ferrowind");
  EXPECT_EQ(env["COLORTERM"], "truecolor");
  EXPECT_EQ(env["LANG"], "en_US.UTF-8");
  EXPECT_EQ(env["LC_CTYPE"], "en_US.UTF-8");
  EXPECT_EQ(env["LC_ALL"], "en_US.UTF-8");

  ::setenv("TERM", " screen ", 1);
  ::setenv("LANG", "en_US.UTF8", 1);
  ::unsetenv("LC_ALL");
  command = {};
  terminal_environment(command);
  env = env_of(command);
  EXPECT_EQ(env["TERM"], "screen");
  EXPECT_EQ(env.count("LANG"), 0u);
  EXPECT_EQ(env.count("LC_ALL"), 0u);
  ::setenv("LC_ALL", "  ", 1);
  command = {};
  terminal_environment(command);
  EXPECT_EQ(env_of(command).count("LC_ALL"), 0u);
}

}  // namespace
}  // namespace halcyra::zulk_terminal
