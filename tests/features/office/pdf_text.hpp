// The text pdftotext reads back from an exported PDF, for the export tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/process/child_process.hpp"
#include "util/files.hpp"

namespace halcyra::office {

inline std::string pdf_text(const std::string& pdf, const std::filesystem::path& folder) {
  using namespace std::chrono_literals;
  const std::filesystem::path file = folder / "read.pdf";
  util::write_file(file, pdf);
  platform::ChildOptions options;
  options.argv = {"pdftotext", "-enc", "UTF-8", file.string(), "-"};
  auto result = platform::run_child_to_end(options, std::nullopt, 60s);
  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  return result.stdout_bytes;
}

}  // namespace halcyra::office
