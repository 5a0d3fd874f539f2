// LibreOffice's status and the conversions, with the soffice installed on this machine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/odd_tmpdirs.hpp"
#include "features/office/libreoffice.hpp"
#include "features/zulk_fs/blank_office.hpp"
#include "tests/features/office/area_app.hpp"
#include "tests/features/office/office_pipe.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/support/folder_creations.hpp"
#include "tests/support/child_temporary.hpp"
#include "tests/support/foreign_user.hpp"
#include "tests/support/long_user_folders.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/url.hpp"
#include "platform/process/child_process.hpp"

namespace halcyra::office {
namespace {

namespace fs = std::filesystem;
using json::Json;

std::string conversion_error(const fs::path& in, const fs::path& out) {
  try {
    libreoffice_convert_word(in, out);
    return "";
  } catch (const util::Error& e) {
    return e.what();
  }
}

TEST(OfficeLibreOffice, StatusFindsTheSystemCopyThenTheRuntimeFolder) {
  OfficeApp app;
  auto r = app.invoke("officeFileGetLibreOfficeStatus");
  ASSERT_TRUE(r.ok) << r.error;
  const std::string url = libreoffice_download_url();
  EXPECT_EQ(url.substr(url.find("/libreoffice/")),
            "/libreoffice/old/24.8.4.2/deb/x86_64/LibreOffice_24.8.4.2_Linux_x86-64_deb.tar.gz");
  Json expected = {{"success", true},
                   {"data",
                    {{"installed", true},
                     {"executablePath", "/usr/bin/soffice"},
                     {"installPath", ""},
                     {"archivePath", ""},
                     {"downloadUrl", url},
                     {"version", ""},
                     {"source", "system"},
                     {"download",
                      {{"version", "24.8.4.2"},
                       {"fileName", "LibreOffice_24.8.4.2_Linux_x86-64_deb.tar.gz"},
                       {"url", url}}}}}};
  EXPECT_EQ(json::dump(r.value), json::dump(expected));
  fs::path runtime = app.app().paths().data_dir() / "libreoffice-runtime";
  EXPECT_TRUE(fs::is_directory(runtime));

  // A folder named soffice in the runtime folder counts, and is remembered.
  fs::create_directory(runtime / "soffice");
  auto saved = app.invoke("officeFileGetLibreOfficeStatus").value["data"];
  EXPECT_EQ(saved["source"], "saved");
  EXPECT_EQ(saved["executablePath"], (runtime / "soffice").string());
  EXPECT_EQ(saved["installPath"], runtime.string());
  EXPECT_EQ(saved["version"], "24.8.4.2");
  EXPECT_EQ(libreoffice_locate_executable(app.app()), (runtime / "soffice").string());
}

TEST(OfficeLibreOffice, PresentationPdfIsMadeOnceThenReused) {
  OfficeApp app;
  testing::TempDir dir;
  fs::path doc = dir.path() / "a.b.docx";
  util::write_file(doc, zulk_fs::blank_docx_bytes());

  auto first =
      app.invoke("officeFileConvertPresentationToPdf", {{"inputPath", doc.string()}});
  ASSERT_TRUE(first.ok) << first.error;
  std::string pdf = (dir.path() / "a.b.pdf").string();
  EXPECT_EQ(json::dump(first.value), json::dump(Json{{"success", true},
                                                     {"filePath", pdf},
                                                     {"fileName", "a.b.pdf"},
                                                     {"mimeType", "application/pdf"},
                                                     {"fileUrl", "file://" + pdf},
                                                     {"cached", false},
                                                     {"missingLibreOffice", false}}));
  EXPECT_EQ(util::read_file(pdf).substr(0, 5), "%PDF-");

  auto second = app.invoke("officeFileConvertPresentationToPdf", {{"inputPath", doc.string()}});
  EXPECT_EQ(second.value["cached"], true);
  // A PDF given as the input is its own fresh result.
  EXPECT_EQ(app.invoke("officeFileConvertPresentationToPdf", {{"inputPath", pdf}}).value["cached"],
            true);

  auto blank = app.invoke("officeFileConvertPresentationToPdf", {{"inputPath", "  "}});
  EXPECT_EQ(
      json::dump(blank.value),
      R"({"success":false,"cached":false,"missingLibreOffice":false,"error":"inputPath 不能为空"})");
  EXPECT_EQ(app.invoke("officeFileConvertPresentationToPdf", {{"inputPath", "/no/such.pptx"}})
                .value["error"],
            "文件不存在: /no/such.pptx");
  // The name as given: a padded one is another file, never the document beside it.
  EXPECT_EQ(app.invoke("officeFileConvertPresentationToPdf", {{"inputPath", " " + doc.string()}})
                .value["error"],
            "文件不存在:  " + doc.string());
}

TEST(OfficeLibreOffice, WordConversionPicksTheFormatAndRenamesTheResult) {
  testing::TempDir dir;
  fs::path doc = dir.path() / "report.docx";
  util::write_file(doc, zulk_fs::blank_docx_bytes());

  EXPECT_EQ(conversion_error(dir.path() / "none.docx", dir.path() / "x.pdf"), "Word 文件不存在");
  for (const char* bad : {"x.rtf", "x", ".pdf"})
    EXPECT_EQ(conversion_error(doc, dir.path() / bad), "输出格式只支持 pdf/html/txt/docx/odt")
        << bad;

  // Another stem: made as report.pdf in the run's own folder, then put over the existing
  // summary.PDF; nothing named report.pdf appears beside the document.
  util::write_file(dir.path() / "summary.PDF", "old");
  EXPECT_EQ(conversion_error(doc, dir.path() / "summary.PDF"), "");
  EXPECT_EQ(util::read_file(dir.path() / "summary.PDF").substr(0, 5), "%PDF-");
  EXPECT_FALSE(fs::exists(dir.path() / "report.pdf"));

  // Capital HTML: converted as XHTML into report.html, placed under the name as written.
  EXPECT_EQ(conversion_error(doc, dir.path() / "report.HTML"), "");
  EXPECT_TRUE(fs::exists(dir.path() / "report.HTML"));
  EXPECT_FALSE(fs::exists(dir.path() / "report.html"));
}

TEST(OfficeLibreOffice, AConversionReplacesOnlyItsOutput) {
  testing::TempDir dir;
  const fs::path doc = dir.path() / "report.docx";
  const std::string input = zulk_fs::blank_docx_bytes();
  util::write_file(doc, input);
  // The user's own report.pdf beside the document is not the output of a conversion to
  // final.pdf, and a DOCX written as copy.docx leaves its input alone.
  util::write_file(dir.path() / "report.pdf", "the user's own PDF");
  struct Case {
    const char* output;
    const char* starts;
  };
  const Case cases[] = {{"final.pdf", "%PDF-"}, {"copy.docx", "PK"}};
  for (const Case& c : cases) {
    EXPECT_EQ(conversion_error(doc, dir.path() / c.output), "") << c.output;
    EXPECT_EQ(util::read_file(dir.path() / c.output).substr(0, 2), std::string(c.starts).substr(0, 2))
        << c.output;
    EXPECT_EQ(util::read_file(dir.path() / "report.pdf"), "the user's own PDF") << c.output;
    EXPECT_EQ(util::read_file(doc), input) << c.output;
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"copy.docx", "final.pdf", "report.docx", "report.pdf"}));
}

