/*
 * Builds the updater's client identity record from a run's request and gives callers copies of it.
 * Construct replaces any earlier record with a fresh one, and GetIdentityInfo copies the current
 * record into the caller's holder. ParseGuid turns the installation id text into 16 bytes.
 * Exceptions are traced and returned as result codes.
 */
#include "zemsdk/updater/identity_provider.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "oxa/exceptions.h"
#include "oxa/object/factory.h"

namespace zemsdk {

void ParseGuid(const std::string& text, uint8_t (&out)[16]) {
  // Bytes written before a later throw stay in `out`.
  std::memset(out, 0, sizeof(out));
  if (text.empty()) throw std::runtime_error("Invalid GUID. Not enough hexes");
  size_t bytes = 0;
  char pair[3] = {};
  int digits = 0;
  for (const char c : text) {
    // Braces, dashes and any other non-hex characters are skipped. For example, "{0a1b…}" reads
    // 0x0A, 0x1B and so on.
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    // `pair[2]` is never written, so the pair stays NUL-terminated for sscanf.
    pair[digits++] = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (digits < 2) continue;
    digits = 0;
    // Checked before writing, so a 17th complete pair throws instead of overrunning `out`.
    if (bytes == sizeof(out)) throw std::runtime_error("Invalid GUID. Too much hexes");
    unsigned value = 0;
    if (std::sscanf(pair, "%02X", &value) != 1) {
      throw std::runtime_error("Invalid GUID. Format failed");
    }
    out[bytes++] = static_cast<uint8_t>(value);
  }
  if (bytes != sizeof(out)) throw std::runtime_error("Invalid GUID. Not enough hexes");
}

oxa::result_t UpdateClientIdentityProvider::Construct(const UpdateRequest& request) noexcept {
  try {
    // The new record replaces the old one before any parsing. After a failure, the partly filled
    // record is still what GetIdentityInfo hands out.
    identity_ = std::make_unique<updater::IdentityData>();
    updater::IdentityData& id = *identity_;
    id.appId = static_cast<uint32_t>(request.productCode);
    // Keeps the low 8 bits only; for example, 0x1234 becomes 0x34.
    id.sessionId = static_cast<uint8_t>(request.sessionId & 0xFF);
    ParseGuid(request.installationId, id.installationId);
    // For "10.2.0", sscanf returns 3, so the method fails with the first three numbers already
    // stored. An empty string gives EOF, which also fails.
    const int read = std::sscanf(request.productVersion.c_str(), "%d.%d.%d.%d", &id.buildNumber[0],
                                 &id.buildNumber[1], &id.buildNumber[2], &id.buildNumber[3]);
    return read == 4 ? oxa::kOk : oxa::kErrUnspecifiedError;
  } catch (...) {
    return oxa::TraceCurrentException(GetServiceLocator(),
                                      "UpdateClientIdentityProvider::Construct: ");
  }
}

oxa::result_t UpdateClientIdentityProvider::GetIdentityInfo(
    updater::IdentityDataHolder* holder) noexcept {
  try {
    if (holder == nullptr) return oxa::kErrInvalidArgument;
    // A copy, so the caller never shares the provider's record. If no Construct has run, the
    // holder gets null.
    holder->record = identity_ ? std::make_unique<updater::IdentityData>(*identity_) : nullptr;
    return oxa::kOk;
  } catch (...) {
    return oxa::TraceCurrentException(GetServiceLocator(),
                                      "UpdateClientIdentityProvider::GetIdentityInfo: ");
  }
}

oxa::result_t CreateUpdateClientIdentityProvider(oxa::IServiceLocator* locator, oxa::iid_t iid,
                                                 void** out) noexcept {
  return oxa::LocatorObjectFactory::CreateInstance<UpdateClientIdentityProvider>(locator, iid, out);
}

}  // namespace zemsdk
