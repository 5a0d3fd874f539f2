// Arguments from outside as the built program meets them: a long value a refusal quotes is cited
// short in every answer, whether the command rejects or answers its failure inside its own
// envelope; and JSON arrays of tens and hundreds of megabytes are read within a bound, through
// `ferrowind invoke` and over the bridge of `ferrowind serve`, the process living on.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "db/connection.hpp"
#include "ipc/args.hpp"
#include "json/json.hpp"
#include "platform/image/image_codec.hpp"
#include "tests/support/connection_flood.hpp"
#include "tests/support/repeated_text.hpp"
#include "tests/support/served_program.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/sanitizer.hpp"

extern char** environ;

namespace halcyra::program {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halcyra::testing::repeated;

constexpr std::size_t kLong = 100u << 20;  // a 100 MiB argument

struct Ended {
  bool signalled = false;
  int exit_code = -1;
  std::string out;  // standard output and error together
  double peak_mib = 0;
};

// `ferrowind invoke COMMAND -` with the arguments' text on standard input.
Ended invoke(const fs::path& scratch, const std::string& command, const std::string& args) {
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  const fs::path home = scratch / "home";
  fs::create_directories(home);
  const std::string data = halcyra::testing::ServedProgram::data_dir(scratch).string();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "share").c_str(), 1);
    const char* argv[] = {FERROWIND_EXE, "invoke", command.c_str(), "-", "--data-dir",
                          data.c_str(),  nullptr};
    ::execve(argv[0], const_cast<char**>(argv), environ);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::thread writer([fd = in[1], &args] {
    std::size_t at = 0;
    while (at < args.size()) {
      ssize_t n = ::write(fd, args.data() + at, args.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  Ended ended;
  char buffer[65536];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (ended.out.size() < (1u << 20)) ended.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  writer.join();
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  ended.signalled = WIFSIGNALED(status);
  ended.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ended.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return ended;
}

std::string args_of(const json::Json& value) { return json::dump(value); }

TEST(LongArguments, EveryRefusalCitesALongArgumentShort) {
  halcyra::testing::TempDir scratch;
  // A Redis connection whose database name is refused before any connect.
  Ended made = invoke(scratch.path(), "db_client_create_connection",
                      args_of({{"payload",
                                {{"name", "r"}, {"type", "redis"}, {"host", "127.0.0.1"},
                                 {"port", 1}}}}));
  ASSERT_EQ(made.exit_code, 0) << made.out;
  const std::int64_t id = json::parse(made.out)["data"]["id"].get<std::int64_t>();
  const std::string long_value(kLong, 'q');
  const std::string png =
      "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9Q"
      "DwADhgGAWjR9awAAAABJRU5ErkJggg==";
  struct Case {
    const char* command;
    json::Json args;
    const char* refusal;
  };
  const Case cases[] = {
      {"tableConverterCsvTextToChartOption",
       {{"req", {{"csvText", "a,b\n1,2\n"}, {"chartType", long_value}, {"xColumn", "a"},
                 {"yColumn", "b"}}}},
       "不支持的 chartType: qqq"},
      {"tableConverterCsvTextToChartOption",
       {{"req", {{"csvText", "a,b\n1,2\n"}, {"chartType", "bar"}, {"xColumn", long_value},
                 {"yColumn", "b"}}}},
       "xColumn 不存在: qqq"},
      {"officeFileResizeImageDataUrl",
       {{"req", {{"sourceDataUrl", png}, {"targetWidth", 1}, {"targetHeight", 1},
                 {"format", long_value}}}},
       "不支持的输出格式: qqq"},
      {"db_client_get_tables", {{"connectionId", id}, {"dbName", long_value}},
       "Redis 数据库名称无效：qqq"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    Ended ended = invoke(scratch.path(), c.command, args_of(c.args));
    EXPECT_FALSE(ended.signalled);
    EXPECT_LT(ended.out.size(), 10u * 1024) << ended.out.substr(0, 400);
    EXPECT_NE(ended.out.find(c.refusal), std::string::npos) << ended.out.substr(0, 400);
    EXPECT_NE(ended.out.find("… (104857600 bytes)"), std::string::npos)
        << ended.out.substr(0, 400);
  }
}

// A JSON array of one-digit numbers of `bytes` bytes, as the bytes of a PDF the page made.
std::string byte_array_args(const fs::path& folder, std::size_t bytes) {
  std::string text = R"({"req":{"outputPath":")" + (folder / "blob.pdf").string() +
                     R"(","buffer":[)";
  text.reserve(bytes + 128);
  while (text.size() + 3 < bytes) text += "7,";
  text += "7]}}";
  return text;
}

// The same with three-digit numbers past a byte's range: a tree of nodes.
std::string number_array_args(const fs::path& folder, std::size_t bytes) {
  std::string text = R"({"req":{"outputPath":")" + (folder / "blob.pdf").string() +
                     R"(","buffer":[)";
  text.reserve(bytes + 128);
  while (text.size() + 5 < bytes) text += "777,";
  text += "777]}}";
  return text;
}

// What the program may hold beside the argument's text: its start-up and what a bounded parse
// holds (its node budget of 512 MiB and the stack's last growth).
constexpr double kBoundMiB = 1000.0;

TEST(LargeJsonArguments, AreReadWithinTheirBoundOrRefusedAndTheCommandLineLives) {
  halcyra::testing::TempDir scratch;
  const fs::path folder = scratch.path() / "notes";
  fs::create_directories(folder);
  // 50 MB: 25M numbers, under the bound: the file is written.
  Ended fifty = invoke(scratch.path(), "officeFileSavePdfBuffer",
                       byte_array_args(folder, 50u << 20));
  EXPECT_FALSE(fifty.signalled) << fifty.out.substr(0, 400);
  EXPECT_EQ(fifty.exit_code, 0) << fifty.out.substr(0, 400);
  EXPECT_GT(fs::file_size(folder / "blob.pdf"), 25u * 1000 * 1000);
  EXPECT_LT(fifty.peak_mib, kBoundMiB);
  // 200 MB: 100M bytes, held packed: saved too.
  fs::remove(folder / "blob.pdf");
  Ended two_hundred = invoke(scratch.path(), "officeFileSavePdfBuffer",
                             byte_array_args(folder, 200u << 20));
  EXPECT_FALSE(two_hundred.signalled) << two_hundred.out.substr(0, 400);
  EXPECT_EQ(two_hundred.exit_code, 0) << two_hundred.out.substr(0, 400);
  EXPECT_GT(fs::file_size(folder / "blob.pdf"), 100u * 1000 * 1000);
  // 200 MB of numbers that are no bytes: 50M nodes, past the bound: refused with a text.
  fs::remove(folder / "blob.pdf");
  Ended numbers = invoke(scratch.path(), "officeFileSavePdfBuffer",
                         number_array_args(folder, 200u << 20));
  EXPECT_FALSE(numbers.signalled) << numbers.out.substr(0, 400);
  EXPECT_EQ(numbers.exit_code, 1);
  EXPECT_NE(numbers.out.find("document too large to hold"), std::string::npos)
      << numbers.out.substr(0, 400);
  EXPECT_FALSE(fs::exists(folder / "blob.pdf"));
  EXPECT_LT(numbers.peak_mib, kBoundMiB + 250.0);
  EXPECT_LT(two_hundred.peak_mib, kBoundMiB + 250.0);
}

// One POST to the bridge; the answer's head and body (the body cut at 64 KiB).
std::string post(int port, const std::string& token, const std::string& path,
                 const std::string& body) {
  int fd = halcyra::testing::connect_loopback(port);
  if (fd < 0) return "";
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                        token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::size_t at = 0;
  while (at < body.size()) {
    ssize_t n = ::send(fd, body.data() + at, body.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  std::string answer;
  char chunk[65536];
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 1000) <= 0) continue;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    if (answer.size() < 65536) answer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

double status_mib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1) / 1024.0;
  return -1;
}

TEST(LargeJsonArguments, TheBridgeAnswersEachAndStaysUp) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident sizes of the sanitizer build do not measure the program";
#endif
  halcyra::testing::TempDir scratch;
  const fs::path folder = scratch.path() / "notes";
  fs::create_directories(folder);
  halcyra::testing::ServedProgram served(FERROWIND_EXE, scratch.path());
  auto bridge = served.bridge();
  ASSERT_TRUE(bridge);
  const auto [port, token] = *bridge;
  const double before = status_mib(served.pid(), "VmRSS");
  std::string fifty = post(port, token, "/invoke/officeFileSavePdfBuffer",
                           byte_array_args(folder, 50u << 20));
  EXPECT_NE(fifty.find("HTTP/1.1 200"), std::string::npos) << fifty.substr(0, 400);
  std::string two_hundred = post(port, token, "/invoke/officeFileSavePdfBuffer",
                                 number_array_args(folder, 200u << 20));
  EXPECT_NE(two_hundred.find("HTTP/1.1 400"), std::string::npos) << two_hundred.substr(0, 400);
  EXPECT_NE(two_hundred.find("document too large to hold"), std::string::npos)
      << two_hundred.substr(0, 400);
  // Alive, and answering.
  std::string greet = post(port, token, "/invoke/greet", R"({"name":"Ann"})");
  EXPECT_NE(greet.find("HTTP/1.1 200"), std::string::npos) << greet.substr(0, 400);
  // The body itself (200 MB) is held whole by the bridge while it is parsed.
  EXPECT_LT(status_mib(served.pid(), "VmHWM") - before, kBoundMiB + 250.0);
}

