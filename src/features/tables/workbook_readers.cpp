// The workbook kinds recognised from their content or named by their extension; each kind's
// reader is in workbook_readers_<kind>.cpp.
#include "features/tables/workbook_readers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "features/tables/workbook_readers_common.hpp"
#include "platform/system/archive.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_open.hpp"
#include "util/text.hpp"

namespace halcyra::tables {

using platform::ZipReader;

void Workbook::read_formulas(
    std::size_t, const std::function<void(std::uint64_t, std::uint64_t, std::string)>&) {
  throw util::Error("formulas are read from .xlsx and .xlsm workbooks only");
}


namespace {

std::unique_ptr<Workbook> open_zip_workbook(std::string owned, std::string_view bytes,
                                            const std::filesystem::path& file = {}) {
  ZipReader probe = zip_of(file, owned, bytes);
  const PartNames parts(probe);
  // The main part the package relationships name, else the usual places.
  const std::string book =
      util::to_ascii_lower(office_document_part(probe, parts, {"xl/workbook.xml"}));
  if (book.ends_with(".xml")) return open_xlsx_workbook(std::move(owned), bytes, file);
  if (book.ends_with(".bin")) return open_xlsb_workbook(std::move(owned), bytes, file);
  if (probe.contains("content.xml"))
    return open_ods_workbook(std::move(owned), bytes, file);
  if (parts.contains("xl/workbook.bin"))
    return open_xlsb_workbook(std::move(owned), bytes, file);
  throw util::Error("Cannot detect file format");
}

// The zip-based kinds, with an archive that is none read as no workbook at all.
std::unique_ptr<Workbook> open_zip_workbook_or_refuse(std::string_view bytes,
                                                      const std::filesystem::path& file) {
  try {
    return open_zip_workbook({}, bytes, file);
  } catch (const util::Error& e) {
    // A part that is a link or a folder is the archive's refusal by name, told as it is: the
    // file is a package, one of whose parts is no regular entry.
    const std::string_view what = e.what();
    if (what.find("Zip") != std::string_view::npos && !refuses_a_part(what))
      throw util::Error("Cannot detect file format");
    throw;
  }
}

}  // namespace

std::unique_ptr<Workbook> open_workbook_from_memory(std::string_view bytes,
                                                    const std::string& path) {
  if (bytes.substr(0, 8) == kCompoundFileMagic || is_early_biff(bytes) ||
      is_bare_workbook_stream(bytes))
    return open_xls_workbook({}, bytes);
  if (!platform::looks_like_zip(bytes)) throw util::Error("Cannot detect file format");
  return open_zip_workbook_or_refuse(bytes, {});
}

std::unique_ptr<Workbook> open_workbook_from_file(const std::string& path) {
  std::string head(8, '\0');
  {
    // A named pipe or a device is refused at once, never waited on.
    util::UniqueFd file = util::open_regular_file(path, O_RDONLY);
    ssize_t n;
    do {
      n = ::read(file.get(), head.data(), head.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw util::FileError(errno);
    head.resize(static_cast<std::size_t>(n));
  }
  if (head == kCompoundFileMagic || is_early_biff(head) || is_bare_workbook_stream(head))
    return open_xls_workbook({}, {}, path);
  if (!platform::looks_like_zip(head)) throw util::Error("Cannot detect file format");
  return open_zip_workbook_or_refuse({}, path);
}

std::unique_ptr<Workbook> open_workbook_by_extension(const std::string& path,
                                                     const std::string& extension) {
  if (extension == "xls") return open_xls_workbook({}, {}, path);
  std::string bytes = util::read_file(path);
  // A package encrypted with a password is a compound file, whatever its name says.
  if (bytes.starts_with(kCompoundFileMagic)) return open_xls_workbook(std::move(bytes), {});
  if (extension == "ods") return open_ods_workbook(std::move(bytes), std::string_view());
  if (extension == "xlsb") return open_xlsb_workbook(std::move(bytes), std::string_view());
  return open_xlsx_workbook(std::move(bytes), std::string_view());
}

std::unique_ptr<Workbook> open_workbook_by_extension_or(const std::string& path,
                                                        const util::Error& first) {
  try {
    return open_workbook_by_extension(path, file_extension_lower(path));
  } catch (const util::FileError&) {
    throw;
  } catch (const util::Error&) {
    if (std::string_view(first.what()).find("Cannot detect file format") == std::string_view::npos)
      throw first;
    throw;
  }
}

}  // namespace halcyra::tables
