// Standard streams over a POSIX file descriptor. SyncedOStream makes what was
// written durable (fdatasync) before it closes the file. One stream belongs to
// one thread.
#pragma once

#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/iostreams/stream.hpp>

#include <ios>
#include <string>

namespace hux {

class SyncedIoStreamBase {
 public:
  virtual ~SyncedIoStreamBase();

 protected:
  // Opens `path`: `in` read-only; `out|trunc` write-only, created with mode
  // 0600 and truncated. Throws std::ios_base::failure ("failed opening file...").
  SyncedIoStreamBase(const std::string& path, std::ios_base::openmode mode);
  // Uses an open descriptor that the caller keeps owning.
  explicit SyncedIoStreamBase(int borrowed_fd);

  boost::iostreams::file_descriptor descriptor_;
};

class SyncedIStream : public SyncedIoStreamBase,
                      public boost::iostreams::stream<boost::iostreams::file_descriptor> {
 public:
  // Throws std::ios_base::failure when the file cannot be opened; creates nothing.
  explicit SyncedIStream(const std::string& path);
  ~SyncedIStream() override;
};

class SyncedOStream : public SyncedIoStreamBase,
                      public boost::iostreams::stream<boost::iostreams::file_descriptor> {
 public:
  // Creates or truncates `path` (mode 0600).
  explicit SyncedOStream(const std::string& path);
  // Writes to `borrowed_fd` from its current offset; the caller closes it.
  explicit SyncedOStream(int borrowed_fd);
  // Flushes the buffer, fdatasyncs, then closes. Errors are dropped here:
  // callers that need to know flush explicitly and check the state first.
  ~SyncedOStream() override;
};

}  // namespace hux
