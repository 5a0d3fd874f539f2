// The atomic writer's replacement of a small file against a peer doing the same write without
// taking over what killed writes left: an unnamed file, written, linked under a temporary name and
// renamed over the target (flushed the same way where the writer flushes). The difference is
// what each write pays for looking up the names derived from its target's (and the mark and the
// lock of its moment under a temporary name). Run in the system's temporary folder, or
// HALCYRA_BENCH_DIR.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/support/interleaved_main.hpp"
#include "bench/support/removed_at_exit.hpp"
#include "util/files.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& folder() {
  static const halcyra::bench::RemovedAtExit made([] {
    const char* given = std::getenv("HALCYRA_BENCH_DIR");
    fs::path path = (given ? fs::path(given) : fs::temp_directory_path()) /
                    ("halcyra-replacement-bench-" + std::to_string(::getpid()));
    fs::create_directories(path);
    return path;
  }());
  return made.path();
}

const std::string kContent(4096, 'x');

// The peer: O_TMPFILE, write, (fsync), link under a temporary name, rename, (fsync the folder).
void plain_replace(const fs::path& target, bool flush) {
  const std::string dir = target.parent_path().string();
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) std::abort();
  halcyra::util::write_all(fd, kContent);
  if (flush && ::fsync(fd) != 0) std::abort();
  const std::string temporary = dir + "/.plain.tmp";
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0)
    std::abort();
  if (::rename(temporary.c_str(), target.c_str()) != 0) std::abort();
  ::close(fd);
  if (flush) {
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dfd);
    ::close(dfd);
  }
}

void BM_ReplaceFileAtomically(benchmark::State& state) {
  const bool flush = state.range(0) != 0;
  const fs::path target = folder() / "ours.txt";
  halcyra::util::write_file(target, "older");
  for (auto _ : state)
    halcyra::util::replace_file_atomically(target, kContent,
                                           halcyra::util::ReplaceOptions{.flush = flush});
}

void BM_PlainTmpfileRename(benchmark::State& state) {
  const bool flush = state.range(0) != 0;
  const fs::path target = folder() / "plain.txt";
  halcyra::util::write_file(target, "older");
  for (auto _ : state) plain_replace(target, flush);
}

BENCHMARK(BM_ReplaceFileAtomically)->ArgName("flush")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainTmpfileRename)->ArgName("flush")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  (void)folder();
  return halcyra::bench::run_interleaved(
      argc, argv, 10,
      {{"BM_ReplaceFileAtomically/flush:0", "BM_PlainTmpfileRename/flush:0"},
       {"BM_ReplaceFileAtomically/flush:1", "BM_PlainTmpfileRename/flush:1"}});
}
