// The client identity encoder: encrypts the core's identity string with one
// of the RSA public keys of "uaspubkeys.dat" (in "%DataFolder%") so that the
// update servers, not the network, learn it. Also checks that a delivered
// keys file can be read.
//
// The object keeps only its references; the keys file is read again by every
// call. Calls need no lock; each works on its own data.
#pragma once

#include <cstdint>

#include "oxa/object.h"
#include "oxa/types/string.h"

namespace updater {

// The two texts sent in place of the plain identity.
struct EncodedIdentityInfo {
  oxa::types::string_t encodedIdentity;  // "@" + base64(digest[0..15) + key number + ciphertext)
  oxa::types::string_t identityCheck;    // "@" + base64(digest[0..15))
};

class IUpdateClientIdentityStringEncoder2 : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xBF096390u;
  // 0; kErrNotFound when the keys file is missing, holds no key or no key
  // can be used; kErrUnspecifiedError when the identity decodes to nothing,
  // the keys file is damaged or an output is empty; else the failure's code.
  [[nodiscard]] virtual oxa::result_t EncodeIdentityInfo(const uint8_t* identity, uint32_t size,
                                                         EncodedIdentityInfo* out) = 0;

 protected:
  ~IUpdateClientIdentityStringEncoder2() = default;
};

class IUpdateClientIdentityStringEncoderKeysFileVerifier : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xCD478808u;
  // 0 when the keys file could be read (even with no key in it).
  [[nodiscard]] virtual oxa::result_t VerifyKeysFile() = 0;

 protected:
  ~IUpdateClientIdentityStringEncoderKeysFileVerifier() = default;
};

constexpr oxa::clsid_t kClsidUpdateClientIdentityStringEncoder = 0x06A499FFu;
inline constexpr char16_t kDataFolderVariable[] = u"%DataFolder%";

// The updater module's class lookup: the static factory of a known class id
// (counted against the module), kErrNotImplemented with a null factory for
// any other.
[[nodiscard]] oxa::result_t GetUpdaterClassObject(oxa::clsid_t clsid,
                                                  oxa::IObjectFactory** out) noexcept;

}  // namespace updater
