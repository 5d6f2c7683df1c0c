/*
 * Verifies update files against signatures through an ISignatureChecker, appending a readable
 * trail of each outcome to the caller's log string. Data arrives either as a FileContext, which
 * ReadContext reads into memory, or as a byte vector. It then takes one of two routes: a detached
 * signature carried in the FileInfo record is compared with a hash the checker computes, or the
 * checker validates the bytes itself against the record's index tag and position. Index files can
 * also be parsed with IndexFileReader, so that their public keys and their inlined files'
 * signatures reach the checker; the policy decides the order of those calls. Inlined records are
 * passed with a log note and are never read.
 */
#include <stdexcept>

#include "varno/base/md5.h"
#include "varno/base/paths.h"
#include "varno/base/xml_reader.h"
#include "varno/run/callbacks.h"
#include "varno/run/file_context.h"
#include "varno/run/signature_checker.h"

namespace VARNO {
namespace {

const char* kInlinedText = " inlined file's signature checked on index file signature check";

// Fills `bytes` from the context. On failure it appends the path and the result code text to the
// log, so callers can simply return false without adding a message of their own.
bool ReadContext(const FileContext& context, std::vector<uint8_t>& bytes, NoCaseString& log) {
  const UpdateResult r = context.read(bytes);
  if (isSuccess(r)) return true;
  log += NoCaseString(" signature check error, unable to read file '") + context.path() +
         "', result " + ResultCodeText(r);
  return false;
}

// Tag and position of a record: its index and place there; an index is
// checked against every registry.
void TagAndPosition(const FileInfo& record, uint32_t& tag, int32_t& position) {
  // An index gets tag 0 and position -1. Any other record passes its owning index's id and its
  // reserved field.
  tag = record.isIndex() ? 0 : record.indexId;
  position = record.isIndex() ? -1 : record.reserved;
}

}  // namespace

// Succeeds only when the checker's hash of the data equals `signature` byte for byte. A failed
// hash computation is logged differently from a mismatch.
bool CheckEmbeddedHash(const NoCaseString& name, const std::vector<uint8_t>& signature,
                       const uint8_t* data, size_t size, ISignatureChecker& checker,
                       NoCaseString& log) {
  std::vector<uint8_t> hash;
  if (!checker.calculateHash(data, size, name, hash)) {
    log += " hash calculation failed";
    return false;
  }
  if (hash == signature) {
    log += " embeded Nolt hash check succeeded";
    return true;
  }
  log += " embeded Nolt hash check failed";
  return false;
}

bool CheckStoredFileSignature(const FileContext& context, const FileInfo& record,
                              ISignatureChecker& checker, NoCaseString& log) {
  // Inlined records are not read at all; they are accepted here with a note and left to the check
  // of the index that holds them.
  if (record.isInlined()) {
    log += kInlinedText;
    return true;
  }
  std::vector<uint8_t> bytes;
  if (!ReadContext(context, bytes, log)) return false;
  // A non-index record carrying its own signature is checked by hash comparison. An index, or a
  // record without a signature, goes to the checker's data check.
  if (!record.isIndex() && !record.signature.empty()) {
    return CheckEmbeddedHash(record.fileName, record.signature, bytes.data(), bytes.size(), checker,
                             log);
  }
  uint32_t tag = 0;
  int32_t position = -1;
  TagAndPosition(record, tag, position);
  // `inside` reports whether the checker found the signature inside the data. This function
  // ignores it, unlike CheckFileData, which rejects an inside signature on non-index files.
  bool inside = false;
  return checker.checkData(bytes.data(), bytes.size(), record.fileName, tag, position, inside, log);
}

// The index reader over `bytes` as the listing `path`, handing what it finds
// to `checker`: the keys only, or the whole index.
void ReadListing(const NoCaseString& path, const std::vector<uint8_t>& bytes,
                 ISignatureChecker& checker, CallbackInterface& callbacks, Log& readerLog,
                 bool* damaged, bool keysOnly) {
  // `damaged` is cleared first, so an early return on empty bytes reports an undamaged listing.
  if (damaged != nullptr) *damaged = false;
  if (bytes.empty()) return;
  FileInfo listing(GetFileNameFromPath(path), "/", base, false);
  // The synthetic listing is named after the last path component, while its indexId is Crc32Update
  // over the full path. Two listings with the same file name in different folders therefore get
  // different ids.
  listing.indexId = Crc32Update(0, path.data(), path.size());
  IndexContents contents;
  try {
    IndexFileReader reader(nullptr, listing, contents, &checker, 0, callbacks, readerLog);
    const NoCaseString document(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    (void)(keysOnly ? reader.readPublicKeys(document) : reader.parse(document));
  } catch (const LAX::XmlException&) {
  } catch (const std::bad_alloc&) {
    // Out-of-memory is passed on to the caller instead of being recorded as a damaged listing.
    throw;
  } catch (const std::exception&) {
    // The XmlException handler comes first, so an XML error leaves `damaged` false. Any other
    // standard exception from the reader sets it.
    if (damaged != nullptr) *damaged = true;
  }
}

// Parses the whole index, so the reader hands each inlined file's signature to the checker. In
// CheckFileData it runs only after the index's own signature check has succeeded.
void CheckInlinedSignatures(const NoCaseString& path, const std::vector<uint8_t>& bytes,
                            ISignatureChecker& checker, CallbackInterface& callbacks,
                            Log& readerLog, bool* damaged) {
  ReadListing(path, bytes, checker, callbacks, readerLog, damaged, false);
}

// Takes one of three routes. Indexes, and unsigned records when hashes are not stored, get the
// checker's data check. All others have a hash computed and compared, either through the checker's
// lookup by tag and position or against the record's own signature. With storeHashes, a successful
// comparison also records hashes in the record's transaction.
bool CheckFileData(const std::vector<uint8_t>& bytes, FileInfo& record, ISignatureChecker& checker,
                   NoCaseString& log, int32_t policy, CallbackInterface& callbacks,
                   bool storeHashes, bool* damaged) {
  if (damaged != nullptr) *damaged = false;
  uint32_t tag = 0;
  int32_t position = -1;
  TagAndPosition(record, tag, position);
  const bool detached = !record.signature.empty();
  if (record.isIndex() || (!detached && !storeHashes)) {
    // Under kInsideForIndexesInlinedFirst an index is first checked with tag 0 and position -1. If
    // that check fails, control falls through to the general check below.
    if (record.isIndex() && policy == kInsideForIndexesInlinedFirst) {
      // Only the index's keys are read before its own signature holds; its
      // inlined files are read from proven bytes.
      const bool inlined = callbacks.configuration().indexSignatureMode != 2;
      const NoCaseString path = record.relativeUrlPath + record.fileName;
      // The reader's messages go to a throwaway log, so parsing does not add its output to the
      // caller's log.
      Log quiet;
      if (inlined) ReadListing(path, bytes, checker, callbacks, quiet, damaged, true);
      bool inside = false;
      if (checker.checkData(bytes.data(), bytes.size(), record.fileName, 0, -1, inside, log)) {
        if (inlined) CheckInlinedSignatures(path, bytes, checker, callbacks, quiet, damaged);
        return true;
      }
    }
    bool inside = false;
    if (!checker.checkData(bytes.data(), bytes.size(), record.fileName, tag, position, inside,
                           log)) {
      log += policy != kInsideNotAllowed ? " non-index or inside signature 5 failed"
                                         : " signature is valid, bug inside signature is disabled";
      return false;
    }
    // A signature outside the data is accepted for any record. An inside signature is accepted
    // only for an index, and only when the policy is not kInsideNotAllowed.
    if (!inside) return true;
    if (record.isIndex()) {
      if (policy != kInsideNotAllowed) return true;
      log += " inside signature is not allowed for current operation";
      return false;
    }
    log += " inside signature for non-index files is error";
    return false;
  }
  std::vector<uint8_t> hash;
  if (!checker.calculateHash(bytes.data(), bytes.size(), record.fileName, hash)) {
    log += " hash calculation failed";
    return false;
  }
  bool ok = false;
  // With no detached signature, the checker looks the hash up by the record's tag and position;
  // with one, the hash must equal it exactly.
  if (!detached) {
    ok = checker.checkHash(hash.data(), hash.size(), tag, position, log);
    log += ok ? " hash check succeeded" : " hash check failed";
  } else {
    ok = hash == record.signature;
    log += ok ? " embedded Nolt hash check succeeded" : " embedded Nolt hash check failed";
  }
  // Stored only on success. contentMd5 gets the 16-byte MD5 of the raw bytes, and extraBytes takes
  // the checker hash by move.
  if (ok && storeHashes) {
    uint8_t digest[16];
    CalculateMd5(bytes.data(), bytes.size(), digest);
    record.transaction.contentMd5.assign(digest, digest + 16);
    record.transaction.extraBytes = std::move(hash);
  }
  return ok;
}

// Like CheckFileData, but reads the bytes from the context first. Inlined records return true
// before any read, and `damaged` is reset even then.
bool CheckFileContextData(const FileContext& context, FileInfo& record, ISignatureChecker& checker,
                          NoCaseString& log, int32_t policy, CallbackInterface& callbacks,
                          bool storeHashes, bool* damaged) {
  if (damaged != nullptr) *damaged = false;
  if (record.isInlined()) {
    log += kInlinedText;
    return true;
  }
  std::vector<uint8_t> bytes;
  if (!ReadContext(context, bytes, log)) return false;
  return CheckFileData(bytes, record, checker, log, policy, callbacks, storeHashes, damaged);
}

}  // namespace VARNO
