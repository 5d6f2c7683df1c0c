// The signed configuration reader: a small JSON document that an
// administrator places on the device (the provisioning file), accepted only
// when signed with the key whose public half is built into the program.
//
// File: one line of Base64 (standard alphabet, "=" padding; NUL bytes are
// ignored, one final line break is tolerated) of the signature text (Base64
// of a DER ECDSA P-256 / SHA-256 signature) followed by the JSON document,
// which runs from its first "{" to the end and is what the signature covers.
//
// Values: nested members under composite keys joined by "##" (a##b##c);
// scalars typed as boolean ("true"/"false"), signed 32-bit integer (a whole
// decimal text, saturating) or byte string; arrays as lists of byte strings;
// an empty array or object as the empty string. The first of two equal keys
// stays. The table is read-only after construction: lookups may run on
// several threads at once.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zemsdk {

using ConfigStringList = std::vector<std::string>;

class IConfig {
 public:
  virtual ~IConfig() = default;
  // A copy of the value (bool, int32_t, std::string or ConfigStringList);
  // empty when the key is absent.
  virtual std::optional<std::any> Get(const std::string& key) const = 0;
  // Empty when absent; std::bad_any_cast when present with another type.
  virtual std::optional<bool> GetBool(const std::string& key) const = 0;
  virtual std::optional<int32_t> GetInt(const std::string& key) const = 0;
  virtual std::optional<std::string> GetString(const std::string& key) const = 0;
};

// Reads, checks and parses the file at `path`. Failures are exceptions:
// std::runtime_error "Empty file: <path>" (also for a missing file),
// "failed to open file: <path>, errno=<n>", "failed to read file: <path>,
// errno=<n>", "Signature check failed"; the JSON reader's parse error.
std::unique_ptr<IConfig> CreateConfig(const std::string& path);

}  // namespace zemsdk
