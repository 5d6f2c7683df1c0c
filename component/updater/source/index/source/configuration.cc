/*
 * Implements the configuration's protected password, the credential reset, the reading of
 * site-list periods, construction with a random session byte, and the updater identity string. A
 * ProtectedPassword holds either the UTF-16 code units or, when given a crypto object, their
 * ciphertext, and decrypt turns the ciphertext back through that same object.
 * updaterIdentityString packs the application id, installation GUID, session byte and build
 * numbers into a 31-byte record and encodes it with Base64EncodeLowBitsFirst.
 */
#include "varno/index/configuration.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "oxa/exceptions.h"

namespace VARNO {

namespace {

// Converts UTF-8 text to UTF-16 code units in a secure string, so the NoCaseString overload of
// fromPlainText goes through the code-unit overload.
SecureU16String Utf8ToUnits(const NoCaseString& text) {
  SecureU16String units;
  oxa::sensitive_data::AssignUtf8(text.data(), text.data() + text.size(), units);
  return units;
}

}  // namespace

ProtectedPassword ProtectedPassword::fromPlainText(const NoCaseString& text,
                                                   ICryptoObject* crypto) {
  return fromPlainText(Utf8ToUnits(text), crypto);
}

ProtectedPassword ProtectedPassword::fromPlainText(const SecureU16String& units,
                                                   ICryptoObject* crypto) {
  ProtectedPassword out;
  out.crypto_ = crypto;
  // Without a crypto object the code units are kept as they are; with one, only the ciphertext is
  // stored.
  if (crypto == nullptr) {
    out.holder_ = units;
    return out;
  }
  const uint8_t* first = reinterpret_cast<const uint8_t*>(units.data());
  oxa::sensitive_data::SecureBytes encrypted;
  // Encrypts the raw code units at two bytes each, so a five-unit password hands 10 bytes to the
  // crypto object; a failure is thrown as CheckResultFailedException.
  const oxa::result_t r = crypto->Encrypt(first, first + units.size() * 2, &encrypted);
  if (oxa::Failed(r)) throw oxa::CheckResultFailedException(__FILE__, __LINE__, r);
  out.holder_ = std::vector<uint8_t>(encrypted.begin(), encrypted.end());
  return out;
}

ProtectedPassword ProtectedPassword::fromCiphertext(ICryptoObject* crypto,
                                                    std::vector<uint8_t> bytes) {
  ProtectedPassword out;
  out.crypto_ = crypto;
  out.holder_ = std::move(bytes);
  return out;
}

SecureU16String ProtectedPassword::decrypt() const {
  // Plain code units come back as a copy; ciphertext needs the crypto object it was made with, and
  // any other held alternative answers an empty string.
  if (const auto* units = std::get_if<SecureU16String>(&holder_)) return *units;
  const auto* bytes = std::get_if<std::vector<uint8_t>>(&holder_);
  if (bytes == nullptr) return SecureU16String();
  if (!crypto_) throw oxa::CheckResultFailedException(__FILE__, __LINE__, oxa::kErrUnexpected);
  oxa::sensitive_data::Ciphertext ciphertext(bytes->data(), bytes->data() + bytes->size());
  return oxa::sensitive_data::DecryptAsString(crypto_.get(), ciphertext);
}

std::vector<uint8_t> ProtectedPassword::ciphertext() const {
  // std::get throws std::bad_variant_access when the password holds plain code units rather than
  // ciphertext.
  return std::get<std::vector<uint8_t>>(holder_);
}

void Credentials::setCurrentLogon(bool value) {
  currentLogon_ = value;
  // Switching to the current logon drops the user name and replaces the password with an empty
  // one, which is encrypted under the same crypto object when there is one.
  if (!value) return;
  userName_.clear();
  password_ = ProtectedPassword::fromPlainText(SecureU16String(), password_.crypto());
}

const NoCaseString kSuccPeriodName("SuccPeriod");
const NoCaseString kFailPeriodName("FailPeriod");

void ReadSiteListUpdatePeriods(const std::vector<std::pair<NoCaseString, NoCaseString>>& values,
                               SiteListUpdatePeriods& periods) {
  // Later pairs override earlier ones; a value that does not parse as a number leaves that period
  // untouched, and other names are ignored.
  for (const auto& v : values) {
    int32_t number = 0;
    if (v.first == kSuccPeriodName) {
      if (v.second.toLong(number)) periods.successPeriod = number;
    } else if (v.first == kFailPeriodName) {
      if (v.second.toLong(number)) periods.failurePeriod = number;
    }
  }
}

UpdaterConfiguration::UpdaterConfiguration(int32_t application, NoCaseString installation,
                                           NoCaseString build)
    : applicationId(application),
      buildIdentifier(std::move(build)),
      installationIdentifier(std::move(installation)) {
  // Reseeds the process-wide rand generator from the clock on each construction; the session byte
  // is its next value masked to 0..255.
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  sessionIdentifier = static_cast<uint32_t>(std::rand()) & 0xFFu;
}

UpdaterConfiguration::~UpdaterConfiguration() {
  // Releases these four members in this fixed order before the remaining members are destroyed.
  managementTransport.reset();
  storageSource.reset();
  storageFactory.reset();
  filteringSubsystem.reset();
}

// Emits six bits at a time starting from the lowest bit of each byte, using the URL-safe alphabet.
// Example: the single byte 0x01 gives index 1 ('B'), then its two remaining zero bits give 'A',
// and padding makes "BA==".
std::string Base64EncodeLowBitsFirst(const uint8_t* data, size_t size, bool pad) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t bits = 0;
  int pending = 0;
  for (size_t i = 0; i < size; ++i) {
    bits |= static_cast<uint32_t>(data[i]) << pending;
    pending += 8;
    while (pending >= 6) {
      out += kAlphabet[bits & 0x3F];
      bits >>= 6;
      pending -= 6;
    }
  }
  if (pending > 0) out += kAlphabet[bits & 0x3F];
  if (pad) {
    while (out.size() % 4 != 0) out += '=';
  }
  return out;
}

