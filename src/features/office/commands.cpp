#include "features/office/commands.hpp"

#include "app/blocking.hpp"
#include "app/errors.hpp"
#include "app/app.hpp"
#include "app/envelopes.hpp"
#include "app/exit.hpp"
#include "features/office/export_page.hpp"
#include "features/office/files.hpp"
#include "features/office/html_export.hpp"
#include "features/office/images.hpp"
#include "features/office/libreoffice.hpp"
#include "features/office/libreoffice_download.hpp"
#include "features/office/sessions.hpp"
#include "features/office/slides.hpp"
#include "features/office/stitch.hpp"
#include "features/office/xlsx_sidecar.hpp"
#include "features/plugins/path.hpp"
#include "ipc/command_table.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::office {

namespace {

using ipc::Call;
using json::Json;

// The framework's number of the user's Documents folder.
constexpr int kDocumentDirectory = 6;

// ---- sessions ---------------------------------------------------------------------------

Json session_list(Call& call) {
  return json::encode(OfficeSessions::of(call.app).list());
}

Json session_open(Call& call, const OfficeSessionOpenRequest& request) {
  return json::encode(OfficeSessions::of(call.app).open(call.app, request));
}

Json session_save(Call& call, const OfficeSessionSaveRequest& request) {
  return json::encode(OfficeSessions::of(call.app).save(call.app, request));
}

Json session_close(Call& call, const std::string& id, std::optional<bool> force) {
  OfficeSessions::of(call.app).close(call.app, id, force.value_or(false));
  return nullptr;
}

Json session_set_dirty(Call& call, const std::string& id, bool dirty) {
  return json::encode(OfficeSessions::of(call.app).set_dirty(call.app, id, dirty));
}

Json new_path(Call& call, const std::string& name) {
  if (util::trim_unicode(name).empty()) throw app::CommandError("文件名不能为空");
  auto documents = plugins::base_directory(call.app, kDocumentDirectory);
  if (!documents) throw app::CommandError("无法获取文档目录: unknown path");
  return office_file_new_path(*documents / "Ferrowind", name);
}

// ---- file work as blocking work -------------------------------------------------------

template <class Reply>
Reply failed_reply(const std::string& text) {
  Reply reply;
  reply.error = text;
  return reply;
}

template <class Reply, class Work>
Json run_file_work(Call& call, Work work) {
  return json::encode(app::run_blocking_or(call.app, std::move(work), failed_reply<Reply>));
}

Json file_open(Call& call, const std::string& path) {
  return run_file_work<OfficeFileOpenReply>(call, [=] { return open_office_file_by_path(path); });
}

Json file_save_utf8(Call& call, const std::string& path, std::string content) {
  return run_file_work<OfficeFileSaveReply>(
      call, [path, content = std::move(content)] { return save_office_utf8_file(path, content); });
}

Json file_save_base64(Call& call, const std::string& path, std::string base64) {
  return run_file_work<OfficeFileSaveReply>(
      call, [path, base64 = std::move(base64)] { return save_office_base64_file(path, base64); });
}

Json file_exists(Call& call, const std::string& path) {
  // A failed task rejects with its failure, never reads as a missing file.
  return app::run_blocking(call.app, [=] { return office_file_is_file(path); });
}

Json file_read_image(Call& call, const std::string& path) {
  return run_file_work<OfficeImageReadReply>(call,
                                             [=] { return read_office_image_data_url(path); });
}

Json save_pdf_buffer_command(Call& call, OfficeFileSavePdfBufferRequest request) {
  return run_file_work<OfficeFileSaveReply>(
      call, [request = std::move(request)] { return save_pdf_buffer(request); });
}

// ---- slide exports -------------------------------------------------------------------------

template <const char* Kind>
Json prepare_slide_input(Call& call, OfficeFilePrepareSlideRequest request) {
  return run_file_work<SlideInputReply>(
      call, [request = std::move(request)] { return prepare_slide_html(request, Kind); });
}

constexpr char kImageKind[] = "image";
constexpr char kPdfKind[] = "PDF";

// ---- export preparation -----------------------------------------------------------------

Json prepare_export_html(Call& call, OfficeFilePrepareExportRequest request) {
  return run_file_work<ExportPageReply>(call, [request = std::move(request)]() -> ExportPageReply {
    try {
      return {true, build_export_page(request), std::nullopt};
    } catch (const util::Error& e) {
      return {false, std::nullopt, std::string(e.what())};
    }
  });
}

Json export_temp_dir(Call& call, const std::string& folder) {
  return run_file_work<ExportTempDirReply>(call, [=]() -> ExportTempDirReply {
    try {
      return {true, prepare_export_temp_dir(folder), std::nullopt};
    } catch (const util::Error& e) {
      return {false, std::nullopt, std::string(e.what())};
    }
  });
}

Json sanitize_base_name_command(Call& call, const std::optional<std::string>& name) {
  return app::run_blocking(call.app, [=] { return sanitize_base_name(name); });
}

// ---- stitching ----------------------------------------------------------------------------

Json stitch_in_memory(Call& call, OfficeFileStitchPngRequest request) {
  return run_file_work<StitchPngReply>(call, [request = std::move(request)] {
    return stitch_png_base64_chunks(request.chunks_base64);
  });
}

Json stitch_to_file(Call& call, OfficeFileStitchPngFilesRequest request) {
  return run_file_work<StitchPngFileReply>(
      call, [request = std::move(request)] { return stitch_png_vertical(request); });
}

// ---- LibreOffice ---------------------------------------------------------------------------

Json libreoffice_status_command(Call& call) {
  app::App& app = call.app;
  return json::encode(app::run_blocking(app, [&app] {
    return LibreOfficeStatusReply{true, libreoffice_status(app), std::nullopt};
  }));
}

Json convert_presentation(Call& call, const std::string& input) {
  app::App& app = call.app;
  return json::encode(app::run_blocking_or(
      app, [&app, input] { return convert_presentation_to_pdf(app, input); },
      [](const std::string& text) {
        PresentationPdfReply reply;
        reply.error = "转换任务崩溃: " + text;
        return reply;
      }));
}

// ---- exports through the browser, images, slide images -------------------------------------

// "fitToContent" is required, and the same PDF is made either way.
Json export_pdf(Call& call, std::string html, const std::string& base_name, bool,
                const std::optional<std::string>& output) {
  return run_file_work<HtmlExportResult>(
      call, [html = std::move(html), base_name, output, stop = app::exit_stop(call.app)] {
        return export_html_to_pdf(find_export_browser(), html, base_name, output, stop);
      });
}

// One of the PNG export's blocking steps: its value, the text it failed with, or the text of
// the step failing as a whole (a rejection of its own).
template <class T>
struct ExportStep {
  std::optional<T> value;
  std::optional<std::string> message;
  std::optional<std::string> crashed;
};

template <class T, class Work>
ExportStep<T> run_export_step(app::App& app, Work work) {
  return app::run_blocking_or(
      app,
      [work = std::move(work)]() -> ExportStep<T> {
        try {
          return {work(), std::nullopt, std::nullopt};
        } catch (const util::Error& e) {
          return {std::nullopt, std::string(e.what()), std::nullopt};
        }
      },
      [](const std::string& text) { return ExportStep<T>{std::nullopt, std::nullopt, text}; });
}

Json export_png(Call& call, std::string html, const std::string& base_name,
                const std::optional<std::string>& output) {
  auto shot = run_export_step<Screenshot>(
      call.app, [html = std::move(html), stop = app::exit_stop(call.app)] {
        return screenshot_html(find_export_browser(), html, stop);
      });
  if (shot.crashed) throw app::CommandError("截图任务崩溃: " + *shot.crashed);
  if (shot.message) return json::encode(failed_reply<HtmlExportResult>(*shot.message));
  auto crop = run_export_step<std::string>(
      call.app, [png = *shot.value] { return load_and_crop_screenshot(png); });
  if (crop.crashed) throw app::CommandError("裁剪任务崩溃: " + *crop.crashed);
  if (crop.message) throw app::CommandError(*crop.message);
  return run_file_work<HtmlExportResult>(
      call, [bytes = std::move(*crop.value), base_name, output] {
        return finish_png_export(bytes, base_name, output);
      });
}

Json resize_image(Call& call, OfficeFileResizeImageRequest request) {
  return run_file_work<ImageResizeReply>(
      call, [request = std::move(request)] { return resize_image_request(request); });
}

Json save_slide_images_command(Call& call, OfficeFileSaveSlideImagesRequest request) {
  return run_file_work<OfficeFileSaveReply>(
      call, [request = std::move(request)] { return save_slide_images(request); });
}

// ---- the LibreOffice download and the spreadsheet side program -----------------------------

Json start_libreoffice_download(Call& call) {
  app::App& app = call.app;
  const std::filesystem::path runtime = libreoffice_runtime_dir(app);
  auto started = LibreOfficeDownloads::of(app).start();
  if (started.stop) {
    app.spawn([&app, id = started.task_id, runtime, stop = started.stop] {
      libreoffice_download_task(app, id, runtime, *stop);
    });
  }
  return json::encode(LibreOfficeTaskReply{true, started.task_id, std::nullopt});
}

Json cancel_libreoffice_download(Call& call, const std::string& id) {
  return app::write_success_error_reply(LibreOfficeDownloads::of(call.app).cancel(id)
                                            ? app::ErrorReply::ok()
                                            : app::ErrorReply::fail("任务不存在或已结束"));
}

Json delete_libreoffice_runtime(Call& call) {
  app::App& app = call.app;
  app::run_blocking(app, [&app] { libreoffice_delete_runtime(app); });
  return app::write_success_error_reply(app::ErrorReply::ok());
}

Json sidecar_request(Call& call, Json payload) {
  app::App& app = call.app;
  return app::run_blocking(app, [&app, payload = std::move(payload)] {
    return XlsxSidecar::of(app).request(payload);
  });
}

}  // namespace

