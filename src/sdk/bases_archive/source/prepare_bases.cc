/*
 * Prepares the bases for use. The BasesPreparer constructor checks the archive, makes sure the
 * unpack folder exists, and unpacks the whole file as one region, with the project configuration's
 * product version as the new version. It then stores a folder per component type: the root is the
 * unpack folder, and the others are the target folders the archive reports. GetFolder reads that
 * map afterwards, and every failure throws.
 */
#include "zemsdk/bases_archive/prepare_bases.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "oxa/exceptions.h"
#include "zemsdk/bases_archive/bases_archive.h"
#include "zemsdk/project_config.h"
#include "zemsdk/utils/arch.h"
#include "zemsdk/utils/files.h"
#include "zemsdk/utils/strings.h"

namespace zemsdk {
namespace {

// The location reported when the project configuration is missing.
constexpr char kSource[] = "src/sdk/bases_archive/impl/prepare_bases";
constexpr int32_t kProjectConfigLine = 59;

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with private folders; true when the path ends up a folder.
bool CreateDirectories(const std::string& path) {
  // The search starts at index 1 to skip the leading slash of an absolute path: "/a/b" creates
  // "/a" and then "/a/b". A part that exists, or that another process made meanwhile (EEXIST), is
  // passed over.
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    const std::string part = pos == std::string::npos ? path : path.substr(0, pos);
    if (!IsDirectory(part) && mkdir(part.c_str(), 0700) != 0 &&
        !(errno == EEXIST && IsDirectory(part))) {
      return false;
    }
    if (pos == std::string::npos) return true;
  }
}

BasesVersion ParseProductVersion(const oxa::types::string_t& text) {
  BasesVersion version;
  if (text.empty()) return version;  // no version given
  // The copy gives ParseVersion a NUL-terminated text; a text it cannot read as four numbers
  // throws.
  const std::string copy(text.data(), text.size());
  if (!utils::ParseVersion(copy.c_str(), version.numbers, 4)) throw std::runtime_error("Bad ver");
  version.empty = false;
  return version;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  // Closes the descriptor once, at scope end; copying is deleted so there is never a second owner
  // to close it.
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

BasesPreparer::BasesPreparer(oxa::IServiceLocator* locator, const std::string& archive_path,
                             const std::string& unpack_folder, int mode)
    : locator_(locator) {
  struct stat st {};
  // lstat does not follow links, so any link passes this check; the open below follows it and
  // fails if the target cannot be read.
  if (lstat(archive_path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
    throw std::runtime_error("Fatal: Bases archive is not exists or inaccessible");
  }
  // An empty folder name skips the creation.
  if (!unpack_folder.empty() && !IsDirectory(unpack_folder) && !CreateDirectories(unpack_folder)) {
    throw std::runtime_error("Failed to create destination folder: " + unpack_folder);
  }
  const int architecture = utils::GetArchitectureCode(utils::GetCurrentArchitecture());
  folders_[BasesComponentType::Root] = unpack_folder;

  oxa::intrusive_ptr<IProjectConfig> config;
  const oxa::result_t r = locator_->GetInterface(IProjectConfig::kIid, 0, config.Ref());
  if (oxa::Failed(r)) throw oxa::CheckResultFailedException(kSource, kProjectConfigLine, r);
  std::unique_ptr<IBasesArchive> archive = CreateBasesArchive();

  // fd stays open until the constructor returns, so the descriptor handed over in params is valid
  // throughout Unpack.
  Descriptor fd(open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    throw std::runtime_error("Fatal: cannot open bases archive! errno=" + std::to_string(errno));
  }
  // The region is the whole file: offset 0 and the length found by seeking to the end, after which
  // the position is set back to the start.
  const off_t size = lseek(fd.get(), 0, SEEK_END);
  if (lseek(fd.get(), 0, SEEK_SET) != 0) {
    throw std::runtime_error("Fatal: cannot set bases archive offset to 0! errno=" +
                             std::to_string(errno));
  }
  BasesUnpackParams params;
  params.descriptor = fd.get();
  params.offset = 0;
  params.size = static_cast<int64_t>(size);
  params.mode = mode;
  params.architecture = architecture;
  params.folder = unpack_folder;
  params.new_version = ParseProductVersion(config->GetProductVersion());
  // No previous version: the layout upgrade never runs from here.
  const BasesArchiveResult result = archive->Unpack(params);
  if (result.code != kBasesOk) throw std::runtime_error(FormatBasesArchiveError(result));

  std::vector<BasesTargetFolder> targets;
  archive->GetTargetFolders(targets);
  for (const BasesTargetFolder& target : targets) {
    // Target type t is stored under component type t + 1; any type outside 0 to 2 throws.
    if (target.type < 0 || target.type > 2) {
      throw std::runtime_error("unexpected target folders type");
    }
    folders_[static_cast<BasesComponentType>(target.type + 1)] =
        utils::JoinPath(unpack_folder, target.name);
  }
}

std::string BasesPreparer::GetFolder(BasesComponentType type) const {
  auto it = folders_.find(type);
  // A type with no stored folder throws rather than yielding an empty path.
  if (it == folders_.end()) throw std::runtime_error("unexpected component type");
  return it->second;
}

}  // namespace zemsdk
