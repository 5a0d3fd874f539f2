#include "features/ssh_client/openssh.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "app/log.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/pipe_reader.hpp"
#include "platform/serve/send_all.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::ssh_client {

namespace {

// Splits at Unicode white space (and, when with_comma, at ","), skipping empty pieces.
std::vector<std::string> split_patterns(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t c = util::decode_utf8(text, pos);
    if (c == U',' || util::is_unicode_whitespace(c)) {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(start, pos - start));
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// The line without its comment: the first "#" outside quotes ends it.
std::string_view cut_comment(std::string_view line) {
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '#') {
      return line.substr(0, i);
    }
  }
  return line;
}

std::optional<std::uint16_t> read_port(std::string_view value) {
  if (!value.empty() && value[0] == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    if (n > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(n);
}

// A value goes into the command line as it is, as OpenSSH puts it, so that the
// configuration's own quoting ("%h") holds; one the shell would read as more than plain text
// of one word is refused: blanks and control characters, quotes and escapes, expansions,
// separators and redirections, globs, a comment or home sign, or a leading "-" (an option of
// the proxy program).
void check_proxy_value(std::string_view value, std::string_view what) {
  bool plain = value.empty() || value.front() != '-';
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f ||
        std::string_view("'\"`$\\;&|<>(){}[]*?!#~").find(c) != std::string_view::npos)
      plain = false;
  }
  if (!plain)
    throw util::Error("ProxyCommand 不能代入含有 shell 特殊字符的" + std::string(what) + ": \"" +
                      std::string(value) + "\"");
}

bool match_from(std::string_view p, std::string_view h) {
  while (!p.empty()) {
    if (p[0] == '*') {
      while (!p.empty() && p[0] == '*') p.remove_prefix(1);
      if (p.empty()) return true;
      for (std::size_t i = 0; i <= h.size(); ++i)
        if (match_from(p, h.substr(i))) return true;
      return false;
    }
    if (h.empty()) return false;
    if (p[0] != '?') {
      auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
      if (lower(p[0]) != lower(h[0])) return false;
    }
    p.remove_prefix(1);
    h.remove_prefix(1);
  }
  return h.empty();
}

