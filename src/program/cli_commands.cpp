#include "program/cli_commands.hpp"

#include <algorithm>
#include <cstddef>

#include "program/output.hpp"

namespace halcyra::program {

namespace {

void describe_shapes(const std::vector<ipc::ArgShape>& shapes, int depth, std::string& out) {
  for (const ipc::ArgShape& shape : shapes) {
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    out += shape.key;
    out += '\t';
    out += shape.required ? "required" : "optional";
    out += '\t';
    out += shape.type;
    if (!shape.detail.empty()) {
      out += '\t';
      out += shape.detail;
    }
    out += '\n';
    describe_shapes(shape.members, depth + 1, out);
  }
}

// Letters put in, left out or changed to turn a into b (Levenshtein), stopping at limit + 1.
std::size_t edits_between(std::string_view a, std::string_view b, std::size_t limit) {
  if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > limit) return limit + 1;
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    std::size_t best = row[0];
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
      best = std::min(best, row[j]);
    }
    if (best > limit) return limit + 1;
  }
  return row[b.size()];
}

}  // namespace

std::string command_description(const ipc::CommandEntry& entry) {
  std::string out(entry.name);
  out += entry.mode == ipc::CommandMode::Sync ? "\tsync" : "\tasync";
  out += entry.handler ? "\tbound\n" : "\tunbound\n";
  if (!entry.handler) {
    out += "(not available in this build)\n";
  } else if (!entry.arguments) {
    out += "(bound without declared arguments)\n";  // only outside the shipped table
  } else {
    std::vector<ipc::ArgShape> shapes = entry.arguments();
    if (shapes.empty()) out += "(no arguments)\n";
    describe_shapes(shapes, 0, out);
  }
  return out;
}

namespace {

// The words of a command name: cut at "_" and before each capital ("zulkGitDiff": zulk, git,
// diff), lower-cased.
std::vector<std::string> name_words(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  for (char c : name) {
    bool capital = c >= 'A' && c <= 'Z';
    if (c == '_' || c == '|' || c == ':' || (capital && !word.empty())) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      if (c == '_' || c == '|' || c == ':') continue;
    }
    word += capital ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Whether each typed word begins a word of the name, in the typed order ("zulkGitDiff" in
// zulkGitFileDiff, "backup" in db_client_list_backups).
bool has_words_in_order(const std::vector<std::string>& typed, std::string_view name) {
  std::vector<std::string> words = name_words(name);
  std::size_t at = 0;
  for (const std::string& want : typed) {
    while (at < words.size() && !words[at].starts_with(want)) ++at;
    if (at == words.size()) return false;
    ++at;
  }
  return !typed.empty();
}

}  // namespace

std::vector<std::string_view> nearest_command_names(const ipc::CommandTable& table,
                                                    std::string_view name) {
  constexpr std::size_t kShown = 5;
  // What was typed as the start of a name, then as words of one: the shortest names first.
  std::vector<std::string_view> begun, worded;
  const std::vector<std::string> typed = name_words(name);
  for (const auto& entry : table.entries()) {
    if (!name.empty() && entry.name.starts_with(name))
      begun.push_back(entry.name);
    else if (has_words_in_order(typed, entry.name))
      worded.push_back(entry.name);
  }
  auto shorter = [](std::string_view a, std::string_view b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  };
  std::stable_sort(begun.begin(), begun.end(), shorter);
  std::vector<std::string_view> nearest = std::move(begun);
  nearest.insert(nearest.end(), worded.begin(), worded.end());
  if (nearest.empty()) {
    // Else the names within a few edits of it, the nearest only.
    const std::size_t limit = std::max<std::size_t>(2, name.size() / 3);
    std::size_t best = limit + 1;
    for (const auto& entry : table.entries()) {
      std::size_t edits = edits_between(name, entry.name, std::min(best, limit));
      if (edits > limit || edits > best) continue;
      if (edits < best) nearest.clear();
      best = edits;
      nearest.push_back(entry.name);
    }
  }
  if (nearest.empty() && !name.empty())
    for (const auto& entry : table.entries())
      if (entry.name.find(name) != std::string_view::npos) nearest.push_back(entry.name);
  if (nearest.size() > kShown) nearest.resize(kShown);
  return nearest;
}

int describe_command(const ipc::CommandTable& table, std::string_view name) {
  if (const ipc::CommandEntry* entry = table.find(name)) {
    print(1, command_description(*entry));
    return 0;
  }
  std::string text = "ferrowind: command " + std::string(name) + " not found";
  std::vector<std::string_view> nearest = nearest_command_names(table, name);
  for (std::size_t i = 0; i < nearest.size(); ++i) {
    text += i == 0 ? "; did you mean " : (i + 1 == nearest.size() ? " or " : ", ");
    text += nearest[i];
  }
  text += nearest.empty() ? "\n" : "?\n";
  print(2, text + "run `ferrowind commands` to list the command names\n");
  return 1;
}

}  // namespace halcyra::program
