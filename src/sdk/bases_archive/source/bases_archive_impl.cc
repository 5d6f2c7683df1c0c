/*
 * Implements IBasesArchive by forwarding every operation to the process-wide file records while it
 * holds the process-wide mutex, so separate archive objects see and change one shared state.
 * Operations that return a result run inside Guarded, which turns any exception into a result
 * code. The bases helpers build results without throwing, and fall back to the out-of-memory
 * result when even copying a message fails.
 */
#include "bases_archive_impl.h"

#include <exception>
#include <new>

#include "zemsdk/utils/files.h"

namespace zemsdk {
namespace bases {

BasesArchiveResult OutOfMemoryResult() noexcept {
  BasesArchiveResult result;  // empty texts: nothing to allocate
  result.code = kBasesOutOfMemory;
  return result;
}

// A null message gives an empty text. If copying the text throws, the code is dropped too and the
// out-of-memory result is returned instead.
BasesArchiveResult MakeResult(int32_t code, const char* message) noexcept {
  try {
    BasesArchiveResult result;
    result.code = code;
    result.message = message ? message : "";
    return result;
  } catch (...) {
    return OutOfMemoryResult();
  }
}

BasesArchiveResult MakeResult(int32_t code, const std::string& message) noexcept {
  return MakeResult(code, message.c_str());
}

}  // namespace bases

namespace {

// Runs `body`, turning what it throws into a result.
template <class Body>
BasesArchiveResult Guarded(Body body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return bases::OutOfMemoryResult();
  } catch (const std::exception& e) {
    // std::bad_alloc derives from std::exception and is caught first above, so only other
    // exceptions reach this handler and get kBasesException with their what() text.
    return bases::MakeResult(kBasesException, e.what());
  } catch (...) {
    return bases::MakeResult(kBasesException, "unknown exception");
  }
}

}  // namespace

BasesArchiveResult BasesArchiveImpl::Unpack(const BasesUnpackParams& params) {
  utils::MutexLock lock(GlobalBasesMutex());
  return Guarded([&] { return bases::UnpackLocked(params, GlobalBasesFileRecords()); });
}

BasesArchiveResult BasesArchiveImpl::RegisterFilesInFolder(const std::vector<std::string>& paths,
                                                           const std::string& folder) {
  // The reload changes the shared records too, so it runs under the mutex.
  utils::MutexLock lock(GlobalBasesMutex());
  return Guarded([&] {
    BasesFileRecords& records = GlobalBasesFileRecords();
    // The load result is ignored, so a missing or unreadable records file just leaves the records
    // empty before registering. The empty tag keeps the tag of any file that is already recorded.
    static_cast<void>(records.Load(folder, {}));
    return records.RegisterFiles(paths, "");
  });
}

BasesArchiveResult BasesArchiveImpl::RegisterFiles(const std::vector<std::string>& paths,
                                                   const std::string& tag) {
  utils::MutexLock lock(GlobalBasesMutex());
  return Guarded([&] { return GlobalBasesFileRecords().RegisterFiles(paths, tag); });
}

void BasesArchiveImpl::GetTargetFolders(std::vector<BasesTargetFolder>& folders) {
  folders.push_back({0, "b"});
  folders.push_back({1, "d"});
  folders.push_back({2, "l"});
}

std::string BasesArchiveImpl::RecordsFolderJoined(const char* name) {
  // Any exception, including one thrown while taking the lock, yields an empty string.
  // GetRootFolder passes an empty name.
  try {
    utils::MutexLock lock(GlobalBasesMutex());
    return utils::JoinPath(GlobalBasesFileRecords().folder(), name);
  } catch (...) {
    return std::string();
  }
}

std::string BasesArchiveImpl::GetRootFolder() { return RecordsFolderJoined(""); }
std::string BasesArchiveImpl::GetBasesFolder() { return RecordsFolderJoined("b"); }
std::string BasesArchiveImpl::GetDataFolder() { return RecordsFolderJoined("d"); }

void BasesArchiveImpl::SetPrimaryIndexDate(int64_t date) {
  utils::MutexLock lock(GlobalBasesMutex());
  GlobalBasesFileRecords().SetPrimaryIndexDate(date);
}

int64_t BasesArchiveImpl::GetPrimaryIndexDate() {
  utils::MutexLock lock(GlobalBasesMutex());
  return GlobalBasesFileRecords().primary_index_date();
}

BasesArchiveResult BasesArchiveImpl::RemoveFilesByTag(const std::string& tag) {
  utils::MutexLock lock(GlobalBasesMutex());
  return Guarded([&] {
    BasesFileRecords& records = GlobalBasesFileRecords();
    // The loop runs over a copy because RemoveFile erases entries of the live map. Removal
    // failures are ignored, and the changed records are left for a later Save.
    const std::map<std::string, BasesFileRecord> snapshot = records.records();
    for (const auto& [key, record] : snapshot) {
      if (record.tag == tag) static_cast<void>(records.RemoveFile(records.PathOf(key), true));
    }
    return BasesArchiveResult();
  });
}

std::unique_ptr<IBasesArchive> CreateBasesArchive() { return std::make_unique<BasesArchiveImpl>(); }

std::string FormatBasesArchiveError(const BasesArchiveResult& result) {
  try {
    // The code is printed as unsigned, so code 7 with message "x" gives "Err code: 7 msg: x", and
    // -1 gives "Err code: 4294967295 msg: x".
    return "Err code: " + std::to_string(static_cast<uint32_t>(result.code)) +
           " msg: " + result.message;
  } catch (...) {
    return "no memory";
  }
}

}  // namespace zemsdk
