// Zip archives through the archive layer: round trips, bounded reads of inflating entries,
// extraction that stays beneath its folder, and the streaming XML reader on top.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <new>
#include <fstream>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/archive.hpp"
#include "platform/system/xml_stream.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/raw_zip.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_scratch.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::platform {
namespace {

namespace fs = std::filesystem;

std::string zip_of(const std::vector<std::pair<std::string, std::string>>& files) {
  ZipWriter writer;
  for (const auto& [name, bytes] : files) {
    if (!name.empty() && name.back() == '/')
      writer.add_directory(name);
    else
      writer.add_file(name, bytes);
  }
  return writer.finish();
}

using testing::error_of;

TEST(ZipArchive, WrittenEntriesReadBackByNameWholeAndStreamed) {
  std::string big(300000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  std::string bytes = zip_of({{"docs/", ""}, {"docs/a.txt", "alpha"}, {"b.bin", big}});
  EXPECT_TRUE(looks_like_zip(bytes));
  ZipReader zip = ZipReader::from_memory(bytes);
  auto entries = zip.list();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "docs/");
  EXPECT_TRUE(entries[0].is_directory);
  EXPECT_EQ(entries[1].name, "docs/a.txt");
  EXPECT_TRUE(entries[1].is_regular);
  EXPECT_EQ(entries[1].size, 5u);

  std::string out;
  EXPECT_TRUE(zip.read("docs/a.txt", out));
  EXPECT_EQ(out, "alpha");
  EXPECT_TRUE(zip.read("b.bin", out));
  EXPECT_EQ(out, big);
  EXPECT_FALSE(zip.read("missing", out));
  EXPECT_FALSE(zip.contains("docs/"));  // folders are no entries to read
  EXPECT_TRUE(zip.contains("b.bin"));

  // Streamed in pieces, stopped early by the sink.
  std::size_t pieces = 0, seen = 0;
  EXPECT_TRUE(zip.stream("b.bin", [&](std::string_view piece) {
    ++pieces;
    seen += piece.size();
    return seen < 100000;
  }));
  EXPECT_GE(seen, 100000u);
  EXPECT_LT(seen, big.size());

  // The same archive from a file.
  testing::TempDir dir;
  util::write_file(dir.path() / "a.zip", bytes);
  ZipReader from_file = ZipReader::from_file(dir.path() / "a.zip");
  EXPECT_TRUE(from_file.read("docs/a.txt", out));
  EXPECT_EQ(out, "alpha");

  write_zip_file(dir.path() / "w.zip", {{"one.txt", "1"}});
  ZipReader written = ZipReader::from_file(dir.path() / "w.zip");
  EXPECT_TRUE(written.read("one.txt", out));
  EXPECT_EQ(out, "1");
}

// A package written again keeps every untouched entry where it was, with its bytes, time and
// permission bits; a replaced entry keeps its place, a dropped one goes, added ones come last.
TEST(ZipArchive, ARewrittenPackageChangesOnlyWhatItIsAsked) {
  ZipWriter writer(ZipOptions{false, 1400000000});
  writer.add_file("z-first.xml", "<z/>");
  writer.add_directory("media");
  writer.add_file("media/a.bin", std::string("\0\1\2", 3), 0600);
  writer.add_file("b.xml", "<old/>");
  writer.add_file("gone.xml", "<gone/>");
  writer.add_file("[Content_Types].xml", "<Types/>");
  const std::string bytes = writer.finish();
  ZipReader source = ZipReader::from_memory(bytes);
  ZipChanges changes;
  changes.replaced["b.xml"] = "<new/>";
  changes.replaced["made.xml"] = "<made/>";  // the package lacks it: added
  changes.dropped.insert("gone.xml");
  changes.added = {{"added.xml", "<added/>"}, {"z-first.xml", "<z2/>"}};
  const std::string written = rewrite_zip(source, changes);
  ZipReader result = ZipReader::from_memory(written);
  std::vector<std::string> names;
  for (const ArchiveEntry& entry : result.list()) {
    names.push_back(entry.name);
    if (entry.name == "added.xml" || entry.name == "made.xml") continue;
    EXPECT_EQ(entry.mtime, std::optional<std::int64_t>(1400000000)) << entry.name;
    if (entry.name == "media/a.bin") {
      EXPECT_EQ(entry.permissions, 0600u);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"z-first.xml", "media/", "media/a.bin", "b.xml",
                                             "[Content_Types].xml", "added.xml", "made.xml"}));
  std::string part;
  for (const auto& [name, want] : std::vector<std::pair<std::string, std::string>>{
           {"z-first.xml", "<z2/>"}, {"media/a.bin", std::string("\0\1\2", 3)},
           {"b.xml", "<new/>"}, {"[Content_Types].xml", "<Types/>"}, {"added.xml", "<added/>"},
           {"made.xml", "<made/>"}}) {
    ASSERT_TRUE(result.read(name, part)) << name;
    EXPECT_EQ(part, want) << name;
  }
}

