#include "features/office/word_to_html.hpp"

#include <optional>
#include <system_error>
#include <vector>

#include "app/out_of_memory.hpp"
#include "features/office/files.hpp"
#include "features/tables/workbook_readers_common.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/start_failure.hpp"
#include "platform/system/archive.hpp"
#include "platform/system/xml_stream.hpp"
#include "util/files.hpp"
#include "util/files_open.hpp"
#include "util/files_scratch.hpp"
#include "util/text.hpp"

namespace halcyra::office {

namespace {

// Run by node: converts the file named by the first argument after the script and writes one
// JSON object, without a line break, to standard output. Pictures become data URLs.
constexpr const char* kMammothScript = R"JS(const mammoth = require("mammoth");
const filePath = process.argv[1];
const convertImage = mammoth.images.imgElement(function (image) {
  return image.read("base64").then(function (data) {
    return { src: "data:" + image.contentType + ";base64," + data };
  });
});
mammoth.convertToHtml({ path: filePath }, { includeDefaultStyleMap: true, convertImage: convertImage })
  .then(function (result) {
    process.stdout.write(JSON.stringify({ success: true, content: result.value, warnings: result.messages || [] }));
  })
  .catch(function (error) {
    process.stdout.write(JSON.stringify({ success: false, error: error && error.message ? error.message : String(error) }));
  });
)JS";

DocxHtmlResult failure(std::string text) {
  DocxHtmlResult result;
  result.error = std::move(text);
  return result;
}

std::string trimmed_text(std::string_view bytes) {
  return std::string(util::trim_unicode(util::to_valid_utf8(bytes)));
}

// Whether the element is one of WordprocessingML's, Transitional or Strict.
bool in_word_namespace(const platform::XmlStream& xml) {
  const std::string_view uri = xml.namespace_uri();
  return uri == "http://schemas.openxmlformats.org/wordprocessingml/2006/main" ||
         uri == "http://purl.oclc.org/ooxml/wordprocessingml/main";
}

// Elements whose content the converter would drop with them, though Word and LibreOffice show
// it: their content is kept as if it stood in their place.
bool unwrapped_for_html(std::string_view name) {
  return name == "dir" || name == "bdo" || name == "fldSimple" || name == "moveTo";
}

// A package given to the converter in place of the user's file: a copy in a folder of its own.
struct ReadyCopy {
  std::optional<util::ScratchFolder> folder;
  std::string path;
};

std::optional<DocxHtmlResult> refused_package(const platform::PackageError& e) {
  using Kind = platform::PackageError::Kind;
  if (e.kind() == Kind::Encrypted) return failure("文档已加密（受密码保护），无法读取");
  if (e.kind() == Kind::CompoundFile)
    return failure("这是旧版 Word 文档（.doc，Word 97–2003 格式），不是 .docx");
  if (e.kind() == Kind::DuplicateName) return failure(std::string("不是有效的 Word 包：") + e.what());
  return std::nullopt;  // bytes that are no zip: the converter says so in its own words
}

}  // namespace

std::string word_part_for_html(std::string_view xml, bool& changed) {
  platform::XmlStream stream(platform::xml_pull_from(xml));
  std::string out;
  changed = false;
  std::vector<int> unwrapped;  // depths of the open elements whose tags are left out
  int ruby_depth = -1;
  std::string ruby_prefix, base, annotation;
  bool in_annotation = false;
  int text_depth = -1;
  while (stream.next()) {
    if (out.empty()) out = stream.declaration();
    const platform::XmlStream::Node node = stream.node();
    const bool element = node == platform::XmlStream::Node::kElement;
    const bool end = node == platform::XmlStream::Node::kEnd;
    if (ruby_depth >= 0) {
      // Within a ruby: the base text and its annotation, gathered for one text in its place.
      if (end && stream.depth() == ruby_depth) {
        std::string text = base;
        if (!annotation.empty()) text += "(" + annotation + ")";
        out += "<" + ruby_prefix + "t xml:space=\"preserve\">" + platform::xml_escape_text(text) +
               "</" + ruby_prefix + "t>";
        ruby_depth = -1;
        continue;
      }
      if (element && stream.depth() == ruby_depth + 1) in_annotation = stream.name() == "rt";
      if (element && in_word_namespace(stream)) {
        if (stream.name() == "t" && !stream.is_empty_element()) text_depth = stream.depth();
        if (stream.name() == "tab") (in_annotation ? annotation : base) += "\t";
      } else if (end && stream.depth() == text_depth) {
        text_depth = -1;
      } else if (node == platform::XmlStream::Node::kText && text_depth >= 0 &&
                 stream.depth() == text_depth + 1) {
        (in_annotation ? annotation : base) += stream.text();
      }
      continue;
    }
    if (element && in_word_namespace(stream)) {
      if (unwrapped_for_html(stream.name())) {
        changed = true;
        if (!stream.is_empty_element()) unwrapped.push_back(stream.depth());
        continue;
      }
      if (stream.name() == "ruby" && !stream.is_empty_element()) {
        changed = true;
        ruby_depth = stream.depth();
        const std::string_view qualified = stream.qualified_name();
        ruby_prefix = std::string(qualified.substr(0, qualified.size() - stream.name().size()));
        base.clear();
        annotation.clear();
        in_annotation = false;
        continue;
      }
    }
    if (end && !unwrapped.empty() && stream.depth() == unwrapped.back()) {
      unwrapped.pop_back();
      continue;
    }
    stream.append_as_written(out);
  }
  return out;
}

