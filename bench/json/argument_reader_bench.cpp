// The argument reader (ipc::parse_arguments, which holds arrays of bytes packed) over five
// documents of 32 MB: an array of bytes, an array of other numbers, a long string, objects
// nested 100 deep and rows whose last element is no byte, against nlohmann's SAX reader over the same text with a handler that keeps
// nothing (a plain parse, the least any reader of the text does). Each reports its time and,
// with the clock stopped, the peak resident memory the read added per MB of text
// (`peak_MiB_per_MB`: the process's VmHWM after a reset, less what was resident before). The
// ratio of the medians of each pair is printed last. The peak is the highest of a run's iterations.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/support/interleaved_main.hpp"
#include "ipc/args.hpp"
#include "json/json.hpp"

namespace {

constexpr std::size_t kTextBytes = std::size_t{32} << 20;

std::uint64_t next(std::uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

std::string number_array(std::uint64_t low, std::uint64_t span) {
  std::uint64_t state = 0x2545f4914f6cdd1dull;
  std::string text = R"({"b":[)";
  text.reserve(kTextBytes + 32);
  bool first = true;
  while (text.size() < kTextBytes) {
    if (!first) text += ',';
    first = false;
    text += std::to_string(low + next(state) % span);
  }
  return text + "]}";
}

const std::string& bytes_text() {
  static const std::string text = number_array(0, 256);
  return text;
}

const std::string& numbers_text() {
  static const std::string text = number_array(256, 1000000);
  return text;
}

const std::string& string_text() {
  static const std::string text = [] {
    std::string out = R"({"s":")";
    out.reserve(kTextBytes + 32);
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    while (out.size() < kTextBytes) {
      const auto pick = next(state) % 64;
      if (pick == 0) out += "\\n";
      else if (pick == 1) out += "\\\"";
      else out += static_cast<char>('a' + pick % 26);
    }
    return out + "\"}";
  }();
  return text;
}

const std::string& deep_text() {
  static const std::string text = [] {
    std::string one;
    for (int i = 0; i < 100; ++i) one += "{\"k" + std::to_string(i) + "\":";
    one += "1";
    for (int i = 0; i < 100; ++i) one += ",\"n\":true}";
    std::string out = R"({"d":[)";
    out.reserve(kTextBytes + one.size() + 32);
    while (out.size() < kTextBytes) {
      if (out.size() > 6) out += ',';
      out += one;
    }
    return out + "]}";
  }();
  return text;
}

// Rows whose last element is no byte (`["a"]`, `[1,2,256]`): each array starts packed and is
// made nodes at its last element.
const std::string& rows_text() {
  static const std::string text = [] {
    std::string out = R"({"r":[)";
    out.reserve(kTextBytes + 32);
    for (std::size_t row = 0; out.size() < kTextBytes; ++row) {
      if (row != 0) out += ',';
      out += row % 3 == 0 ? R"(["a"])" : "[1,2,256]";
    }
    return out + "]}";
  }();
  return text;
}

// A SAX handler that keeps nothing.
struct Discard {
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(std::int64_t) { return true; }
  bool number_unsigned(std::uint64_t) { return true; }
  bool number_float(double, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(nlohmann::json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(std::string&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }
};

std::uint64_t status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = std::string(key) + ":";
  for (std::string line; std::getline(status, line);)
    if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size()));
  return 0;
}

template <class Read>
void measure(benchmark::State& state, const std::string& text, Read read) {
  double peak_mib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // What the last read freed goes back to the system first, or its pages would be reused
    // unseen by the peak.
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t before = status_kib("VmRSS");
    state.ResumeTiming();
    read(text);
    state.PauseTiming();
    const std::uint64_t peak = status_kib("VmHWM");
    // The highest of the run's iterations: a later one may reuse pages an earlier one left.
    const double added = peak > before ? static_cast<double>(peak - before) / 1024.0 : 0.0;
    peak_mib = std::max(peak_mib, added);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["peak_MiB_per_MB"] = peak_mib / (static_cast<double>(text.size()) / 1e6);
}

void arguments(const std::string& text) {
  halcyra::json::Json value = halcyra::ipc::parse_arguments(text);
  benchmark::DoNotOptimize(value);
}

void sax(const std::string& text) {
  Discard discard;
  benchmark::DoNotOptimize(nlohmann::json::sax_parse(text, &discard));
}

void Bytes_Arguments(benchmark::State& s) { measure(s, bytes_text(), arguments); }
void Bytes_Sax(benchmark::State& s) { measure(s, bytes_text(), sax); }
void Numbers_Arguments(benchmark::State& s) { measure(s, numbers_text(), arguments); }
void Numbers_Sax(benchmark::State& s) { measure(s, numbers_text(), sax); }
void String_Arguments(benchmark::State& s) { measure(s, string_text(), arguments); }
void String_Sax(benchmark::State& s) { measure(s, string_text(), sax); }
void Deep_Arguments(benchmark::State& s) { measure(s, deep_text(), arguments); }
void Deep_Sax(benchmark::State& s) { measure(s, deep_text(), sax); }
void Rows_Arguments(benchmark::State& s) { measure(s, rows_text(), arguments); }
void Rows_Sax(benchmark::State& s) { measure(s, rows_text(), sax); }

BENCHMARK(Bytes_Arguments)->Unit(benchmark::kMillisecond);
BENCHMARK(Bytes_Sax)->Unit(benchmark::kMillisecond);
BENCHMARK(Numbers_Arguments)->Unit(benchmark::kMillisecond);
BENCHMARK(Numbers_Sax)->Unit(benchmark::kMillisecond);
BENCHMARK(String_Arguments)->Unit(benchmark::kMillisecond);
BENCHMARK(String_Sax)->Unit(benchmark::kMillisecond);
BENCHMARK(Deep_Arguments)->Unit(benchmark::kMillisecond);
BENCHMARK(Deep_Sax)->Unit(benchmark::kMillisecond);
BENCHMARK(Rows_Arguments)->Unit(benchmark::kMillisecond);
BENCHMARK(Rows_Sax)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return halcyra::bench::run_interleaved(argc, argv, 5,
                                         {{"Bytes_Arguments", "Bytes_Sax"},
                                          {"Numbers_Arguments", "Numbers_Sax"},
                                          {"String_Arguments", "String_Sax"},
                                          {"Deep_Arguments", "Deep_Sax"},
                                          {"Rows_Arguments", "Rows_Sax"}});
}
