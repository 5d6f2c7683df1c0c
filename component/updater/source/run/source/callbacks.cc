/*
 * Resolves the folders an updater run works in and builds per-file folders beneath them. The
 * folder getters expand a template through ExpandFolderPath. For the fixed folders, the first
 * non-empty result is stored in a member slot under cacheMutex_, so later calls skip the
 * expansion. The per-pass rollback and recovery folders are expanded anew on each call. The free
 * functions join a file's path beneath one of these roots and return an empty string whenever a
 * part fails to canonize, which callers read as "no folder".
 */
#include "varno/run/callbacks.h"

#include "varno/base/paths.h"
#include "varno/base/text_ops.h"
#include "varno/run/temp_file_cache.h"

namespace VARNO {
namespace {

// Pass kind 1 maps to the retranslation subfolder; every other value, 0 included, maps to the
// update one.
const char* PassFolder(uint8_t passKind) { return passKind == 1 ? "retranslation/" : "update/"; }

}  // namespace

// Strips the tail's leading slash and appends it to the root, so root "r/" and tail "/a/b/" give
// "r/a/b/". Three cases give an empty string: an empty root, a tail that fails to canonize on its
// own, or a joined path that fails.
NoCaseString JoinBeneath(const NoCaseString& root, NoCaseString tail) {
  RemoveLeadingSlash(tail);
  // An empty tail skips its own check, which leaves the root alone to be canonized.
  if (root.empty() || (!tail.empty() && !CanonizeFolderPath(tail))) return NoCaseString();
  NoCaseString joined = root + tail;
  return CanonizeFolderPath(joined) ? joined : NoCaseString();
}

// A fresh default resolver is built for each call; nothing is kept between lookups.
bool CallbackInterface::resolve(const Address& address, SockAddrList& out) {
  DefaultHostResolver resolver;
  return resolver.resolve(address, out);
}

// A failed expansion gives an empty string, never a partly expanded text.
NoCaseString CallbackInterface::expandFolder(NoCaseString text) {
  if (!ExpandFolderPath(text, this)) return NoCaseString();
  return text;
}

// The slot is filled only while it is empty, so an empty (failed) expansion is tried again on the
// next call. The lock keeps concurrent first calls from expanding into the same slot at once.
const NoCaseString& CallbackInterface::cached(NoCaseString& slot, const NoCaseString& text) {
  std::lock_guard<std::mutex> lock(cacheMutex_);
  if (slot.empty()) slot = expandFolder(text);
  return slot;
}

NoCaseString CallbackInterface::productFolder(uint8_t passKind) {
  if (passKind == 1) return retranslationProductFolder();
  NoCaseString value;
  // Without a DataFolder environment variable, the literal template is left for ExpandFolderPath
  // to resolve.
  if (!environmentVariable("DataFolder", value)) value = "%DataFolder%";
  return cached(updateProductFolder_, value);
}

// The retranslation folder comes from configuration and has its own slot, separate from the update
// product folder.
NoCaseString CallbackInterface::retranslationProductFolder() {
  return cached(retranslationProductFolder_, configuration().retranslationFolder);
}

NoCaseString CallbackInterface::baseFolder() {
  NoCaseString value;
  // Same fallback as the product folder: the template is expanded when the environment variable is
  // absent.
  if (!environmentVariable("BaseFolder", value)) value = "%BaseFolder%";
  return cached(baseFolder_, value);
}

NoCaseString CallbackInterface::workFolder() {
  return cached(workFolder_, configuration().workFolder);
}

NoCaseString CallbackInterface::temporaryFolder() {
  const NoCaseString work = workFolder();
  // An empty work folder gives an empty result and leaves the slot unfilled, so a later call can
  // still succeed.
  if (work.empty()) return work;
  return cached(temporaryFolder_, work + "temporaryFolder/");
}

NoCaseString CallbackInterface::rollbackFolder(uint8_t passKind) {
  // Not cached. For example, pass 0 gives workFolder() + "update/rollback/", which is expanded on
  // every call.
  return expandFolder(workFolder() + PassFolder(passKind) + "rollback/");
}

NoCaseString CallbackInterface::rollbackTemporaryFolder(uint8_t passKind) {
  // Built on temporaryFolder(), so it depends on the work folder being resolvable.
  return expandFolder(temporaryFolder() + PassFolder(passKind) + "rollbackTemporary/");
}

NoCaseString CallbackInterface::recoveryFolder(uint8_t passKind) {
  return expandFolder(workFolder() + PassFolder(passKind) + "recovery/");
}

NoCaseString CallbackInterface::recoveryTemporaryFolder(uint8_t passKind) {
  return expandFolder(temporaryFolder() + PassFolder(passKind) + "recoveryTemporary/");
}

NoCaseString CallbackInterface::rollbackFolderIfKept(uint8_t passKind) {
  // Any non-zero keepRollback yields the folder; zero yields an empty string.
  return configuration().keepRollback != 0 ? rollbackFolder(passKind) : NoCaseString();
}

NoCaseString CallbackInterface::recoveryFolderIfKept(uint8_t passKind) {
  // Same rule as rollbackFolderIfKept, driven by keepRecovery.
  return configuration().keepRecovery != 0 ? recoveryFolder(passKind) : NoCaseString();
}

ClientIdentity CallbackInterface::clientIdentity() {
  ClientIdentity identity;
  identity.identity = configuration().updaterIdentityString();
  return identity;
}

// Keeps one cache per file record. The first call creates a temp-file cache and stores it in the
// transaction's shared object; later calls return that same object.
std::shared_ptr<ICachedFileSource> CallbackInterface::getFileCache(FileInfo& file, Log& log) {
  auto& holder = file.transaction.sharedObject;
  // Records keep only caches made here, so the stored pointer is one.
  if (holder) return std::static_pointer_cast<ICachedFileSource>(holder);
  auto cache = CreateTempFileAsCache(file, *this, log);
  holder = cache;
  return cache;
}

NoCaseString GetFileLocalFolder(CallbackInterface& callbacks, const FileInfo& file,
                                uint8_t passKind) {
  // The retranslation pass (kind 1) places files by their server-relative path; other kinds use
  // the local path.
  NoCaseString tail = passKind == 1 ? file.relativeUrlPath : file.localPath;
  // An absolute local path (the index reader expands %...% values) names the
  // folder itself; anything relative stays beneath the product folder.
  if (passKind == 0 && IsAbsolutePath(tail))
    return CanonizeFolderPath(tail) ? tail : NoCaseString();
  // Covers relative local paths and every retranslation path; an empty product folder yields an
  // empty result.
  return JoinBeneath(callbacks.productFolder(passKind), tail);
}

NoCaseString GetFileTemporaryFolder(CallbackInterface& callbacks, const FileInfo& file,
                                    const SourceList* sources) {
  // The configured temporary folder is the default root.
  NoCaseString root = callbacks.temporaryFolder();
  // When the first source has type kSourceLocalTrusted, its URL replaces the root, so files are
  // looked for where that source holds them. A URL that fails to canonize gives no folder.
  if (sources != nullptr && sources->size() != 0 &&
      sources->sources().front().type == kSourceLocalTrusted) {
    root = sources->sources().front().url;
    if (!CanonizeFolderPath(root)) return NoCaseString();
  }
  return JoinBeneath(root, file.relativeUrlPath);
}

}  // namespace VARNO
