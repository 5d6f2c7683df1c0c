#include <gtest/gtest.h>

#include <string>

#include "varno/http/address.h"
#include "varno/http/authorization.h"

namespace VARNO {
namespace {

struct AddressCase {
  const char* text;
  int32_t protocol;
  const char* user;
  const char* password;
  const char* host;
  const char* service;
  const char* path;
  const char* fileName;
};

std::string Password(const Address& a) {
  const auto units = a.credentials.password().decrypt();
  return Utf16ToUtf8(units.data(), units.size());
}

TEST(UrlParser, AddressTable) {
  const AddressCase cases[] = {
      {"http://host", 2, "", "", "host", "80", "/", ""},
      {"http://host/", 2, "", "", "host", "80", "/", ""},
      {"http://host/a/b/c.xml", 2, "", "", "host", "80", "/a/b/", "c.xml"},
      {"http://host/c.xml", 2, "", "", "host", "80", "/", "c.xml"},
      {"http://host:8080/x/y", 2, "", "", "host", "8080", "/x/", "y"},
      {"https://host/f", 3, "", "", "host", "443", "/", "f"},
      {"https://host:8443/f", 3, "", "", "host", "8443", "/", "f"},
      {"ftp://u:p@host/pub/f.bin", 1, "u", "p", "host", "21", "/pub/", "f.bin"},
      {"ftp://u@host:2121/f", 1, "u", "", "host", "2121", "/", "f"},
      {"http:///a/b", 2, "", "", "", "80", "/", ""},
      {"HTTP://host/f", 2, "", "", "host", "80", "/", "f"},  // schemes ignore case
      {"gopher://host/f", 0, "", "", "host", "", "/", "f"},
      {"http://[::1]:8080/d/f", 2, "", "", "[::1]", "8080", "/d/", "f"},
      {"http://[fe80::1%25eth0]/f", 2, "", "", "[fe80::1%25eth0]", "80", "/", "f"},
      {"ftp://[2001:db8::5]/f", 1, "", "", "[2001:db8::5]", "21", "/", "f"},
      {"URL:http://host/a/f", 2, "", "", "host", "80", "/a/", "f"},
      {"url:http://host/a/f", 2, "", "", "host", "80", "/a/", "f"},
      {"http://host/a/f?q=1#frag", 2, "", "", "host", "80", "/a/", "f"},
      {"http://host?q", 2, "", "", "host", "80", "/", ""},
      {"http://a@b@host/f", 2, "b", "", "host", "80", "/", "f"},
      // User information is sent decoded; a "%" without two hex digits stays.
      {"http://us%20er:p%40ss%3A%25@host/f", 2, "us er", "p@ss:%", "host", "80", "/", "f"},
      {"ftp://u%zz:100%@host/f", 1, "u%zz", "100%", "host", "21", "/", "f"},
      {"http://u%C3%A4:%F0%9F%94%91@host/f", 2, "u\xC3\xA4", "\xF0\x9F\x94\x91", "host", "80", "/",
       "f"},
      // The path is held as written; over FTP its escapes are decoded when sent.
      {"ftp://host/%C3%BC/a%20b", 1, "", "", "host", "21", "/%C3%BC/", "a%20b"},
      {"http://host/a%2Fb/%0A", 2, "", "", "host", "80", "/a%2Fb/", "%0A"},
      {"host:8080/name", 5, "", "", "", "", "host:8080/name", ""},
      {"/var/update", 5, "", "", "", "", "/var/update", ""},
      {"\\\\share\\upd", 5, "", "", "", "", "\\\\share\\upd", ""},
      {"c:\\upd", 5, "", "", "", "", "c:\\upd", ""},
      {"", 0, "", "", "", "", "/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Address a(c.text, nullptr);
    EXPECT_EQ(a.protocol, c.protocol);
    EXPECT_EQ(a.credentials.userName().str(), c.user);
    EXPECT_EQ(Password(a), c.password);
    EXPECT_EQ(a.host.str(), c.host);
    EXPECT_EQ(a.service.str(), c.service);
    EXPECT_EQ(a.path.str(), c.path);
    EXPECT_EQ(a.fileName.str(), c.fileName);
  }
}

TEST(UrlParser, PartsOfSchemesWithoutAuthority) {
  const UrlParts mail = ParseUrl("mailto:someone@example.org?subject=x");
  EXPECT_EQ(mail.scheme, "mailto");
  EXPECT_EQ(mail.path, "someone@example.org");
  EXPECT_EQ(mail.query, "subject=x");
  const UrlParts urn = ParseUrl("urn:isbn:123#top");
  EXPECT_EQ(urn.scheme, "urn");
  EXPECT_EQ(urn.path, "isbn:123");
  EXPECT_EQ(urn.fragment, "top");
  const UrlParts hostPort = ParseUrl("host:21");
  EXPECT_EQ(hostPort.scheme, "");
  EXPECT_EQ(hostPort.host, "host");
  EXPECT_EQ(hostPort.port, "21");
  const UrlParts empty = ParseUrl("URL:");
  EXPECT_TRUE(empty.scheme.empty() && empty.host.empty() && empty.path.empty());
  const UrlParts flags = ParseUrl("http://:@h/p?#");
  EXPECT_TRUE(flags.emptyUserGiven);
  EXPECT_TRUE(flags.emptyPasswordGiven);
  EXPECT_TRUE(flags.emptyQueryGiven);
  EXPECT_TRUE(flags.emptyFragmentGiven);
}

TEST(UrlParser, ErrorTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://", "No authority information or path present after URL scheme"},
      {"http://:secret@host/f", "URL string can not contain password without a user name"},
      {"ftp://u:p%0D%0AQUIT@host/f", "User information holds a control character"},
      {"http://u%00:p@host/f", "User information holds a control character"},
      {"http://[::1/f", "Host name is specified the IPv6 address, which is not closed by ']'"},
      {"host:/f",
       "If URL without scheme contains a colon after host it must contain a port after colon"},
      {"http://:80/f", "URL string can not contain port without a host name or address"},
      {"http://user@/f",
       "URL string con not contain user information without a host name or address"},
      // Held and sent as text: bytes that are no UTF-8 would go as U+FFFD.
      {"http://u:p%FF@host/f", "User information is not UTF-8 text"},
      {"http://u:p%E4@host/f", "User information is not UTF-8 text"},
      {"ftp://u%C3:%A4@host/f", "User information is not UTF-8 text"},
      {"http://host/%zz/f", "Path holds a '%' that begins no %-escape"},
      {"ftp://host/d/100%", "Path holds a '%' that begins no %-escape"},
      // An FTP server is asked for the decoded names.
      {"ftp://host/a%2Fb/f", "FTP path holds a '/' escaped inside a name"},
      {"ftp://host/d/a%2f", "FTP path holds a '/' escaped inside a name"},
      {"ftp://host/d/f%0D%0ADELE%20x", "FTP path holds an escaped control character"},
      {"ftp://host/%00/f", "FTP path holds an escaped control character"},
      {"ftp://host/d/%7F", "FTP path holds an escaped control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    try {
      Address a(c.first, nullptr);
      ADD_FAILURE() << "accepted";
    } catch (const oxa::network::UrlSyntaxError& e) {
      EXPECT_STREQ(e.what(), c.second);
    }
  }
}

TEST(UrlParser, EqualityComparesPasswordsAndIgnoresCase) {
  const Address a("ftp://u:p@Host/Pub/f", nullptr);
  EXPECT_TRUE(a == Address("ftp://u:p@host/pub/F", nullptr));
  EXPECT_FALSE(a == Address("ftp://u:q@host/pub/f", nullptr));
  EXPECT_FALSE(a == Address("ftp://u:p@host:2121/pub/f", nullptr));
  EXPECT_TRUE(Address().isEmpty());
  EXPECT_FALSE(Address("http://h", nullptr).isEmpty());
  EXPECT_EQ(HostForResolver("[::1]").str(), "::1");
}

}  // namespace
}  // namespace VARNO