// Bodies refused at the arguments' budget over the bridge: what the served program held above
// its start while it read and refused each stays within a quarter more than the budget, beside
// the body's own text. Many arrays of a thousand small numbers each ending in a string (each
// array's block is a large one of the allocator's, pages of its own and a page more, counted as
// it is held), and 60,000,000 empty arrays (each an element node and a container of its own,
// which the look ahead of the reader's stack must count as the reader does, or the stack is
// copied to grow again near the refusal).
TEST(LargeJsonArguments, ARefusedDocumentHoldsAboutItsBudget) {
  if (halcyra::testing::running_under_sanitizer())
    GTEST_SKIP() << "resident sizes of the sanitizer build do not measure the program";
  std::string row = "[";
  for (int i = 0; i < 1000; ++i) row += "0,";
  row += "\"s\"]";
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"arrays of a thousand numbers", R"({"name":)" + repeated("[", row, 100000, "]") + "}"},
      {"60,000,000 empty arrays", R"({"name":)" + repeated("[", "[]", 60000000, "]") + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    halcyra::testing::TempDir scratch;
    halcyra::testing::ServedProgram served(FERROWIND_EXE, scratch.path());
    auto bridge = served.bridge();
    ASSERT_TRUE(bridge);
    const auto [port, token] = *bridge;
    const double text_mib = static_cast<double>(c.body.size()) / (1 << 20);
    std::ofstream("/proc/" + std::to_string(served.pid()) + "/clear_refs") << "5";
    const double before = status_mib(served.pid(), "VmRSS");
    const std::string answer = post(port, token, "/invoke/greet", c.body);
    const double added = status_mib(served.pid(), "VmHWM") - before;
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer.substr(0, 400);
    EXPECT_NE(answer.find("document too large to hold"), std::string::npos)
        << answer.substr(0, 400);
    const double budget_mib = static_cast<double>(ipc::kArgumentsHeldBytes) / (1 << 20);
    EXPECT_LE(added, 1.25 * budget_mib + text_mib) << "text " << text_mib << " MiB";
    std::printf("%s: %.0f MiB above the start (bound %.0f)\n", c.what, added,
                1.25 * budget_mib + text_mib);
    std::fflush(stdout);  // before the next served program's fork copies the buffer
    const std::string greet = post(port, token, "/invoke/greet", R"({"name":"Ann"})");
    EXPECT_NE(greet.find("HTTP/1.1 200"), std::string::npos) << greet.substr(0, 400);
  }
}

