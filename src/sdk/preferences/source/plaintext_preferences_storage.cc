/*
 * Stores the preference map as an unencrypted text archive. Load reads the whole file through a
 * synchronized stream, and Save writes into a temporary file that replaces the path only on
 * Commit. ForPath builds the same kind of storage for another path, such as the backup.
 */
#include <sys/stat.h>

#include <ios>

#include "atomic_file.h"
#include "preferences_archive.h"
#include "preferences/preferences_storage.h"
#include "synced_stream.h"

namespace hux {

PlaintextPreferencesStorage::PlaintextPreferencesStorage(std::string path) : path_(std::move(path)) {}

void PlaintextPreferencesStorage::Load(PreferenceValueMap& values) {
  SyncedIStream in(path_);
  struct stat st {};
  // The file size from fstat on the open descriptor bounds every count and length the archive
  // reads; if fstat fails, this throws before anything is read.
  if (::fstat(in->handle(), &st) != 0) throw std::ios_base::failure("cannot stat " + path_);
  ReadPreferencesArchive(in, values, static_cast<uint64_t>(st.st_size));
}

void PlaintextPreferencesStorage::Save(const PreferenceValueMap& values) {
  AtomicFileWriter file(path_);
  {
    // The stream is flushed and checked in its own scope, so it is gone before Commit, and a write
    // error throws before Commit is reached.
    SyncedOStream out(file.fd());
    WritePreferencesArchive(out, values, ArchiveEnd::kNewline);
    out.flush();
    if (!out) throw std::ios_base::failure("cannot write " + file.temp_path());
  }
  file.Commit();
}

std::unique_ptr<IPreferencesStorage> PlaintextPreferencesStorage::ForPath(
    const std::string& path) const {
  return std::make_unique<PlaintextPreferencesStorage>(path);
}

}  // namespace hux
