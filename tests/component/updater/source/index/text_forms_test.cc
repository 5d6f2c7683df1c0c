/*
 * Tests the text_forms helpers that turn authorization codes, object sets, matchers, GUID strings
 * and a whole updater configuration into text. TextMatcher is a fake filter matcher: it gives back
 * a fixed string or fails, so MatcherText and the configuration dump can be checked without a real
 * filtering subsystem. Matcher wraps the fake as the IMatcher interface that both MatcherText and
 * UpdaterConfiguration's filter field take.
 */
#include "varno/index/text_forms.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

namespace VARNO {
namespace {

// Match returns 0 for every filter. ToString either copies the stored text or, when fails is set,
// returns kErrNotImplemented, which is the case that drives MatcherText's error line.
class TextMatcher : public oxa::object::Ifaces<updater::filtering::IMatcher> {
 public:
  TextMatcher(std::u16string text, bool fails) : text_(std::move(text)), fails_(fails) {}
  [[nodiscard]] oxa::result_t Match(updater::filtering::IFilter*) override { return 0; }
  [[nodiscard]] oxa::result_t ToString(updater::filtering::u16string_t& text) override {
    if (fails_) return oxa::kErrNotImplemented;
    text = updater::filtering::u16string_t(text_.c_str());
    return 0;
  }

 private:
  std::u16string text_;
  bool fails_;
};

// Returns the fake through the IMatcher interface, the type that configuration filters and
// MatcherText expect.
oxa::intrusive_ptr<updater::filtering::IMatcher> Matcher(std::u16string text, bool fails = false) {
  return oxa::intrusive_ptr<updater::filtering::IMatcher>(oxa::MakeObject<TextMatcher>(std::move(text), fails).get());
}

// Codes 0 to 3 have fixed texts. Any other code, negative ones included, gives "unknown
// authorization type N". Lists are joined with ", ", and an empty list gives "". The hardLinks
// note appears only when bases is set, and bases and patches are joined with " and ".
TEST(TextForms, EnumerationTexts) {
  EXPECT_EQ(AuthorizationTypeText(0), "no authorization");
  EXPECT_EQ(AuthorizationTypeText(3), "NTLM authorization with credentials");
  EXPECT_EQ(AuthorizationTypeText(9), "unknown authorization type 9");
  EXPECT_EQ(AuthorizationListText({1, 2, -1}), "Basic authorization, NTLM authorization, unknown authorization type -1");
  EXPECT_EQ(AuthorizationListText({}), "");

  ObjectSet set;
  EXPECT_EQ(ObjectSetText(set), "nothing");
  set.hardLinks = true;
  EXPECT_EQ(ObjectSetText(set), "nothing");
  set.bases = true;
  EXPECT_EQ(ObjectSetText(set), "bases [hardLinks enabled]");
  set.patches = true;
  set.hardLinks = false;
  EXPECT_EQ(ObjectSetText(set), "bases and patches");
  set.bases = false;
  EXPECT_EQ(ObjectSetText(set), "patches");
}

TEST(TextForms, MatcherTextReplacesUnprintableAndReportsFailure) {
  std::ostringstream out;
  MatcherText(nullptr, out, "> ");
  EXPECT_EQ(out.str(), "");
  MatcherText(Matcher(u"os=\u00e9\tx~").get(), out, "> ");
  EXPECT_EQ(out.str(), "> filter: os=??x~\n");
  out.str("");
  MatcherText(Matcher(u"", true).get(), out, "> ");
  EXPECT_EQ(out.str(), "> Error in getting string representation of matcher\n");
}

// Each hex pair becomes one byte in text order and the dashes are skipped, so 32 hex digits give
// 16 bytes. A shortened string, an empty string and a null pointer are all rejected.
TEST(TextForms, ParseGuid) {
  uint8_t out[16] = {};
  ASSERT_TRUE(ParseGuid("0123abcd-4567-89ab-cdef-0011aabbccdd", out));
  const uint8_t expected[16] = {0x01, 0x23, 0xab, 0xcd, 0x45, 0x67, 0x89, 0xab,
                                0xcd, 0xef, 0x00, 0x11, 0xaa, 0xbb, 0xcc, 0xdd};
  EXPECT_EQ(0, memcmp(out, expected, 16));
  EXPECT_FALSE(ParseGuid("0123abcd-4567-89ab", out));
  EXPECT_FALSE(ParseGuid("", out));
  EXPECT_FALSE(ParseGuid(nullptr, out));
}

// Every line starts with the prefix once. The matcher's filter line, the FTP active fallback and
// the statistics items repeat the prefix. The identity line is built from the configuration's own
// updaterIdentityString, so the test doesn't fix its format. setpNotForced 0 produces the
// SETP-by-policy text.
TEST(TextForms, ConfigurationDump) {
  UpdaterConfiguration c(42, "inst-id", "1.2.3");
  c.localRegion = "ru";
  c.updateObjects.bases = true;
  c.updateObjects.filter = Matcher(u"app=1");
  c.workFolder = "/tmp/work/";
  c.retranslationFolder = "/tmp/re/";
  c.networkTimeout = 17;
  c.ftpPassive = 1;
  c.ftpTryActive = 1;
  c.authorizationMethods = {0, 1};
  c.sessionIdentifier = 7;
  c.setpNotForced = 0;
  const std::string text = c.dump("P|").str();
  const std::string expected =
      "P|local region: ru\n"
      "P|Update objects: bases\n"
      "P|P|filter: app=1\n"
      "P|Retranslation objects: nothing\n"
      "P|retranslation folder: /tmp/re/\n"
      "P|temporary folder: /tmp/work/\n"
      "P|Herdmaster transport not avaliable\n"
      "P|network timeout: 17\n"
      "P|FTP works in passive mode \n"
      "P|P|FTP active mode will be tried in case passive mode fails\n"
      "P|authorization methods: no authorization, Basic authorization\n"
      "P|  ** Data for statistics (not used for filtering) **\n"
      "P|P|application: 42\n"
      "P|P|build identifier: 1.2.3\n"
      "P|P|installation identifier: inst-id\n"
      "P|P|session identifier: 7\n"
      "P|P|updater identity string: " + c.updaterIdentityString().str() + "\n"
      "P|use storage: true\n"
      "P|storage verification mode: true (use hash from storage)\n"
      "P|read priority: normal\n"
      "P|verification mode: false\n"
      "P|temp on success will be cleared\n"
      "P|simultaneous connections: disabled\n"
      "P|enabling SETP mode by policyP|allow everyone read temp: disabled\n";
  EXPECT_EQ(text, expected);
}

// With ftpPassive 0 the text reads active mode and leaves out the fallback line. Values over five
// digits are printed in full.
TEST(TextForms, DumpActiveFtpAndLargeNumbers) {
  UpdaterConfiguration c(1234567, "", "");
  c.ftpPassive = 0;
  c.networkTimeout = 100000;
  const std::string text = c.dump("").str();
  EXPECT_NE(text.find("application: 1234567\n"), std::string::npos);
  EXPECT_NE(text.find("network timeout: 100000\n"), std::string::npos);
  EXPECT_NE(text.find("FTP works in active mode\n"), std::string::npos);
  EXPECT_EQ(text.find("FTP active mode will be tried"), std::string::npos);
}

}  // namespace
}  // namespace VARNO
