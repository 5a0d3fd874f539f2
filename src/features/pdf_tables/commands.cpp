#include "features/pdf_tables/commands.hpp"

#include <filesystem>

#include "app/blocking.hpp"
#include "features/pdf_tables/pdf_access.hpp"
#include "features/pdf_tables/table_converter.hpp"
#include "ipc/command_table.hpp"
#include "util/error.hpp"
#include "util/file_names.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

// ---- requests and replies -------------------------------------------------------------

namespace halcyra::pdf_tables {

struct PdfConverterConvertArgs {
  std::string pdf_path;
  std::optional<std::string> output_dir;
};

struct PdfConvertReply {
  bool success = false;
  std::optional<std::string> output_path;
  std::optional<std::string> error;
};

struct PdfConversionProgress {
  bool running = false;
  std::int32_t total_pages = 0;
  std::int32_t processed_pages = 0;
  std::int32_t percent = 0;
};

struct PdfProgressReply {
  bool success = true;
  std::optional<PdfConversionProgress> data;
  std::optional<std::string> error;
};

struct SuccessReply {
  bool success = false;
  std::optional<std::string> error;
};

struct TableConverterConvertFileRequest {
  std::string file_path;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
};

struct TableConverterConvertCsvTextRequest {
  std::string csv_text;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
};

struct TableConverterConvertJsonTextRequest {
  std::string json_text;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
};

struct TableConverterJsonTextToCsvRequest {
  std::string json_text;
};

struct TableConverterTableJsonToCsvRequest {
  json::Json table;
};

struct TableConverterCsvTextToChartOptionRequest {
  std::string csv_text;
  std::string chart_type;
  std::string x_column;
  std::string y_column;
};

struct TableConverterSaveFileRequest {
  std::string file_path;
  std::string format;
  json::Json table;
};

struct TableDataReply {
  bool success = false;
  json::Json data;  // the page as tables::table_data_raw_json writes it; null on failure
  std::optional<std::string> error;
};

struct CsvTextReply {
  bool success = false;
  std::optional<std::string> csv_text;
  std::optional<std::string> error;
};

struct ChartOptionReply {
  bool success = false;
  json::Json option;  // null on failure
  std::optional<std::string> error;
};

}  // namespace halcyra::pdf_tables

HALCYRA_RECORD(halcyra::pdf_tables::PdfConverterConvertArgs, "PdfConverterConvertArgs",
               field("pdfPath", &T::pdf_path), field("outputDir", &T::output_dir));
HALCYRA_RECORD(halcyra::pdf_tables::PdfConvertReply, "PdfConvertReply",
               field("success", &T::success), field("outputPath", &T::output_path),
               field("error", &T::error));
HALCYRA_RECORD(halcyra::pdf_tables::PdfConversionProgress, "PdfConversionProgress",
               field("running", &T::running), field("totalPages", &T::total_pages),
               field("processedPages", &T::processed_pages), field("percent", &T::percent));
HALCYRA_RECORD(halcyra::pdf_tables::PdfProgressReply, "PdfProgressReply",
               field("success", &T::success), field("data", &T::data), field("error", &T::error));
HALCYRA_RECORD(halcyra::pdf_tables::SuccessReply, "SuccessReply", field("success", &T::success),
               field("error", &T::error));
HALCYRA_RECORD(halcyra::pdf_tables::TableConverterConvertFileRequest,
               "TableConverterConvertFileRequest", field("filePath", &T::file_path),
               field("limit", &T::limit), field("offset", &T::offset));
HALCYRA_RECORD(halcyra::pdf_tables::TableConverterConvertCsvTextRequest,
               "TableConverterConvertCsvTextRequest", field("csvText", &T::csv_text),
               field("limit", &T::limit), field("offset", &T::offset));
HALCYRA_RECORD(halcyra::pdf_tables::TableConverterConvertJsonTextRequest,
               "TableConverterConvertJsonTextRequest", field("jsonText", &T::json_text),
               field("limit", &T::limit), field("offset", &T::offset));
HALCYRA_RECORD(halcyra::pdf_tables::TableConverterJsonTextToCsvRequest,
               "TableConverterJsonTextToCsvRequest", field("jsonText", &T::json_text));
HALCYRA_RECORD(halcyra::pdf_tables::TableConverterTableJsonToCsvRequest,
               "TableConverterTableJsonToCsvRequest", field("table", &T::table));
HALCYRA_RECORD(halcyra::pdf_tables::TableConverterCsvTextToChartOptionRequest,
               "TableConverterCsvTextToChartOptionRequest", field("csvText", &T::csv_text),
               field("chartType", &T::chart_type), field("xColumn", &T::x_column),
               field("yColumn", &T::y_column));
