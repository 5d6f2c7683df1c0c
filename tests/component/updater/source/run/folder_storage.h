// A data storage kept in one folder, for tests and updtool: each item is a
// file of the folder (its name only) beside "NAME.digest" (the 48-byte
// digest record). Written items wait in ".pending/" until the storage's
// changes are applied. The two files of an item are replaced one after the
// other, so an item is read with its digest only when the digest's MD5 is
// the content's: a stop between the two never passes old content off as
// new. Items are kept encoded: "ENC1" followed by the plain bytes XOR 0x5A;
// the storage is its own transform object. It keeps no earlier versions:
// applied items stay until written again.
//
// A storage given a refresh gate is not ready until its refresh ran; the
// refresh waits until the gate opens, and the installation steps (items
// written, changes applied or committed) taken before it ended are counted.
//
// The storage source and factory of updtool's "storage" option come with it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "oxa/object.h"
#include "varno/base/local_file.h"
#include "varno/base/md5.h"
#include "varno/run/file_context.h"
#include "varno/run/memory_io.h"
#include "varno/run/storage_interfaces.h"

namespace run_test {

inline std::vector<uint8_t> EncodeStored(const std::vector<uint8_t>& plain) {
  std::vector<uint8_t> out{'E', 'N', 'C', '1'};
  for (uint8_t b : plain) out.push_back(static_cast<uint8_t>(b ^ 0x5A));
  return out;
}

inline bool IsStoredEncoded(const std::vector<uint8_t>& bytes) {
  return bytes.size() >= 4 && bytes[0] == 'E' && bytes[1] == 'N' && bytes[2] == 'C' &&
         bytes[3] == '1';
}

// Shared by the storages of one source and whoever opens it; any thread.
class RefreshGate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // The refresh: waits for the gate, then ends.
  void refresh() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
    ended_ = true;
  }
  bool ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }
  void installationStep() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ended_) ++early_;
  }
  // Installation steps taken before the refresh ended.
  int early() {
    std::lock_guard<std::mutex> lock(mutex_);
    return early_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool ended_ = false;
  int early_ = 0;
};

