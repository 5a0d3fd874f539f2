#include "tests/support/file_fixture.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace halcyra::testing {

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

namespace {
std::string fork_and_run(const std::function<std::string()>& body, bool drop) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (drop && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    std::string out = body();
    ssize_t ignored = ::write(fds[1], out.data(), out.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}
}  // namespace

std::string run_unprivileged(const std::function<std::string()>& body) {
  if (::geteuid() != 0) return body();
  return fork_and_run(body, true);
}

std::string run_in_child(const std::function<std::string()>& body) {
  return fork_and_run(body, false);
}

bool killed_in_child(const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    try {
      body();
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

long long unnamed_file_size(const std::filesystem::path& folder, int pid) {
  namespace fs = std::filesystem;
  const std::string prefix = (folder / "#").string();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const fs::path link = fs::read_symlink(entry.path(), link_ec);
    if (link_ec || !link.string().starts_with(prefix)) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0) return static_cast<long long>(st.st_size);
  }
  return -1;
}

void open_up(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  fs::permissions(folder, fs::perms::all, fs::perm_options::add);
  for (auto& e : fs::recursive_directory_iterator(folder))
    if (!e.is_symlink()) fs::permissions(e.path(), fs::perms::all, fs::perm_options::add);
}

}  // namespace halcyra::testing
