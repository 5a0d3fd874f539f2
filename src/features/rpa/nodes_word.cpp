#include "features/rpa/nodes_word.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>

#include "features/office/libreoffice.hpp"
#include "features/rpa/node_offload.hpp"
#include "features/rpa/node_results.hpp"
#include "features/rpa/params.hpp"
#include "features/rpa/word_namespaces.hpp"
#include "features/rpa/word_parts.hpp"
#include "features/rpa/word_text.hpp"
#include "features/tables/workbook_readers_common.hpp"
#include "features/rpa/paths.hpp"
#include "json/json.hpp"
#include "platform/process/stop_fd.hpp"
#include "platform/system/archive.hpp"
#include "platform/system/xml_stream.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/files_open.hpp"

namespace halcyra::rpa {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDocument = "word/document.xml";
constexpr std::size_t kDocumentLimit = 8'000'000;

// A document opened for a node: its package, its main part (named as the package's
// relationships name it) and that part's text, read once.
struct Docx {
  std::string path;
  platform::ZipReader zip;
  std::string main_part;
  std::string relationships_part;  // the main part's own relationships
  std::string document;
};

Docx open_docx(const std::string& path) {
  try {
    util::open_regular_file(path, O_RDONLY);  // a named pipe or a device is refused at once
  } catch (const util::Error& e) {
    throw util::Error(std::string("打开 Word 失败：") + e.what());
  }
  try {
    // Only a package from its first byte to its end record: a .doc holding or followed by a
    // zip is no package, and is never written back as one.
    std::optional<platform::ZipReader> zip;
    try {
      zip.emplace(platform::ZipReader::package_from_file(path));
      zip->list();
    } catch (const platform::PackageError& e) {
      if (e.kind() == platform::PackageError::Kind::CompoundFile)
        throw util::Error(
            "Word 不是有效的 docx：这是旧版 Word 文档（.doc，Word 97–2003 格式的复合文件），"
            "此节点只处理 .docx，不编辑这种格式");
      throw util::Error(std::string("Word 不是有效的 docx：") + e.what());
    } catch (const util::Error& e) {
      throw util::Error(std::string("Word 不是有效的 docx：") + e.what());
    }
    Docx docx{path, std::move(*zip), {}, {}, {}};
    const tables::PartNames parts(docx.zip);
    docx.main_part = tables::office_document_part(docx.zip, parts, {kDocument});
    if (docx.main_part.empty() || !docx.zip.read(docx.main_part, docx.document))
      throw util::Error("docx 里没有正文");
    docx.relationships_part = parts.actual(tables::relationships_part(docx.main_part));
    return docx;
  } catch (const util::Error& e) {
    std::string text = e.what();
    if (text.starts_with("Word 不是有效的 docx：") || text.starts_with("docx 里没有正文")) throw;
    throw util::Error("读取 docx 条目失败：" + text);
  }
}

// Whether the part's root is a Word document (a workbook's or a presentation's main part is
// none).
bool is_word_document(std::string_view xml) {
  platform::XmlStream stream(platform::xml_pull_from(xml));
  while (stream.next())
    if (stream.node() == platform::XmlStream::Node::kElement)
      return stream.name() == "document" && in_word_namespace(stream);
  return false;
}

// A part that is no XML is refused as such.
template <class Work>
auto on_document_xml(Work&& work) {
  try {
    return work();
  } catch (const util::Error& e) {
    std::string text = e.what();
    if (!text.starts_with("XML error")) throw;
    throw util::Error("Word 正文不是有效的 XML：" + text);
  }
}

const std::string& document_xml(const Docx& docx) {
  if (!util::is_valid_utf8(docx.document)) throw util::Error("Word 正文不是 UTF-8");
  if (docx.document.size() > kDocumentLimit) throw util::Error("Word 正文超过限制");
  if (!on_document_xml([&] { return is_word_document(docx.document); }))
    throw util::Error("docx 里没有正文");
  return docx.document;
}

// The package again with the parts given changed, every other entry as it was.
void write_docx(Docx& docx, std::map<std::string, std::string> parts) {
  rpa_ensure_parent_dir(docx.path);
  std::string bytes;
  try {
    platform::ZipChanges changes;
    changes.replaced = std::move(parts);
    bytes = platform::rewrite_zip(docx.zip, changes);
  } catch (const util::Error& e) {
    throw util::Error(std::string("写入 docx 失败：") + e.what());
  }
  try {
    util::replace_file_atomically(docx.path, bytes);
  } catch (const util::Error& e) {
    throw util::Error(std::string("替换 Word 文件失败：") + e.what());
  }
}

json::Json read_tables(const std::string& path) {
  Docx docx = open_docx(path);
  const std::string& xml = document_xml(docx);
  return on_document_xml([&] { return read_word_tables(xml); });
}

// The document's text only: its markup (element names, attributes) is never matched, so a
// search for "body" leaves the w:body element and the document opens as before.
std::uint64_t replace_text(const std::string& path, const std::string& search,
                           const std::string& replace) {
  Docx docx = open_docx(path);
  const std::string& xml = document_xml(docx);
  WordTextReplaced replaced =
      on_document_xml([&] { return replace_word_text(xml, search, replace); });
  if (replaced.count == 0) return 0;
  write_docx(docx, {{docx.main_part, std::move(replaced.xml)}});
  return replaced.count;
}

void append_hyperlink(const std::string& path, const std::string& text, const std::string& url) {
  Docx docx = open_docx(path);
  const std::string& xml = document_xml(docx);
  std::string rels;
  bool has_rels = false;
  try {
    has_rels = docx.zip.read(docx.relationships_part, rels);
  } catch (const util::Error& e) {
    throw util::Error(std::string("读取 docx 条目失败：") + e.what());
  }
  if (!has_rels)
    rels = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><Relationships "
            "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"></"
            "Relationships>";
  // The relationships part is read as XML too: its own prefix, its ids however quoted.
  auto in_relationships = [](auto&& work) {
    try {
      return work();
    } catch (const util::Error& e) {
      std::string text = e.what();
      if (text.starts_with("the part has no")) throw util::Error("关系文件无效");
      if (text.starts_with("XML error")) throw util::Error("关系文件无效：" + text);
      throw;
    }
  };
  const std::string id = in_relationships([&] { return free_word_relationship_id(rels); });
  WordHyperlinkAdded added = on_document_xml([&] { return add_word_hyperlink(xml, id, text); });
  rels = in_relationships([&] {
    return add_word_relationship(
        rels, id,
        added.strict ? "http://purl.oclc.org/ooxml/officeDocument/relationships/hyperlink"
                     : "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
                       "hyperlink",
        url);
  });
  write_docx(docx, {{docx.main_part, std::move(added.xml)},
                    {docx.relationships_part, std::move(rels)}});
}

}  // namespace