DocxHtmlResult docx_html_result_from_output(std::string_view stdout_bytes,
                                            std::string_view stderr_bytes) {
  std::string out = trimmed_text(stdout_bytes);
  if (out.empty()) {
    std::string err = trimmed_text(stderr_bytes);
    return failure(err.empty() ? "docx 转换失败" : err);
  }
  json::Json reply;
  try {
    reply = json::parse(out);
  } catch (const std::exception& e) {
    return failure(std::string("解析 mammoth 输出失败: ") + app::failure_text(e));
  }
  const json::Json* success = reply.is_object() ? json::find_member(reply, "success") : nullptr;
  if (success && success->is_boolean() && success->get<bool>()) {
    DocxHtmlResult result;
    result.success = true;
    if (const json::Json* content = json::find_member(reply, "content");
        content && content->is_string())
      result.content = content->get<std::string>();
    if (const json::Json* warnings = json::find_member(reply, "warnings");
        warnings && warnings->is_array())
      result.warnings = std::vector<json::Json>(warnings->begin(), warnings->end());
    return result;
  }
  const json::Json* error = reply.is_object() ? json::find_member(reply, "error") : nullptr;
  return failure(error && error->is_string() ? error->get<std::string>() : "docx 转换失败");
}

DocxHtmlResult rpa_docx_to_html(std::string_view file_path, std::chrono::milliseconds time_limit) {
  std::string path = office_named_path(file_path);
  if (path.empty()) return failure("filePath 不能为空");
  // A named pipe, a socket or a device is refused before node starts: mammoth would wait on
  // a pipe nobody writes.
  try {
    util::refuse_special_file(path);
  } catch (const util::FileError& e) {
    return failure(e.what());
  }
  // A package is read as the package it is: an encrypted one, an older Word file (a .doc,
  // whatever zip it holds or is followed by) and two parts of one name are refused here; the
  // main part (as the package names it) is given with what the converter would drop unwrapped.
  ReadyCopy ready;
  try {
    platform::ZipReader zip = platform::ZipReader::package_from_file(path);
    const tables::PartNames parts(zip);
    const std::string main = tables::office_document_part(zip, parts, {"word/document.xml"});
    std::string xml;
    bool changed = false;
    std::string part;
    if (!main.empty() && zip.read(main, xml)) {
      try {
        part = word_part_for_html(xml, changed);
      } catch (const util::Error&) {
        changed = false;  // no XML the copy can keep: the converter reads the file as it is
      }
    }
    if (changed) {
      platform::ZipChanges changes;
      changes.replaced[main] = std::move(part);
      const std::string bytes = platform::rewrite_zip(zip, changes);
      ready.folder.emplace(util::system_temporary_folder(), "docx-html-");
      ready.path = (ready.folder->path() / "document.docx").string();
      util::write_file(ready.path, bytes);
    }
  } catch (const platform::PackageError& e) {
    if (auto refused = refused_package(e)) return *refused;
  } catch (const util::Error&) {
    // What cannot be read here (a missing file, a damaged entry) is the converter's to tell.
  }
  platform::ChildOptions options;
  // "--" keeps a path that starts with "-" from being read as one of node's own options.
  options.argv = {"node", "-e", kMammothScript, "--", ready.path.empty() ? path : ready.path};
  platform::ChildResult run;
  try {
    run = platform::run_child_to_end(std::move(options), std::nullopt, time_limit);
  } catch (const std::system_error& e) {
    return failure("启动 node 失败: " + e.code().message());
  } catch (const platform::OutputLimitError& e) {
    // An answer larger than the output bound: refused in words, never a failed task.
    return failure(std::string("docx 转换失败，转换结果过大：") + e.what());
  }
  DocxHtmlResult result = docx_html_result_from_output(run.stdout_bytes, run.stderr_bytes);
  if (run.timed_out && !result.success)
    result.error = "docx 转换失败，" + platform::time_limit_failure_text(time_limit, run.stderr_bytes,
                                                                        run.stdout_bytes);
  return result;
}

}  // namespace halcyra::office
