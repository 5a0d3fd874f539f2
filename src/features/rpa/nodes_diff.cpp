#include "features/rpa/nodes_diff.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <stop_token>
#include <unordered_map>

#include "features/rpa/node_offload.hpp"
#include "features/rpa/node_results.hpp"
#include "features/rpa/nodes_file.hpp"
#include "features/rpa/params.hpp"
#include "features/rpa/paths.hpp"
#include "json/json.hpp"
#include "json/seeded_map.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

namespace halcyra::rpa {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxLines = 4000;
constexpr std::uint64_t kMaxDigestBytes = 64ull << 20;

template <class Pos>
std::vector<LineDiffStep> greedy_script(const std::vector<std::uint32_t>& a,
                                        const std::vector<std::uint32_t>& b,
                                        const std::vector<std::string_view>& old_lines,
                                        const std::vector<std::string_view>& new_lines) {
  const long n = static_cast<long>(a.size());
  const long m = static_cast<long>(b.size());
  // trace[d][(k + d) / 2]: the furthest x on diagonal k after d steps (k has d's parity).
  std::vector<std::vector<Pos>> trace;
  auto at = [&](long d, long k) -> long {
    return trace[static_cast<std::size_t>(d)][static_cast<std::size_t>((k + d) / 2)];
  };
  auto from_insertion = [&](long d, long k) {
    return k == -d || (k != d && at(d - 1, k - 1) < at(d - 1, k + 1));
  };
  long final_d = 0;
  for (long d = 0; d <= n + m; ++d) {
    trace.emplace_back(static_cast<std::size_t>(d + 1));
    bool done = false;
    for (long k = -d; k <= d; k += 2) {
      long x = d == 0 ? 0 : from_insertion(d, k) ? at(d - 1, k + 1) : at(d - 1, k - 1) + 1;
      long y = x - k;
      while (x < n && y < m && a[static_cast<std::size_t>(x)] == b[static_cast<std::size_t>(y)]) {
        ++x;
        ++y;
      }
      trace.back()[static_cast<std::size_t>((k + d) / 2)] = static_cast<Pos>(x);
      if (x >= n && y >= m) {
        done = true;
        break;
      }
    }
    if (done) {
      final_d = d;
      break;
    }
  }
  // Back from the end: the equal lines of each step's snake, then its one edit.
  std::vector<LineDiffStep> steps;
  long x = n;
  long y = m;
  for (long d = final_d; d > 0; --d) {
    long k = x - y;
    bool insertion = from_insertion(d, k);
    long prev_k = insertion ? k + 1 : k - 1;
    long prev_x = at(d - 1, prev_k);
    long prev_y = prev_x - prev_k;
    long mid_x = insertion ? prev_x : prev_x + 1;
    long mid_y = insertion ? prev_y + 1 : prev_y;
    while (x > mid_x && y > mid_y) {
      --x;
      --y;
      steps.push_back({LineDiffKind::equal, old_lines[static_cast<std::size_t>(x)]});
    }
    if (insertion)
      steps.push_back({LineDiffKind::insert, new_lines[static_cast<std::size_t>(prev_y)]});
    else
      steps.push_back({LineDiffKind::remove, old_lines[static_cast<std::size_t>(prev_x)]});
    x = prev_x;
    y = prev_y;
  }
  while (x > 0 && y > 0) {
    --x;
    --y;
    steps.push_back({LineDiffKind::equal, old_lines[static_cast<std::size_t>(x)]});
  }
  std::reverse(steps.begin(), steps.end());
  return steps;
}

char marker(LineDiffKind kind) {
  return kind == LineDiffKind::equal ? ' ' : kind == LineDiffKind::remove ? '-' : '+';
}

struct Hunk {
  std::size_t start;
  std::size_t end;
};

std::vector<Hunk> diff_hunks(const std::vector<LineDiffStep>& steps) {
  std::vector<Hunk> hunks;
  const std::size_t n = steps.size();
  std::optional<Hunk> open;
  for (std::size_t i = 0; i < n; ++i) {
    if (steps[i].kind == LineDiffKind::equal) continue;
    std::size_t g = i >= 3 ? i - 3 : 0;
    if (!open) {
      open = Hunk{g, std::min(n, i + 4)};
      continue;
    }
    if (open->end < g) {
      hunks.push_back(*open);
      open->start = g;
    }
    open->end = std::min(n, i + 4);
  }
  if (open) hunks.push_back(*open);
  return hunks;
}

std::vector<std::string_view> checked_lines(std::string_view text) {
  std::vector<std::string_view> lines = util::split_text_lines(text);
  if (lines.size() > kMaxLines) throw util::Error("文本超过 " + std::to_string(kMaxLines) + " 行");
  return lines;
}

void count_lines(const std::vector<LineDiffStep>& steps, std::size_t from, std::size_t to,
                 std::size_t& old_lines, std::size_t& new_lines) {
  old_lines = 0;
  new_lines = 0;
  for (std::size_t i = from; i < to; ++i) {
    old_lines += steps[i].kind != LineDiffKind::insert;
    new_lines += steps[i].kind != LineDiffKind::remove;
  }
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string marked(char mark, std::string_view line) {
  std::string out(1, mark);
  out += line;
  return out;
}

// ---- files ----

std::string file_text(const std::string& path) {
  try {
    std::string bytes = util::read_file(path);
    if (!util::is_valid_utf8(bytes))
      throw util::Error("读取 " + path + " 失败：stream did not contain valid UTF-8");
    return bytes;
  } catch (const util::FileError& e) {
    throw util::Error("读取 " + path + " 失败：" + e.what());
  }
}

json::Json file_diff(const std::string& first, const std::string& second) {
  std::string a = file_text(first);
  std::string b = file_text(second);
  auto a_lines = util::split_text_lines(a);
  if (a_lines.size() > kMaxLines) throw util::Error(first + " 超过 4000 行，无法比较");
  auto b_lines = util::split_text_lines(b);
  if (b_lines.size() > kMaxLines) throw util::Error(second + " 超过 4000 行，无法比较");
  json::Json out = json::Json::array();
  for (const auto& step : compute_line_diff(a_lines, b_lines)) {
    if (step.kind == LineDiffKind::equal) continue;
    json::Json record = json::Json::object();
    record["op"] = step.kind == LineDiffKind::remove ? "delete" : "insert";
    record["text"] = std::string(step.line);
    out.push_back(std::move(record));
  }
  return out;
}

// A digest of a regular file of at most 64 MiB.
std::string file_digest(const std::string& path, std::string_view algorithm,
                        const std::stop_token& stop) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    throw util::Error("读取 " + path + " 失败：" + util::os_error_text(errno));
  if (S_ISDIR(info.st_mode)) throw util::Error(path + " 不是文件");
  if (static_cast<std::uint64_t>(info.st_size) > kMaxDigestBytes)
    throw util::Error(path + " 超过 64MB");
  return rpa_hash_file(path, algorithm, stop);
}

std::map<std::string, std::string> folder_hashes(const std::string& folder,
                                                 const std::stop_token& stop) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  auto failed = [](const std::error_code& error) {
    throw util::Error("读取目录失败：" + util::os_error_text(error));
  };
  if (ec) failed(ec);
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) failed(ec);
    std::error_code type_ec;
    if (it->is_symlink(type_ec) || !it->is_regular_file(type_ec)) continue;
    fs::path relative = it->path().lexically_relative(folder);
    if (relative.empty()) throw util::Error("无法计算相对路径");
    std::string key = util::to_valid_utf8(relative.generic_string());
    std::replace(key.begin(), key.end(), '\\', '/');
    out[key] = file_digest(it->path().string(), "sha256", stop);
  }
  if (ec) failed(ec);
  return out;
}

