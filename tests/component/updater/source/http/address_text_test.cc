#include <gtest/gtest.h>

#include <string>

#include "varno/http/address.h"

namespace VARNO {
namespace {

TEST(AddressText, ToStringAndAuthority) {
  struct Case {
    const char* url;
    const char* text;
    const char* authority;
  };
  const Case cases[] = {
      {"http://user:secret@host:8080/a/b/f.xml", "http://user@host:8080/a/b/f.xml", "user@host:8080"},
      {"https://host/dir/", "https://host:443/dir/", "host:443"},
      {"ftp://[::1]:21/x", "ftp://[::1]:21/x", "[::1]:21"},
      {"/local/folder/", "/local/folder/", ""},
  };
  for (const Case& c : cases) {
    const Address a(c.url, nullptr);
    EXPECT_EQ(a.toString().str(), c.text) << c.url;
    EXPECT_EQ(a.authorityText().str(), c.authority) << c.url;
    EXPECT_EQ(a.toString().str().find("secret"), std::string::npos);
  }
}

// A user name without a host renders neither "//" nor the name.
TEST(AddressText, UserWithoutHost) {
  Address a;
  a.protocol = Address::kHttp;
  a.credentials.setUserName("someone");
  a.path = "/p/";
  a.fileName = "f";
  EXPECT_EQ(a.toString(), "http:/p/f");
  EXPECT_EQ(a.authorityText(), "");
  EXPECT_FALSE(a.isUnset());
  Address b;
  EXPECT_TRUE(b.isUnset());
  b.path = "";
  EXPECT_TRUE(b.isUnset());
  b.host = "h";
  EXPECT_FALSE(b.isUnset());
}

TEST(AddressText, ProtocolTexts) {
  EXPECT_EQ(ProtocolText(1), "FTP");
  EXPECT_EQ(ProtocolText(2), "HTTP");
  EXPECT_EQ(ProtocolText(3), "unknown protocol 3");
  EXPECT_EQ(ProtocolText(4), "Herdmaster");
  EXPECT_EQ(ProtocolText(5), "File transfer protocol");
  EXPECT_EQ(ProtocolPrefix(1), "ftp://");
  EXPECT_EQ(ProtocolPrefix(2), "http://");
  EXPECT_EQ(ProtocolPrefix(3), "");
}

TEST(AddressText, SchemesIgnoreCase) {
  EXPECT_EQ(Address("HTTPS://Host/x", nullptr).protocol, Address::kHttps);
  EXPECT_EQ(Address("Http://host/x", nullptr).protocol, Address::kHttp);
  EXPECT_EQ(Address("fTp://host/x", nullptr).protocol, Address::kFtp);
}

}  // namespace
}  // namespace VARNO
