// Shared helpers of the signature service layer's tests: the generated
// certificate sets, signing through the fixture generator, root providers
// and a data storage over a folder, and a locator with the services.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/qsv/common_objects/interfaces.h"
#include "fakes/shell_command.h"
#include "oxa/object.h"
#include "oxa/system/file/file_io.h"
#include "storage/read_only_data_storage.h"
#include "test_paths.h"

namespace qsvtest {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// "publisher": the chain under the built-in root; "foreign": its own root.
inline std::string CertDir(const std::string& set) {
  return std::string(QSV_SERVICE_CERT_DIR) + "/" + set;
}

inline Bytes RootDer(const std::string& set) { return ReadBytes(CertDir(set) + "/root.der"); }

// The signed files made with the certificates (make_qsv_fixtures.py, make_files).
inline std::string Files(const std::string& name = "") {
  return std::string(QSV_SERVICE_CERT_DIR) + "/files" + (name.empty() ? "" : "/" + name);
}

inline std::string Tool() {
  return "/usr/bin/python3 " + std::string(VYL_SOURCE_DIR) +
         "/tests/fixtures/sdk_qsv/make_qsv_fixtures.py";
}

inline void MustRun(const std::string& command) {
  auto result = fakes::RunShell(command);
  ASSERT_EQ(result.status, 0) << command << "\n" << result.output;
}

// A signed revocation database for the set's root; `args` as the generator's.
inline std::string Database(const std::string& set, const std::string& out,
                            const std::string& args) {
  MustRun(Tool() + " rdb " + out + ".raw --certdir " + CertDir(set) + " --root root " + args);
  MustRun(Tool() + " sign " + CertDir(set) + " leafcrl " + out + ".raw " + out);
  return out;
}

inline void Container(const std::string& out, const std::vector<std::string>& databases) {
  std::string list;
  for (const auto& d : databases) list += " " + d;
  MustRun(Tool() + " container " + out + list);
}

// 100-ns ticks since 1601 of a time_t.
inline int64_t Ticks(std::time_t t) {
  return (static_cast<int64_t>(t) + 11644473600LL) * 10000000LL;
}

inline oxa::intrusive_ptr<oxa::IIO> OpenRead(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return oxa::detail::CreateFileIO(fd);
}

// Root providers with lists the test sets.
class TestRootProviders
    : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
      public oxa::object::Ifaces<crypto::qsv::trusted_root_provider::IQsvTrustedRootProvider,
                                 crypto::qsv::trusted_root_provider::IQsvTestRootProvider> {
 public:
  [[nodiscard]] oxa::result_t GetTrustedRoots(uint32_t,
                                              crypto::qsv::CertificateList* out) noexcept override {
    std::lock_guard<std::mutex> lock(mutex_);
    *out = trusted_;
    return oxa::kOk;
  }
  [[nodiscard]] oxa::result_t GetTestRoots(uint32_t, crypto::qsv::CertificateList* out,
                                           uint32_t* flags) noexcept override {
    std::lock_guard<std::mutex> lock(mutex_);
    *out = test_;
    *flags = flags_;
    return oxa::kOk;
  }
  void Set(crypto::qsv::CertificateList trusted, crypto::qsv::CertificateList test = {},
           uint32_t flags = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    trusted_ = std::move(trusted);
    test_ = std::move(test);
    flags_ = flags;
  }

 protected:
  ~TestRootProviders() = default;

 private:
  std::mutex mutex_;
  crypto::qsv::CertificateList trusted_, test_;
  uint32_t flags_ = 0;
};

// The item "qsvcrl.rdb" of a folder.
class FolderStorage : public storage::ReadOnlyDataStorage {
 public:
  explicit FolderStorage(std::string folder) : folder_(std::move(folder)) {}
  [[nodiscard]] oxa::result_t OpenItem(const oxa::types::u16string_t&, uint32_t,
                                       oxa::IIO** out) noexcept override {
    auto io = OpenRead(folder_ + "/qsvcrl.rdb");
    if (!io) return oxa::kErrFileNotFound;
    *out = io.Detach();
    return oxa::kOk;
  }

 protected:
  ~FolderStorage() = default;

 private:
  std::string folder_;
};

}  // namespace qsvtest