std::optional<RpaNodeOutput> rpa_word_nodes(RpaExecutionContext& context, const RpaNode& node) {
  const std::string& kind = node.kind;
  if (kind != "wordReadTables" && kind != "wordReplace" && kind != "wordAddHyperlink" &&
      kind != "wordConvert")
    return std::nullopt;
  std::string path = rpa_expand_home_path(rpa_path_param(context, node, "path"));
  if (kind == "wordReadTables") {
    json::Json tables = rpa_run_blocking(context, [path] { return read_tables(path); });
    return rpa_write_output(context, node, std::move(tables));
  }
  if (kind == "wordReplace") {
    // The search is used as written: " and " is not "and" (white space alone is still refused).
    std::string search = rpa_required_untrimmed_text_param(context, node, "search", "查找文本");
    std::string replace = rpa_text_param(context, node, "replace");
    if (rpa_char_count(search) > 5000 || rpa_char_count(replace) > 20000)
      throw util::Error("查找或替换文本过长");
    std::uint64_t count = rpa_run_blocking(
        context, [path, search, replace] { return replace_text(path, search, replace); });
    return rpa_node_output_from_message("已在 " + path + " 替换 " + std::to_string(count) + " 处");
  }
  if (kind == "wordAddHyperlink") {
    std::string text = rpa_required_text_param(context, node, "text", "链接文字");
    std::string url = rpa_required_text_param(context, node, "url", "链接地址");
    if (!(url.starts_with("http://") || url.starts_with("https://") || url.starts_with("mailto:")))
      throw util::Error("链接地址必须以 http://、https:// 或 mailto: 开头");
    rpa_run_blocking(context, [path, text, url] {
      append_hyperlink(path, text, url);
      return 0;
    });
    return rpa_node_output_from_message("已在 " + path + " 追加超链接");
  }
  std::string output =
      rpa_expand_home_path(rpa_required_path_param(context, node, "outputPath", "输出路径"));
  rpa_ensure_parent_dir(output);
  rpa_run_blocking(context, [path, output, stop = context.node_stop_token()] {
    // The run's stop ends the conversion: LibreOffice's tree and its temporaries go with it.
    std::optional<platform::StopFd> stopped;
    try {
      stopped.emplace(stop);
    } catch (const std::system_error&) {
    }
    office::libreoffice_convert_word(path, output, stopped ? stopped->get() : -1);
    return 0;
  }, RpaStopAnswer::once_work_ended);
  return rpa_node_output_from_message("已转换 Word 文档：" + output);
}

}  // namespace halcyra::rpa
