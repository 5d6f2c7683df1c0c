// The one normalisation of a custom update source: what it accepts, how it
// writes it, and that its result normalises to itself.
#include "service/core/update_source.h"

#include <gtest/gtest.h>

namespace service {
namespace {

using Problem = UpdateSourceProblem;

TEST(UpdateSource, AcceptsOnlyWhatTheUpdaterUsesUnchanged) {
  const struct {
    const char* typed;
    Problem problem;
    const char* address;
  } cases[] = {
      {"", Problem::kEmpty, ""},
      {" \t\n", Problem::kEmpty, ""},
      {"http://exa mple.org/", Problem::kSpace, ""},
      {"exa mple.org", Problem::kSpace, ""},
      {"http://exa\x01mple.org/", Problem::kInvisible, ""},
      {"http://exa%20mple.org/", Problem::kBadHost, ""},
      {"http://ex..ample.org/", Problem::kBadHost, ""},
      {"http://[::1/", Problem::kBadHost, ""},
      {"http://", Problem::kNoHost, ""},
      {"https:///bases", Problem::kNoHost, ""},
      {"http://user@/", Problem::kNotAnAddress, ""},
      {"http://:pw@host/", Problem::kUserInfoNoUser, ""},
      {"http://:@host/", Problem::kUserInfoNoUser, ""},
      {"http://@host/", Problem::kUserInfoNoUser, ""},
      // White space or line breaks anywhere inside, whatever they look like.
      {"http://host/a b/", Problem::kSpace, ""},
      {"http://host/a\tb/", Problem::kSpace, ""},
      {"http://host/a\nb/", Problem::kSpace, ""},
      {"http://host/a\r\n/", Problem::kSpace, ""},
      {"http://host/a\u00a0b/", Problem::kSpace, ""},
      {"http://host/a\u2028b/", Problem::kSpace, ""},
      {"http://host/a\u3000b/", Problem::kSpace, ""},
      {"http://host/a\u0085b/", Problem::kSpace, ""},
      {"http://us er:pw@host/", Problem::kSpace, ""},
      {"http://host/a\x7f/", Problem::kInvisible, ""},
      {"http://host/a\u200bb/", Problem::kInvisible, ""},
      {"http://host/\ufeffa/", Problem::kInvisible, ""},
      {"http://host/a\x01"
       "b/",
       Problem::kInvisible, ""},
      // Bytes that are no UTF-8, or non-ASCII where the updater cannot carry it.
      {"http://host/a\xc3/", Problem::kNotAnAddress, ""},
      {"http://host/\xed\xa0\x80/", Problem::kNotAnAddress, ""},
      {"http://\u00fcser:pw@host/", Problem::kUserInfoNotAscii, ""},
      {"http://user:p\u00e4ss@host/", Problem::kUserInfoNotAscii, ""},
      {"http://b\u00fccher.example/", Problem::kBadHost, ""},
      {"http://host_1.example/", Problem::kNone, "http://host_1.example/"},
      {"http://xn--bcher-kva.example/", Problem::kNone, "http://xn--bcher-kva.example/"},
      // A query or a fragment is named as such: the updater would drop it.
      {"http://host/?q", Problem::kQuery, ""},
      {"http://host/#f", Problem::kFragment, ""},
      {"http://host/a?b#c", Problem::kQuery, ""},
      {"http://host/a#b?c", Problem::kFragment, ""},
      // A "/", "?" or "#" before the last "@" was typed in the password: it
      // would end the server part there, and is named as what it is.
      {"http://u:p?x@host/", Problem::kUserInfoDelimiter, ""},
      {"http://u:p#w@host/at/", Problem::kUserInfoDelimiter, ""},
      {"http://u:p/w@host/at/", Problem::kUserInfoDelimiter, ""},
      {"http://u:80/w@host/at/", Problem::kUserInfoDelimiter, ""},
      {"https://u:a/b?c#d@host/", Problem::kUserInfoDelimiter, ""},
      {"http://host/a@b/", Problem::kUserInfoDelimiter, ""},  // the folder's is %40
      {"http://host/?q=a@b", Problem::kUserInfoDelimiter, ""},
      {"http://host/a%40b/", Problem::kNone, "http://host/a%40b/"},
      {"http://u:p@host/a@b/", Problem::kNone, "http://u:p@host/a@b/"},
      {"http://u:p%2Fw%3F%23@host/at/", Problem::kNone, "http://u:p%2Fw%3F%23@host/at/"},
      // A "%" in the path goes as it stands: it must begin an escape.
      {"http://host/%zz/", Problem::kBadEscape, ""},
      {"http://host/a%2/", Problem::kBadEscape, ""},
      {"http://host/100%", Problem::kBadEscape, ""},
      {"http://host/%25zz/", Problem::kNone, "http://host/%25zz/"},
      // An FTP server is asked for the decoded names: an escaped "/" would
      // split one, an escaped control character end the command. HTTP sends
      // them as they stand.
      {"ftp://host/a%2Fb/", Problem::kFtpEscapedSlash, ""},
      {"ftp://host/a/%2f", Problem::kFtpEscapedSlash, ""},
      {"ftp://host/a%0D%0A/", Problem::kFtpEscapedControl, ""},
      {"ftp://host/%00/", Problem::kFtpEscapedControl, ""},
      {"ftp://host/%7f/", Problem::kFtpEscapedControl, ""},
      {"ftp://host/\u00fc/a%20b", Problem::kNone, "ftp://host/%C3%BC/a%20b/"},
      {"ftp://u:p%2F@host/%2525/", Problem::kNone, "ftp://u:p%2F@host/%2525/"},
      {"http://host/a%2Fb%0A/", Problem::kNone, "http://host/a%2Fb%0A/"},
      // A backslash is no folder separator; a drive or a share is a local
      // folder.
      {"http:\\\\host\\bases", Problem::kBackslash, ""},
      {"http://host\\bases\\", Problem::kBackslash, ""},
      {"http://host/a\\b/", Problem::kBackslash, ""},
      {"\\\\server\\bases", Problem::kScheme, ""},
      // User information is sent %-decoded: accepted only where what is sent
      // is the user and password shown.
      {"http://u:p%0a@host/at/", Problem::kUserInfoControl, ""},
      {"http://u%0D:p@host/at/", Problem::kUserInfoControl, ""},
      {"http://u:p%7F@host/at/", Problem::kUserInfoControl, ""},
      {"http://u:%00@host/at/", Problem::kUserInfoControl, ""},
      {"http://a@b@host/at/", Problem::kUserInfoAt, ""},
      {"http://a:p@w@host/at/", Problem::kUserInfoAt, ""},
      {"http://us%3Aer:pw@host/at/", Problem::kUserNameColon, ""},
      {"http://us%3aer@host/at/", Problem::kUserNameColon, ""},
      // Sent as UTF-8 text: escapes of other bytes would go as U+FFFD.
      {"http://u:p%FF@host/at/", Problem::kUserInfoNotUtf8, ""},
      {"http://u:p%E4@host/at/", Problem::kUserInfoNotUtf8, ""},
      {"http://u%E4:pw@host/at/", Problem::kUserInfoNotUtf8, ""},
      {"http://u%C3:%A4@host/at/", Problem::kUserInfoNotUtf8, ""},  // each part on its own
      {"http://u:p%C3%A4@host/at/", Problem::kNone, "http://u:p%C3%A4@host/at/"},
      {"http://user:p%3Aw%40d@host/at", Problem::kNone, "http://user:p%3Aw%40d@host/at/"},
      {"http://user:p:w@host/at/", Problem::kNone, "http://user:p:w@host/at/"},
      {"http://u%40x:pw@host/at/", Problem::kNone, "http://u%40x:pw@host/at/"},
      {"http://u%C3%BC:pw@host/at/", Problem::kNone, "http://u%C3%BC:pw@host/at/"},
      {"http://user:p%zz%0@host/at/", Problem::kNone, "http://user:p%zz%0@host/at/"},
      {"ftp://u%2f:p%20w@host/pub/", Problem::kNone, "ftp://u%2f:p%20w@host/pub/"},
      {"ht tp://host/", Problem::kSpace, ""},
      {"http://host:0/", Problem::kBadPort, ""},
      {"http://host:65536/", Problem::kBadPort, ""},
      {"http://host:8o/", Problem::kBadPort, ""},
      {"file:///srv/bases", Problem::kScheme, ""},
      {"/srv/bases", Problem::kScheme, ""},
      {"C:\\bases", Problem::kScheme, ""},
      {"mailto:a@example.org", Problem::kScheme, ""},
      {"gopher://example.org/", Problem::kScheme, ""},
      {"example.org", Problem::kNone, "http://example.org/"},
      {"  Example.ORG/Bases  ", Problem::kNone, "http://example.org/Bases/"},
      {"HTTPS://example.org:0443/b/", Problem::kNone, "https://example.org:443/b/"},
      {"http://example.org:/", Problem::kNone, "http://example.org/"},
      {"example.org:8080/u", Problem::kNone, "http://example.org:8080/u/"},
      {"ftp://user:pw@mirror.example.org/pub", Problem::kNone,
       "ftp://user:pw@mirror.example.org/pub/"},
      {"http://[2001:DB8::1]:8080/u", Problem::kNone, "http://[2001:db8::1]:8080/u/"},
      // Beyond ASCII in the path: its UTF-8 bytes as %-escapes, as sent.
      {"http://mirror.example.org/базы", Problem::kNone,
       "http://mirror.example.org/%D0%B1%D0%B0%D0%B7%D1%8B/"},
      {"http://127.0.0.1:8080/\u00fc/", Problem::kNone, "http://127.0.0.1:8080/%C3%BC/"},
      {"http://host/%C3%BC/", Problem::kNone, "http://host/%C3%BC/"},
      // Pasted with white space around it, plain or not.
      {"\u00a0http://host/u/\u3000\n", Problem::kNone, "http://host/u/"},
      {"\u00a0\u2028 ", Problem::kEmpty, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const NormalisedUpdateSource result = NormaliseUpdateSource(c.typed);
    EXPECT_EQ(c.problem, result.problem);
    EXPECT_EQ(c.address, result.address);
    if (result.problem == Problem::kNone) {
      const NormalisedUpdateSource again = NormaliseUpdateSource(result.address);
      EXPECT_EQ(Problem::kNone, again.problem);
      EXPECT_EQ(result.address, again.address);
    }
  }
}

// Shown and logged addresses carry no password; the rest stays as it was.
TEST(UpdateSource, MaskHidesOnlyThePassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:secret@host:8080/auth/", "http://user:****@host:8080/auth/"},
      {"ftp://user:p@ss:w@host/pub/", "ftp://user:****@host/pub/"},
      {"user:secret@host/u", "user:****@host/u"},
      {"ftp://user@host/pub/", "ftp://user@host/pub/"},
      {"http://host:8080/a:b@c/", "http://host:8080/a:b@c/"},
      {"http://[::1]:8080/u/", "http://[::1]:8080/u/"},
      {"ftp://u:p%40ss@[::1]:21/pub/f.bin", "ftp://u:****@[::1]:21/pub/f.bin"},
      {"http://host/?q=a:b@c", "http://host/?q=a:b@c"},
      {"http://host#a:b@c", "http://host#a:b@c"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.second, MaskUpdateSourcePassword(c.first)) << c.first;
  }
}

// A field showed the stored address masked: the mask stands for the stored
// password only in an address of the stored user and server.
TEST(UpdateSource, MaskStandsForTheStoredPasswordOnlyAtItsServer) {
  const std::string stored = "http://user:s3cret@host:8080/auth/";
  const struct {
    const char* shown;
    bool maskLeft;
    const char* text;
  } cases[] = {
      {"http://user:****@host:8080/auth/", false, "http://user:s3cret@host:8080/auth/"},
      {" HTTP://user:****@HOST:8080/v2", false, " HTTP://user:s3cret@HOST:8080/v2"},
      {"http://user:new@host:8080/auth/", false, "http://user:new@host:8080/auth/"},
      {"http://user@host:8080/auth/", false, "http://user@host:8080/auth/"},
      {"http://host:8080/a:****@b/", false, "http://host:8080/a:****@b/"},
      {"http://user:****@other:8080/auth/", true, "http://user:****@other:8080/auth/"},
      {"http://user:****@host/auth/", true, "http://user:****@host/auth/"},
      {"https://user:****@host:8080/auth/", true, "https://user:****@host:8080/auth/"},
      {"http://User:****@host:8080/auth/", true, "http://User:****@host:8080/auth/"},
      {"http://user:****@host:8080/a b/", true, "http://user:****@host:8080/a b/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const UnmaskedUpdateSource result = UnmaskUpdateSource(c.shown, stored);
    EXPECT_EQ(c.maskLeft, result.maskLeft);
    EXPECT_EQ(c.text, result.text);
  }
  EXPECT_TRUE(HasMaskedPassword("ftp://u:****@h/"));
  EXPECT_FALSE(HasMaskedPassword("ftp://u:*****@h/"));
  EXPECT_FALSE(HasMaskedPassword("http://host:8080/a:****@b/"));
  // Without a stored password the mask is what the user typed.
  const UnmaskedUpdateSource typed = UnmaskUpdateSource("http://user:****@host/", "http://host/");
  EXPECT_FALSE(typed.maskLeft);
  EXPECT_EQ("http://user:****@host/", typed.text);
}

}  // namespace
}  // namespace service
