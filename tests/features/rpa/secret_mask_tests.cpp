// The run's secret mask on the forms a server or a database echoes a secret in: base64 at every
// alignment and in a Basic authorization, HTML references, and the pieces a database error cut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "features/rpa/secret_mask.hpp"

namespace halcyra::rpa {
namespace {

constexpr const char* kSecret = "Zq8Kx-Secret-42";

struct Case {
  const char* label;
  std::string secret;
  std::string text;
  std::string masked;
};

// The base64 texts were written by another encoder (Python's base64), not by ours.
TEST(SecretMask, EchoedForms) {
  const std::vector<Case> cases{
      {"as given", kSecret, "key Zq8Kx-Secret-42 end", "key {{credential:k}} end"},
      {"base64 alone", kSecret, "t=WnE4S3gtU2VjcmV0LTQy;", "t={{credential:k}};"},
      // "a" + secret + "tail": the two leading characters hold bits of "a", the one after the
      // placeholder bits of "t".
      {"base64 after one byte", kSecret, "YVpxOEt4LVNlY3JldC00MnRhaWw=",
       "YV{{credential:k}}nRhaWw="},
      {"base64 after two bytes", kSecret, "YWJacThLeC1TZWNyZXQtNDJ0YWls",
       "YWJ{{credential:k}}J0YWls"},
      {"base64 ending the text", kSecret, "YVpxOEt4LVNlY3JldC00Mg==", "YV{{credential:k}}"},
      {"base64 percent-encoded", "Zq8Kx>Secret?4", "q=WnE4S3g%2BU2VjcmV0PzQ%3D",
       "q={{credential:k}}"},
      {"base64 of a short secret", "abc", "x YWJj y", "x {{credential:k}} y"},
      {"html named references", "Hq4<pass>&amp7", "<p>Hq4&lt;pass&gt;&amp;amp7</p>",
       "<p>{{credential:k}}</p>"},
      {"html numeric references", "it's\"<x>",
       "v=it&#39;s&quot;&#60;x&#x3E; w=it&#x27;s&#34;&lt;x&gt;",
       "v={{credential:k}} w={{credential:k}}"},
      {"html apostrophe", "it's-more", "it&apos;s-more", "{{credential:k}}"},
      // An unfinished reference is no reference.
      {"html without semicolon", "a<b-secret", "a&lt b-secret", "a&lt b-secret"},
      {"other base64 untouched", kSecret, "aGVsbG8gd29ybGQ=", "aGVsbG8gd29ybGQ="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RpaSecretMask mask;
    mask.add("k", c.secret);
    EXPECT_EQ(mask.mask(c.text), c.masked);
  }
}

TEST(SecretMask, BasicAuthorizationOfAUserAndPassword) {
  // base64("hal:" + secret); without the pair only the secret's own characters go.
  const std::string header = "Authorization: Basic aGFsOlpxOEt4LVNlY3JldC00Mg==";
  RpaSecretMask mask;
  mask.add("k", kSecret);
  EXPECT_EQ(mask.mask(header), "Authorization: Basic aGFsOl{{credential:k}}");
  mask.add_basic_authorization("hal", "no secret here");
  EXPECT_EQ(mask.mask(header), "Authorization: Basic aGFsOl{{credential:k}}");
  mask.add_basic_authorization("hal", kSecret);
  EXPECT_EQ(mask.mask(header), "Authorization: Basic {{credential:k}}");
  // The user may be the secret as well; the password's placeholder is shown.
  RpaSecretMask both;
  both.add("u", "a-user-secret");
  both.add("p", "b-pass-secret");
  both.add_basic_authorization("a-user-secret", "b-pass-secret");
  EXPECT_EQ(both.mask("YS11c2VyLXNlY3JldDpiLXBhc3Mtc2VjcmV0"), "{{credential:p}}");
}

// SQLite, MariaDB and PostgreSQL quote a statement cut short: a piece of 6 characters or more
// at the cut shows the placeholder, a shorter one or one inside the text stays.
TEST(SecretMask, PiecesADatabaseErrorCut) {
  const std::vector<Case> cases{
      {"before a double quote", kSecret, "near \"Zq8Kx-S\": syntax error",
       "near \"{{credential:k}}\": syntax error"},
      {"before a single quote", kSecret, "near 'Zq8Kx-Secr' at line 1",
       "near '{{credential:k}}' at line 1"},
      {"before dots", kSecret, "LINE 1: ...WHERE v = Zq8Kx-S...",
       "LINE 1: ...WHERE v = {{credential:k}}..."},
      {"after dots", kSecret, "LINE 1: ...ecret-42 FROM t", "LINE 1: ...{{credential:k}} FROM t"},
      {"at the end", kSecret, "no such column: Zq8Kx-", "no such column: {{credential:k}}"},
      {"whole and cut", kSecret, "Zq8Kx-Secret-42 near 'Zq8Kx-Se'",
       "{{credential:k}} near '{{credential:k}}'"},
      {"five characters stay", kSecret, "near \"Zq8Kx\": syntax error",
       "near \"Zq8Kx\": syntax error"},
      {"not at a cut", kSecret, "near Zq8Kx-Sec here", "near Zq8Kx-Sec here"},
      {"a short secret has no pieces", "Zq8Kx-", "near 'Zq8Kx' x", "near 'Zq8Kx' x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RpaSecretMask mask;
    mask.add("k", c.secret);
    EXPECT_EQ(mask.mask_database_error(c.text), c.masked);
  }
  // Outside database errors a piece is no secret.
  RpaSecretMask mask;
  mask.add("k", kSecret);
  EXPECT_EQ(mask.mask("near \"Zq8Kx-S\": syntax error"), "near \"Zq8Kx-S\": syntax error");
}

}  // namespace
}  // namespace halcyra::rpa