// Where a sandboxed desktop puts the user's folders (TMPDIR, XDG_RUNTIME_DIR and HOME of 100
// characters each) and with TMPDIR=/tmp: the conversion works, and the user's folders hold
// nothing new afterwards.
TEST(OfficeLibreOffice, ConvertsWhereverTheUsersFoldersLie) {
  for (bool long_folders : {true, false}) {
    SCOPED_TRACE(long_folders ? "TMPDIR, XDG_RUNTIME_DIR and HOME of 100 characters" : "TMPDIR=/tmp");
    testing::TempDir dir;
    std::optional<testing::LongUserFolders> folders;
    std::optional<testing::ScopedEnv> tmpdir;
    if (long_folders) {
      folders.emplace(dir.path());
    } else {
      folders.emplace(dir.path(), std::vector<std::string>{"XDG_RUNTIME_DIR", "HOME"}, 0);
      tmpdir.emplace("TMPDIR", "/tmp");
    }
    const auto before = testing::LongUserFolders::entries();
    const fs::path work = dir.path() / "work";
    fs::create_directories(work);
    const fs::path doc = work / "report.docx";
    util::write_file(doc, zulk_fs::blank_docx_bytes());
    EXPECT_EQ(conversion_error(doc, work / "report.pdf"), "");
    EXPECT_EQ(util::read_file(work / "report.pdf").substr(0, 5), "%PDF-");
    EXPECT_EQ(testing::LongUserFolders::entries(), before);
  }
}