json::Json folder_diff(const std::string& source, const std::string& target,
                       const std::stop_token& stop) {
  std::error_code ec;
  if (!fs::is_directory(source, ec) || !fs::is_directory(target, ec))
    throw util::Error("文件夹差异的两边都必须是文件夹");
  auto left = folder_hashes(source, stop);
  auto right = folder_hashes(target, stop);
  json::Json only_left = json::Json::array();
  json::Json only_right = json::Json::array();
  json::Json different = json::Json::array();
  for (const auto& [path, digest] : left) {
    auto found = right.find(path);
    if (found == right.end())
      only_left.push_back(path);
    else if (found->second != digest)
      different.push_back(path);
  }
  for (const auto& [path, digest] : right)
    if (!left.contains(path)) only_right.push_back(path);
  json::Json out = json::Json::object();
  out["equal"] = only_left.empty() && only_right.empty() && different.empty();
  out["onlyLeft"] = std::move(only_left);
  out["onlyRight"] = std::move(only_right);
  out["different"] = std::move(different);
  return out;
}

std::string required_path(RpaExecutionContext& context, const RpaNode& node, std::string_view key,
                          std::string_view label) {
  return rpa_expand_home_path(rpa_required_path_param(context, node, key, label));
}

}  // namespace

std::vector<LineDiffStep> compute_line_diff(const std::vector<std::string_view>& old_lines,
                                            const std::vector<std::string_view>& new_lines) {
  // Lines become small numbers once, so the walk compares integers.
  json::SeededViewMap<std::uint32_t> ids;
  ids.reserve(old_lines.size() + new_lines.size());
  auto number = [&](const std::vector<std::string_view>& lines) {
    std::vector<std::uint32_t> out;
    out.reserve(lines.size());
    for (std::string_view line : lines)
      out.push_back(ids.emplace(line, static_cast<std::uint32_t>(ids.size())).first->second);
    return out;
  };
  std::vector<std::uint32_t> a = number(old_lines);
  std::vector<std::uint32_t> b = number(new_lines);
  if (old_lines.size() <= 65535 && new_lines.size() <= 65535)
    return greedy_script<std::uint16_t>(a, b, old_lines, new_lines);
  return greedy_script<std::uint32_t>(a, b, old_lines, new_lines);
}