// Given a sink, the archive's bytes leave as they are made, a file's bytes may come in pieces,
// and the archive is the one the writer would have built in memory; what the sink throws comes
// out of the call that wrote.
TEST(ZipArchive, ASinkTakesTheArchiveAsItIsMadeAndItsFailureComesOut) {
  std::string big(3u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); i += 5) big[i] = static_cast<char>(i * 31);
  const ZipOptions fixed{false, 1700000000};
  ZipWriter whole(fixed);
  whole.add_directory("d/");
  whole.add_file("d/big.bin", big);
  const std::string in_memory = whole.finish();

  std::string streamed;
  std::size_t pieces = 0;
  ZipWriter writer(fixed, [&](std::string_view bytes) {
    streamed.append(bytes);
    ++pieces;
  });
  writer.add_directory("d/");
  writer.begin_file("d/big.bin", big.size());
  for (std::size_t at = 0; at < big.size(); at += 1u << 20)
    writer.add_file_data(std::string_view(big).substr(at, 1u << 20));
  EXPECT_EQ(writer.finish(), "");
  EXPECT_EQ(streamed, in_memory);
  EXPECT_GT(pieces, 1u);
  std::string back;
  ZipReader reader = ZipReader::from_memory(streamed);
  EXPECT_TRUE(reader.read("d/big.bin", back));
  EXPECT_EQ(back, big);

  ZipWriter failing(fixed, [](std::string_view) { throw util::FileError(ENOSPC); });
  const std::string text = error_of([&] {
    failing.add_file("a", big);
    failing.finish();
  });
  EXPECT_EQ(text, util::FileError(ENOSPC).what());
}

// Only a file that is a package from its first byte to its end record opens as one; each other
// form is refused for what it is, before any entry is read.
TEST(ZipPackage, OnlyAPackageOpensAsOne) {
  const std::string package = zip_of({{"word/document.xml", "<w:document/>"}});
  using Kind = PackageError::Kind;
  testing::RawZipEntry encrypted{"word/document.xml", "xx"};
  encrypted.flags = 1;
  testing::RawZipEntry noted{"a.xml", "<a/>"};
  noted.comment = "note";
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<Kind> refused;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"a package", package, std::nullopt, ""},
      {"a stored package with comments",
       testing::raw_zip({noted}, "archive note"),
       std::nullopt, ""},
      {"other bytes, then a package", "MZ\x90\x00 a program " + package, Kind::NotZip,
       "not a zip package: it does not start with a local header"},
      {"a package, then another", package + package, Kind::NotZip, "not a zip package"},
      {"a package cut short", package.substr(0, package.size() - 30), Kind::NotZip,
       "not a zip package"},
      {"no archive at all", "a,b\n1,2\n", Kind::NotZip, "not a zip package"},
      {"a Word 97 document with a package appended",
       testing::compound_file({"WordDocument", "1Table"}) + package, Kind::CompoundFile,
       "not a zip package: an OLE compound file"},
      {"an encrypted package in a compound file",
       testing::compound_file({"EncryptionInfo", "EncryptedPackage"}), Kind::Encrypted,
       "the document is encrypted (password-protected)"},
      {"an entry flagged encrypted", testing::raw_zip({encrypted}), Kind::Encrypted,
       "the document is encrypted (password-protected)"},
      {"two entries of one name",
       testing::raw_zip({{"word/document.xml", "<one/>"}, {"word/document.xml", "<two/>"}}),
       Kind::DuplicateName, "the package holds two entries named word/document.xml"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    util::write_file(dir.path() / "p.docx", c.bytes);
    for (bool from_file : {false, true}) {
      std::optional<Kind> kind;
      std::string text;
      try {
        ZipReader zip = from_file ? ZipReader::package_from_file(dir.path() / "p.docx")
                                  : ZipReader::package_from_memory(c.bytes);
        zip.list();
      } catch (const PackageError& e) {
        kind = e.kind();
        text = e.what();
      }
      EXPECT_EQ(kind, c.refused) << text;
      EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
    }
  }
  EXPECT_TRUE(is_encrypted_compound_file(testing::compound_file({"EncryptionInfo", "EncryptedPackage"})));
  EXPECT_FALSE(is_encrypted_compound_file(testing::compound_file({"WordDocument", "EncryptionInfo"})));
  EXPECT_FALSE(is_encrypted_compound_file(package));
}

