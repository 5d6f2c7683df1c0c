// Opens arbitrary bytes as an encrypted preferences file (fixed test key) and
// reads it to the end through the archive reader: damage must end in an
// exception, never a crash. Seeds are made with the same key (0x11 x 32).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/core/ref.hpp>
#include <boost/iostreams/stream.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "hux/crypto/crypto_key.h"
#include "hux/crypto/crypto_providers.h"
#include "crypto_device.h"
#include "preferences_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<hux::crypto::IKey> key = [] {
    hux::crypto::InitCryptoProviders();
    return std::make_shared<hux::crypto::CryptoKey256>(hux::crypto::Buffer(32, 0x11));
  }();
  const int fd = ::memfd_create("crypto_device_fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  try {
    hux::crypto::CryptoDevice device(path, O_RDONLY, key, 0600);
    boost::iostreams::stream<boost::reference_wrapper<hux::crypto::CryptoDevice>> in(
        boost::ref(device));
    in.exceptions(std::ios_base::badbit);
    hux::PreferenceValueMap values;
    hux::ReadPreferencesArchive(in, values, device.size());
  } catch (const std::exception&) {
  }
  ::close(fd);
  return 0;
}
