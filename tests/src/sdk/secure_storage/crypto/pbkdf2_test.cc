/*
 * Checks PBKDF2-HMAC-SHA-256 against RFC 7914 vectors and `openssl kdf`, then its building blocks
 * and argument checks. GetPbkdf2Key takes a pseudo-random function (an HMAC provider), a password,
 * a salt, a round count and an output length. CalculateU1, CalculateTi and CalculateL are checked
 * on their own with small worked values. A counting fake PRF shows that argument checks run before
 * any HMAC call, and that an empty PRF result is reported as an invariant violation.
 */
#include "hux/crypto/pbkdf2.h"

#include <gtest/gtest.h>

#include <functional>

#include "fakes/shell_command.h"
#include "hux/crypto/code_contracts.h"
#include "hux/crypto/crypto_openssl.h"
#include "test_util.h"

namespace hux {
namespace crypto {
namespace {

using fakes::ShellOutput;
using hux_crypto_test::FromText;
using hux_crypto_test::ToHex;

// PseudoRandomFunction holds the provider through its HMAC interface; each call hands out the
// shared OpenSSL instance.
PseudoRandomFunction Prf() { return GetCryptoOpenSSLInstance(); }

// RFC 7914, section 11 (PBKDF2-HMAC-SHA-256), also cut to lengths that end
// inside a block or need a second one.
TEST(Pbkdf2Test, MatchesRfc7914) {
  const std::string rfc1 =
      "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
      "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783";
  // With 32-byte HMAC output, 20 ends inside the first block, 33 and 48 cut a second block short,
  // and 64 is exactly two blocks. Each result must equal the prefix of the full output, 2*len hex
  // digits.
  for (uint32_t len : {64u, 32u, 33u, 20u, 48u}) {
    EXPECT_EQ(ToHex(GetPbkdf2Key(Prf(), FromText("passwd"), FromText("salt"), 1, len)),
              rfc1.substr(0, 2 * len));
  }
  // 80000 iterations check that the U values are combined correctly over many rounds, not just the
  // first.
  EXPECT_EQ(ToHex(GetPbkdf2Key(Prf(), FromText("Password"), FromText("NaCl"), 80000, 64)),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
            "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
}

// openssl kdf prints colon-separated uppercase hex; the tr steps drop the colons and newline and
// lowercase it to match ToHex. Lengths 65 and 100 end 1 and 4 bytes into a further 32-byte block.
TEST(Pbkdf2Test, MatchesOpensslKdf) {
  struct Case {
    const char* password;
    const char* salt;
    uint32_t rounds;
    uint32_t length;
  };
  for (const Case& c : {Case{"12345678", "0123456789abcdef", 1500, 32},
                        Case{"x", "s", 2, 65}, Case{"long password here", "salty", 1000, 100}}) {
    const std::string out = ShellOutput(
        std::string("openssl kdf -keylen ") + std::to_string(c.length) +
        " -kdfopt digest:SHA256 -kdfopt pass:'" + c.password + "' -kdfopt salt:'" + c.salt +
        "' -kdfopt iter:" + std::to_string(c.rounds) + " PBKDF2 | tr -d ':\\n' | tr A-F a-f");
    EXPECT_EQ(ToHex(GetPbkdf2Key(Prf(), FromText(c.password), FromText(c.salt), c.rounds,
                                 c.length)),
              out)
        << c.password;
  }
}

// With one round, Ti is U1. U1 is the HMAC of the salt followed by the block index as four
// big-endian bytes, so index 0x102 appends 00 00 01 02. CalculateL rounds up: 33 bytes of 32-byte
// output need 2 blocks.
TEST(Pbkdf2Test, OneRoundIsU1AndBlockCount) {
  const Buffer pw = FromText("pw");
  const Buffer salt = FromText("salt");
  EXPECT_EQ(CalculateTi(Prf(), pw, salt, 1, 1), CalculateU1(Prf(), pw, salt, 1));
  Buffer saltAndIndex = salt;
  for (uint8_t b : {0, 0, 1, 2}) saltAndIndex.push_back(b);
  EXPECT_EQ(CalculateU1(Prf(), pw, salt, 0x102), Prf()->CalculateHmacByPlainTextKey(pw, saltAndIndex));
  EXPECT_EQ(CalculateL(32, 32), 1u);
  EXPECT_EQ(CalculateL(33, 32), 2u);
  EXPECT_EQ(CalculateL(64, 32), 2u);
  EXPECT_EQ(CalculateL(1, 32), 1u);
}

// A pseudo-random function that counts its calls and can return nothing.
class FakePrf : public IHashedMessageAuthenticationCode {
 public:
  explicit FakePrf(bool empty) : m_empty(empty) {}
  Buffer CalculateHmac(const std::shared_ptr<IKey>&, const Buffer&) const override { return {}; }
  Buffer CalculateHmacByPlainTextKey(const Buffer&, const Buffer&) const override {
    ++calls;
    return m_empty ? Buffer() : Buffer(32, 7);
  }
  // Mutable so the const override can count its calls.
  mutable int calls = 0;

 private:
  bool m_empty;
};

// Each case is matched on its argument text and description. The full what() must start with the
// argument prefix and contain the description.
TEST(Pbkdf2Test, ContractViolations) {
  using code_contracts::InvariantViolationException;
  using code_contracts::NullPointerException;
  using code_contracts::RequireViolationException;
  const Buffer pw = FromText("pw");
  const Buffer salt = FromText("salt");
  auto counting = std::make_shared<FakePrf>(false);

  struct Case {
    std::function<void()> call;
    const char* argument;
    const char* description;
  };
  const Case cases[] = {
      {[&] { GetPbkdf2Key(nullptr, pw, salt, 1, 32); }, "pseudoRandomFunction",
       "unexpected null pointer"},
      {[&] { GetPbkdf2Key(counting, pw, Buffer(), 1, 32); }, "!salt.empty()",
       "boolean value or expression result is false"},
      {[&] { GetPbkdf2Key(counting, pw, salt, 0, 32); }, "rounds", "value is less or equal than 0"},
      {[&] { GetPbkdf2Key(counting, pw, salt, 1, 0); }, "requiredKeyLength",
       "value is less or equal than 0"},
      {[&] { CalculateTi(counting, pw, salt, 1, 0); }, "i", "value is less or equal than 0"},
      {[&] { CalculateU1(nullptr, pw, salt, 1); }, "pseudoRandomFunction", "unexpected null pointer"},
      {[&] { CalculateUi(nullptr, pw, salt); }, "pseudoRandomFunction", "unexpected null pointer"},
      {[&] { CalculateL(1, 0); }, "pseudoRandomFunctionReturnedDataSize", "value equals to 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    try {
      c.call();
      ADD_FAILURE() << "no exception";
    } catch (const RequireViolationException& e) {
      EXPECT_STREQ(e.Argument(), c.argument);
      EXPECT_EQ(e.Description(), c.description);
      const std::string what = e.what();
      EXPECT_EQ(what.rfind(std::string("Contract Violation! Violated argument '") + c.argument +
                               "' at ",
                           0),
                0u)
          << what;
      EXPECT_NE(what.find(std::string(" Description: ") + c.description), std::string::npos);
    }
  }
  EXPECT_EQ(counting->calls, 0);  // no HMAC before the checks pass

  // The null-pointer exception derives from RequireViolationException, and its message names the
  // full signature of the function whose check failed.
  try {
    GetPbkdf2Key(nullptr, pw, salt, 1, 32);
  } catch (const NullPointerException<RequireViolationException>& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "at hux::crypto::Buffer hux::crypto::GetPbkdf2Key(std::shared_ptr<const "
                  "hux::crypto::IHashedMessageAuthenticationCode>, const Buffer&, const Buffer&, "
                  "uint32_t, uint32_t) at "),
              std::string::npos);
  }

  // Three rounds with a PRF that returns empty buffers pass every argument check and then fail the
  // '!Ti.empty()' invariant.
  try {
    GetPbkdf2Key(std::make_shared<FakePrf>(true), pw, salt, 3, 32);
    ADD_FAILURE() << "no exception";
  } catch (const InvariantViolationException& e) {
    EXPECT_STREQ(e.Argument(), "!Ti.empty()");
  }
}

}  // namespace
}  // namespace crypto
}  // namespace hux