// A part that is a link, a folder or anything but a regular entry is refused by its name on
// every lookup, so no caller reads what the link names or takes the part for absent; an absent
// part tests false and refuses any use.
TEST(ZipPackage, PartsThatAreNoRegularEntriesAreRefusedByName) {
  const std::string bytes = testing::raw_zip({
      {"[Content_Types].xml", "<Types/>"},
      {"xl/workbook.xml", "/etc/passwd", testing::kRawZipLink},
      {"xl/styles.xml", "", testing::kRawZipFolder},
      {"xl/device", "", 020644u << 16},
  });
  for (bool package : {false, true}) {
    ZipReader zip =
        package ? ZipReader::package_from_memory(bytes) : ZipReader::from_memory(bytes);
    EXPECT_EQ(zip.list().size(), 4u);
    for (const char* name : {"xl/workbook.xml", "xl/styles.xml", "xl/device"}) {
      SCOPED_TRACE(name);
      const std::string refused = std::string("Zip error: ") + name +
                                  " is not a regular file in the package";
      std::string out;
      EXPECT_EQ(error_of([&] { zip.contains(name); }), refused);
      EXPECT_EQ(error_of([&] { zip.read(name, out); }), refused);
      EXPECT_EQ(error_of([&] { zip.read_part(name); }), refused);
      EXPECT_EQ(error_of([&] { zip.stream(name, [](std::string_view) { return true; }); }),
                refused);
      EXPECT_EQ(error_of([&] { zip.open(name); }), refused);
    }
    auto absent = zip.open("xl/sharedStrings.xml");
    EXPECT_FALSE(absent);
    char buffer[8];
    EXPECT_EQ(error_of([&] { absent->read(buffer, sizeof buffer); }),
              "Zip error: xl/sharedStrings.xml is not in the package");
    EXPECT_EQ(error_of([&] { zip.read_part("xl/sharedStrings.xml"); }),
              "Zip error: xl/sharedStrings.xml is not in the package");
    EXPECT_EQ(zip.read_part("[Content_Types].xml"), "<Types/>");
    auto present = zip.open("[Content_Types].xml");
    ASSERT_TRUE(present);
    EXPECT_EQ(present->read(buffer, sizeof buffer), 8u);
  }
}

// A rewrite copies every entry it does not change as it was: its local record byte for byte
// (stored stays stored, the time, flags and extra fields), its directory record (attributes,
// comment) but for where it now lies, links and folders included, and the archive's comment;
// a replaced stored entry stays stored.
TEST(ZipPackage, ARewriteKeepsEveryUntouchedEntryAsItWas) {
  testing::RawZipEntry commented{"docProps/core.xml", "<core/>"};
  commented.comment = "entry note";
  commented.extra = std::string("\x55\x54\x05\x00\x01\x00\x00\x00\x00", 9);
  commented.external = (0100600u << 16) | 0x01;
  commented.time = 0x1234;
  commented.date = 0x4a21;
  std::string bytes = testing::raw_zip({
      {"[Content_Types].xml", "<Types/>"},
      commented,
      {"word/media/", "", testing::kRawZipFolder},
      {"word/link.xml", "../outside.xml", testing::kRawZipLink},
      {"word/document.xml", "<w:document>old</w:document>"},
      {"word/gone.xml", "<gone/>"},
  }, "the archive's own note");
  // A deflated entry as another writer makes it, appended through a rewrite first.
  {
    ZipReader first = ZipReader::package_from_memory(bytes);
    ZipChanges add;
    add.added = {{"word/deflated.xml", std::string(5000, 'd')}};
    bytes = rewrite_zip(first, add);
  }
  ZipReader source = ZipReader::package_from_memory(bytes);
  ZipChanges changes;
  changes.replaced["word/document.xml"] = "<w:document>new</w:document>";
  changes.dropped.insert("word/gone.xml");
  changes.added = {{"word/new.xml", "<new/>"}};
  const std::string written = rewrite_zip(source, changes);

  const auto before = testing::raw_zip_records(bytes);
  const auto after = testing::raw_zip_records(written);
  std::vector<std::string> names;
  for (const auto& r : after) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "docProps/core.xml",
                                             "word/media/", "word/link.xml", "word/document.xml",
                                             "word/deflated.xml", "word/new.xml"}));
  for (const auto& old : before) {
    if (old.name == "word/document.xml" || old.name == "word/gone.xml") continue;
    SCOPED_TRACE(old.name);
    auto it = std::find_if(after.begin(), after.end(),
                           [&](const auto& r) { return r.name == old.name; });
    ASSERT_NE(it, after.end());
    EXPECT_EQ(it->local_record, old.local_record);
    EXPECT_EQ(it->directory_record, old.directory_record);
  }
  EXPECT_TRUE(written.ends_with("the archive's own note"));
  // The replaced entry: stored as it was, in its place, read back with its new bytes.
  auto replaced = std::find_if(after.begin(), after.end(),
                               [](const auto& r) { return r.name == "word/document.xml"; });
  ASSERT_NE(replaced, after.end());
  EXPECT_EQ(testing::raw_zip_le(replaced->directory_record, 10, 2), 0u);
  ZipReader result = ZipReader::package_from_memory(written);
  EXPECT_EQ(result.read_part("word/document.xml"), "<w:document>new</w:document>");
  EXPECT_EQ(result.read_part("word/deflated.xml"), std::string(5000, 'd'));
  EXPECT_EQ(result.read_part("word/new.xml"), "<new/>");
  for (const ArchiveEntry& e : result.list()) {
    if (e.name == "word/link.xml") {
      EXPECT_TRUE(e.is_symlink);
    }
  }
  // What is no package is never written out as one.
  const std::string prefixed = "prefix" + bytes;
  ZipReader appended = ZipReader::from_memory(prefixed);
  EXPECT_NE(error_of([&] { rewrite_zip(appended, changes); }).find("not a zip package"),
            std::string::npos);
}