// A LibreOffice that stops with a harmless line first, its fatal line, then noise: the
// refusal leads with the fatal line; it was given its temporary folder and settings inside a
// run folder of its own, gone after the run.
TEST(OfficeLibreOffice, AFailedRunIsToldByItsReasonFirst) {
  OfficeApp app;
  testing::TempDir dir;
  const fs::path runtime = app.app().paths().data_dir() / "libreoffice-runtime";
  fs::create_directories(runtime);
  const fs::path env = dir.path() / "env.txt";
  util::write_file(runtime / "soffice",
                   "#!/bin/sh\nenv > '" + env.string() + "'\n"
                   "echo 'javaldx: Could not find a Java Runtime Environment!' >&2\n"
                   "echo 'Fatal exception: Signal 6' >&2\n"
                   "i=0; while [ $i -lt 300 ]; do echo \"Stack #$i\" >&2; i=$((i+1)); done\nexit 1\n");
  ::chmod((runtime / "soffice").c_str(), 0755);
  const fs::path doc = dir.path() / "slides.pptx";
  util::write_file(doc, "x");
  auto reply = app.invoke("officeFileConvertPresentationToPdf", {{"inputPath", doc.string()}});
  ASSERT_TRUE(reply.ok) << reply.error;
  const std::string error = reply.value["error"];
  EXPECT_TRUE(error.starts_with("LibreOffice 转换失败: Fatal exception: Signal 6\nStack #")) << error;
  EXPECT_TRUE(error.ends_with("Stack #299")) << error;
  EXPECT_LT(error.size(), 2100u);

  std::string tmpdir, home;
  const std::string env_text = util::read_file(env);
  for (std::string_view line : util::split(env_text, '\n')) {
    if (line.starts_with("TMPDIR=")) tmpdir = line.substr(7);
    if (line.starts_with("HOME=")) home = line.substr(5);
  }
  const fs::path run = fs::path(tmpdir).parent_path();
  EXPECT_TRUE(run.filename().string().starts_with("lo")) << tmpdir;
  EXPECT_EQ(fs::path(home).parent_path(), run);
  EXPECT_FALSE(fs::exists(run));
}

