// Every command that opens, converts or reads a document, given a named pipe or a socket at the
// document's name: refused at once with the kind of file it is, before any helper program
// starts, and nothing left running; a link to a regular file is read as before.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "db/database.hpp"
#include "features/office/commands.hpp"
#include "features/pdf_tables/commands.hpp"
#include "features/zulk_fs/blank_office.hpp"
#include "tests/support/area_app.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::office {
namespace {

namespace fs = std::filesystem;
using json::Json;

// The office and the table converter's commands in one table.
class DocumentApp : public testing::AreaApp {
 public:
  DocumentApp()
      : AreaApp(
            [](ipc::CommandTable& table) {
              register_office_commands(table);
              pdf_tables::register_pdf_tables_commands(table);
            },
            [](const fs::path& dir) { db::open_main_database(dir.string()); }) {}
};

// The processes this one started that are still there (children, and what was handed to it as
// the subreaper of its children's trees).
std::vector<std::string> processes_started_here() {
  std::vector<std::string> found;
  const std::string me = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream status(entry.path() / "status");
    std::string line, name;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) name = line.substr(5);
      if (line.starts_with("PPid:") && line.substr(line.find_first_not_of(" \t", 5)) == me)
        found.push_back(entry.path().filename().string() + name);
    }
  }
  return found;
}

// The arguments with every "@" replaced by the path.
Json with_path(Json args, const std::string& path) {
  if (args == "@") return path;
  if (args.is_object())
    for (auto& [key, value] : args.items()) value = with_path(value, path);
  return args;
}

// A writer that opens the pipe and closes it again, so a reader waiting on it sees its end.
void release_readers(const fs::path& pipe) {
  for (int i = 0; i < 50; ++i) {
    util::UniqueFd fd(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class SpecialFiles : public ::testing::Test {
 protected:
  fs::path at(const std::string& name) const { return dir_.path() / name; }
  fs::path pipe(const std::string& name) {
    EXPECT_EQ(::mkfifo(at(name).c_str(), 0600), 0) << name;
    return at(name);
  }
  fs::path socket_file(const std::string& name) {
    util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = at(name).string();
    EXPECT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    sockets_.push_back(std::move(fd));
    return at(name);
  }
  // The command's answer, which must come within 15 s; a pipe it waits on is then released so
  // the test ends either way.
  Json answer(const std::string& command, const Json& args, const fs::path& file) {
    auto call = std::async(std::launch::async, [&] { return app_.invoke(command, args); });
    if (call.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
      ADD_FAILURE() << command << " still waits on " << file << " after 15 s";
      struct stat st {};
      while (call.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        if (::stat(file.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) release_readers(file);
    }
    auto result = call.get();
    EXPECT_TRUE(result.ok) << command << ": " << result.error;
    return result.value;
  }

  testing::TempDir dir_;
  std::vector<util::UniqueFd> sockets_;
  DocumentApp app_;
};

TEST_F(SpecialFiles, EveryDocumentCommandRefusesThemAtOnce) {
  struct Case {
    std::string command;
    std::string name;  // the file's name, made a named pipe
    Json args;         // "@" stands for its path
    std::string key;   // the reply's member that says why
    std::string text;
  };
  const std::string kPipe = "不是普通文件（命名管道）";
  const std::vector<Case> cases = {
      {"officeFileOpenByPath", "x.docx", {{"filePath", "@"}}, "content", "无法读取Word文档: " + kPipe},
      {"officeFileOpenByPath", "x.txt", {{"filePath", "@"}}, "content",
       "无法读取文件内容: 读取文件失败: " + kPipe},
      {"officeFileReadImageDataUrl", "x.png", {{"imagePath", "@"}}, "error", "读取图片失败: " + kPipe},
      {"officeFileConvertPresentationToPdf", "x.pptx", {{"inputPath", "@"}}, "error", kPipe},
      {"tableConverterConvertFile", "x.csv", {{"req", {{"filePath", "@"}}}}, "error",
       "打开 CSV 失败: " + kPipe},
      {"tableConverterConvertFile", "x.json", {{"req", {{"filePath", "@"}}}}, "error",
       "读取 JSON 失败: " + kPipe},
      {"tableConverterConvertFile", "x.xlsx", {{"req", {{"filePath", "@"}}}}, "error",
       "打开 Excel 失败: " + kPipe},
      {"tableConverterConvertFile", "x.xls", {{"req", {{"filePath", "@"}}}}, "error",
       "打开 Excel 失败: " + kPipe},
      {"tableConverterConvertFile", "x.ods", {{"req", {{"filePath", "@"}}}}, "error",
       "打开 Excel 失败: " + kPipe},
      {"pdfGetFileInfo", "x.pdf", {{"filePath", "@"}}, "error", "Not Found: " + kPipe},
      {"pdfResolveRange", "y.pdf", {{"filePath", "@"}}, "error", "File Not Found: " + kPipe},
      {"pdfReadChunk", "z.pdf", {{"filePath", "@"}, {"offset", 0}, {"length", 16}}, "error",
       "打开文件失败: " + kPipe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.name);
    const fs::path file = pipe(c.name);
    Json reply = answer(c.command, with_path(c.args, file.string()), file);
    EXPECT_EQ(reply[c.key], c.text) << json::dump(reply);
    EXPECT_EQ(processes_started_here(), std::vector<std::string>{}) << "left running";
  }

  // A socket is said as what it is too.
  const fs::path socket = socket_file("s.docx");
  EXPECT_EQ(answer("officeFileOpenByPath", {{"filePath", socket.string()}}, socket)["content"],
            std::string("无法读取Word文档: 不是普通文件（套接字）"));
}

TEST_F(SpecialFiles, ALinkToARegularFileIsReadAsBefore) {
  util::write_file(at("real.docx"), zulk_fs::blank_docx_bytes());
  fs::create_symlink(at("real.docx"), at("link.docx"));
  Json word = answer("officeFileOpenByPath", {{"filePath", at("link.docx").string()}}, {});
  EXPECT_EQ(word["success"], true);
  EXPECT_EQ(word["content"].get<std::string>().find("无法读取Word文档"), std::string::npos)
      << word["content"];

  util::write_file(at("real.csv"), "a,b\n1,2\n");
  fs::create_symlink(at("real.csv"), at("link.csv"));
  Json table = answer("tableConverterConvertFile", {{"req", {{"filePath", at("link.csv").string()}}}}, {});
  EXPECT_EQ(table["success"], true) << json::dump(table);
  EXPECT_EQ(table["data"]["headers"], Json::parse(R"(["a","b"])")) << json::dump(table);

  util::write_file(at("real.pdf"), "%PDF-1.4\n");
  fs::create_symlink(at("real.pdf"), at("link.pdf"));
  Json info = answer("pdfGetFileInfo", {{"filePath", at("link.pdf").string()}}, {});
  EXPECT_EQ(info["success"], true) << json::dump(info);
  EXPECT_EQ(info["file_size"], 9);
}

}  // namespace
}  // namespace halcyra::office