TEST(ZipArchive, BytesThatAreNoArchiveFailWithAZipText) {
  for (std::string bytes : {std::string(), std::string("a,b\n1,2\n"), std::string("PK\x03\x04junk", 8)}) {
    SCOPED_TRACE(bytes);
    ZipReader zip = ZipReader::from_memory(bytes);
    std::string text = error_of([&] { zip.list(); });
    EXPECT_EQ(text.rfind("Zip error: ", 0), 0u) << text;
  }
}

TEST(ZipArchive, InflatingEntriesStopAtTheirLimits) {
  // 8 MB of zeros compress to a few kilobytes.
  std::string zeros(8u << 20, '\0');
  std::string bytes = zip_of({{"a", zeros}, {"b", zeros}});
  ASSERT_LT(bytes.size(), 100000u);

  ArchiveLimits entry_cap;
  entry_cap.max_entry_bytes = 1u << 20;
  ZipReader small = ZipReader::from_memory(bytes, entry_cap);
  std::string out;
  std::string text = error_of([&] { small.read("a", out); });
  EXPECT_NE(text.find("entry a is larger than 1048576 bytes"), std::string::npos) << text;
  EXPECT_LE(out.size(), (1u << 20) + (64u << 10));  // stopped as it inflated

  ArchiveLimits total_cap;
  total_cap.max_total_bytes = 12u << 20;
  ZipReader reader = ZipReader::from_memory(bytes, total_cap);
  EXPECT_TRUE(reader.read("a", out));
  text = error_of([&] { reader.read("b", out); });
  EXPECT_NE(text.find("more than 12582912 bytes"), std::string::npos) << text;

  ArchiveLimits few;
  few.max_entries = 1;
  ZipReader listing = ZipReader::from_memory(bytes, few);
  EXPECT_NE(error_of([&] { listing.list(); }).find("more than 1 entries"), std::string::npos);

  // Extraction counts the same way and is refused part way.
  testing::TempDir dir;
  ZipReader extracting = ZipReader::from_memory(bytes, entry_cap);
  EXPECT_NE(error_of([&] { extracting.extract_to(dir.path()); }).find("larger than"),
            std::string::npos);
}

