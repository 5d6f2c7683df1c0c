// Signature checkers: how the updater core proves that an index or a file
// comes from the publisher. The core talks to an ISignatureChecker made by
// the task layer's ISignatureCheckerFactory; CreateSignature6Checker makes
// the checker over the key-management library's registries.
//
// A checker answers false (never throws) for bad input and explains in the
// log text it is given; one that cannot decide (no registry, unreadable
// block) answers "not valid". One thread at a time uses a checker; parallel
// work uses clones.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "oxa/io.h"
#include "varno/base/log.h"
#include "varno/base/nocase_string.h"
#include "varno/formats/yield.h"
#include "varno/index/index_reader.h"

namespace VARNO {

class ISignatureChecker : public IRegistrySink {
 public:
  virtual ~ISignatureChecker() = default;
  virtual std::unique_ptr<ISignatureChecker> clone() const = 0;
  // The registry's index; 0 when refused.
  virtual uint32_t addRegistryImage(const uint8_t* data, size_t size, uint32_t tag) = 0;
  // `tag` is the listing index's id (0 for an index itself); `position` the
  // entry's place in a sorted registry, -1 for any. `inside` tells whether
  // a signature embedded in the data verified (true) or a registry hash
  // list held its hash (false).
  virtual bool checkStream(oxa::IIO* stream, const NoCaseString& name, uint32_t tag,
                           int32_t position, bool& inside, NoCaseString& log) = 0;
  virtual bool checkData(const uint8_t* data, size_t size, const NoCaseString& name, uint32_t tag,
                         int32_t position, bool& inside, NoCaseString& log) = 0;
  virtual bool checkHash(const uint8_t* hash, size_t size, uint32_t tag, int32_t position,
                         NoCaseString& log) = 0;
  virtual bool calculateHash(const uint8_t* data, size_t size, const NoCaseString& name,
                             std::vector<uint8_t>& hash) = 0;
  // Offset of the signature block; 0 when none.
  virtual size_t findSignatureBlock(const uint8_t* data, size_t size) const = 0;

  void addRegistry(const uint8_t* data, size_t size, uint32_t tag) override {
    (void)addRegistryImage(data, size, tag);
  }
};

class ISignatureCheckerFactory {
 public:
  virtual ~ISignatureCheckerFactory() = default;
  virtual std::unique_ptr<ISignatureChecker> create(uint32_t mode) = 0;
  virtual NoCaseString description() const = 0;
};

// Offset of the first complete block marker (0D 0A 3A 21 for the current
// signature type, 0D 0A 3B 3A for type 0); 0 when none.
size_t FindSignatureBlock(const uint8_t* data, size_t size, int signatureType);

}  // namespace VARNO

namespace VARNO {

class CallbackInterface;
class FileContext;

enum class SignatureType : int32_t { gost2001 = 0, gost2012 = 1 };

// The checker over the key-management library's registries. Mode 1 refuses
// registries that carry the publisher's own key of the checker's type.
// Throws std::bad_alloc when its registry list cannot be created.
std::unique_ptr<ISignatureChecker> CreateSignature6Checker(uint32_t mode, SignatureType type,
                                                           IYieldCpuContext& yield, Log& log);

// Who may sign with a signature inside the data: 0 nobody, 1 indexes, 2
// indexes whose inlined files are checked first.
enum InsidePolicy : int32_t {
  kInsideNotAllowed = 0,
  kInsideForIndexes = 1,
  kInsideForIndexesInlinedFirst = 2
};

bool CheckEmbeddedHash(const NoCaseString& name, const std::vector<uint8_t>& signature,
                       const uint8_t* data, size_t size, ISignatureChecker& checker,
                       NoCaseString& log);
bool CheckStoredFileSignature(const FileContext& context, const FileInfo& record,
                              ISignatureChecker& checker, NoCaseString& log);
// `damaged` (may be null) is set when an index's inlined files could not be
// read as an index: callers report 22 then, else 17.
bool CheckFileData(const std::vector<uint8_t>& bytes, FileInfo& record, ISignatureChecker& checker,
                   NoCaseString& log, int32_t policy, CallbackInterface& callbacks,
                   bool storeHashes, bool* damaged);
bool CheckFileContextData(const FileContext& context, FileInfo& record, ISignatureChecker& checker,
                          NoCaseString& log, int32_t policy, CallbackInterface& callbacks,
                          bool storeHashes, bool* damaged);
void CheckInlinedSignatures(const NoCaseString& path, const std::vector<uint8_t>& bytes,
                            ISignatureChecker& checker, CallbackInterface& callbacks,
                            Log& readerLog, bool* damaged);

}  // namespace VARNO
