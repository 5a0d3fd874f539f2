// A target that fails on purpose, for the driver's own test: an input starting "segv" reads
// through a null pointer, "throw" throws what no target catches, "abort" aborts, "spin" runs
// past the driver's time limit for one input; anything else passes.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.starts_with("segv")) {
    volatile int* nowhere = nullptr;
    return *nowhere;
  }
  if (input.starts_with("throw")) throw std::runtime_error("no target catches this");
  if (input.starts_with("abort")) std::abort();
  if (input.starts_with("spin"))
    for (volatile std::uint64_t i = 0;; i = i + 1) {
    }
  return 0;
}
