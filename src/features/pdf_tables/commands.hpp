// The PDF viewer's byte access, the PDF-to-Markdown commands and the table converter.
#pragma once

namespace halcyra::ipc {
class CommandTable;
}

namespace halcyra::pdf_tables {

void register_pdf_tables_commands(ipc::CommandTable& table);

}  // namespace halcyra::pdf_tables