// The bytes as the JSON array a page's typed array turns into.
std::string byte_list(std::string_view bytes) {
  std::string text = "[";
  text.reserve(bytes.size() * 4 + 2);
  char digits[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) text += ',';
    const auto byte = static_cast<unsigned char>(bytes[i]);
    int n = 0;
    if (byte >= 100) digits[n++] = static_cast<char>('0' + byte / 100);
    if (byte >= 10) digits[n++] = static_cast<char>('0' + byte / 10 % 10);
    digits[n++] = static_cast<char>('0' + byte % 10);
    text.append(digits, static_cast<std::size_t>(n));
  }
  return text + "]";
}

std::string create_binary_file_args(const fs::path& folder, const std::string& name,
                                    std::string_view bytes) {
  return R"({"parentPath":")" + folder.string() + R"(","fileName":")" + name +
         R"(","buffer":)" + byte_list(bytes) + "}";
}

std::string random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state >> 56);
  }
  return bytes;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Files and pictures sent as arrays of bytes over the bridge, as the front end sends them: the
// served program's peak above what it held before each call is measured from /proc.
TEST(ByteArrays, FilesAndPicturesOverTheBridgeCostAtMostTwiceTheirText) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident sizes of the sanitizer build do not measure the program";
#endif
  halcyra::testing::TempDir scratch;
  const fs::path folder = scratch.path() / "notes";
  fs::create_directories(folder);
  halcyra::testing::ServedProgram served(FERROWIND_EXE, scratch.path());
  auto bridge = served.bridge();
  ASSERT_TRUE(bridge);
  const auto [port, token] = *bridge;
  // The folder is the user's registered note folder, as the folder picker would register it.
  db::Connection::open(
      (halcyra::testing::ServedProgram::data_dir(scratch.path()) / "database" / "Halcyra.db")
          .string())
      .execute("INSERT INTO notes (note_id, note_name, note_path) VALUES (?1, 'n', ?1)",
               folder.string());
  auto reset_peak = [&] {
    std::ofstream("/proc/" + std::to_string(served.pid()) + "/clear_refs") << "5";
  };
  {
    SCOPED_TRACE("a file of 40 MiB");
    const std::string bytes = random_bytes(40u << 20);
    const std::string body = create_binary_file_args(folder, "big.bin", bytes);
    const double text_mib = static_cast<double>(body.size()) / (1 << 20);
    reset_peak();
    const double before = status_mib(served.pid(), "VmRSS");
    std::string answer = post(port, token, "/invoke/zulkNoteFsCreateBinaryFile", body);
    const double added = status_mib(served.pid(), "VmHWM") - before;
    EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer.substr(0, 400);
    EXPECT_NE(answer.find("\"success\":true"), std::string::npos) << answer.substr(0, 400);
    EXPECT_TRUE(file_text(folder / "big.bin") == bytes);
    EXPECT_LE(added, 2 * text_mib) << "text " << text_mib << " MiB";
  }
  {
    SCOPED_TRACE("50 MB of zeros as a picture");
    std::string body = R"({"bytes":[)";
    body.reserve(50u << 20);
    while (body.size() + 4 < (50u << 20)) body += "0,";
    body += "0]}";
    reset_peak();
    const double before = status_mib(served.pid(), "VmRSS");
    std::string answer = post(port, token, "/invoke/plugin:image|from_bytes", body);
    const double added = status_mib(served.pid(), "VmHWM") - before;
    EXPECT_NE(answer.find("HTTP/1.1 400"), std::string::npos) << answer.substr(0, 400);
    EXPECT_NE(answer.find("failed to decode the image"), std::string::npos)
        << answer.substr(0, 400);
    EXPECT_LE(added, 150.0);
  }
  {
    SCOPED_TRACE("small ones, as before");
    const std::string small = random_bytes(1024);
    std::string answer = post(port, token, "/invoke/zulkNoteFsCreateBinaryFile",
                              create_binary_file_args(folder, "small.bin", small));
    EXPECT_NE(answer.find("\"success\":true"), std::string::npos) << answer.substr(0, 400);
    EXPECT_TRUE(file_text(folder / "small.bin") == small);
    platform::RgbaImage picture{64, 64, std::string(64 * 64 * 4, '\0')};
    for (std::size_t i = 0; i < picture.pixels.size(); ++i)
      picture.pixels[i] = static_cast<char>(i * 31 % 251);
    answer = post(port, token, "/invoke/plugin:image|from_bytes",
                  R"({"bytes":)" + byte_list(platform::encode_png(picture)) + "}");
    ASSERT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer.substr(0, 400);
    const std::string rid = answer.substr(answer.find("\r\n\r\n") + 4);
    answer = post(port, token, "/invoke/plugin:image|size", R"({"rid":)" + rid + "}");
    EXPECT_NE(answer.find("\"width\":64"), std::string::npos) << answer.substr(0, 400);
    EXPECT_NE(answer.find("\"height\":64"), std::string::npos) << answer.substr(0, 400);
  }
  std::string greet = post(port, token, "/invoke/greet", R"({"name":"Ann"})");
  EXPECT_NE(greet.find("HTTP/1.1 200"), std::string::npos) << greet.substr(0, 400);
}

