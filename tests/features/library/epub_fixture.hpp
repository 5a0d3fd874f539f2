// Small EPUB files made at test time: a container, a package document and the given entries.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/system/archive.hpp"
#include "util/files.hpp"

namespace halcyra::library::testing {

inline std::string xhtml(const std::string& body, const std::string& head = "") {
  return "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><head>" + head +
         "</head><body>" + body + "</body></html>";
}

struct EpubFixture {
  std::string opf_path = "OEBPS/content.opf";
  std::string full_path;  // what container.xml names; the OPF's path when empty
  std::string metadata = "<dc:title>Book</dc:title>";
  std::string manifest;  // <item .../> lines
  std::string spine;     // <itemref .../> lines
  std::vector<std::pair<std::string, std::string>> files;  // entries besides container and OPF
  // Entries whose bytes the caller keeps (one large text shared by many chapters).
  std::vector<std::pair<std::string, const std::string*>> shared_files;

  void item(const std::string& id, const std::string& href, const std::string& type,
            const std::string& extra = "") {
    manifest += "<item id=\"" + id + "\" href=\"" + href + "\" media-type=\"" + type + "\" " +
                extra + "/>\n";
  }
  void chapter(const std::string& id, const std::string& href, const std::string& body,
               const std::string& head = "") {
    item(id, href, "application/xhtml+xml");
    spine += "<itemref idref=\"" + id + "\"/>\n";
    std::string dir = opf_path.substr(0, opf_path.rfind('/') + 1);
    files.emplace_back(dir + href, xhtml(body, head));
  }
  std::string bytes() const {
    platform::ZipWriter zip;
    zip.add_file("mimetype", "application/epub+zip");
    zip.add_file("META-INF/container.xml",
                 "<?xml version=\"1.0\"?><container><rootfiles><rootfile full-path=\"" +
                     (full_path.empty() ? opf_path : full_path) +
                     "\" media-type=\"application/oebps-package+xml\"/></rootfiles></container>");
    zip.add_file(opf_path,
                 "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\">"
                 "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">" + metadata +
                     "</metadata><manifest>" + manifest + "</manifest><spine>" + spine +
                     "</spine></package>");
    for (const auto& [name, content] : files) zip.add_file(name, content);
    for (const auto& [name, content] : shared_files) zip.add_file(name, *content);
    return zip.finish();
  }
  std::filesystem::path write(const std::filesystem::path& path) const {
    util::write_file(path, bytes());
    return path;
  }
};

}  // namespace halcyra::library::testing
