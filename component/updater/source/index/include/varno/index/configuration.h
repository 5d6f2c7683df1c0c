// The update configuration a product hands to the updater core, the
// credentials every address carries (with the password kept encrypted by
// the run's crypto object), the client identity string sent to update
// servers, and the two site-list period names.
//
// A configuration is built by the task layer before the core and outlives
// it; the core reads it and writes back only the resolved local region.
// Not synchronised.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"
#include "oxa/sensitive_data/helper.h"
#include "oxa/sensitive_data/secure_string.h"
#include "varno/base/nocase_string.h"
#include "varno/index/filtering.h"
#include "varno/sources/sources.h"

namespace VARNO {

using oxa::sensitive_data::ICryptoObject;
using oxa::sensitive_data::SecureU16String;

struct ObjectSet {
  bool bases = false;
  bool patches = false;
  bool hardLinks = false;
  oxa::intrusive_ptr<updater::filtering::IMatcher> filter;
  std::vector<NoCaseString> components;  // sorted

  bool empty() const noexcept { return !bases && !patches; }
};

// A password held encrypted by the run's crypto object, or, without one,
// as 16-bit text units in wiped memory.
class ProtectedPassword {
 public:
  ProtectedPassword() = default;
  // Throws oxa::CheckResultFailedException when the crypto object fails.
  static ProtectedPassword fromPlainText(const NoCaseString& text, ICryptoObject* crypto);
  static ProtectedPassword fromPlainText(const SecureU16String& units, ICryptoObject* crypto);
  static ProtectedPassword fromCiphertext(ICryptoObject* crypto, std::vector<uint8_t> bytes);

  SecureU16String decrypt() const;
  // Throws std::bad_variant_access when no encrypted bytes are held.
  std::vector<uint8_t> ciphertext() const;
  bool empty() const noexcept { return holder_.index() == 0; }
  ICryptoObject* crypto() const noexcept { return crypto_.get(); }

 private:
  oxa::intrusive_ptr<ICryptoObject> crypto_;
  std::variant<std::monostate, std::vector<uint8_t>, SecureU16String> holder_;
};

class Credentials {
 public:
  Credentials() = default;
  Credentials(NoCaseString userName, ProtectedPassword password)
      : userName_(std::move(userName)), password_(std::move(password)) {}

  const NoCaseString& userName() const noexcept { return userName_; }
  const ProtectedPassword& password() const noexcept { return password_; }
  void setUserName(NoCaseString name) { userName_ = std::move(name); }
  void setPassword(ProtectedPassword password) { password_ = std::move(password); }
  bool currentLogon() const noexcept { return currentLogon_; }
  // True empties the user name and the password (protected through the
  // same crypto object); false changes nothing else.
  void setCurrentLogon(bool value);

 private:
  NoCaseString userName_;
  ProtectedPassword password_;
  bool currentLogon_ = false;
};

struct ProxySettings {
  NoCaseString host;
  uint16_t port = 0;
  Credentials credentials;
};

class UpdaterConfiguration {
 public:
  UpdaterConfiguration(int32_t applicationId, NoCaseString installationIdentifier,
                       NoCaseString buildIdentifier);
  UpdaterConfiguration(const UpdaterConfiguration&) = delete;
  UpdaterConfiguration& operator=(const UpdaterConfiguration&) = delete;
  ~UpdaterConfiguration();

  // "*" and the URL-safe base64 (low bits first, "=" padded) of the packed
  // identity record.
  NoCaseString updaterIdentityString() const;
  // Multi-line log text of the settings, every line after `prefix`. Holds
  // no password.
  NoCaseString dump(const NoCaseString& prefix) const;

  ObjectSet updateObjects;
  ObjectSet retranslationObjects;
  uint8_t forDiffFolders = 0;
  int32_t diffChainLengthLimit = 0;
  int32_t diffAgeLimit = 0;
  int32_t diffNetworkPenalty = 0;
  NoCaseString workFolder;
  NoCaseString localRegion = "<default>";
  // Configured update sources in priority order; the run builds its own
  // list from them.
  SourceList sources;
  std::vector<int32_t> authorizationMethods;
  NoCaseString retranslationFolder;
  int32_t applicationId;
  NoCaseString buildIdentifier;
  NoCaseString installationIdentifier;
  uint8_t ftpPassive = 1;
  uint8_t ftpTryActive = 0;
  int32_t networkTimeout = 30;
  uint8_t signatureCheck = 1;
  uint8_t keepRollback = 1;
  uint8_t keepRecovery = 0;
  uint32_t sessionIdentifier = 0;
  oxa::intrusive_ptr<updater::filtering::IFilteringSubsystem> filteringSubsystem;
  oxa::intrusive_ptr<oxa::IObject> storageFactory;
  oxa::intrusive_ptr<oxa::IObject> storageSource;
  oxa::intrusive_ptr<oxa::IObject> managementTransport;
  uint8_t doNotUseStorage = 0;
  uint8_t storageVerification = 1;
  int32_t readPriority = 1;
  uint8_t verificationMode = 0;
  uint8_t clearTemporaryOnSuccess = 1;
  uint8_t simultaneousConnections = 0;
  uint8_t resolveComponentNames = 1;
  uint32_t indexesInStorage = 0;
  int32_t indexSignatureMode = 0;
  uint8_t indexOnlyChangesCount = 0;
  uint8_t setpNotForced = 1;
  uint8_t allowEveryoneReadTemp = 0;
};

// URL-safe base64 with the low bits of each byte first; "=" padding when
// asked for.
std::string Base64EncodeLowBitsFirst(const uint8_t* data, size_t size, bool pad);

// Site-list update periods ("SuccPeriod", "FailPeriod").
extern const NoCaseString kSuccPeriodName;
extern const NoCaseString kFailPeriodName;

struct SiteListUpdatePeriods {
  SiteListUpdatePeriods(int32_t success, int32_t failure)
      : successPeriod(success), failurePeriod(failure) {}
  int32_t successPeriod;
  int32_t failurePeriod;
};

void ReadSiteListUpdatePeriods(const std::vector<std::pair<NoCaseString, NoCaseString>>& values,
                               SiteListUpdatePeriods& periods);

// The crypto object that keeps proxy passwords: AES-256-CBC under a key
// derived (PBKDF2-HMAC-SHA-256, random salt) from the device's stored
// password in `storedPasswordFile`. Its bytes are salt, IV and ciphertext.
oxa::intrusive_ptr<ICryptoObject> CreateDevicePasswordCrypto(const std::string& storedPasswordFile);

}  // namespace VARNO