class FolderStorage
    : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
      public oxa::object::Ifaces<updater::IDataStorageUpdateable, updater::IDataStorageReadiness,
                                 updater::IStorageAdaptor, updater::IStoredBasesTransform> {
 public:
  void setRefreshGate(std::shared_ptr<RefreshGate> gate) { gate_ = std::move(gate); }
  bool isReady() noexcept override { return !gate_ || gate_->ended(); }
  oxa::result_t refresh() noexcept override {
    if (gate_) gate_->refresh();
    return oxa::kOk;
  }

  // `folder` ends with '/'. Items written by a run that never applied them
  // (it was killed) are dropped, as a storage drops an unfinished change set.
  void open(const VARNO::NoCaseString& folder) {
    folder_ = folder.str();
    VARNO::Log log;
    (void)VARNO::RemoveFolderRecursively(VARNO::NoCaseString((folder_ + ".pending/").c_str()), log);
  }

  oxa::result_t applyChanges() noexcept override {
    ++applied;
    if (gate_) gate_->installationStep();
    const std::string pending = folder_ + ".pending/";
    for (const std::string& name : pendingNames_) {
      for (const std::string& file : {name + ".digest", name}) {
        if (std::rename((pending + file).c_str(), (folder_ + file).c_str()) != 0)
          return oxa::kErrUnexpected;
      }
    }
    pendingNames_.clear();
    (void)::rmdir(pending.c_str());
    return oxa::kOk;
  }
  oxa::result_t commitChanges() noexcept override {
    ++committed;
    if (gate_) gate_->installationStep();
    return oxa::kOk;
  }
  oxa::result_t OpenItemWithInfo(const oxa::types::u16string_t& path, uint8_t* metadata,
                                 oxa::IIO** io) noexcept override {
    *io = nullptr;
    std::string name;
    if (!NameOf(path, name)) return oxa::kOk;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> digests;
    if (!Read(folder_ + name, bytes)) return oxa::kOk;
    uint8_t md5[16];
    VARNO::CalculateMd5(bytes.data(), bytes.size(), md5);
    if (Read(folder_ + name + ".digest", digests) && digests.size() == updater::kDigestRecordSize &&
        std::equal(md5, md5 + 16, digests.begin() + 32))
      std::copy(digests.begin(), digests.end(), metadata);
    oxa::intrusive_ptr<oxa::IIO> stream;
    const oxa::result_t made = VARNO::CreateMemoryIo(bytes, stream);
    if (made != oxa::kOk) return made;
    *io = stream.Detach();
    return oxa::kOk;
  }
  oxa::result_t getAuxiliaryPath(VARNO::NoCaseString& path) noexcept override {
    path.clear();
    return oxa::kOk;
  }
  oxa::result_t putItem(const updater::StorageItem& item) noexcept override {
    ++written;
    if (gate_) gate_->installationStep();
    const std::string name = item.name.str();
    if (item.content == nullptr || item.digests == nullptr || name.empty() ||
        name.find('/') != std::string::npos || name[0] == '.')
      return oxa::kErrInvalidArgument;
    std::vector<uint8_t> bytes;
    if (VARNO::ReadWholeIo(*item.content, bytes) != oxa::kOk) return oxa::kErrUnexpected;
    const std::string pending = folder_ + ".pending/";
    (void)::mkdir(pending.c_str(), 0700);
    if (!Write(pending + name, bytes) ||
        !Write(pending + name + ".digest",
               std::vector<uint8_t>(item.digests, item.digests + updater::kDigestRecordSize)))
      return oxa::kErrUnexpected;
    pendingNames_.push_back(name);
    return oxa::kOk;
  }
  // The transform.
  oxa::result_t Decode(oxa::IIO* in, oxa::IIO** out) noexcept override {
    std::vector<uint8_t> bytes;
    if (in == nullptr || VARNO::ReadWholeIo(*in, bytes) != oxa::kOk || !IsStoredEncoded(bytes))
      return oxa::kErrUnexpected;
    for (size_t i = 4; i < bytes.size(); ++i) bytes[i] ^= 0x5A;
    return Make(std::vector<uint8_t>(bytes.begin() + 4, bytes.end()), out);
  }
  oxa::result_t Encode(oxa::IIO* in, oxa::IIO** out) noexcept override {
    std::vector<uint8_t> bytes;
    if (in == nullptr || VARNO::ReadWholeIo(*in, bytes) != oxa::kOk) return oxa::kErrUnexpected;
    return Make(EncodeStored(bytes), out);
  }
  oxa::result_t CheckEncoded(oxa::IIO* in) noexcept override {
    std::vector<uint8_t> bytes;
    if (in == nullptr || VARNO::ReadWholeIo(*in, bytes) != oxa::kOk) return oxa::kErrUnexpected;
    return IsStoredEncoded(bytes) ? oxa::kOk : 1;
  }

  int applied = 0;
  int committed = 0;
  int written = 0;

 protected:
  ~FolderStorage() = default;

 private:
  static bool NameOf(const oxa::types::u16string_t& path, std::string& name) {
    for (char16_t c : path) {
      if (c == u'/' || c == 0 || c > 0x7e) return false;
      name += static_cast<char>(c);
    }
    return !name.empty() && name[0] != '.';
  }
  static bool Read(const std::string& path, std::vector<uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
  }
  static bool Write(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
  }
  static oxa::result_t Make(const std::vector<uint8_t>& bytes, oxa::IIO** out) {
    oxa::intrusive_ptr<oxa::IIO> stream;
    const oxa::result_t made = VARNO::CreateMemoryIo(bytes, stream);
    if (made != oxa::kOk) return made;
    *out = stream.Detach();
    return oxa::kOk;
  }

  std::string folder_;
  std::vector<std::string> pendingNames_;
  std::shared_ptr<RefreshGate> gate_;
};

// One storage name kept in one folder.
class FolderStorageSource : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                            public oxa::object::Ifaces<updater::IStorageSource,
                                                       updater::IDataStorageFactory> {
 public:
  void set(const VARNO::NoCaseString& name, const VARNO::NoCaseString& folder) {
    name_ = name;
    folder_ = folder;
  }
  oxa::result_t listStorageNames(std::vector<VARNO::NoCaseString>& names) noexcept override {
    names = {name_};
    return oxa::kOk;
  }
  oxa::result_t resolveStorageName(const VARNO::NoCaseString&,
                                   VARNO::NoCaseString&) noexcept override {
    return oxa::kErrNotFound;
  }
  oxa::result_t getStoragePath(const VARNO::NoCaseString& name,
                               VARNO::NoCaseString& path) noexcept override {
    if (!(name == name_)) return oxa::kErrNotFound;
    path = folder_;
    return oxa::kOk;
  }
  oxa::result_t createStorage(const VARNO::NoCaseString& path, uint32_t, const VARNO::NoCaseString&,
                              oxa::IObject** storage) noexcept override {
    auto made = oxa::MakeObject<FolderStorage>();
    made->open(path.endsWith("/") ? path : path + "/");
    made->setRefreshGate(gate);
    last = made;
    *storage = static_cast<updater::IDataStorageUpdateable*>(made.Detach());
    return oxa::kOk;
  }

  oxa::intrusive_ptr<oxa::Object<FolderStorage>> last;
  // Given to every storage made from now on; null: they are ready.
  std::shared_ptr<RefreshGate> gate;

 protected:
  ~FolderStorageSource() = default;

 private:
  VARNO::NoCaseString name_;
  VARNO::NoCaseString folder_;
};

}  // namespace run_test