// The conversion in the TMPDIRs a misconfigured or odd environment gives (another user's open
// to all, one open to all without the sticky bit, a read-only one, a file, a relative path, one
// with a byte that is not UTF-8): it finishes, LibreOffice is given an absolute profile URL,
// and nothing of the run is ever made in the folder.
TEST(OfficeLibreOffice, ConvertsWhateverTheTmpdirIs) {
  testing::TempDir dir;
  const std::string base = dir.path().string();
  const std::vector<halcyra::testing::OddTmpdir> cases = halcyra::testing::make_odd_tmpdirs(base);
  const fs::path work = dir.path() / "work";
  fs::create_directories(work);
  const fs::path doc = work / "report.docx";
  util::write_file(doc, zulk_fs::blank_docx_bytes());
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  for (const halcyra::testing::OddTmpdir& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ScopedEnv tmp("TMPDIR", c.tmpdir);
    std::optional<testing::FolderCreations> made;
    if (c.watched) made.emplace(c.tmpdir);
    fs::remove(work / "report.pdf");
    EXPECT_EQ(conversion_error(doc, work / "report.pdf"), "");
    EXPECT_EQ(util::read_file(work / "report.pdf").substr(0, 5), "%PDF-");
    if (made) {
      const std::set<std::string> names = made->names();
      EXPECT_TRUE(names.empty()) << *names.begin();
    }
  }
  fs::current_path(cwd);
  EXPECT_FALSE(fs::exists(dir.path() / "reltmp"));
}

// The workflow's Word conversion told by LibreOffice's own reason: a version look that fails
// says why, and a conversion that exits silently says so with its code.
TEST(OfficeLibreOffice, AWordConversionFailureIsToldByItsReason) {
  testing::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  const fs::path doc = dir.path() / "report.docx";
  util::write_file(doc, "x");
  struct Case {
    const char* what;
    std::string script;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"its version look fails",
       "echo 'javaldx: Could not find a Java Runtime Environment!' >&2\n"
       "echo 'Fatal exception: Signal 6' >&2\nexit 1\n",
       "LibreOffice 无法运行，请检查安装：Fatal exception: Signal 6\n"
       "javaldx: Could not find a Java Runtime Environment!"},
      {"the conversion exits silently",
       "case \"$1\" in --version) echo 'LibreOffice 24.2';; *) exit 5;; esac\n",
       "LibreOffice 转换失败，退出码 5：程序没有任何输出便退出了（退出码 5）"},
      {"the conversion says why",
       "case \"$1\" in --version) echo 'LibreOffice 24.2';; *) echo 'Error: source file could not "
       "be loaded' >&2; exit 1;; esac\n",
       "LibreOffice 转换失败，退出码 1：Error: source file could not be loaded"},
      {"the conversion says why after far more output than is kept",
       "case \"$1\" in --version) echo 'LibreOffice 24.2';; *) echo 'Error: source file could not "
       "be loaded' >&2; yes 'warn: nothing much' | head -n 150000 >&2; echo done >&2; exit 1;; "
       "esac\n",
       "LibreOffice 转换失败，退出码 1：Error: source file could not be loaded\nwarn: nothing much"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    util::write_file(bin / "libreoffice", "#!/bin/sh\n" + c.script);
    ::chmod((bin / "libreoffice").c_str(), 0755);
    testing::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    const std::string error = conversion_error(doc, dir.path() / "report.pdf");
    EXPECT_TRUE(error.starts_with(c.expected)) << error.substr(0, 300);
    EXPECT_LT(error.size(), 2100u);
  }
}

// The single-instance pipe a LibreOffice run makes in the machine's /tmp is at the name its
// record gives, so the record a run makes before it starts names what a kill of it leaves.
TEST(OfficeLibreOffice, ARunsPipeIsAtTheNameItsRecordGives) {
  ASSERT_TRUE(platform::find_on_path("soffice")) << "LibreOffice is installed by scripts/install-deps";
  testing::TempDir dir;
  const std::string url = "file://" + util::percent_encode((dir.path() / "profile").native(), true);
  const std::string pipe = libreoffice_pipe_path(url);
  EXPECT_TRUE(pipe.starts_with("/tmp/OSL_PIPE_" + std::to_string(::geteuid()) + "_SingleOfficeIPC_")) << pipe;
  platform::ChildOptions options;
  options.argv = {"soffice", "--headless", "--norestore", "-env:UserInstallation=" + url};
  testing::give_child_temporary(options, dir.path() / "tmp");
  EXPECT_TRUE(run_makes_pipe(options, pipe)) << pipe;
}

}  // namespace
}  // namespace halcyra::office
