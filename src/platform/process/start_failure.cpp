#include "platform/process/start_failure.hpp"

#include <algorithm>
#include <vector>

#include "util/text.hpp"

namespace halcyra::platform {

namespace {

constexpr std::string_view kCut = "…";

std::vector<std::string_view> output_lines(std::string_view output) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < output.size()) {
    std::size_t end = output.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(at, end - at);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t") != std::string_view::npos) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// The line cut to fit `room` bytes, marked when cut; empty when not even the mark fits.
std::string fitted(std::string_view line, std::size_t room) {
  if (line.size() <= room) return std::string(line);
  if (room <= kCut.size()) return {};
  return std::string(util::utf8_prefix(line, room - kCut.size())) + std::string(kCut);
}

}  // namespace

int reason_rank(std::string_view line) {
  for (std::string_view mark : {"FATAL", "Fatal", "fatal:", "panic:"})
    if (line.find(mark) != std::string_view::npos) return 1;
  for (std::string_view mark : {"ERROR", "Error:", "error:", "Traceback"})
    if (line.find(mark) != std::string_view::npos) return 2;
  return 0;
}

bool is_reason_line(std::string_view line) { return reason_rank(line) != 0; }

std::string start_failure_text(std::string_view raw, std::size_t limit) {
  const std::string output = util::to_valid_utf8(raw);
  const std::vector<std::string_view> lines = output_lines(output);
  std::vector<int> rank(lines.size(), 0);
  for (std::size_t i = 0; i < lines.size(); ++i) rank[i] = reason_rank(lines[i]);

  std::string text;
  auto room = [&] { return limit > text.size() ? limit - text.size() : 0; };
  auto add = [&](std::string_view line) {
    const std::size_t gap = text.empty() ? 0 : 1;
    if (room() <= gap) return false;
    std::string piece = fitted(line, room() - gap);
    if (piece.empty()) return false;
    if (gap) text += '\n';
    text += piece;
    return piece.size() == line.size();
  };

  // The reason lines, each once: the fatal ones, then the errors.
  std::vector<std::string_view> said;
  for (int wanted : {1, 2})
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (rank[i] != wanted || std::find(said.begin(), said.end(), lines[i]) != said.end())
        continue;
      said.push_back(lines[i]);
      if (!add(lines[i])) return text;
    }
  // Then as many of the last other lines as fit, in their order.
  const std::size_t reasons_end = text.size();
  std::vector<std::string_view> tail;
  std::size_t used = reasons_end;
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (rank[i] != 0) continue;
    const std::size_t cost = lines[i].size() + (used == 0 ? 0 : 1);
    if (used + cost > limit) {
      if (tail.empty() && used + 1 + kCut.size() < limit) tail.push_back(lines[i]);
      break;
    }
    used += cost;
    tail.push_back(lines[i]);
  }
  std::reverse(tail.begin(), tail.end());
  for (std::string_view line : tail)
    if (!add(line)) break;
  return text;
}

std::string exit_failure_text(std::string_view stderr_bytes, std::string_view stdout_bytes,
                              int exit_code, std::size_t limit) {
  std::string text = child_said_text(stderr_bytes, stdout_bytes, limit);
  if (text.empty()) text = "程序没有任何输出便退出了（退出码 " + std::to_string(exit_code) + "）";
  return text;
}

std::string child_said_text(std::string_view stderr_bytes, std::string_view stdout_bytes,
                            std::size_t limit) {
  std::string output(stderr_bytes);
  if (!output.empty() && !stdout_bytes.empty()) output += '\n';
  output += stdout_bytes;
  return start_failure_text(output, limit);
}

std::string time_limit_failure_text(std::chrono::milliseconds time_limit,
                                    std::string_view stderr_bytes, std::string_view stdout_bytes,
                                    std::size_t limit) {
  const long long ms = time_limit.count();
  std::string text = "超过 " +
                     (ms % 1000 == 0 ? std::to_string(ms / 1000) + " 秒"
                                     : std::to_string(ms) + " 毫秒") +
                     "未完成，已终止";
  if (std::string said = child_said_text(stderr_bytes, stdout_bytes, limit); !said.empty())
    text += "：" + said;
  return text;
}

ChildStoppedError::ChildStoppedError(const std::string& text, std::string program_name,
                                     std::string stderr_text, std::string stdout_text)
    : util::Error(text),
      program(std::move(program_name)),
      stderr_bytes(std::move(stderr_text)),
      stdout_bytes(std::move(stdout_text)) {}

}  // namespace halcyra::platform
