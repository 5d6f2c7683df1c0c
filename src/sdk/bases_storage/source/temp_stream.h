// The engine's temporary streams: growable byte streams split into chunks,
// each keeping its first bytes in memory and the rest in a private file of the
// loaded bases' temporary folder. How much stays in memory depends on how
// deeply nested the object being scanned is; the scan consumer decides.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bases_storage/engine_context.h"

namespace bases_storage {

// What a stream asks of the engine SDK context that opened it.
class ITempStreamSource {
 public:
  virtual zemsdk::IBaseScanProxy* GetScanProxy() = 0;
  // The folder the chunk files go to.
  virtual std::string GetTempStreamFolder() = 0;

 protected:
  ~ITempStreamSource() = default;
};

// The prefix of every chunk file name.
extern const char kTempStreamFilePrefix[];  // "tmpIO."

class TempStreamChunk {
 public:
  TempStreamChunk(const std::string& folder, uint32_t capacity, int32_t index);
  ~TempStreamChunk();
  TempStreamChunk(const TempStreamChunk&) = delete;
  TempStreamChunk& operator=(const TempStreamChunk&) = delete;

  [[nodiscard]] ZemResult Seek(int64_t offset);
  [[nodiscard]] ZemResult Read(void* buffer, uint32_t n, uint32_t* got);
  [[nodiscard]] ZemResult Write(const void* buffer, uint32_t n, uint32_t* got);
  uint64_t DataSize() const { return dataSize_; }
  const std::string& Path() const { return path_; }

 private:
  std::string MakePath(int32_t index) const;
  // Throws std::runtime_error "Error creating tmp file".
  void EnsureFile();

  std::vector<char> ioBuffer_;
  std::string path_;
  std::string folder_;
  FILE* file_ = nullptr;
  uint32_t lastOperation_ = 8;
  uint64_t dataSize_ = 0;
  uint32_t capacity_;
  uint64_t position_ = 0;
  int32_t index_;
  std::unique_ptr<uint8_t[]> memory_;
};

class TempStream {
 public:
  TempStream(uint32_t limit, uint32_t chunkSize, std::string folder,
             zemsdk::IBasesStateNotifier* supervisor)
      : limit_(limit),
        chunkSize_(chunkSize == 0 ? 1 : chunkSize),
        folder_(std::move(folder)),
        supervisor_(supervisor) {}

  [[nodiscard]] ZemResult Seek(int64_t offset, uint32_t origin, uint64_t* position);
  [[nodiscard]] ZemResult Read(void* buffer, uint32_t n, uint32_t* count);
  [[nodiscard]] ZemResult Write(const void* buffer, uint32_t n, uint32_t* count);
  uint64_t Size() const { return size_; }
  [[nodiscard]] ZemResult SetSize(uint64_t size);
  void Clear();
  zemsdk::IBasesStateNotifier* Supervisor() const { return supervisor_; }
  uint32_t Limit() const { return limit_; }
  const std::vector<std::unique_ptr<TempStreamChunk>>& Chunks() const { return chunks_; }

 private:
  uint32_t limit_;
  uint32_t chunkSize_;
  std::string folder_;
  std::vector<std::unique_ptr<TempStreamChunk>> chunks_;
  zemsdk::IBasesStateNotifier* supervisor_;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
};

// The seven stream functions; each takes an ITempStreamSource* as value.
const ZemStreamCallbacks& TempStreamCallbacks();

}  // namespace bases_storage
