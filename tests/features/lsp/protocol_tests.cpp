#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "features/lsp/protocol.hpp"
#include "json/json.hpp"

namespace halcyra::lsp {
namespace {

using json::Json;

TEST(LspUris, PathsBecomeValidFileUris) {
  struct Case {
    const char* path;
    const char* uri;
  };
  for (const Case& c : std::vector<Case>{
           {"/home/me/app", "file:///home/me/app"},
           {"/tmp/my ws", "file:///tmp/my%20ws"},
           {"C:\\Users\\me\\proj", "file:///C:/Users/me/proj"},
           {"C:\\", "file:///C:/"},
           {"/a/ü#?%", "file:///a/%C3%BC%23%3F%25"},
           {"", "file:///"},
       })
    EXPECT_EQ(path_to_uri(c.path), c.uri) << c.path;
}

TEST(LspUris, FolderNamesFollowTheLastComponent) {
  struct Case {
    const char* root;
    const char* name;
  };
  for (const Case& c : std::vector<Case>{{"/home/me/app", "app"},
                                         {"C:\\src\\app\\", "app"},
                                         {"/home/me/app/.", "app"},
                                         {"C:\\", "workspace"},
                                         {"/", "workspace"},
                                         {"/a/..", "workspace"},
                                         {"/tmp/my ws", "my ws"}})
    EXPECT_EQ(workspace_folder_name(c.root), c.name) << c.root;
}

TEST(LspInitialize, RequestCarriesTheRootAndTheFixedCapabilities) {
  Json request = build_initialize_params(1, std::string("/tmp/my ws"));
  std::string text = json::dump(request);
  EXPECT_TRUE(text.starts_with(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{)"
                               R"("processId":null,"clientInfo":{"name":"Ferrowind","version":"2.3.0"},)"
                               R"("rootUri":"file:///tmp/my%20ws","workspaceFolders":[{"uri":"file:///tmp/my%20ws","name":"my ws"}])"))
      << text;
  const Json& caps = request["params"]["capabilities"];
  EXPECT_EQ(caps["workspace"]["symbol"]["symbolKind"]["valueSet"].size(), 26u);
  EXPECT_EQ(caps["textDocument"]["documentSymbol"]["symbolKind"]["valueSet"].back(), 26);
  EXPECT_EQ(json::dump(caps["textDocument"]["hover"]),
            R"({"contentFormat":["markdown","plaintext"],"dynamicRegistration":false})");
  EXPECT_EQ(json::dump(caps["textDocument"]["publishDiagnostics"]["tagSupport"]),
            R"({"valueSet":[1,2]})");
  EXPECT_EQ(json::dump(request["params"]["initializationOptions"]),
            R"({"handledSchemaProtocols":["file","http","https"],"provideFormatter":true})");

  for (const auto& root : {std::optional<std::string>(), std::optional<std::string>("")}) {
    Json bare = build_initialize_params(-4, root);
    EXPECT_EQ(bare["id"], -4);
    EXPECT_TRUE(bare["params"]["rootUri"].is_null());
    EXPECT_TRUE(bare["params"]["workspaceFolders"].is_null());
    EXPECT_EQ(bare["params"]["capabilities"], caps);
  }
}

TEST(LspSettings, SectionsAndTheNotification) {
  Json items = json::parse(R"([{"section":"css"},{"section":"nope"},{},5])");
  EXPECT_EQ(json::dump(configuration_values(items)),
            R"([{"validate":true,"lint":{"unknownProperties":"warning"}},{},{},{}])");
  EXPECT_EQ(json::dump(settings_for_section("typescript")),
            R"({"suggest":{"enabled":true},"validate":{"enable":true}})");
  Json settings = configuration_notification()["params"]["settings"];
  std::vector<std::string> keys;
  for (auto it = settings.begin(); it != settings.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"json", "css", "less", "scss", "html", "javascript",
                                            "typescript"}));
  EXPECT_EQ(json::dump(settings["javascript"]),
            R"({"validate":{"enable":true},"suggest":{"enabled":true}})");
}

TEST(LspFraming, MessagesAreFramedWithTheirByteLength) {
  Json message = {{"text", "é"}};
  EXPECT_EQ(frame_message(message), "Content-Length: 13\r\n\r\n{\"text\":\"é\"}");
}

TEST(LspFraming, ContentLengthHeaders) {
  struct Case {
    const char* header;
    std::optional<std::uint64_t> length;
  };
  for (const Case& c : std::vector<Case>{
           {"Content-Length: 52", 52},
           {"content-LENGTH:   7  ", 7},
           {"Content-Length: +7", 7},
           {"Content-Type: x\r\nContent-Length: 9\r", 9},
           {"Content-Length: 3\r\nContent-Type: utf8", 3},
           {"Content-Type: application/json", std::nullopt},
           {"Content-Length: -3", std::nullopt},
           {"Content-Length: 1 2", std::nullopt},
           {"Content-Length: +", std::nullopt},
           {"Content-Length: 18446744073709551616", std::nullopt},
           {"Content-Length: 18446744073709551615", 18446744073709551615ull},
           {"Content-Length 5", std::nullopt},
       })
    EXPECT_EQ(parse_content_length(c.header), c.length) << c.header;
}

// Feeds the pieces one by one and collects the bodies as they become complete, marking
// where each read ended.
std::vector<std::string> cut(const std::vector<std::string>& reads) {
  FrameReader reader;
  std::vector<std::string> seen;
  std::string body;
  for (const auto& piece : reads) {
    reader.append(piece);
    while (reader.next(body) == FrameReader::Next::Body) seen.push_back(body);
    seen.push_back("|");
  }
  return seen;
}

TEST(LspFraming, ReaderCutsSplitAndCombinedFrames) {
  std::string a = "Content-Length: 2\r\n\r\n{}";
  std::string b = "Content-Length: 4\r\n\r\n[42]";
  EXPECT_EQ(cut({a + b}), (std::vector<std::string>{"{}", "[42]", "|"}));
  EXPECT_EQ(cut({"Content-Len", "gth: 4\r\n\r", "\n[4", "2]" + a}),
            (std::vector<std::string>{"|", "|", "|", "[42]", "{}", "|"}));
  // A header block without a length ends the reading: what follows cannot be cut.
  for (const std::string& header : {std::string("Content-Type: x"), std::string("X: 1"),
                                    std::string("Content-Length: x")}) {
    FrameReader reader;
    reader.append(header + "\r\n\r\n" + b);
    std::string body;
    EXPECT_EQ(reader.next(body), FrameReader::Next::NoLength) << header;
  }
  // Bodies are handed over as declared; what they hold is for the JSON reader.
  EXPECT_EQ(cut({"Content-Length: 5\r\n\r\n{}   "}), (std::vector<std::string>{"{}   ", "|"}));
  EXPECT_EQ(json::parse("{}   "), Json::object());
  EXPECT_THROW(json::parse("{} x"), json::ParseError);
}

// A length past the limit is refused on the header, before any of the body has come; the
// limit itself is still waited for.
TEST(LspFraming, ALengthPastTheLimitIsRefusedOnItsHeader) {
  struct Case {
    std::uint64_t length;
    FrameReader::Next next;
  };
  for (const Case& c : {Case{FrameReader::kMaxBody, FrameReader::Next::NeedMore},
                        Case{FrameReader::kMaxBody + 1, FrameReader::Next::TooLarge},
                        Case{1ull << 30, FrameReader::Next::TooLarge},
                        Case{99999999999999ull, FrameReader::Next::TooLarge}}) {
    SCOPED_TRACE(c.length);
    FrameReader reader;
    reader.append("Content-Length: " + std::to_string(c.length) + "\r\n\r\n{}");
    std::string body;
    EXPECT_EQ(reader.next(body), c.next);
    EXPECT_EQ(reader.refused_length(), c.next == FrameReader::Next::TooLarge
                                           ? std::optional<std::uint64_t>(c.length)
                                           : std::nullopt);
  }
}

// A header that never ends is refused once it passes its cap, however it arrives; one under
// the cap, cut anywhere, still gives its body.
TEST(LspFraming, AHeaderWithoutEndStopsTheReaderAtItsCap) {
  FrameReader endless;
  std::string body;
  std::string line(1024, 'x');
  FrameReader::Next next = FrameReader::Next::NeedMore;
  for (int i = 0; i < 1024 && next == FrameReader::Next::NeedMore; ++i) {
    endless.append(line + "\r\n");
    next = endless.next(body);
  }
  EXPECT_EQ(next, FrameReader::Next::TooLarge);

  std::string padded = "X-Pad: " + std::string(FrameReader::kMaxHeader / 2, 'p') +
                       "\r\nContent-Length: 2\r\n\r\n{}";
  std::vector<std::string> reads;
  for (std::size_t at = 0; at < padded.size(); at += 997) reads.push_back(padded.substr(at, 997));
  auto seen = cut(reads);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "{}"), 1);
  // The blank line split over two reads.
  EXPECT_EQ(cut({"Content-Length: 2\r\n\r", "\n{}"}), (std::vector<std::string>{"|", "{}", "|"}));
  EXPECT_EQ(cut({"Content-Length: 2\r", "\n", "\r", "\n{}"}),
            (std::vector<std::string>{"|", "|", "|", "{}", "|"}));
}

