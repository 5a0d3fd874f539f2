// The user's OpenSSH client configuration (only Host, HostName, Port and ProxyCommand take
// effect) and the ProxyCommand transport: the command run through the user's shell, its
// standard input and output carrying the SSH connection, its standard error logged and the
// last part of it kept for failure texts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace halcyra::platform {
class ChildProcess;
struct ChildEndWatch;
}

namespace halcyra::ssh_client {

struct OpenSshHostConfig {
  std::optional<std::string> host_name;
  std::optional<std::uint16_t> port;
  std::optional<std::string> proxy_command;
};

// $HOME/.ssh/config ("." when HOME is unset).
std::filesystem::path ssh_config_path();
// The first values that matching Host blocks give for the host. Never fails: a missing or
// unreadable file gives an empty result.
OpenSshHostConfig ssh_config_proxy_command(const std::string& host);
OpenSshHostConfig parse_ssh_config(std::string_view text, const std::string& host);
// One Host pattern ("*", "?", other bytes equal without regard to ASCII case).
bool ssh_config_host_match(std::string_view pattern, std::string_view host);
// True when the ProxyCommand road applies ("none" in any case means the direct road).
bool proxy_command_applies(const std::optional<std::string>& proxy_command);

// %h, %p, %r and %% replaced, the values as they are (inside the configuration's own quotes
// when it has them). A host or user holding what the shell would read as more than one plain
// word (blanks, quotes, "$", ";", globs, a leading "-"...) is refused with util::Error, so a
// name from the host book cannot add words or commands to the line.
std::string ssh_proxy_command_expand(std::string_view command, std::string_view host,
                                     std::uint16_t port, std::string_view user);
// SHELL, or "/bin/sh" when unset.
std::string proxy_shell();
// PATH with "/opt/homebrew/bin" and "/usr/local/bin" put in front when missing.
std::string proxy_search_path(const std::optional<std::string>& path);

// The most recent standard-error output of one ProxyCommand, at most 2000 bytes.
class ProxyStderrTail {
 public:
  static constexpr std::size_t kLimit = 2000;
  void append(std::string_view line);
  // The text trimmed of white space at both ends.
  std::string text();

 private:
  std::mutex mutex_;
  std::string text_;
};

// The started ProxyCommand as one socket the SSH client reads and writes; destroying it kills
// the process.
class ProxyCommandStream {
 public:
  ~ProxyCommandStream();
  ProxyCommandStream(const ProxyCommandStream&) = delete;
  ProxyCommandStream& operator=(const ProxyCommandStream&) = delete;

  // The SSH client's end (the stream keeps ownership).
  int fd() const { return client_fd_; }
  const std::shared_ptr<ProxyStderrTail>& tail() const { return tail_; }

  // Starts the expanded command as SHELL -lc COMMAND. Throws util::Error with the failure text.
  static std::unique_ptr<ProxyCommandStream> start(const std::string& expanded_command);

 private:
  ProxyCommandStream() = default;

  std::unique_ptr<platform::ChildProcess> child_;
  // Ends the readers of the command's output with the command, whoever else holds its pipes.
  std::shared_ptr<platform::ChildEndWatch> output_end_;
  int client_fd_ = -1;
  int relay_fd_ = -1;
  std::thread to_child_;
  std::thread from_child_;
  std::shared_ptr<ProxyStderrTail> tail_ = std::make_shared<ProxyStderrTail>();
};

}  // namespace halcyra::ssh_client