// Copies from a descriptor into write(bytes) until the source ends; what cannot be written
// is dropped.
template <typename Write>
void pump(int from, Write write) {
  char buffer[16384];
  while (true) {
    ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    write(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

// Reads the process's standard error line by line: each line logged and kept in the tail;
// the first line that is not UTF-8 ends the reading, and so does the process's end.
void drain_stderr(int fd, std::shared_ptr<platform::ChildEndWatch> end,
                  std::shared_ptr<ProxyStderrTail> tail) {
  platform::ChildPipeReader pipe(fd, std::move(end));
  std::string pending;
  char buffer[4096];
  auto take_line = [&](std::string line) {
    if (!util::is_valid_utf8(line)) return false;
    app::log::warn("ssh proxy: " + std::string(util::trim_unicode(line)));
    tail->append(line);
    return true;
  };
  bool going = true;
  while (going) {
    ssize_t n = pipe.read(buffer, sizeof buffer);
    if (n <= 0) {
      if (!pending.empty()) take_line(std::move(pending));
      break;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    while (going && (end = pending.find('\n')) != std::string::npos) {
      going = take_line(pending.substr(0, end + 1));
      pending.erase(0, end + 1);
    }
  }
}

}  // namespace

std::filesystem::path ssh_config_path() {
  const char* home = std::getenv("HOME");
  std::filesystem::path base = (home && util::is_valid_utf8(home)) ? home : ".";
  return base / ".ssh" / "config";
}

OpenSshHostConfig ssh_config_proxy_command(const std::string& host) {
  std::string text;
  try {
    text = util::read_file(ssh_config_path());
  } catch (const util::FileError&) {
    return {};  // no configuration, or one that cannot be read: no proxy command
  }
  if (!util::is_valid_utf8(text)) return {};
  return parse_ssh_config(text, host);
}

OpenSshHostConfig parse_ssh_config(std::string_view text, const std::string& host) {
  OpenSshHostConfig result;
  bool active = false;
  for (std::string_view raw : util::split(text, '\n')) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string_view line = util::trim_unicode(cut_comment(raw));
    if (line.empty()) continue;
    std::size_t pos = 0, key_end = line.size();
    while (pos < line.size()) {
      std::size_t start = pos;
      char32_t c = util::decode_utf8(line, pos);
      if (c == U'=' || util::is_unicode_whitespace(c)) {
        key_end = start;
        break;
      }
    }
    std::string keyword = util::to_ascii_lower(line.substr(0, key_end));
    std::string_view value = util::trim_unicode(line.substr(key_end));
    while (!value.empty() && value[0] == '=') value.remove_prefix(1);
    value = util::trim_unicode(value);

    if (keyword == "host") {
      active = false;
      for (const std::string& piece : split_patterns(value)) {
        std::string_view pattern = piece;
        bool negated = !pattern.empty() && pattern[0] == '!';
        if (negated) pattern.remove_prefix(1);
        if (!ssh_config_host_match(pattern, host)) continue;
        if (negated) {
          active = false;
          break;
        }
        active = true;
      }
      continue;
    }
    if (!active || value.empty()) continue;
    if (keyword == "hostname") {
      if (!result.host_name) result.host_name = std::string(value);
    } else if (keyword == "port") {
      if (!result.port) result.port = read_port(value);
    } else if (keyword == "proxycommand") {
      if (!result.proxy_command) result.proxy_command = std::string(value);
    }
  }
  return result;
}

bool ssh_config_host_match(std::string_view pattern, std::string_view host) {
  return match_from(pattern, host);
}

bool proxy_command_applies(const std::optional<std::string>& proxy_command) {
  return proxy_command && util::to_ascii_lower(*proxy_command) != "none";
}

std::string ssh_proxy_command_expand(std::string_view command, std::string_view host,
                                     std::uint16_t port, std::string_view user) {
  std::string out;
  for (std::size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (c != '%' || i + 1 == command.size()) {
      out += c;
      continue;
    }
    char next = command[i + 1];
    switch (next) {
      case 'h':
        check_proxy_value(host, "主机名");
        out += host;
        break;
      case 'p':
        out += std::to_string(port);
        break;
      case 'r':
        check_proxy_value(user, "用户名");
        out += user;
        break;
      case '%':
        out += '%';
        break;
      default:
        out += c;
        out += next;
        break;
    }
    ++i;
  }
  return out;
}

std::string proxy_shell() {
  const char* shell = std::getenv("SHELL");
  if (shell && *shell && util::is_valid_utf8(shell)) return shell;
  return "/bin/sh";
}

std::string proxy_search_path(const std::optional<std::string>& path) {
  std::string result = path ? *path : "/usr/bin:/bin";
  for (std::string_view dir : {"/opt/homebrew/bin", "/usr/local/bin"}) {
    bool present = false;
    for (std::string_view element : util::split(result, ':'))
      if (element == dir) present = true;
    if (!present) result = std::string(dir) + ":" + result;
  }
  return result;
}

void ProxyStderrTail::append(std::string_view line) {
  std::lock_guard<std::mutex> lock(mutex_);
  text_.append(line);
  if (text_.size() <= kLimit) return;
  std::size_t cut = text_.size() - kLimit;
  // Move the cut forward to the start of a character, so the tail stays valid UTF-8.
  while (cut < text_.size() && (static_cast<unsigned char>(text_[cut]) & 0xC0) == 0x80) ++cut;
  text_.erase(0, cut);
}

std::string ProxyStderrTail::text() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::string(util::trim_unicode(text_));
}

std::unique_ptr<ProxyCommandStream> ProxyCommandStream::start(const std::string& command) {
  const char* path_value = std::getenv("PATH");
  std::optional<std::string> path;
  if (path_value && util::is_valid_utf8(path_value)) path = path_value;

  platform::ChildOptions options;
  options.argv = {proxy_shell(), "-lc", command};
  options.env = {{"PATH", proxy_search_path(path)}};
  options.pipe_stdin = true;
  options.group = platform::ChildOptions::Group::NewSession;

  std::unique_ptr<ProxyCommandStream> stream(new ProxyCommandStream());
  try {
    stream->child_ =
        std::make_unique<platform::ChildProcess>(platform::ChildProcess::spawn(options));
  } catch (const std::system_error& e) {
    throw util::Error("无法执行 SSH 配置里的 ProxyCommand（" + command +
                      "）: " + util::os_error_text(e.code().value()));
  }
  if (stream->child_->stdin_fd() < 0) throw util::Error("ProxyCommand 没有标准输入");
  if (stream->child_->stdout_fd() < 0) throw util::Error("ProxyCommand 没有标准输出");

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    util::throw_os_error(errno, "ProxyCommand: ");
  stream->client_fd_ = pair[0];
  stream->relay_fd_ = pair[1];
  auto [out_fd, err_fd] = stream->child_->release_output_fds();
  int in_fd = stream->child_->stdin_fd();
  int relay = stream->relay_fd_;
  stream->output_end_ = platform::ChildEndWatch::of(stream->child_->pid());
  stream->to_child_ = std::thread([relay, in_fd, end = stream->output_end_] {
    // A command that ended makes the write fail with EPIPE instead of a signal, though a
    // program it started holds its input unread.
    pump(relay, [in_fd, &end](std::string_view bytes) {
      platform::write_to_child_input(in_fd, bytes, *end);
    });
  });
  stream->from_child_ = std::thread([relay, out_fd, end = stream->output_end_] {
    // Ends with the command, though a program it started (out of its reach) holds the pipe.
    platform::ChildPipeReader output(out_fd, end);
    char buffer[16384];
    for (ssize_t n; (n = output.read(buffer, sizeof buffer)) > 0;)
      platform::send_all(relay, std::string_view(buffer, static_cast<std::size_t>(n)));
    // The SSH client then sees the end of its input.
    ::shutdown(relay, SHUT_WR);
  });
  if (err_fd >= 0) std::thread(drain_stderr, err_fd, stream->output_end_, stream->tail_).detach();
  return stream;
}

ProxyCommandStream::~ProxyCommandStream() {
  // The command and everything it started, also what left its session.
  if (child_) child_->kill_tree();
  if (output_end_) output_end_->stop();  // where the command's end cannot be watched
  if (relay_fd_ >= 0) ::shutdown(relay_fd_, SHUT_RDWR);
  if (to_child_.joinable()) to_child_.join();
  if (from_child_.joinable()) from_child_.join();
  child_.reset();  // reaps the process and closes its standard input
  if (relay_fd_ >= 0) ::close(relay_fd_);
  if (client_fd_ >= 0) ::close(client_fd_);
}

}  // namespace halcyra::ssh_client
