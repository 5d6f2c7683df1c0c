// Helpers of the bases archive tests: fixture archives written by Python's
// zipfile (tests/fixtures/bases_archive/make_archive.py), the independent
// bif.dat reader (tests/tools/read_bif_dat.py), `unzip` as the reference for
// member content, and file identity snapshots.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/shell_command.h"
#include "test_paths.h"
#include "zemsdk/bases_archive/bases_archive.h"

namespace bases_test {

struct Member {
  std::string name;
  std::string data;
  bool stored = false;
  int64_t declared_size = -1;  // the uncompressed size the archive claims; -1: the true one
};

struct ArchivePlan {
  std::vector<Member> members;
  int prefix = 0;
  int suffix = 0;
  std::string corrupt;  // member whose stored data gets one byte flipped
  std::string comment;  // the archive's comment
};

struct Region {
  int64_t offset = 0;
  int64_t size = 0;
};

inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The system's Python (the project's install script provides it); a
// version-manager shim on PATH costs far more per start.
inline std::string Python() {
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3 " : "python3 ";
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes the archive to `path`; returns where it lies in the file.
inline Region MakeArchive(const std::string& path, const ArchivePlan& plan) {
  std::string json = "{\"members\": [";
  for (size_t i = 0; i < plan.members.size(); ++i) {
    const Member& m = plan.members[i];
    json +=
        (i ? ", " : "") + std::string("{\"name\": ") + JsonString(m.name) +
        ", \"data\": " + JsonString(m.data) + ", \"stored\": " + (m.stored ? "true" : "false") +
        (m.declared_size >= 0 ? ", \"declared_size\": " + std::to_string(m.declared_size) : "") +
        "}";
  }
  json += "], \"prefix\": " + std::to_string(plan.prefix) +
          ", \"suffix\": " + std::to_string(plan.suffix);
  if (!plan.corrupt.empty()) json += ", \"corrupt\": " + JsonString(plan.corrupt);
  json += ", \"comment\": " + JsonString(plan.comment);
  json += "}";
  const std::string spec_path = path + ".json";
  WriteFile(spec_path, json);
  const fakes::CommandResult r = fakes::RunShell(
      Python() + Quote(std::string(BASES_FIXTURES_DIR) + "/make_archive.py") + " " +
          Quote(path) + " < " + Quote(spec_path),
      false);
  unlink(spec_path.c_str());
  if (r.status != 0) throw std::runtime_error("make_archive.py failed: " + r.output);
  long long offset = 0, size = 0;
  if (std::sscanf(r.output.c_str(), "{\"offset\": %lld, \"size\": %lld}", &offset, &size) != 2) {
    throw std::runtime_error("make_archive.py said: " + r.output);
  }
  return Region{offset, size};
}

// The member's content as `unzip -p` extracts it.
inline std::string UnzipMember(const std::string& archive, const std::string& member) {
  return fakes::RunShell("unzip -p " + Quote(archive) + " " + Quote(member), false).output;
}

// Runs the independent reader over folder/bif.dat, checking every record
// against its file; the status is 0 when all match.
inline fakes::CommandResult CheckBifDat(const std::string& folder) {
  return fakes::RunShell(Python() + Quote(std::string(BASES_TOOLS_DIR) + "/read_bif_dat.py") +
                         " " + Quote(folder + "/bif.dat") + " --check-folder " + Quote(folder));
}

inline bool PathExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Identity of a file: a rewrite (a new file renamed in) changes the inode,
// and any write changes the modification time.
struct FileId {
  ino_t inode = 0;
  int64_t mtime_ns = -1;
  bool operator==(const FileId& o) const { return inode == o.inode && mtime_ns == o.mtime_ns; }
  bool operator!=(const FileId& o) const { return !(*this == o); }
};

inline FileId IdOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Unpacks `archive_path` (the archive at `region`) into `folder`.
inline zemsdk::BasesArchiveResult UnpackFile(const std::string& archive_path, Region region,
                                             const std::string& folder, int architecture,
                                             zemsdk::BasesUnpackMode mode = zemsdk::BasesUnpackMode::Normal,
                                             zemsdk::BasesUnpackParams params = {}) {
  const int fd = open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + archive_path);
  params.descriptor = fd;
  params.offset = region.offset;
  params.size = region.size;
  params.mode = static_cast<int>(mode);
  params.architecture = architecture;
  params.folder = folder;
  const zemsdk::BasesArchiveResult result = zemsdk::CreateBasesArchive()->Unpack(params);
  close(fd);
  return result;
}

}  // namespace bases_test