std::string rpa_compare_texts(std::string_view first, std::string_view second, bool context_form) {
  if (rpa_char_count(first) > 2'000'000 || rpa_char_count(second) > 2'000'000)
    throw util::Error("文本超过 200 万字符");
  auto a = checked_lines(first);
  auto b = checked_lines(second);
  auto steps = compute_line_diff(a, b);
  auto hunks = diff_hunks(steps);
  if (hunks.empty()) return "";
  std::vector<std::string> out;
  out.push_back(context_form ? "*** a" : "--- a");
  out.push_back(context_form ? "--- b" : "+++ b");
  for (const Hunk& hunk : hunks) {
    std::size_t old_before = 0;
    std::size_t new_before = 0;
    count_lines(steps, 0, hunk.start, old_before, new_before);
    if (!context_form) {
      std::size_t old_count = 0;
      std::size_t new_count = 0;
      count_lines(steps, hunk.start, hunk.end, old_count, new_count);
      out.push_back("@@ -" + std::to_string(old_before + 1) + "," + std::to_string(old_count) +
                    " +" + std::to_string(new_before + 1) + "," + std::to_string(new_count) +
                    " @@");
      for (std::size_t i = hunk.start; i < hunk.end; ++i)
        out.push_back(marked(marker(steps[i].kind), steps[i].line));
      continue;
    }
    std::vector<std::string> old_section;
    std::vector<std::string> new_section;
    for (std::size_t i = hunk.start; i < hunk.end;) {
      if (steps[i].kind == LineDiffKind::equal) {
        old_section.push_back(marked(' ', steps[i].line));
        new_section.push_back(marked(' ', steps[i].line));
        ++i;
        continue;
      }
      if (steps[i].kind == LineDiffKind::insert) {
        new_section.push_back(marked('+', steps[i].line));
        ++i;
        continue;
      }
      std::size_t removed_end = i;
      while (removed_end < hunk.end && steps[removed_end].kind == LineDiffKind::remove)
        ++removed_end;
      std::size_t inserted_end = removed_end;
      while (inserted_end < hunk.end && steps[inserted_end].kind == LineDiffKind::insert)
        ++inserted_end;
      char old_mark = inserted_end > removed_end ? '!' : '-';
      for (std::size_t j = i; j < removed_end; ++j)
        old_section.push_back(marked(old_mark, steps[j].line));
      for (std::size_t j = removed_end; j < inserted_end; ++j)
        new_section.push_back(marked('!', steps[j].line));
      i = inserted_end;
    }
    out.push_back("***************");
    out.push_back("*** " + std::to_string(old_before + 1) + "," +
                  std::to_string(old_section.size()) + " ****");
    out.insert(out.end(), old_section.begin(), old_section.end());
    out.push_back("--- " + std::to_string(new_before + 1) + "," +
                  std::to_string(new_section.size()) + " ----");
    out.insert(out.end(), new_section.begin(), new_section.end());
  }
  return joined(out);
}

RpaNodeOutput rpa_diff_nodes(RpaExecutionContext& context, const RpaNode& node) {
  const std::string kind = node.kind;
  if (kind == "textDiff" || kind == "textContext") {
    std::string first = rpa_text_param(context, node, "input");
    std::string second = rpa_text_param(context, node, "text2");
    bool context_form = kind == "textContext";
    std::string text = rpa_run_blocking(
        context, [first = std::move(first), second = std::move(second), context_form] {
          return rpa_compare_texts(first, second, context_form);
        });
    return rpa_write_output(context, node, std::move(text));
  }
  std::string source = required_path(context, node, "source", "源路径");
  std::string target = required_path(context, node, "target", "目标路径");
  std::string algorithm = rpa_text_param(context, node, "algorithm");
  json::Json result = rpa_run_blocking(context, [kind, source, target, algorithm,
                                                 stop = context.node_stop_token()] {
    if (kind == "fileDiff") return file_diff(source, target);
    if (kind == "fileHashCompare") {
      std::string left = file_digest(source, algorithm, stop);
      std::string right = file_digest(target, algorithm, stop);
      json::Json out = json::Json::object();
      out["equal"] = left == right;
      out["source"] = left;
      out["target"] = right;
      return out;
    }
    if (kind == "folderDiff") return folder_diff(source, target, stop);
    throw util::Error("不支持的对比节点：" + kind);
  });
  return rpa_write_output(context, node, std::move(result));
}

}  // namespace halcyra::rpa
