// A stand-alone driver for the fuzz targets, for builds without libFuzzer (the project builds
// with GCC; libFuzzer comes with clang only). Each target defines LLVMFuzzerTestOneInput, so
// the same source also links against libFuzzer where clang builds it.
//
// The driver runs every file of the corpus folders it is given, then random mutations of
// them (bit flips, boundary values, inserted, removed, repeated and spliced ranges) for a
// bounded number of runs and at most a bounded time, from a fixed seed so that a finding can
// be run again. Every input that stops the run is kept as a file before the program ends, as
// libFuzzer's -artifact_prefix keeps it: "<prefix>crash-<hash>" for a sanitizer's finding, an
// uncaught exception, an abort or another fatal signal, "<prefix>timeout-<hash>" for one input
// that runs longer than --timeout seconds (the hash being the input's FNV-1a, so findings
// never overwrite each other). The prefix defaults to "<target>-" in the working folder; its
// folder is made when missing.
//
//   <target> [--runs=N] [--seconds=S] [--max-len=BYTES] [--seed=N] [--timeout=S]
//            [--artifact-prefix=PATH] FOLDER...
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes current;  // the input being run, for the handlers that keep it
std::string prefix;
// The files an input is kept in, made before it runs, so that a signal handler only writes.
std::string crash_file, timeout_file;