NoCaseString UpdaterConfiguration::updaterIdentityString() const {
  // Record layout: version byte 1, the application id low byte first, 16 GUID bytes in reverse
  // order, the session byte, a zero byte, then four 16-bit build numbers, last number first, each
  // low byte first.
  uint8_t record[1 + 4 + 16 + 1 + 1 + 8] = {};
  record[0] = 1;
  const uint32_t app = static_cast<uint32_t>(applicationId);
  for (int i = 0; i < 4; ++i) record[1 + i] = static_cast<uint8_t>(app >> (8 * i));
  unsigned guid[16];
  const int got =
      std::sscanf(installationIdentifier.c_str(),
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", &guid[0],
                  &guid[1], &guid[2], &guid[3], &guid[4], &guid[5], &guid[6], &guid[7], &guid[8],
                  &guid[9], &guid[10], &guid[11], &guid[12], &guid[13], &guid[14], &guid[15]);
  // A GUID that does not yield all 16 bytes leaves those record bytes at zero.
  if (got == 16) {
    for (int i = 0; i < 16; ++i) record[5 + i] = static_cast<uint8_t>(guid[15 - i]);
  }
  record[21] = static_cast<uint8_t>(sessionIdentifier);
  record[22] = 0;
  int numbers[4] = {0, 0, 0, 0};
  static_cast<void>(std::sscanf(buildIdentifier.c_str(), "%d.%d.%d.%d", &numbers[0], &numbers[1],
                                &numbers[2], &numbers[3]));
  for (int i = 0; i < 4; ++i) {
    const uint16_t n = static_cast<uint16_t>(numbers[3 - i]);
    record[23 + 2 * i] = static_cast<uint8_t>(n);
    record[24 + 2 * i] = static_cast<uint8_t>(n >> 8);
  }
  // 31 bytes are 248 bits, which give 41 full characters plus one more from the last two bits;
  // padding brings that to 44, so the result is "*" followed by 44 characters.
  return NoCaseString("*" + Base64EncodeLowBitsFirst(record, sizeof(record), true));
}

}  // namespace VARNO