HALCYRA_RECORD(halcyra::pdf_tables::TableConverterSaveFileRequest, "TableConverterSaveFileRequest",
               field("filePath", &T::file_path), field("format", &T::format),
               field("table", &T::table));
HALCYRA_RECORD(halcyra::pdf_tables::TableDataReply, "TableDataReply", field("success", &T::success),
               field("data", &T::data), field("error", &T::error));
HALCYRA_RECORD(halcyra::pdf_tables::CsvTextReply, "CsvTextReply", field("success", &T::success),
               field("csvText", &T::csv_text), field("error", &T::error));
HALCYRA_RECORD(halcyra::pdf_tables::ChartOptionReply, "ChartOptionReply",
               field("success", &T::success), field("option", &T::option),
               field("error", &T::error));

namespace halcyra::pdf_tables {

namespace {

using ipc::Call;
using json::Json;

// Runs work as blocking work; a failed task answers the reply on_failure builds.
template <class Work, class OnFailure>
Json run_worker(Call& call, Work work, OnFailure on_failure) {
  return json::encode(app::run_blocking_or(call.app, std::move(work), std::move(on_failure)));
}

// ---- PDF byte access ---------------------------------------------------------------------

Json pdf_get_file_info(Call& call, const std::string& path) {
  return run_worker(call, [=] { return pdf_file_info(path); }, [](const std::string& e) {
    PdfFileInfoReply r;
    r.error = e;
    return r;
  });
}

Json pdf_resolve_range_command(Call& call, const std::string& path,
                               const std::optional<std::string>& header) {
  return run_worker(call, [=] { return pdf_resolve_range(path, header); },
                    [](const std::string& e) {
                      PdfRangeReply r;
                      r.status_code = 500;
                      r.error = e;
                      return r;
                    });
}

// The chunk's text is moved into the reply's tree, not copied by its encoding.
Json pdf_read_chunk_command(Call& call, const std::string& path, std::int64_t offset,
                            std::int64_t length) {
  PdfChunkReply reply = app::run_blocking_or(
      call.app, [=] { return pdf_read_chunk(path, offset, length); },
      [](const std::string& e) {
        PdfChunkReply r;
        r.buffer = nullptr;
        r.error = e;
        return r;
      });
  Json text = std::move(reply.buffer);
  reply.buffer = nullptr;
  Json out = json::encode(reply);
  out["buffer"] = std::move(text);
  return out;
}

// ---- PDF to Markdown ---------------------------------------------------------------------

// The conversion worker: this system converts no PDF and touches no file.
std::string convert_pdf_to_markdown(const std::string& /*pdf_path*/, const std::string& /*out*/) {
  throw util::Error("当前 PDF 转 Markdown 功能暂不支持 Windows");
}

// The folder the Markdown file goes to: outputDir when given and not blank, else the PDF's
// folder ("" for a bare name, "." for a bare root).
std::string output_folder(const std::string& pdf_path, const std::optional<std::string>& dir) {
  if (dir && !util::trim_unicode(*dir).empty()) return *dir;
  std::filesystem::path path(pdf_path);
  if (path == path.root_path()) return ".";
  return util::path_text(path.parent_path());
}

Json pdf_convert_to_markdown(Call& call, const PdfConverterConvertArgs& args) {
  std::string path = util::name_as_given(args.pdf_path);
  if (path.empty()) return json::encode(PdfConvertReply{false, std::nullopt, "pdfPath 不能为空"});
  std::string folder = output_folder(path, args.output_dir);
  return run_worker(
      call,
      [=] {
        try {
          return PdfConvertReply{true, convert_pdf_to_markdown(path, folder), std::nullopt};
        } catch (const util::Error& e) {
          return PdfConvertReply{false, std::nullopt, std::string(e.what())};
        }
      },
      [](const std::string& e) {
        return PdfConvertReply{false, std::nullopt, "任务执行失败: " + e};
      });
}

Json pdf_get_conversion_progress(Call&) {
  return json::encode(PdfProgressReply{true, PdfConversionProgress{}, std::nullopt});
}

Json pdf_cancel_conversion(Call&) { return json::encode(SuccessReply{true, std::nullopt}); }

// ---- table converter ---------------------------------------------------------------------

TableDataReply table_failure(const std::string& e) { return {false, nullptr, e}; }

template <class Convert>
TableDataReply table_reply(Convert convert) {
  try {
    return {true, tables::table_data_raw_json(convert()), std::nullopt};
  } catch (const util::Error& e) {
    return table_failure(e.what());
  }
}

Json convert_file_command(Call& call, const TableConverterConvertFileRequest& req) {
  tables::Pager pager = requested_page(req.offset, req.limit);
  return run_worker(
      call, [=] { return table_reply([&] { return convert_file(req.file_path, pager); }); },
      table_failure);
}

Json convert_csv_text_command(Call& call, const TableConverterConvertCsvTextRequest& req) {
  tables::Pager pager = requested_page(req.offset, req.limit);
  return run_worker(
      call, [=] { return table_reply([&] { return convert_csv_text(req.csv_text, pager); }); },
      table_failure);
}

Json convert_json_text_command(Call& call, const TableConverterConvertJsonTextRequest& req) {
  tables::Pager pager = requested_page(req.offset, req.limit);
  return run_worker(
      call, [=] { return table_reply([&] { return convert_json_text(req.json_text, pager); }); },
      table_failure);
}

CsvTextReply csv_failure(const std::string& e) { return {false, std::nullopt, e}; }

template <class Render>
CsvTextReply csv_reply(Render render) {
  try {
    return {true, render(), std::nullopt};
  } catch (const util::Error& e) {
    return csv_failure(e.what());
  }
}

Json json_text_to_csv_command(Call& call, const TableConverterJsonTextToCsvRequest& req) {
  return run_worker(
      call, [=] { return csv_reply([&] { return json_text_to_csv(req.json_text); }); },
      csv_failure);
}

Json table_json_to_csv_command(Call& call, const TableConverterTableJsonToCsvRequest& req) {
  return run_worker(
      call, [=] { return csv_reply([&] { return table_json_to_csv(req.table); }); }, csv_failure);
}

ChartOptionReply chart_failure(const std::string& e) { return {false, nullptr, e}; }

Json csv_text_to_chart_option_command(Call& call,
                                      const TableConverterCsvTextToChartOptionRequest& req) {
  return run_worker(
      call,
      [=]() -> ChartOptionReply {
        try {
          return {true, csv_text_to_chart_option(req.csv_text, req.chart_type, req.x_column,
                                                 req.y_column),
                  std::nullopt};
        } catch (const util::Error& e) {
          return chart_failure(e.what());
        }
      },
      chart_failure);
}

SuccessReply save_failure(const std::string& e) { return {false, e}; }

Json save_file_command(Call& call, const TableConverterSaveFileRequest& req) {
  return run_worker(
      call,
      [=]() -> SuccessReply {
        try {
          save_table_file(req.file_path, req.format, req.table);
          return {true, std::nullopt};
        } catch (const util::Error& e) {
          return save_failure(e.what());
        }
      },
      save_failure);
}

}  // namespace

void register_pdf_tables_commands(ipc::CommandTable& table) {
  using ipc::reads;
  table.bind("pdfGetFileInfo", reads<ipc::Path>("filePath"), pdf_get_file_info);
  table.bind("pdfResolveRange",
             reads<ipc::Path, std::optional<std::string>>("filePath", "rangeHeader"),
             pdf_resolve_range_command);
  table.bind("pdfReadChunk",
             reads<ipc::Path, std::int64_t, std::int64_t>("filePath", "offset", "length"),
             pdf_read_chunk_command);
  table.bind("pdfConvertToMarkdown", reads<PdfConverterConvertArgs>("args"),
             pdf_convert_to_markdown);
  table.bind("pdfGetConversionProgress", reads<>(), pdf_get_conversion_progress);
  table.bind("pdfCancelConversion", reads<>(), pdf_cancel_conversion);
  table.bind("tableConverterConvertFile", reads<TableConverterConvertFileRequest>("req"),
             convert_file_command);
  table.bind("tableConverterConvertCsvText", reads<TableConverterConvertCsvTextRequest>("req"),
             convert_csv_text_command);
  table.bind("tableConverterConvertJsonText",
             reads<TableConverterConvertJsonTextRequest>("req"), convert_json_text_command);
  table.bind("tableConverterJsonTextToCsv", reads<TableConverterJsonTextToCsvRequest>("req"),
             json_text_to_csv_command);
  table.bind("tableConverterTableJsonToCsv", reads<TableConverterTableJsonToCsvRequest>("req"),
             table_json_to_csv_command);
  table.bind("tableConverterCsvTextToChartOption",
             reads<TableConverterCsvTextToChartOptionRequest>("req"),
             csv_text_to_chart_option_command);
  table.bind("tableConverterSaveFile", reads<TableConverterSaveFileRequest>("req"),
             save_file_command);
}

}  // namespace halcyra::pdf_tables