TEST(ZipArchive, ExtractionStaysBeneathItsFolder) {
  testing::TempDir dir;
  const fs::path dest = dir.path() / "dest";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(dest);
  fs::create_directories(outside);

  struct Case {
    const char* name;
    const char* expected;
  };
  const Case refused[] = {
      {"../evil.txt", "leaves the destination"},
      {"a/../../evil.txt", "leaves the destination"},
      {"/tmp/evil.txt", "leaves the destination"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    std::string bytes = zip_of({{"fine.txt", "ok"}, {c.name, "bad"}});
    ZipReader zip = ZipReader::from_memory(bytes);
    EXPECT_NE(error_of([&] { zip.extract_to(dest); }).find(c.expected), std::string::npos);
    EXPECT_TRUE(fs::is_empty(dest)) << "nothing is written when one name is refused";
    EXPECT_TRUE(fs::is_empty(outside));
  }

  // A link inside the destination is not followed out of it.
  fs::create_directory_symlink(outside, dest / "link");
  std::string through_link = zip_of({{"link/x.txt", "bad"}});
  ZipReader linked = ZipReader::from_memory(through_link);
  EXPECT_NE(error_of([&] { linked.extract_to(dest); }).find("cannot open folder link"),
            std::string::npos);
  EXPECT_TRUE(fs::is_empty(outside));
  fs::remove(dest / "link");

  // A sound archive lands where its names say; an existing file is not overwritten.
  std::string bytes = zip_of({{"sub/", ""}, {"sub/deep/a.txt", "A"}, {"./b.txt", "B"}});
  ZipReader zip = ZipReader::from_memory(bytes);
  zip.extract_to(dest);
  EXPECT_EQ(util::read_file(dest / "sub/deep/a.txt"), "A");
  EXPECT_EQ(util::read_file(dest / "b.txt"), "B");
  EXPECT_NE(error_of([&] { zip.extract_to(dest); }).find("cannot create"), std::string::npos);
  EXPECT_EQ(util::read_file(dest / "b.txt"), "B");
}

TEST(ArchiveLinks, TargetsThatCouldLeaveTheFolderAreRefused) {
  struct Case {
    std::vector<std::string> parts;  // where the link is stored, its own name last
    const char* target;
    bool inside;
  };
  const std::vector<Case> cases = {
      {{"m", "inside"}, "real.txt", true},
      {{"m", "up"}, "..", true},
      {{"m", "up"}, "../..", false},
      {{"a", "b", "c", "up"}, "../../..", true},  // the folder itself
      {{"m", "x"}, "./sub/./f", true},
      {{"m", "x"}, "../other/f", true},
      {{"m", "x"}, ".", true},
      {{"x"}, "..", false},
      {{"x"}, "/etc/hostname", false},
      {{"x"}, "", false},
      // Climbing after a name: the name may be a link by the time the target is read.
      {{"model.onnx"}, "a/b/c/up/../../../../etc/hostname", false},
      {{"m", "x"}, "sub/..", false},
      {{"m", "x"}, "sub/../f", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(link_target_stays_inside(c.parts, c.target), c.inside) << c.target;
}

// A tar whose links combine to lead out of the folder, in either order, is refused before
// anything outside can be reached; so is a hard link that would give a link a second name.
TEST(ArchiveLinks, TarLinkTricksNeverReachOutside) {
  halcyra::testing::TempDir work;
  util::write_file(work.path() / "secret.txt", "outside");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // name, target, in archive order
    std::string hard;  // a hard link "h" to this name when not empty
  };
  const std::vector<Case> cases = {
      {"climbing link first",
       {{"a/b/c/up", "../../.."}, {"model.onnx", "a/b/c/up/../../secret.txt"}}, ""},
      {"climbing link last",
       {{"model.onnx", "a/b/c/up/../../secret.txt"}, {"a/b/c/up", "../../.."}}, ""},
      {"hard link to a link", {{"a/b/c/up", "../../.."}}, "a/b/c/up"},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path stage = work.path() / ("stage" + std::to_string(n));
    fs::path dest = work.path() / ("dest" + std::to_string(n)) / "model";
    fs::path tar = work.path() / ("t" + std::to_string(n++) + ".tar");
    fs::create_directories(stage / "a/b/c");
    fs::create_directories(dest);
    std::string names;
    for (const auto& [name, target] : c.links) {
      fs::create_symlink(target, stage / name);
      names += " '" + name + "'";
    }
    if (!c.hard.empty()) {
      ASSERT_EQ(::link((stage / c.hard).c_str(), (stage / "h").c_str()), 0);
      names += " h";
    }
    ASSERT_EQ(std::system(("tar -C '" + stage.string() + "' -cf '" + tar.string() + "'" + names)
                              .c_str()),
              0);
    EXPECT_NE(error_of([&] { extract_tar_file(tar, dest, {}); }), "(no error)") << c.name;
    for (const char* leaf : {"model.onnx", "h"}) {
      std::string seen;
      error_of([&] { seen = util::read_file(dest / leaf); });
      EXPECT_NE(seen, "outside") << c.name << " " << leaf;
    }
  }
}

// A Debian package's data member unpacks beneath the folder with its programs still runnable;
// a link out of the folder refuses the package, and a package without data says so.
TEST(DebPackage, DataUnpacksBeneathTheFolderWithExecuteBitsKept) {
  testing::TempDir dir;
  const std::string work = dir.path().string();
  auto sh = [&](const std::string& script) {
    return std::system(("set -e; cd '" + work + "'; " + script).c_str());
  };
  ASSERT_EQ(sh("mkdir -p data/opt/app/bin && printf 'run' > data/opt/app/bin/tool && "
               "chmod 755 data/opt/app/bin/tool && printf 'doc' > data/opt/app/readme && "
               "chmod 600 data/opt/app/readme && echo 2.0 > debian-binary && "
               "tar -cJf data.tar.xz -C data ./opt && ar rc good.deb debian-binary data.tar.xz && "
               "ar rc empty.deb debian-binary && ln -s /etc/passwd data/opt/app/out && "
               "tar -czf data.tar.gz -C data ./opt && ar rc bad.deb debian-binary data.tar.gz"),
            0);
  const std::filesystem::path out = dir.path() / "out";
  std::filesystem::create_directories(out);
  platform::extract_deb_data(dir.path() / "good.deb", out, {});
  EXPECT_EQ(util::read_file(out / "opt" / "app" / "bin" / "tool"), "run");
  EXPECT_EQ(::access((out / "opt" / "app" / "bin" / "tool").c_str(), X_OK), 0);
  EXPECT_NE(::access((out / "opt" / "app" / "readme").c_str(), X_OK), 0);

  auto failure = [&](const char* name) {
    try {
      std::filesystem::create_directories(dir.path() / "other");
      platform::extract_deb_data(dir.path() / name, dir.path() / "other", {});
    } catch (const util::Error& e) {
      return std::string(e.what());
    }
    return std::string("(no failure)");
  };
  EXPECT_EQ(failure("empty.deb"), "the package holds no data archive");
  EXPECT_EQ(failure("bad.deb"), "entry ./opt/app/out links to /etc/passwd, outside the destination folder");
}

// Every path beneath the folder (links as "-> target", files with their bytes), for comparing
// a folder before and after an extraction.
std::vector<std::string> tree_of(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string line = it->path().lexically_relative(root).string();
    if (it->is_symlink())
      line += " -> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file())
      line += " = " + util::read_file(it->path());
    else
      line += "/";
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// An archive refused part-way, after entries that came out whole, leaves its folder exactly as
// it was (no entry of it, no temporary folder); a sound one is merged into what is there.
TEST(StagedExtraction, RefusedArchivesLeaveTheFolderAsItWas) {
  testing::TempDir dir;
  const std::string work = dir.path().string();
  auto sh = [&](const std::string& script) {
    return std::system(("set -e; cd '" + work + "'; " + script).c_str());
  };
  // The sound entries come first in every archive, the refused one last.
  ASSERT_EQ(sh("mkdir -p src/shared src/fresh && printf new > src/shared/new.txt && "
               "printf mine > src/keep.txt && printf f > src/fresh/f.txt && "
               "ln -s ../../etc/passwd src/shared/out && "
               "tar -cf link.tar -C src fresh shared/new.txt shared/out && "
               "tar -cf good.tar -C src fresh shared/new.txt keep.txt && "
               "tar -cf absolute.tar -C src fresh -P /etc/hostname && "
               "mkdir -p clash/keep.txt && printf x > clash/keep.txt/inner && "
               "tar -cf clash.tar -C src fresh -C ../clash keep.txt && "
               "head -c 5000 /dev/zero > src/big && tar -cf big.tar -C src fresh big"),
            0);
  auto prepare = [&](const fs::path& target) {
    fs::remove_all(target);
    fs::create_directories(target / "shared");
    util::write_file(target / "shared/old.txt", "old");
    util::write_file(target / "keep.txt", "before");
    fs::create_symlink("shared/old.txt", target / "link");
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> extract;
    const char* error;
  };
  ArchiveLimits small;
  small.max_entry_bytes = 4096;
  const std::vector<Case> cases = {
      {"a link that leaves", [&](const fs::path& t) { extract_tar_file(dir.path() / "link.tar", t, {}); },
       "outside the destination folder"},
      {"an absolute name", [&](const fs::path& t) { extract_tar_file(dir.path() / "absolute.tar", t, {}); },
       "leaves the destination folder"},
      {"a folder where a file is", [&](const fs::path& t) { extract_tar_file(dir.path() / "clash.tar", t, {}); },
       "cannot open folder keep.txt: "},
      {"an entry past the limit", [&](const fs::path& t) { extract_tar_file(dir.path() / "big.tar", t, small); },
       "is larger than 4096 bytes"},
      {"a zip whose file is taken",
       [&](const fs::path& t) {
         std::string bytes = zip_of({{"fresh/f.txt", "f"}, {"keep.txt", "zip"}});
         ZipReader::from_memory(bytes).extract_to(t);
       },
       "Zip error: cannot create keep.txt: "},
      {"a zip through a link",
       [&](const fs::path& t) {
         std::string bytes = zip_of({{"fresh/f.txt", "f"}, {"link/x.txt", "x"}});
         ZipReader::from_memory(bytes).extract_to(t);
       },
       "Zip error: cannot open folder link: "},
  };
  const fs::path target = dir.path() / "target";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prepare(target);
    const auto before = tree_of(target);
    std::string error = error_of([&] { c.extract(target); });
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(tree_of(target), before);
  }

  prepare(target);
  extract_tar_file(dir.path() / "good.tar", target, {});
  EXPECT_EQ(tree_of(target), (std::vector<std::string>{
                                 "fresh/", "fresh/f.txt = f", "keep.txt = mine",
                                 "link -> shared/old.txt", "shared/", "shared/new.txt = new",
                                 "shared/old.txt = old"}));
}

// What an extraction killed part-way left in a destination goes with the next extraction there
// by its record, as the back end's; the user's own folders of that name form (either length,
// old, held by no one) and one a running extraction holds stay, whatever they hold.
TEST(StagedExtraction, OnlyTheStagingFoldersRecordedAsTheBackEndsAreSwept) {
  testing::TempDir dir;
  util::set_older_copies_folder(dir.path() / "recovery");
  const fs::path target = dir.path() / "target";
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  for (const char* name : {".extracting-ab12cd", ".extracting-0badcafe", ".extracting-Ab12Cd"}) {
    fs::create_directories(target / name);
    util::write_file(target / name / "mine.txt", "the user's");
    fs::last_write_time(target / name, old_time);
  }
  // A killed extraction's, and a running one's (held by a scratch folder of this process).
  fs::path killed;
  ASSERT_TRUE(testing::killed_in_child([&] {
    util::ScratchFolder staging(target, ".extracting-");
    util::write_file(staging.path() / "half", "partial");
    ::kill(::getpid(), SIGKILL);
  }));
  for (const auto& entry : fs::directory_iterator(target))
    if (fs::exists(entry.path() / "half")) killed = entry.path();
  ASSERT_FALSE(killed.empty());
  util::ScratchFolder running(target, ".extracting-");
  ZipReader::from_memory(zip_of({{"new.txt", "new"}})).extract_to(target);
  EXPECT_EQ(util::read_file(target / "new.txt"), "new");
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(running.path()));
  for (const char* name : {".extracting-ab12cd", ".extracting-0badcafe", ".extracting-Ab12Cd"})
    EXPECT_EQ(util::read_file(target / name / "mine.txt"), "the user's") << name;
  halcyra::testing::use_own_recovery_folder();
}

TEST(XmlStream, ReadsElementsAttributesAndTextFromPieces) {
  const std::string doc =
      "<?xml version=\"1.0\"?><r xmlns:x=\"urn:x\"><c x:id=\"7\" t=\"s\">a&amp;b</c>"
      "<e/><![CDATA[<raw>]]></r>";
  std::size_t at = 0;
  XmlStream xml([&](char* buffer, std::size_t n) {
    std::size_t take = std::min<std::size_t>({n, 5, doc.size() - at});  // tiny pieces
    doc.copy(buffer, take, at);
    at += take;
    return take;
  });
  std::vector<std::string> seen;
  while (xml.next()) {
    if (xml.node() == XmlStream::Node::kElement) {
      std::string line = "<" + std::string(xml.name());
      for (const auto& [k, v] : xml.attributes()) line += " " + k + "=" + v;
      if (xml.is_empty_element()) line += "/";
      seen.push_back(line);
    } else if (xml.node() == XmlStream::Node::kText) {
      seen.push_back("text " + std::string(xml.text()));
    } else if (xml.node() == XmlStream::Node::kEnd) {
      seen.push_back("</" + std::string(xml.name()));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"<r", "<c id=7 t=s", "text a&b", "</c", "<e/",
                                            "text <raw>", "</r"}));
}

