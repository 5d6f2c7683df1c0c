#include <fcntl.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>

#include "crypto/qsv/publisher/publisher_constants.h"
#include "zemsdk/config/config.h"
#include "zemsdk/utils/crypto.h"
#include "zemsdk/utils/files.h"

namespace zemsdk {

namespace {

constexpr char kKeySeparator[] = "##";

std::string FileFailure(const char* what, const std::string& path, int error) {
  return std::string(what) + path + ", errno=" + std::to_string(error);
}

// A provisioning document is a few kilobytes; anything far larger is not one and
// must not make the reader allocate its size.
constexpr uint64_t kMaxConfigFileBytes = 1u << 20;

// The file's bytes, read with one call into a buffer of the file's size.
std::string ReadWhole(const std::string& path) {
  const uint64_t size = utils::GetFileSize(path);
  if (size == 0) throw std::runtime_error("Empty file: " + path);
  if (size > kMaxConfigFileBytes) throw std::runtime_error("File too large: " + path);
  // Non-blocking: a FIFO put in the file's place after the size was taken
  // answers the read at once instead of holding the reader; the read never
  // takes more than the size allowed.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw std::runtime_error(FileFailure("failed to open file: ", path, errno));
  std::string bytes;
  try {
    bytes.assign(static_cast<size_t>(size), '\0');
  } catch (...) {
    close(fd);
    throw;
  }
  const ssize_t got = read(fd, &bytes[0], bytes.size());
  const int error = errno;
  close(fd);
  if (got < 1) throw std::runtime_error(FileFailure("failed to read file: ", path, error));
  return bytes;  // a short read leaves zeros, dropped with the NUL bytes
}

// "consumes every character" of a base-10 conversion, saturated to 32 bits.
bool ParseInt(const std::string& text, int32_t* out) {
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0') return false;
  if (errno == ERANGE || value > INT32_MAX) {
    *out = value < 0 ? INT32_MIN : INT32_MAX;
  } else {
    *out = value < INT32_MIN ? INT32_MIN : static_cast<int32_t>(value);
  }
  return true;
}

class ConfigImpl : public IConfig {
 public:
  explicit ConfigImpl(const std::string& path) {
    std::string text;
    for (char c : ReadWhole(path)) {
      if (c != '\0') text.push_back(c);
    }
    if (!text.empty() && text.back() == '\n') text.pop_back();  // one final line break
    std::istringstream document(utils::Base64Decode(text));
    std::string signature;
    std::getline(document, signature, '{');
    if (document) document.seekg(-1, std::ios::cur);  // the "{" starts the JSON
    document.clear();
    utils::InitCryptoLibrary();
    if (!utils::VerifySignature(signature, document, crypto::qsv::publisher::kConfigPublicKeyPem)) {
      throw std::runtime_error("Signature check failed");
    }
    boost::property_tree::ptree root;
    boost::property_tree::read_json(document, root);
    StoreValues("", root);
  }

  std::optional<std::any> Get(const std::string& key) const override {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<bool> GetBool(const std::string& key) const override { return Typed<bool>(key); }
  std::optional<int32_t> GetInt(const std::string& key) const override {
    return Typed<int32_t>(key);
  }
  std::optional<std::string> GetString(const std::string& key) const override {
    return Typed<std::string>(key);
  }

 private:
  template <class T>
  std::optional<T> Typed(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return std::any_cast<T>(it->second);
  }

  void StoreValues(const std::string& prefix, const boost::property_tree::ptree& node) {
    for (const auto& child : node) {
      const std::string key = prefix + child.first;
      const boost::property_tree::ptree& value = child.second;
      if (!value.empty()) {
        if (!value.begin()->first.empty()) {
          StoreValues(key + kKeySeparator, value);  // an object
        } else {
          ConfigStringList list;  // an array
          for (const auto& element : value) list.push_back(element.second.data());
          values_.emplace(key, list);
        }
        continue;
      }
      const std::string& text = value.data();
      int32_t number = 0;
      if (text == "true" || text == "false") {
        values_.emplace(key, text == "true");
      } else if (!text.empty() && ParseInt(text, &number)) {
        values_.emplace(key, number);
      } else {
        values_.emplace(key, text);
      }
    }
  }

  // Byte-wise ordered; emplace keeps the first of two equal keys.
  std::map<std::string, std::any> values_;
};

}  // namespace

std::unique_ptr<IConfig> CreateConfig(const std::string& path) {
  return std::make_unique<ConfigImpl>(path);
}

}  // namespace zemsdk
