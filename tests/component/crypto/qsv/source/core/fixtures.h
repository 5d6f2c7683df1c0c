// Shared helpers of the signature core tests: files, hex, spans and the
// signing fixtures made once per test executable by the fixture generator.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "crypto/qsv_core/structures.h"
#include "crypto/qsv_core/types.h"
#include "fakes/shell_command.h"
#include "fakes/temp_dir.h"
#include "test_paths.h"

namespace qsvtest {

using Bytes = std::vector<uint8_t>;

inline QSV_Span SpanOf(const Bytes& b) {
  return QSV_Span{b.data(), static_cast<uint32_t>(b.size())};
}

struct CertificateDeleter {
  void operator()(QSV_Certificate* c) const { QSV_Certificate_Free(c); }
};
using CertificatePtr = std::unique_ptr<QSV_Certificate, CertificateDeleter>;

inline std::string Hex(QSV_Span s) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (uint32_t i = 0; i < s.length; ++i) {
    out += kDigits[s.data[i] >> 4];
    out += kDigits[s.data[i] & 15];
  }
  return out;
}

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline std::string FixtureTool() {
  return std::string(VYL_SOURCE_DIR) + "/tests/fixtures/crypto_qsv_core/make_signing_fixtures.py";
}

// Runs a command and fails the test when it does not exit with 0.
inline std::string MustRun(const std::string& command) {
  auto result = fakes::RunShell(command, false);
  EXPECT_EQ(result.status, 0) << command;
  return result.output;
}

// The generator's certificate set, made by the build (see CMakeLists.txt).
class CertificateSet {
 public:
  static const CertificateSet& Get() {
    static const CertificateSet set;
    return set;
  }
  std::string Path(const std::string& name, const std::string& ext) const {
    return std::string(QSV_CERT_DIR) + "/" + name + ext;
  }
  const std::vector<std::string>& Names() const { return names_; }

 private:
  CertificateSet() {
    std::ifstream list(std::string(QSV_CERT_DIR) + "/list.txt");
    for (std::string name; list >> name;) names_.push_back(name);
    if (names_.empty()) throw std::runtime_error("no generated certificates in " QSV_CERT_DIR);
  }
  std::vector<std::string> names_;
};

}  // namespace qsvtest
