// The Word nodes over LibreOffice's own test documents (its sw/qa/extras data: .docx and .docm
// from Word of many versions, LibreOffice and others, and Word 97 .doc files): every table cell
// python-docx reads in full read the same by wordReadTables, a replace changing nothing but the
// main part (every other entry as it was, container fields included), every .doc refused and
// left byte for byte, the renamed main part read and replaced in, and a right-to-left paragraph
// whole in the Word-to-HTML open. Counts are printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "features/office/word_to_html.hpp"
#include "platform/process/child_process.hpp"
#include "platform/system/archive.hpp"
#include "tests/features/rpa/node_fixture.hpp"
#include "tests/support/raw_zip.hpp"
#include "tests/support/real_material.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::rpa {
namespace {

using json::Json;
namespace fs = std::filesystem;

// Debian's python3, where python3-docx is installed (a python3 earlier on PATH may lack it).
constexpr const char* kPython = "/usr/bin/python3";

class WordMaterial : public testing::RpaNodeTest {
 protected:
  WordMaterial() : RpaNodeTest("exec-wordmat", "wf-wordmat") {}
  halcyra::testing::TempDir dir_;
};

std::vector<fs::path> documents(const fs::path& root, bool doc) {
  std::vector<fs::path> out;
  for (const char* suite : {"ooxmlexport", "ooxmlimport", "ww8export"}) {
    std::error_code ec;
    for (fs::directory_iterator it(root / "sw/qa/extras" / suite / "data", ec), end;
         !ec && it != end; it.increment(ec)) {
      const std::string ext = it->path().extension().string();
      if (doc ? ext == ".doc" : (ext == ".docx" || ext == ".docm")) out.push_back(it->path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// python-docx's reading of each document (tests/features/rpa/material/word_reference.py), by
// the file's path.
std::map<std::string, Json> python_docx_readings(const std::vector<fs::path>& files) {
  std::string input;
  for (const fs::path& f : files) input += f.string() + "\n";
  platform::ChildOptions options;
  options.argv = {kPython, HALCYRA_SOURCE_DIR "/tests/features/rpa/material/word_reference.py"};
  platform::ChildResult done =
      platform::run_child_to_end(std::move(options), input, std::chrono::minutes(5));
  EXPECT_EQ(done.exit_code, 0) << done.stderr_bytes;
  std::map<std::string, Json> out;
  std::size_t at = 0;
  while (at < done.stdout_bytes.size()) {
    std::size_t end = done.stdout_bytes.find('\n', at);
    if (end == std::string::npos) end = done.stdout_bytes.size();
    Json line = Json::parse(done.stdout_bytes.substr(at, end - at));
    if (!line.contains("file") || !line["file"].is_string()) {
      ADD_FAILURE() << "python-docx's reading: " << done.stdout_bytes.substr(at, end - at);
      break;
    }
    const std::string file = line["file"].get<std::string>();
    out[file] = std::move(line);
    at = end + 1;
  }
  return out;
}

bool python_docx_present() {
  platform::ChildOptions options;
  options.argv = {kPython, "-c", "import docx"};
  try {
    return platform::run_child_to_end(std::move(options), std::nullopt, std::chrono::seconds(30))
               .exit_code == 0;
  } catch (const std::exception&) {
    return false;
  }
}

TEST_F(WordMaterial, TablesReadAsPythonDocxReadsThemAndReplacesChangeOnlyTheMainPart) {
  REAL_MATERIAL_OR_SKIP(root, "libreoffice");
  if (!python_docx_present())
    GTEST_SKIP() << "python3-docx is not installed (scripts/install-deps --tests installs it)";
  const std::vector<fs::path> files = documents(root, false);
  ASSERT_GT(files.size(), 1000u);
  const std::map<std::string, Json> reference = python_docx_readings(files);
  std::size_t compared = 0, equal = 0, other_cells = 0, shapes = 0, refused = 0, replaced = 0,
              replacements = 0, unchanged = 0;
  std::map<std::string, std::size_t> tab_stop_cells;  // the two tab-stop documents
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    const std::string copy = (dir_.path() / file.filename()).string();
    fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
    const Json& python = reference.at(file.string());
    const Json tables = out("wordReadTables", {{"path", copy}});
    if (!tables.is_array()) {
      ++refused;
      // A document python-docx reads is read here too.
      EXPECT_TRUE(python.contains("error")) << tables.dump();
      continue;
    }
    if (python.contains("tables")) {
      const Json& want = python["tables"];
      if (want.size() != tables.size()) {
        ++shapes;
        ADD_FAILURE() << "tables: " << tables.size() << " here, " << want.size() << " in python-docx";
      }
      for (std::size_t t = 0; t < std::min(want.size(), tables.size()); ++t) {
        if (want[t].size() != tables[t].size()) {
          ++shapes;
          ADD_FAILURE() << "table " << t << ": rows differ";
          continue;
        }
        for (std::size_t r = 0; r < want[t].size(); ++r) {
          if (want[t][r].size() != tables[t][r].size()) {
            ++shapes;
            ADD_FAILURE() << "table " << t << " row " << r << ": cells differ";
            continue;
          }
          for (std::size_t c = 0; c < want[t][r].size(); ++c) {
            const Json& cell = want[t][r][c];
            if (!cell["plain"].get<bool>()) {
              ++other_cells;
              continue;
            }
            ++compared;
            const std::string name = file.filename().string();
            if (name == "fdo60957-2.docx" || name == "tdf77417.docx") ++tab_stop_cells[name];
            if (cell["text"] == tables[t][r][c]) ++equal;
            else ADD_FAILURE() << "table " << t << " row " << r << " cell " << c << ": "
                               << tables[t][r][c].dump() << " here, " << cell["text"].dump()
                               << " in python-docx";
          }
        }
      }
    }
    // A replace of a common word: the main part changes, every other entry stays as it was.
    const std::string before = util::read_file(copy);
    const std::string answer = run("wordReplace", {{"path", copy}, {"search", " the "}, {"replace", " THE "}});
    const std::string after = util::read_file(copy);
    if (answer.starts_with("failed: ")) {
      ADD_FAILURE() << answer;
      continue;
    }
    const std::size_t count = std::stoul(answer.substr(answer.rfind("替换 ") + 7));
    if (count == 0) {
      ++unchanged;
      EXPECT_TRUE(before == after) << "a replace of nothing wrote the file";
      continue;
    }
    ++replaced;
    replacements += count;
    const auto old_records = halcyra::testing::raw_zip_records(before);
    const auto new_records = halcyra::testing::raw_zip_records(after);
    ASSERT_EQ(old_records.size(), new_records.size());
    std::size_t changed = 0;
    for (std::size_t i = 0; i < old_records.size(); ++i) {
      EXPECT_EQ(old_records[i].name, new_records[i].name);
      if (old_records[i].local_record != new_records[i].local_record ||
          old_records[i].directory_record != new_records[i].directory_record)
        ++changed;
    }
    EXPECT_EQ(changed, 1u) << "entries changed by one replace";
  }
  EXPECT_EQ(equal, compared);
  EXPECT_EQ(shapes, 0u);
  EXPECT_GT(tab_stop_cells["fdo60957-2.docx"], 0u);
  EXPECT_GT(tab_stop_cells["tdf77417.docx"], 0u);
  std::printf("documents: %zu; refused (python-docx refuses them too): %zu\n", files.size(),
              refused);
  std::printf("cells compared with python-docx: %zu, equal: %zu; cells python-docx reads only in"
              " part (links, tracked changes, nested tables, ...): %zu\n",
              compared, equal, other_cells);
  std::printf("replaced in: %zu documents, %zu replacements; nothing to replace: %zu\n", replaced,
              replacements, unchanged);
}

// Every Word 97 .doc is refused as the older format, whatever zip it holds or is followed by,
// and never written.
TEST_F(WordMaterial, EveryDocIsRefusedAndLeftByteForByte) {
  REAL_MATERIAL_OR_SKIP(root, "libreoffice");
  const std::vector<fs::path> files = documents(root, true);
  ASSERT_GT(files.size(), 100u);
  std::size_t holding_zip = 0, packages = 0;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    const std::string copy = (dir_.path() / file.filename()).string();
    fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
    const std::string bytes = util::read_file(copy);
    if (bytes.starts_with("PK")) {  // a .docx under the older name: read as the package it is
      ++packages;
      EXPECT_TRUE(out("wordReadTables", {{"path", copy}}).is_array());
      continue;
    }
    if (bytes.find(std::string("PK\x03\x04", 4)) != std::string::npos) ++holding_zip;
    for (const auto& [kind, params] : std::vector<std::pair<std::string, Json>>{
             {"wordReadTables", Json{{"path", copy}}},
             {"wordReplace", Json{{"path", copy}, {"search", " the "}, {"replace", " THE "}}},
             {"wordAddHyperlink", Json{{"path", copy}, {"text", "t"}, {"url", "https://e.org/"}}}}) {
      const std::string answer = run(kind, params);
      EXPECT_TRUE(answer.starts_with("failed: Word 不是有效的 docx：这是旧版 Word 文档"))
          << kind << ": " << answer;
    }
    EXPECT_TRUE(util::read_file(copy) == bytes) << "a .doc was written";
  }
  std::printf(".doc files: %zu; refused as Word 97 files: %zu, of them holding a zip: %zu;"
              " packages under that name, read: %zu\n",
              files.size(), files.size() - packages, holding_zip, packages);
  EXPECT_GT(holding_zip, 0u);
}

// The document whose main part is word/trial.xml is read and replaced in; the right-to-left
// paragraph of tdf119143.docx comes whole through the Word-to-HTML open.
TEST_F(WordMaterial, TheRenamedMainPartAndTheRightToLeftParagraph) {
  REAL_MATERIAL_OR_SKIP(root, "libreoffice");
  if (!python_docx_present())
    GTEST_SKIP() << "python3-docx is not installed (scripts/install-deps --tests installs it)";
  const fs::path data = root / "sw/qa/extras/ooxmlexport/data";
  const fs::path trial = data / "tdf104713_undefinedStyles.docx";
  const fs::path rtl = data / "tdf119143.docx";
  const auto reference = python_docx_readings({trial, rtl});

  const std::string copy = (dir_.path() / trial.filename()).string();
  fs::copy_file(trial, copy);
  EXPECT_TRUE(out("wordReadTables", {{"path", copy}}).is_array());
  const std::string word = reference.at(trial.string())["first_text"].get<std::string>();
  ASSERT_FALSE(word.empty());
  const std::string answer = run("wordReplace", {{"path", copy}, {"search", word}, {"replace", "REPLACED"}});
  EXPECT_TRUE(answer.starts_with("已在 ") && !answer.ends_with("替换 0 处")) << answer;
  std::string part;
  platform::ZipReader replaced = platform::ZipReader::package_from_file(copy);
  ASSERT_TRUE(replaced.read("word/trial.xml", part));
  EXPECT_NE(part.find("REPLACED"), std::string::npos);

  const office::DocxHtmlResult html = office::rpa_docx_to_html(rtl.string());
  ASSERT_TRUE(html.success) << html.error.value_or("");
  // The paragraph's text, white space aside (the HTML's and the part's differ in it).
  auto letters = [](std::string_view text) {
    std::string out;
    bool tag = false;
    for (char c : text) {
      if (c == '<') tag = true;
      if (!tag && c != ' ' && c != '\n' && c != '\t') out.push_back(c);
      if (c == '>') tag = false;
    }
    return out;
  };
  const std::string paragraph =
      letters(reference.at(rtl.string())["dir_paragraph"].get<std::string>());
  ASSERT_GT(paragraph.size(), 300u);
  EXPECT_NE(letters(*html.content).find(paragraph), std::string::npos) << *html.content;
  std::printf("right-to-left paragraph: %zu bytes, whole in the HTML\n", paragraph.size());
}

}  // namespace
}  // namespace halcyra::rpa