// The namespaces an element declares, as written on it (a default one with no prefix), read
// from a text in memory; attributes never hold them.
TEST(XmlStream, TellsTheNamespacesAnElementDeclares) {
  const std::string doc =
      "<r xmlns=\"urn:d\" xmlns:a=\"urn:a\" a:k=\"1\"><a:c xmlns:b=\"urn:b\"/><e/></r>";
  XmlStream xml(xml_pull_from(doc));
  std::vector<std::vector<std::pair<std::string, std::string>>> declared;
  while (xml.next()) {
    if (xml.node() != XmlStream::Node::kElement) continue;
    declared.push_back(xml.namespace_declarations());
    if (xml.name() == "r") {
      EXPECT_EQ(xml.attributes().size(), 1u);
    }
  }
  using Declared = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(declared, (std::vector<Declared>{{{"", "urn:d"}, {"a", "urn:a"}}, {{"b", "urn:b"}}, {}}));
}

// A read whose source fails part-way: the source's own failure is the stream's error text, and a
// failed allocation comes out as itself, never as a text naming the library's exception.
TEST(XmlStream, ASourceThatFailsPartWay) {
  const std::string doc = "<?xml version=\"1.0\"?><r><c>some text</c><c>more</c></r>";
  struct Case {
    const char* name;
    std::function<void()> fail;
    const char* error;  // the util::Error's text; null: the allocation's own exception
  };
  const Case cases[] = {
      {"the source's error", [] { throw util::Error("读取失败: Input/output error"); },
       "读取失败: Input/output error"},
      {"an allocation refused", [] { throw std::bad_alloc(); }, nullptr},
      {"a buffer past its largest size",
       [] { std::vector<long>().reserve(std::numeric_limits<std::size_t>::max() / 4); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t at = 0;
    auto read = [&] {
      XmlStream xml([&](char* buffer, std::size_t n) {
        if (at >= 20) c.fail();
        std::size_t take = std::min<std::size_t>({n, 10, doc.size() - at});
        doc.copy(buffer, take, at);
        at += take;
        return take;
      });
      while (xml.next()) {
      }
    };
    if (c.error) {
      try {
        read();
        ADD_FAILURE() << "read whole";
      } catch (const util::Error& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    } else {
      bool as_itself = false;
      try {
        read();
      } catch (const std::bad_alloc&) {
        as_itself = true;
      } catch (const std::length_error&) {
        as_itself = true;
      } catch (const std::exception& e) {
        ADD_FAILURE() << "told by a text: " << e.what();
      }
      EXPECT_TRUE(as_itself);
    }
  }
}

TEST(XmlStream, DamagedDocumentsAndEntitiesFailWithoutExpanding) {
  for (std::string doc : {std::string("<a><b></a>"),
                          std::string("<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
                                      "<a>&e;</a>")}) {
    SCOPED_TRACE(doc);
    std::size_t at = 0;
    XmlStream xml([&](char* buffer, std::size_t n) {
      std::size_t take = std::min(n, doc.size() - at);
      doc.copy(buffer, take, at);
      at += take;
      return take;
    });
    std::string texts;
    std::string error;
    try {
      while (xml.next())
        if (xml.node() == XmlStream::Node::kText) texts += xml.text();
    } catch (const util::Error& e) {
      error = e.what();
    }
    EXPECT_EQ(texts.find("root:"), std::string::npos) << "an outside entity is never read";
    if (doc.front() == '<' && doc[1] == 'a') {
      EXPECT_EQ(error.rfind("XML error: ", 0), 0u) << error;
    }
  }
}

// A copy written node by node means what the document meant: names with their prefixes,
// namespace declarations, escaped text and attributes, comments and processing instructions.
// A child added to a part lands in its parent's namespace however the part names it; an empty
// parent is opened for it; dropped elements go with what they hold.
TEST(XmlStream, AChildIsAddedInItsParentsNamespace) {
  auto relationship = [](const std::string& p) { return "<" + p + "Relationship Id=\"rId2\"/>"; };
  const std::string ns = "http://schemas.openxmlformats.org/package/2006/relationships";
  EXPECT_EQ(xml_add_child("<pr:Relationships xmlns:pr='" + ns + "'><pr:Relationship Id='rId1'/>"
                          "</pr:Relationships>", "Relationships", 0, relationship),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><pr:Relationships xmlns:pr=\"" + ns +
                "\"><pr:Relationship Id=\"rId1\"/><pr:Relationship Id=\"rId2\"/></pr:Relationships>");
  EXPECT_EQ(xml_add_child("<Relationships xmlns=\"" + ns + "\"/>", "Relationships", 0, relationship),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"" + ns +
                "\"><Relationship Id=\"rId2\"/></Relationships>");
  EXPECT_EQ(xml_add_child("<a><b><c/></b><d/></a>", "a", 0, {},
                          [](XmlStream& x) { return x.name() == "b"; }),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a><d/></a>");
  EXPECT_EQ(error_of([&] { xml_add_child("<a/>", "b", 1, relationship); }),
            "the part has no b");
}

TEST(XmlStream, WritesEachNodeBackAsItMeans) {
  struct Case {
    std::string doc, copy;
  };
  const Case cases[] = {
      {"<?xml version=\"1.0\" standalone=\"yes\"?><w:d xmlns:w=\"urn:w\" xmlns=\"urn:d\" "
       "w:a=\"1&amp;&lt;&quot;\"><w:t>a &amp; b &gt; c</w:t><e/><!-- c --><?pi data?></w:d>",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:d xmlns:w=\"urn:w\" "
       "xmlns=\"urn:d\" w:a=\"1&amp;&lt;&quot;\"><w:t>a &amp; b &gt; c</w:t><e/><!-- c --><?pi "
       "data?></w:d>"},
      {"<r a=\"x&#10;y&#9;z\">&#13;&#39;<![CDATA[a<b]]></r>",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><r a=\"x&#10;y&#9;z\">&#13;'<![CDATA[a<b]]></r>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    std::size_t at = 0;
    XmlStream xml([&](char* buffer, std::size_t n) {
      std::size_t take = std::min(n, c.doc.size() - at);
      c.doc.copy(buffer, take, at);
      at += take;
      return take;
    });
    std::string copy;
    while (xml.next()) {
      if (copy.empty()) copy = xml.declaration();
      xml.append_as_written(copy);
    }
    EXPECT_EQ(copy, c.copy);
  }
  std::size_t at = 0;
  const std::string typed = "<!DOCTYPE a><a/>";
  XmlStream xml([&](char* buffer, std::size_t n) {
    std::size_t take = std::min(n, typed.size() - at);
    typed.copy(buffer, take, at);
    at += take;
    return take;
  });
  std::string copy, error;
  try {
    while (xml.next()) xml.append_as_written(copy);
  } catch (const util::Error& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "XML error: a document type declaration cannot be copied");
}

}  // namespace
}  // namespace halcyra::platform