// The outline of a message finds its top-level members by a scan that builds nothing: strings
// with escapes and brackets, nested values, blanks anywhere, the first of a name given twice;
// a text that is not one object has none.
TEST(LspOutline, TopLevelMembersAreFoundWithoutATree) {
  struct Case {
    std::string body;
    std::optional<std::string> id, method, params;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"a/b","params":[0,0]})", "7", R"("a/b")", "[0,0]"},
      {" { \"params\" : { \"x\" : \"}]\\\"[\" } , \"method\":\"m\" } ", std::nullopt, R"("m")",
       R"({ "x" : "}]\"[" })"},
      {R"({"m\u0065thod":"esc","id":"s1","params":{"id":99}})", R"("s1")", R"("esc")",
       R"({"id":99})"},
      {R"({"id":1,"id":2,"result":{"method":"inner"}})", "1", std::nullopt, std::nullopt},
      {R"({})", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto outline = outline_message(c.body);
    ASSERT_TRUE(outline);
    auto text = [](const std::optional<std::string_view>& v) {
      return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
    };
    EXPECT_EQ(text(outline->id), c.id);
    EXPECT_EQ(text(outline->method), c.method);
    EXPECT_EQ(text(outline->params), c.params);
  }
  for (const char* body : {"[1,2]", "{\"a\":1", "{\"a\":1} x", "{\"a\" 1}", "\"text\"", ""})
    EXPECT_FALSE(outline_message(body)) << body;
}

TEST(LspOutline, CompactTextKeepsStringsWhole) {
  std::string out;
  append_compact(out, " { \"a b\" : [ 1 ,\n\t2 ] , \"c\" : \" x \\\" y \" } ");
  EXPECT_EQ(out, R"({"a b":[1,2],"c":" x \" y "})");
  EXPECT_EQ(json::parse(out), json::parse(R"({"a b":[1,2],"c":" x \" y "})"));
}

}  // namespace
}  // namespace halcyra::lsp