std::string hex_hash(const Bytes& input) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (std::uint8_t b : input) hash = (hash ^ b) * 0x100000001b3ull;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// Async-signal-safe: open, write, close.
void keep(const std::string& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  for (std::size_t at = 0; at < current.size();) {
    ssize_t n = ::write(fd, current.data() + at, current.size() - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
  const char* words = "fuzz: the input that stopped the run is kept in ";
  (void)!::write(2, words, std::strlen(words));
  (void)!::write(2, file.c_str(), file.size());
  (void)!::write(2, "\n", 1);
}

void keep_crash() { keep(crash_file); }

// The death callback set in every sanitizer runtime loaded: GCC's AddressSanitizer and
// UndefinedBehaviorSanitizer are libraries of their own, each ending the program by itself.
int set_death_callbacks(struct dl_phdr_info* info, std::size_t, void*) {
  const std::string name = info->dlpi_name ? info->dlpi_name : "";
  if (name.find("san.so") == std::string::npos) return 0;
  if (void* library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    using Set = void (*)(void (*)());
    if (auto set = reinterpret_cast<Set>(::dlsym(library, "__sanitizer_set_death_callback")))
      set(keep_crash);
    ::dlclose(library);
  }
  return 0;
}

void on_fatal_signal(int signal) {
  keep(signal == SIGALRM ? timeout_file : crash_file);
  if (signal == SIGALRM) signal = SIGABRT;
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

unsigned timeout_seconds = 60;

void run(const Bytes& input) {
  current = input;
  const std::string hash = hex_hash(input);
  crash_file = prefix + "crash-" + hash;
  timeout_file = prefix + "timeout-" + hash;
  ::alarm(timeout_seconds);
  // A copy of its own, exactly as long as the input: a read past the end is a finding.
  std::uint8_t* copy = static_cast<std::uint8_t*>(std::malloc(input.empty() ? 1 : input.size()));
  if (!input.empty()) std::memcpy(copy, input.data(), input.size());
  LLVMFuzzerTestOneInput(copy, input.size());
  std::free(copy);
  ::alarm(0);
}

class Mutator {
 public:
  Mutator(std::uint64_t seed, std::size_t max_len) : random_(seed), max_len_(max_len) {}

  Bytes mutate(const Bytes& base, const std::vector<Bytes>& corpus) {
    Bytes out = base;
    int steps = 1 + static_cast<int>(below(8));
    for (int i = 0; i < steps; ++i) step(out, corpus);
    if (out.size() > max_len_) out.resize(max_len_);
    return out;
  }

 private:
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : random_() % n; }

  void step(Bytes& out, const std::vector<Bytes>& corpus) {
    static const std::uint64_t kBoundaries[] = {0,          1,          0x7F,       0x80,
                                                0xFF,       0x7FFF,     0x8000,     0xFFFF,
                                                0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, ~0ULL,
                                                1ULL << 47, 1ULL << 63, 64,         4096};
    switch (below(out.empty() ? 2 : 8)) {
      case 0: {  // insert random bytes
        std::size_t at = below(out.size() + 1), n = 1 + below(16);
        Bytes bytes(n);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random_());
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
        break;
      }
      case 1: {  // splice a range of another input
        const Bytes& other = corpus[below(corpus.size())];
        if (other.empty()) break;
        std::size_t from = below(other.size()), n = 1 + below(std::min<std::size_t>(other.size() - from, 256));
        std::size_t at = below(out.size() + 1);
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), other.begin() + static_cast<std::ptrdiff_t>(from),
                   other.begin() + static_cast<std::ptrdiff_t>(from + n));
        break;
      }
      case 2:  // flip a bit
        out[below(out.size())] ^= static_cast<std::uint8_t>(1u << below(8));
        break;
      case 3:  // a random byte
        out[below(out.size())] = static_cast<std::uint8_t>(random_());
        break;
      case 4: {  // a boundary value, 1, 2, 4 or 8 bytes little or big endian
        std::uint64_t value = kBoundaries[below(std::size(kBoundaries))];
        std::size_t width = std::size_t{1} << below(4);
        std::size_t at = below(out.size());
        bool big = below(2) == 1;
        for (std::size_t k = 0; k < width && at + k < out.size(); ++k) {
          std::size_t shift = 8 * (big ? width - 1 - k : k);
          out[at + k] = static_cast<std::uint8_t>(shift < 64 ? value >> shift : 0);
        }
        break;
      }
      case 5: {  // remove a range
        std::size_t at = below(out.size()), n = 1 + below(std::min<std::size_t>(out.size() - at, 64));
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 6: {  // repeat a range
        std::size_t at = below(out.size()), n = 1 + below(std::min<std::size_t>(out.size() - at, 64));
        Bytes range(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + n));
        std::size_t times = 1 + below(8);
        for (std::size_t t = 0; t < times; ++t) out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), range.begin(), range.end());
        break;
      }
      default:  // cut the end off
        out.resize(below(out.size() + 1));
        break;
    }
  }

  std::mt19937_64 random_;
  std::size_t max_len_;
};

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t runs = 20000, seconds = 30, seed = 1;
  std::size_t max_len = 64 * 1024;
  std::vector<Bytes> corpus;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const char* name) -> const char* {
      std::size_t n = std::strlen(name);
      return arg.compare(0, n, name) == 0 ? arg.c_str() + n : nullptr;
    };
    if (const char* v = value("--runs=")) runs = std::strtoull(v, nullptr, 10);
    else if (const char* v = value("--seconds=")) seconds = std::strtoull(v, nullptr, 10);
    else if (const char* v = value("--max-len=")) max_len = std::strtoull(v, nullptr, 10);
    else if (const char* v = value("--seed=")) seed = std::strtoull(v, nullptr, 10);
    else if (const char* v = value("--timeout=")) timeout_seconds = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    else if (const char* v = value("--artifact-prefix=")) prefix = v;
    else if (fs::is_directory(arg)) {
      std::vector<fs::path> files;
      for (const auto& entry : fs::directory_iterator(arg))
        if (entry.is_regular_file()) files.push_back(entry.path());
      std::sort(files.begin(), files.end());
      for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    } else {
      std::fprintf(stderr, "fuzz: no such folder or option: %s\n", arg.c_str());
      return 2;
    }
  }
  if (corpus.empty()) corpus.emplace_back();
  if (prefix.empty()) prefix = fs::path(argv[0]).filename().string() + "-";
  if (fs::path folder = fs::path(prefix).parent_path(); !folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
  }
  // A sanitizer's finding (a bad access among them: the sanitizer takes SIGSEGV, SIGBUS and
  // SIGFPE), an exception no target catches, and the signals the sanitizer leaves alone.
  __sanitizer_set_death_callback(keep_crash);
  ::dl_iterate_phdr(set_death_callbacks, nullptr);
  std::set_terminate([] {
    keep_crash();
    ::signal(SIGABRT, SIG_DFL);
    std::abort();
  });
  for (int signal : {SIGABRT, SIGILL, SIGALRM}) ::signal(signal, on_fatal_signal);

  for (const auto& input : corpus) run(input);
  Mutator mutator(seed, max_len);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::uint64_t done = 0;
  Bytes previous = corpus.front();
  for (; done < runs && std::chrono::steady_clock::now() < end; ++done) {
    // Half the time the last mutation is mutated further, so changes add up.
    const Bytes& base = done % 2 == 0 ? corpus[done / 2 % corpus.size()] : previous;
    previous = mutator.mutate(base, corpus);
    run(previous);
  }
  std::printf("fuzz: %zu corpus inputs and %llu mutations ran clean\n", corpus.size(),
              static_cast<unsigned long long>(done));
  return 0;
}
