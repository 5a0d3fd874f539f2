// One 5-byte write_text_file through the bridge of the built program (`ferrowind serve`), into a
// folder holding 10 files and into one holding 200,000: the cost of a replacement must not grow
// with its folder (goal: the ratio at most 1.5).
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/support/interleaved_main.hpp"
#include "bench/support/loopback.hpp"
#include "json/json.hpp"
#include "tests/support/served_program.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace halcyra;
namespace fs = std::filesystem;

// One call as a page's fetch makes it; answers the whole answer's text.
std::string post(int port, const std::string& token, const std::string& command,
                 const std::string& body) {
  const int fd = halcyra::bench::connect_loopback(port);
  const std::string request = "POST /invoke/" + command +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                              "\r\nContent-Type: application/json\r\nConnection: close\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char chunk[4096];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
    answer.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

struct Setup {
  halcyra::testing::TempDir scratch;
  std::unique_ptr<halcyra::testing::ServedProgram> served;
  int port = 0;
  std::string token;

  Setup() {
    for (const auto& [folder, count] : {std::pair{"small", 10}, std::pair{"large", 200000}}) {
      const fs::path dir = scratch.path() / folder;
      fs::create_directories(dir);
      for (int i = 0; i < count; ++i) std::ofstream(dir / ("file-" + std::to_string(i) + ".txt"));
    }
    served = std::make_unique<halcyra::testing::ServedProgram>(FERROWIND_EXE, scratch.path());
    auto bridge = served->bridge();
    if (!bridge) std::abort();
    port = bridge->first;
    token = bridge->second;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void write_beside(benchmark::State& state, const char* folder) {
  Setup& s = setup();
  const std::string body =
      json::dump(json::Json{{"path", (s.scratch.path() / folder / "note.txt").string()},
                            {"content", "hello"}});
  for (auto _ : state) {
    const std::string answer = post(s.port, s.token, "write_text_file", body);
    if (answer.find(" 200 ") == std::string::npos) {
      state.SkipWithError(answer.substr(0, 200).c_str());
      break;
    }
  }
}

void BM_WriteTextFileBeside200000(benchmark::State& state) { write_beside(state, "large"); }
void BM_WriteTextFileBeside10(benchmark::State& state) { write_beside(state, "small"); }
BENCHMARK(BM_WriteTextFileBeside200000)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_WriteTextFileBeside10)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  return halcyra::bench::run_interleaved(
      argc, argv, 10, {{"BM_WriteTextFileBeside200000", "BM_WriteTextFileBeside10"}});
}
