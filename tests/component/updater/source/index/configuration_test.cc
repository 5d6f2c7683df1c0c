#include "varno/index/configuration.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <variant>

#include "oxa/exceptions.h"

namespace VARNO {
namespace {

std::u16string View(const SecureU16String& s) { return std::u16string(s.view()); }

TEST(ConfigurationTest, Defaults) {
  UpdaterConfiguration c(5, "guid", "1.2.3.4");
  EXPECT_TRUE(c.updateObjects.empty());
  EXPECT_TRUE(c.retranslationObjects.empty());
  EXPECT_EQ(c.localRegion, "<default>");
  EXPECT_TRUE(c.sources.empty());
  EXPECT_EQ(c.sources.cursor(), 0u);
  EXPECT_EQ(c.networkTimeout, 30);
  EXPECT_EQ(c.ftpPassive, 1);
  EXPECT_EQ(c.signatureCheck, 1);
  EXPECT_EQ(c.keepRollback, 1);
  EXPECT_EQ(c.keepRecovery, 0);
  EXPECT_EQ(c.storageVerification, 1);
  EXPECT_EQ(c.readPriority, 1);
  EXPECT_EQ(c.clearTemporaryOnSuccess, 1);
  EXPECT_EQ(c.resolveComponentNames, 1);
  EXPECT_EQ(c.setpNotForced, 1);
  EXPECT_EQ(c.indexSignatureMode, 0);
  EXPECT_LE(c.sessionIdentifier, 0xFFu);
  EXPECT_EQ(c.applicationId, 5);
}

// Configurations built within one second draw the same session id.
TEST(ConfigurationTest, SessionIdentifierWithinOneSecond) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::time_t before = std::time(nullptr);
    UpdaterConfiguration a(1, "", "");
    UpdaterConfiguration b(1, "", "");
    if (std::time(nullptr) != before) continue;
    EXPECT_EQ(a.sessionIdentifier, b.sessionIdentifier);
    return;
  }
}

TEST(ConfigurationTest, IdentityString) {
  UpdaterConfiguration c(1, "00112233-4455-6677-8899-AABBCCDDEEFF", "1.2.3.4");
  c.sessionIdentifier = 7;
  const NoCaseString id = c.updaterIdentityString();
  ASSERT_EQ(id.size(), 1u + 44u);
  EXPECT_EQ(id[0], '*');
  EXPECT_EQ(Base64EncodeLowBitsFirst(reinterpret_cast<const uint8_t*>("\x01"), 1, true), "BA==");
  EXPECT_EQ(Base64EncodeLowBitsFirst(reinterpret_cast<const uint8_t*>("\xFF\xFF\xFF"), 3, false),
            "____");
}

TEST(ConfigurationTest, SiteListPeriods) {
  EXPECT_EQ(kSuccPeriodName, "succperiod");
  SiteListUpdatePeriods periods(120, 20);
  ReadSiteListUpdatePeriods({{"SUCCPERIOD", "60"}, {"FailPeriod", "x"}, {"Other", "1"}}, periods);
  EXPECT_EQ(periods.successPeriod, 60);
  EXPECT_EQ(periods.failurePeriod, 20);
}

TEST(ProtectedPasswordTest, WithoutCryptoObject) {
  ProtectedPassword p = ProtectedPassword::fromPlainText(NoCaseString("pa\xC3\xA9"), nullptr);
  EXPECT_EQ(View(p.decrypt()), u"pa\u00E9");
  EXPECT_THROW(p.ciphertext(), std::bad_variant_access);
  EXPECT_TRUE(View(ProtectedPassword().decrypt()).empty());
  Credentials c("user", std::move(p));
  c.setCurrentLogon(false);
  EXPECT_EQ(c.userName(), "user");
  c.setCurrentLogon(true);
  EXPECT_TRUE(c.currentLogon());
  EXPECT_TRUE(c.userName().empty());
  EXPECT_TRUE(View(c.password().decrypt()).empty());
}

class DeviceCryptoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/updater_index_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    unlink((dir_ + "/store-crypto").c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
};

// The password never sits in the ciphertext, two encryptions differ, and a
// second crypto object over the same stored password reads it back.
TEST_F(DeviceCryptoTest, EncryptsUnderTheStoredPassword) {
  auto crypto = CreateDevicePasswordCrypto(dir_ + "/store-crypto");
  const ProtectedPassword p =
      ProtectedPassword::fromPlainText(NoCaseString("secret-proxy-password"), crypto.get());
  const std::vector<uint8_t> bytes = p.ciphertext();
  const std::u16string plain = u"secret-proxy-password";
  const auto* raw = reinterpret_cast<const uint8_t*>(plain.data());
  EXPECT_EQ(std::search(bytes.begin(), bytes.end(), raw, raw + plain.size() * 2), bytes.end());
  EXPECT_NE(ProtectedPassword::fromPlainText(NoCaseString("secret-proxy-password"), crypto.get())
                .ciphertext(),
            bytes);
  EXPECT_EQ(View(p.decrypt()), plain);
  auto again = CreateDevicePasswordCrypto(dir_ + "/store-crypto");
  EXPECT_EQ(View(ProtectedPassword::fromCiphertext(again.get(), bytes).decrypt()), plain);

  std::vector<uint8_t> tampered = bytes;
  tampered.back() ^= 1;
  EXPECT_THROW(ProtectedPassword::fromCiphertext(crypto.get(), tampered).decrypt(),
               oxa::CheckResultFailedException);

  Credentials c("user", p);
  c.setCurrentLogon(true);
  EXPECT_FALSE(c.password().ciphertext().empty());  // still protected
  EXPECT_TRUE(View(c.password().decrypt()).empty());
}

}  // namespace
}  // namespace VARNO
