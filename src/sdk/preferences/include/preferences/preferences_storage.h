// Storages turn a store's whole value map into a file and back. A storage is
// bound to one path; Load reads it whole, Save replaces it whole (atomically).
// No locking of their own: the owning store serialises every call.
#pragma once

#include <memory>
#include <string>

#include "preferences/preference_value.h"

namespace hux {

class IPreferencesStorage {
 public:
  virtual ~IPreferencesStorage() = default;
  // Replaces `values` with the file's map. Throws on any failure; `values`
  // then holds the elements read before it.
  virtual void Load(PreferenceValueMap& values) = 0;
  // Replaces the file with `values`. Throws on failure; the previous file is
  // then still in place.
  virtual void Save(const PreferenceValueMap& values) = 0;
  // A storage of the same kind and key bound to another path.
  virtual std::unique_ptr<IPreferencesStorage> ForPath(const std::string& path) const = 0;
};

// A plain file holding the archive.
class PlaintextPreferencesStorage : public IPreferencesStorage {
 public:
  explicit PlaintextPreferencesStorage(std::string path);
  void Load(PreferenceValueMap& values) override;
  void Save(const PreferenceValueMap& values) override;
  std::unique_ptr<IPreferencesStorage> ForPath(const std::string& path) const override;

 private:
  std::string path_;
};

}  // namespace hux