std::string emit_args(const std::string& payload) {
  return R"({"event":"budget-check","payload":)" + payload + "}";
}

// Events of the shapes whose cost once held differs most from their text, emitted through the
// bridge of a program held to 4 GiB of address space (a desktop's cgroup, a container): each is
// answered (emitted, or refused as too large to hold) within 1 GiB above what the program held
// before, and the program answers the next call. Reading rows whose last element is not a
// byte takes a time of the order of plain numbers of the same size.
TEST(ArgumentBudget, EventsOfEveryShapeAreAnsweredUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer build reserves more address space than the limit";
#endif
  halcyra::testing::TempDir scratch;
  halcyra::testing::ServedProgram served(FERROWIND_EXE, scratch.path());
  auto bridge = served.bridge();
  ASSERT_TRUE(bridge);
  const auto [port, token] = *bridge;
  const rlim_t four_gib = rlim_t{4} << 30;
  const rlimit limit{four_gib, four_gib};
  ASSERT_EQ(::prlimit(served.pid(), RLIMIT_AS, &limit, nullptr), 0);
  ASSERT_LT(status_mib(served.pid(), "VmSize"), 3.0 * 1024) << "no room left to test under";
  std::string members = "{";
  const std::string mebibyte = repeated("[", "7", 1u << 20, "]");
  for (int i = 0; i < 100; ++i)
    members += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + mebibyte;
  members += "}";
  struct Case {
    const char* name;
    std::string body;
    const char* answer;   // the status line's start
    const char* holding;  // a text the answer holds
  };
  const Case cases[] = {
      {"20M one-byte arrays", emit_args(repeated("[", "[0]", 20u << 20, "]")), "HTTP/1.1 400",
       "document too large to hold"},
      {"100 members of 1 MiB of bytes", emit_args(members), "HTTP/1.1 200", "null"},
      {"nested arrays of bytes", emit_args(repeated("[", "[[1,2],[3],[[4,5,6]]]", 500000, "]")),
       "HTTP/1.1 200", "null"},
      {"300,000 rows [\"a\"]", emit_args(repeated("[", "[\"a\"]", 300000, "]")), "HTTP/1.1 200",
       "null"},
      {"300,000 rows [1,2,256]", emit_args(repeated("[", "[1,2,256]", 300000, "]")),
       "HTTP/1.1 200", "null"},
  };
  auto reset_peak = [&] {
    std::ofstream("/proc/" + std::to_string(served.pid()) + "/clear_refs") << "5";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_peak();
    const double before = status_mib(served.pid(), "VmRSS");
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = post(port, token, "/invoke/plugin:event|emit", c.body);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double added = status_mib(served.pid(), "VmHWM") - before;
    // The same size of plain numbers, for the time.
    const std::string plain = emit_args(repeated("[", "300", c.body.size() / 4, "]"));
    const auto plain_start = std::chrono::steady_clock::now();
    const std::string plain_answer = post(port, token, "/invoke/plugin:event|emit", plain);
    const double plain_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - plain_start).count();
    std::printf("%-32s %6.1f MiB of text: %7.3f s (plain numbers %7.3f s), peak +%6.1f MiB\n",
                c.name, static_cast<double>(c.body.size()) / (1 << 20), seconds, plain_seconds,
                added);
    EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << answer.substr(0, 400);
    EXPECT_NE(answer.find(c.holding, answer.find("\r\n\r\n")), std::string::npos)
        << answer.substr(0, 400);
    EXPECT_LT(added, 1024.0);
    EXPECT_LT(seconds, 10 * plain_seconds + 1.0);
    std::string greet = post(port, token, "/invoke/greet", R"({"name":"Ann"})");
    ASSERT_NE(greet.find("HTTP/1.1 200"), std::string::npos) << greet.substr(0, 400);
  }
}

TEST(ByteArrays, TwoHundredMegabytesThroughTheCommandLineAreAnsweredWithoutASignal) {
  halcyra::testing::TempDir scratch;
  std::string args = R"({"bytes":[)";
  args.reserve(200u << 20);
  while (args.size() + 4 < (200u << 20)) args += "0,";
  args += "0]}";
  Ended ended = invoke(scratch.path(), "plugin:image|from_bytes", args);
  EXPECT_FALSE(ended.signalled) << ended.out.substr(0, 400);
  EXPECT_NE(ended.out.find("failed to decode the image"), std::string::npos)
      << ended.out.substr(0, 400);
  if (!halcyra::testing::running_under_sanitizer()) { EXPECT_LE(ended.peak_mib, 600.0); }  // its shadow swamps a peak
}

}  // namespace
}  // namespace halcyra::program