void register_office_commands(ipc::CommandTable& table) {
  using ipc::reads;
  using Text = std::string;
  table.bind("office_session_list", reads<>(), session_list);
  table.bind("office_session_open", reads<OfficeSessionOpenRequest>("request"), session_open);
  table.bind("office_session_save", reads<OfficeSessionSaveRequest>("request"), session_save);
  table.bind("office_session_close", reads<Text, std::optional<bool>>("sessionId", "force"),
             session_close);
  table.bind("office_session_set_dirty", reads<Text, bool>("sessionId", "dirty"),
             session_set_dirty);
  table.bind("officeFileNewPath", reads<ipc::Path>("fileName"), new_path);
  table.bind("officeFileOpenByPath", reads<ipc::Path>("filePath"), file_open);
  table.bind("officeFileSaveUtf8", reads<ipc::Path, Text>("filePath", "content"), file_save_utf8);
  table.bind("officeFileSaveBinaryBase64", reads<ipc::Path, Text>("filePath", "base64"),
             file_save_base64);
  table.bind("officeFileExists", reads<ipc::Path>("filePath"), file_exists);
  table.bind("officeFileReadImageDataUrl", reads<ipc::Path>("imagePath"), file_read_image);
  table.bind("officeFileSavePdfBuffer", reads<OfficeFileSavePdfBufferRequest>("req"),
             save_pdf_buffer_command);
  table.bind("officeFilePrepareSlideImageInput", reads<OfficeFilePrepareSlideRequest>("req"),
             prepare_slide_input<kImageKind>);
  table.bind("officeFilePrepareSlidePdfInput", reads<OfficeFilePrepareSlideRequest>("req"),
             prepare_slide_input<kPdfKind>);
  table.bind("officeFilePrepareExportHtml", reads<OfficeFilePrepareExportRequest>("req"),
             prepare_export_html);
  table.bind("officeFileGetExportTempDir", reads<ipc::Path>("userDataDir"), export_temp_dir);
  table.bind("officeFileSanitizeBaseName", reads<std::optional<ipc::Path>>("baseName"),
             sanitize_base_name_command);
  table.bind("officeFileStitchPngVertical", reads<OfficeFileStitchPngRequest>("req"),
             stitch_in_memory);
  table.bind("officeFileStitchPngVerticalToFile", reads<OfficeFileStitchPngFilesRequest>("req"),
             stitch_to_file);
  table.bind("officeFileGetLibreOfficeStatus", reads<>(), libreoffice_status_command);
  table.bind("officeFileConvertPresentationToPdf", reads<ipc::Path>("inputPath"),
             convert_presentation);
  table.bind("officeFileExportPdfFromHtml",
             reads<Text, ipc::Path, bool, std::optional<ipc::Path>>("html", "baseName",
                                                                    "fitToContent", "outputPath"),
             export_pdf);
  table.bind("officeFileExportPngFromHtml",
             reads<Text, ipc::Path, std::optional<ipc::Path>>("html", "baseName", "outputPath"),
             export_png);
  table.bind("officeFileResizeImageDataUrl", reads<OfficeFileResizeImageRequest>("req"),
             resize_image);
  table.bind("officeFileSaveSlideImages", reads<OfficeFileSaveSlideImagesRequest>("req"),
             save_slide_images_command);
  table.bind("officeFileStartLibreOfficeDownload", reads<>(), start_libreoffice_download);
  table.bind("officeFileCancelLibreOfficeDownload", reads<Text>("taskId"),
             cancel_libreoffice_download);
  table.bind("officeFileDeleteLibreOfficeRuntime", reads<>(), delete_libreoffice_runtime);
  table.bind("xlsxSidecarRequest", reads<Json>("payload"), sidecar_request);
}

}  // namespace halcyra::office
