/*
 * Keeps a preferences map as the plaintext of an encrypted crypto::CryptoDevice file, keyed from a
 * password with a fixed salt and kKeyRounds rounds. Load reads the archive through a boost stream
 * over the device. Save writes through an AtomicFileWriter, so the old file stays in place until
 * Commit. ForPath gives a storage for another path that shares the key already derived. Stream
 * failures are reported with the device's own error text when it has one.
 */
#include "protected_preferences_storage.h"

#include <boost/core/ref.hpp>
#include <boost/iostreams/stream.hpp>

#include <mutex>

#include "hux/crypto/buffer.h"
#include "hux/crypto/crypto_providers.h"
#include "atomic_file.h"
#include "crypto_device.h"
#include "preferences_archive.h"

namespace hux {
namespace {

using DeviceStream = boost::iostreams::stream<boost::reference_wrapper<crypto::CryptoDevice>>;

// The stream swallows the device's own exception and fails with one of its
// own; report the device's when there is one. Call from a catch block.
[[noreturn]] void RethrowWithDeviceError(const crypto::CryptoDevice& device) {
  if (!device.last_error_text().empty()) {
    throw crypto::CryptoFileException(device.last_error_text(), device.last_error());
  }
  // A bare throw rethrows the exception being handled; outside a catch block it calls
  // std::terminate.
  throw;
}

}  // namespace

void InitPreferencesCrypto() {
  static std::once_flag once;
  // call_once runs the provider set-up once; concurrent first callers wait until it has finished.
  std::call_once(once, [] { crypto::InitCryptoProviders(); });
}

const uint8_t ProtectedPreferencesStorage::kKeySalt[16] = {0x3b, 0x91, 0x0e, 0xc4, 0x57, 0xa2,
                                                           0x68, 0x1d, 0xf0, 0x2c, 0x85, 0x7e,
                                                           0xb3, 0x49, 0xd6, 0x13};

ProtectedPreferencesStorage::ProtectedPreferencesStorage(std::string path,
                                                         const std::string& password)
    : path_(std::move(path)), key_(DeriveFileKey(password)) {}

ProtectedPreferencesStorage::ProtectedPreferencesStorage(std::string path,
                                                         std::shared_ptr<crypto::IKey> key)
    : path_(std::move(path)), key_(std::move(key)) {}

std::shared_ptr<crypto::IKey> ProtectedPreferencesStorage::DeriveFileKey(
    const std::string& password) {
  InitPreferencesCrypto();
  // The salt is constant, so the same password always yields the same key, and a file written by
  // one storage can be read by any other built with that password.
  const crypto::Buffer salt(kKeySalt, kKeySalt + sizeof kKeySalt);
  return crypto::GetPasswordBasedCryptoProvider()->DeriveKey(password, salt, kKeyRounds);
}

void ProtectedPreferencesStorage::Load(PreferenceValueMap& values) {
  crypto::CryptoDevice device(path_, O_RDONLY, key_, 0600);
  try {
    DeviceStream in(boost::ref(device));
    ReadPreferencesArchive(in, values, device.size());
  } catch (const std::exception&) {
    RethrowWithDeviceError(device);
  }
  // Closing stays outside the try, so an error raised while closing passes up unchanged.
  device.close();
}

void ProtectedPreferencesStorage::Save(const PreferenceValueMap& values) {
  AtomicFileWriter file(path_);
  // The device writes into the writer's descriptor, not into the final path.
  crypto::CryptoDevice device(file.fd(), crypto::GetCryptoProvider(), key_);
  {
    DeviceStream out(boost::ref(device));
    try {
      WritePreferencesArchive(out, values, ArchiveEnd::kNone);
      out.flush();
      // flush can report failure only through the stream state, so the state is checked and turned
      // into an exception.
      if (!out) throw std::ios_base::failure("stream error");
    } catch (const std::exception&) {
      RethrowWithDeviceError(device);
    }
    // The device is closed before Commit: if writing or closing throws, Commit is never reached
    // and the previous file stays in place.
    device.close();  // last page and header, then fsync
  }
  file.Commit();
}

std::unique_ptr<IPreferencesStorage> ProtectedPreferencesStorage::ForPath(
    const std::string& path) const {
  // The new storage shares key_, so no derivation is run for the other path.
  return std::unique_ptr<IPreferencesStorage>(new ProtectedPreferencesStorage(path, key_));
}

}  // namespace hux
