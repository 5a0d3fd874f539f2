#include "features/adb/adb.hpp"

#include <cstdlib>

#include "app/app.hpp"
#include "platform/child_process.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::adb {

namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

fs::path resolve_adb_path(const fs::path& data_dir) {
  if (!data_dir.empty()) {
    auto p = data_dir / "AndroidSDK" / "platform-tools" / "adb";
    if (is_file(p)) return p;
  }
  auto sdk = env_text("ANDROID_HOME");
  if (!sdk) sdk = env_text("ANDROID_SDK_ROOT");
  if (sdk) {
    auto p = fs::path(*sdk) / "platform-tools" / "adb";
    if (is_file(p)) return p;
  }
  if (auto path = env_text("PATH")) {
    for (auto dir : util::split(*path, ':')) {
      if (dir.empty()) continue;
      auto p = fs::path(std::string(dir)) / "adb";
      if (is_file(p)) return p;
    }
  }
  throw util::Error(kAdbNotFoundText);
}

fs::path resolve_adb_path(app::App& app) { return resolve_adb_path(app.paths().data_dir()); }

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

AdbServer resolve_adb_server(const std::optional<std::string>& host,
                             const std::optional<std::uint16_t>& port) {
  if (host) {
    auto trimmed = util::trim_unicode(*host);
    if (!trimmed.empty()) return {std::string(trimmed), port};
  }
  if (port) return {std::nullopt, port};
  AdbServer server;
  if (auto socket = env_text("ADB_SERVER_SOCKET")) {
    std::string_view v = util::trim_unicode(*socket);
    if (v.substr(0, 4) == "tcp:") {
      v.remove_prefix(4);
      auto colon = v.rfind(':');
      if (colon != std::string_view::npos) {
        if (auto p = parse_unsigned(v.substr(colon + 1), 65535)) {
          server.host = std::string(v.substr(0, colon));
          server.port = static_cast<std::uint16_t>(*p);
        }
      }
    }
  }
  return server;
}

std::vector<std::string> adb_server_args(const AdbServer& server) {
  std::vector<std::string> args;
  if (server.host) {
    auto trimmed = util::trim_unicode(*server.host);
    if (!trimmed.empty()) {
      args.push_back("-H");
      args.emplace_back(trimmed);
    }
  }
  if (server.port) {
    args.push_back("-P");
    args.push_back(std::to_string(*server.port));
  }
  return args;
}

std::string exit_status_text(int code) {
  if (code < 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(code));
    return std::string("exit code: ") + buf;
  }
  return "exit code: " + std::to_string(code);
}

std::string run_adb_capture(const fs::path& adb, const std::vector<std::string>& args,
                            std::chrono::milliseconds limit) {
  platform::ChildOptions options;
  options.argv.push_back(adb.string());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  // adb may fork its server on first use: a session of its own keeps that server out of our
  // group, and the time limit then kills only the client.
  options.group = platform::ChildOptions::Group::NewSession;
  platform::ChildResult result;
  try {
    result = platform::run_child_to_end(std::move(options), std::nullopt, limit);
  } catch (const std::system_error& e) {
    throw util::Error(std::string("执行 adb 失败: ") + e.code().message());
  }
  if (result.timed_out) {
    throw util::Error("adb 超过 " + std::to_string(limit.count() / 1000) +
                      " 秒没有结束，已停止。");
  }
  if (result.exit_code == 0) return util::to_valid_utf8(result.stdout_bytes);
  auto both = util::to_valid_utf8(result.stdout_bytes + result.stderr_bytes);
  auto trimmed = util::trim_unicode(both);
  if (!trimmed.empty()) throw util::Error(std::string(trimmed));
  throw util::Error("adb 失败，退出码 " + exit_status_text(result.exit_code));
}

std::string run_adb_on_server(const fs::path& adb, const AdbServer& server,
                              const std::vector<std::string>& args,
                              std::chrono::milliseconds limit) {
  auto all = adb_server_args(server);
  all.insert(all.end(), args.begin(), args.end());
  return run_adb_capture(adb, all, limit);
}

}  // namespace halcyra::adb
