// LibreOffice: where a usable soffice is, its status for the front end, and the headless
// conversions (Word documents for the workflow nodes, presentations to PDF for the editor).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "json/record.hpp"

namespace halcyra::office {

// A conversion that has not ended by then is killed with its process group.
inline constexpr std::chrono::seconds kLibreOfficeTimeLimit{300};

inline constexpr const char* kLibreOfficeVersion = "24.8.4.2";
// The release's Linux archive: its Debian packages, unpacked into the runtime folder's
// "LibreOffice" (the program under opt/libreoffice<major.minor>/program).
inline constexpr const char* kLibreOfficeFileName = "LibreOffice_24.8.4.2_Linux_x86-64_deb.tar.gz";
inline constexpr const char* kLibreOfficeInstallFolder = "LibreOffice";

struct LibreOfficeDownloadInfo {
  std::string version;
  std::string file_name;
  std::string url;
};

struct LibreOfficeStatus {
  bool installed = false;
  std::string executable_path;
  std::string install_path;
  std::string archive_path;
  std::string download_url;
  std::string version;
  std::string source;
  std::optional<LibreOfficeDownloadInfo> download;
};

struct LibreOfficeStatusReply {
  bool success = true;
  std::optional<LibreOfficeStatus> data;
  std::optional<std::string> error;
};

struct PresentationPdfReply {
  bool success = false;
  std::optional<std::string> file_path;
  std::optional<std::string> file_name;
  std::optional<std::string> mime_type;
  std::optional<std::string> file_url;
  bool cached = false;
  bool missing_libre_office = false;
  std::optional<std::string> error;
};

// The download address of the fixed release: the base from HALCYRA_LIBREOFFICE_URL (else the
// project's download archive) and the release's path.
std::string libreoffice_download_url();

// <data dir>/libreoffice-runtime, created when missing (a failure to create it is ignored).
std::filesystem::path libreoffice_runtime_dir(app::App& app);
// The settings of a downloaded installation, written together on success and removed together.
void libreoffice_record_installation(const std::string& install, const std::string& executable,
                                     const std::string& archive);
void libreoffice_forget_installation();
std::optional<std::string> libreoffice_find_in_folder(const std::filesystem::path& folder);
std::optional<std::string> libreoffice_find_system();
// The soffice to run: the saved one, one in the runtime folder (then saved), or the system's.
std::optional<std::string> libreoffice_locate_executable(app::App& app);
LibreOfficeStatus libreoffice_status(app::App& app);

// LibreOffice's single-instance pipe for a run whose profile is this file URL, in the machine's
// /tmp whatever TMPDIR says: recorded before each run, so what a killed run left goes with the
// next start. Named for the running user; with user_known false, as LibreOffice names it for a
// user without a passwd entry (no uid in the name).
std::string libreoffice_pipe_path(const std::string& profile_url);
std::string libreoffice_pipe_path(const std::string& profile_url, bool user_known);

// Converts a Word document into the format the output path's extension names (pdf, html,
// txt, docx, odt), with `libreoffice` from PATH. Throws util::Error with the reason. A stop
// (a descriptor that becomes readable) kills the run's tree and fails the conversion.
void libreoffice_convert_word(const std::filesystem::path& input,
                              const std::filesystem::path& output, int stop_fd = -1);

// The presentation's PDF beside it, reused when not older than the document. The back end's
// end kills a conversion under way (its tree and its temporaries gone) and fails it.
PresentationPdfReply convert_presentation_to_pdf(app::App& app, std::string_view input_path);

}  // namespace halcyra::office

HALCYRA_RECORD(halcyra::office::LibreOfficeDownloadInfo, "LibreOfficeDownloadInfo",
               field("version", &T::version), field("fileName", &T::file_name),
               field("url", &T::url));
HALCYRA_RECORD(halcyra::office::LibreOfficeStatus, "LibreOfficeStatus",
               field("installed", &T::installed), field("executablePath", &T::executable_path),
               field("installPath", &T::install_path), field("archivePath", &T::archive_path),
               field("downloadUrl", &T::download_url), field("version", &T::version),
               field("source", &T::source), field("download", &T::download, kSkipNone));
HALCYRA_RECORD(halcyra::office::LibreOfficeStatusReply, "LibreOfficeStatusReply",
               field("success", &T::success), field("data", &T::data, kSkipNone),
               field("error", &T::error, kSkipNone));
HALCYRA_RECORD(halcyra::office::PresentationPdfReply, "PresentationPdfReply",
               field("success", &T::success), field("filePath", &T::file_path, kSkipNone),
               field("fileName", &T::file_name, kSkipNone),
               field("mimeType", &T::mime_type, kSkipNone),
               field("fileUrl", &T::file_url, kSkipNone), field("cached", &T::cached),
               field("missingLibreOffice", &T::missing_libre_office),
               field("error", &T::error, kSkipNone));
