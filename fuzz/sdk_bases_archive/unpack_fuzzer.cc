// The whole unpacking on arbitrary archive bytes: any result code, but no
// crash, no leak and nothing written outside the unpack folder's b, d and l
// folders and its bif.dat.
#include <dirent.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "zemsdk/bases_archive/bases_archive.h"

namespace {

// A private folder for the whole run, removed at exit.
struct TempFolder {
  TempFolder() {
    char name[] = "/tmp/vyl_unpack_fuzz_XXXXXX";
    if (mkdtemp(name) == nullptr) abort();
    path = name;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

const std::string& Folder() {
  static TempFolder folder;
  return folder.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int fd = memfd_create("archive", MFD_CLOEXEC);
  if (fd < 0) abort();
  if (size > 1 && write(fd, data + 1, size - 1) != static_cast<ssize_t>(size - 1)) abort();
  zemsdk::BasesUnpackParams params;
  params.descriptor = fd;
  params.size = static_cast<int64_t>(size - 1);
  params.mode = data[0] & 3;
  params.architecture = (data[0] >> 2) & 3;
  params.folder = Folder();
  static_cast<void>(zemsdk::CreateBasesArchive()->Unpack(params));
  close(fd);
  // Only the unpack's own names may appear in the folder.
  DIR* dir = opendir(Folder().c_str());
  if (dir == nullptr) abort();
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && name != "b" && name != "d" && name != "l" &&
        name != "bif.dat") {
      abort();
    }
  }
  closedir(dir);
  for (const char* sub : {"b", "d", "l", "bif.dat"}) {
    std::error_code ec;
    std::filesystem::remove_all(Folder() + "/" + sub, ec);
  }
  return 0;
}
