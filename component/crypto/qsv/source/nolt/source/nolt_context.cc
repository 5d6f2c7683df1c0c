// Library initialisation, the two context kinds and the result texts.
#include <atomic>
#include <cstdlib>
#include <new>

#include "crypto/qsv/publisher/publisher_constants.h"
#include "nolt_internal.h"
#include "qsv/gost/gost01_ec.h"
#include "qsv/gost/gost12_ec.h"
#include "qsv/gost/gost94_hash.h"

using crypto::qsv::publisher::kNoltLegacySeed;
using crypto::qsv::publisher::kNoltBuiltinRegistryLegacy;
using crypto::qsv::publisher::kNoltBuiltinRegistryCurrent;

namespace nolt {
namespace {

// Holds the library's start-up flag, the result texts, the hash and verification functions, and
// the per-kind context method tables behind the exported C entry points. NOLT_Init sets the tree
// allocator and the flag. NOLT_CreateContext then builds a TD node, stores a pointer to
// kLegacyMethods or kCurrentMethods on it and runs that table's attach function. Later calls reach
// the table only through MethodsOf. A legacy context also owns a heap generator record and a
// verifier context, stored as pointer values. Its hash objects borrow the generator, and
// VerifyLegacy borrows the verifier. Hash objects put a NoltHashObject first, so their release
// function can free the whole struct.
std::atomic<bool> g_initialized{false};

struct Text {
  NOLT_RESULT code;
  const char* text;
};

// NOLT_ResultText searches this table in order. A code not listed here, NOLT_E_NO_MEMORY among
// them, gets the fallback text.
constexpr Text kTexts[] = {
    {NOLT_OK, "success"},
    {NOLT_E_NOT_INITIALIZED, "not initialized"},
    {NOLT_E_INVALID_PARAMETER, "Invalid parameter"},
    {NOLT_E_DATA_PROCESSING, "Data processing error"},
    {NOLT_E_UNKNOWN, "Unknown error"},
    {NOLT_E_CRYPTO_LIBRARY, "Crypto library error"},
    {NOLT_E_SIGNATURE_NOT_FOUND, "Signature is not found"},
    {NOLT_E_SIGNATURE_NOT_VALID, "Signature is not valid"},
    {NOLT_E_KEY_NOT_FOUND, "Key is not found"},
    {NOLT_E_REGISTRY_OBJECT_TYPE, "Invalid registry file object type"},
    {NOLT_E_REGISTRY_VERSION, "Invalid registry file version"},
    {NOLT_E_REGISTRY_INVALID, "Invalid registry file"},
    {NOLT_E_REGISTRY_READ, "Can not read registry file"},
    {NOLT_E_REGISTRY_OPEN, "Failed to open registry file"},
    {NOLT_E_REGISTRY_NOT_FOUND, "Registry is not found"},
    {NOLT_E_ANOTHER_BASE_REGISTRY, "Another base registry found"},
    {NOLT_E_REGISTRY_SET_NOT_INITIALIZED, "Registry set is not initialized"},
    {NOLT_E_HASH_NOT_FOUND, "Hash is not found"},
    {NOLT_E_OBJECT_HASH, "Failed to calculate object hash"},
    {NOLT_E_CALLBACK_READ, "Callback read error"},
    {NOLT_E_OBJECT_NOT_FOUND, "Object is not found"},
    {NOLT_E_INVALID_OBJECT_TYPE, "Invalid object type"},
    {NOLT_E_OBJECT_LIST, "Error while processing object list"},
    {NOLT_E_NOT_CHECKED, "Object has not been checked yet"},
    {NOLT_E_SIZE_INVALID, "Size is invalid"},
    {NOLT_E_PROPERTY_NOT_FOUND, "Property is not found"},
    {NOLT_E_INVALID_BUFFER, "Invalid buffer"},
    {NOLT_E_MORE_THAN_ONE_KEY, "More then one key"},
    {NOLT_E_REGISTRY_TO_MEMORY, "Failed to write registry to memory"},
    {NOLT_E_OPEN_FILE, "Failed to open file"},
    {NOLT_E_CREATE_SIGNATURE, "Failed to create signature"},
    {NOLT_E_OBJECT_NOT_INITIALIZED, "Object is not initialized"},
    {NOLT_E_OBJECT_NOT_EQUAL, "Object is not equal"},
    {NOLT_E_WRITE_REGISTRY_FILE, "Failed to write registry file"},
    {NOLT_E_CREATE_REGISTRY_FILE, "Failed to create registry file"},
    {NOLT_E_ANOTHER_SIGNATURE, "Another signature is found"},
};

// ---- Hash objects -----------------------------------------------------------

struct CurrentHash {
  // ops must stay the first member, because AsCurrent casts the NoltHashObject pointer handed to
  // callers back to the whole struct.
  NoltHashObject ops;
  uint8_t memory[GOST12_HASH_CONTEXT_SIZE];
  Gost12HashContext* ctx;
};

CurrentHash* AsCurrent(NoltHashObject* h) { return reinterpret_cast<CurrentHash*>(h); }

[[nodiscard]] NOLT_RESULT CurrentAdd(NoltHashObject* self, const void* data, size_t length) {
  return Gost12_HashUpdate(AsCurrent(self)->ctx, data, length) == GOST12_OK ? NOLT_OK
                                                                            : NOLT_E_CRYPTO_LIBRARY;
}

// `digest` must hold 32 bytes. The same function fills two slots of the ops table.
[[nodiscard]] NOLT_RESULT CurrentDigest(NoltHashObject* self, uint8_t* digest) {
  uint32_t length = 32;
  return Gost12_HashFinal(AsCurrent(self)->ctx, digest, &length) == GOST12_OK
             ? NOLT_OK
             : NOLT_E_CRYPTO_LIBRARY;
}

// Feeds a previous 32-byte digest into the running hash as ordinary data. LegacyChain works
// differently and restarts its hash from the digest.
[[nodiscard]] NOLT_RESULT CurrentChain(NoltHashObject* self, const uint8_t* digest,
                                       uint32_t length) {
  if (length != 32) return NOLT_E_CRYPTO_LIBRARY;
  return CurrentAdd(self, digest, length);
}

// Clears the hash state, then frees the whole allocation made by CreateCurrentHash.
void CurrentRelease(NoltHashObject* self) {
  if (self == nullptr) return;
  Gost12_HashClear(AsCurrent(self)->ctx);
  std::free(self);
}

[[nodiscard]] NOLT_RESULT CreateCurrentHash(TD_Node*, NoltHashObject** out) {
  auto* h = static_cast<CurrentHash*>(std::malloc(sizeof(CurrentHash)));
  if (h == nullptr) return NOLT_E_NO_MEMORY;
  uint32_t size = sizeof(h->memory);
  // The struct comes from malloc and is not zeroed. Gost12_HashInit sets up ctx inside the
  // embedded memory, and a failure frees the struct.
  if (Gost12_HashInit(h->memory, &size, 256, &h->ctx) != GOST12_OK) {
    std::free(h);
    return NOLT_E_CRYPTO_LIBRARY;
  }
  // The ops table is filled in this order: a function returning the 32-byte digest size, chain,
  // add, digest twice, and release.
  h->ops = {[](NoltHashObject*) -> uint32_t { return 32; },
            CurrentChain,
            CurrentAdd,
            CurrentDigest,
            CurrentDigest,
            CurrentRelease};
  *out = &h->ops;
  return NOLT_OK;
}

struct LegacyHash {
  NoltHashObject ops;
  Gost94HashContext ctx;
  Gost89SBox sbox;
  // Borrowed from the context's kGeneratorId value and not freed here. FreeLegacyState frees the
  // record, so a legacy hash object must not be used after its context is released or reattached.
  GostGeneratorRecord* generator;
};

LegacyHash* AsLegacy(NoltHashObject* h) { return reinterpret_cast<LegacyHash*>(h); }

// Clears the hash state and initialises it again. `start` is nullptr for a fresh hash, or the
// 32-byte digest to chain from.
[[nodiscard]] NOLT_RESULT LegacyStart(LegacyHash* h, const uint8_t* start) {
  if (Gost94_HashClear(&h->ctx) != GOST_LEGACY_OK) return NOLT_E_CRYPTO_LIBRARY;
  return Gost94_HashInit(&h->ctx, &h->sbox, h->generator, start) == GOST_LEGACY_OK
             ? NOLT_OK
             : NOLT_E_CRYPTO_LIBRARY;
}

[[nodiscard]] NOLT_RESULT LegacyAdd(NoltHashObject* self, const void* data, size_t length) {
  return Gost94_HashUpdate(&AsLegacy(self)->ctx, data, length) == GOST_LEGACY_OK
             ? NOLT_OK
             : NOLT_E_CRYPTO_LIBRARY;
}

[[nodiscard]] NOLT_RESULT LegacyDigest(NoltHashObject* self, uint8_t* digest) {
  return Gost94_HashFinal(&AsLegacy(self)->ctx, digest) == GOST_LEGACY_OK ? NOLT_OK
                                                                          : NOLT_E_CRYPTO_LIBRARY;
}

// Chaining restarts the hash with the given digest as its start value. Data added earlier is
// discarded.
[[nodiscard]] NOLT_RESULT LegacyChain(NoltHashObject* self, const uint8_t* digest,
                                      uint32_t length) {
  if (length != 32) return NOLT_E_CRYPTO_LIBRARY;
  return LegacyStart(AsLegacy(self), digest);
}

// The clear result is ignored, so release always frees the struct.
void LegacyRelease(NoltHashObject* self) {
  if (self == nullptr) return;
  static_cast<void>(Gost94_HashClear(&AsLegacy(self)->ctx));
  std::free(self);
}

// Fails when the context has no generator, which is the case for every context that is not a
// legacy one.
[[nodiscard]] NOLT_RESULT CreateLegacyHash(TD_Node* context, NoltHashObject** out) {
  void* generator = nullptr;
  if (!GetPointer(context, kGeneratorId, &generator) || generator == nullptr) {
    return NOLT_E_CRYPTO_LIBRARY;
  }
  // calloc zeroes the struct, so the context is in a known state before Gost94_HashClear.
  auto* h = static_cast<LegacyHash*>(std::calloc(1, sizeof(LegacyHash)));
  if (h == nullptr) return NOLT_E_NO_MEMORY;
  // The substitution box is copied from Gost89_TestHashParamSet and then expanded into its working
  // form.
  std::memcpy(h->sbox.rows, Gost89_TestHashParamSet, sizeof(h->sbox.rows));
  Gost89_ExpandSBox(&h->sbox);
  h->generator = static_cast<GostGeneratorRecord*>(generator);
  h->ops = {[](NoltHashObject*) -> uint32_t { return 32; },
            LegacyChain,
            LegacyAdd,
            LegacyDigest,
            LegacyDigest,
            LegacyRelease};
  // The ops table is set before the hash starts, but *out is written only after the start
  // succeeds.
  const NOLT_RESULT r = LegacyStart(h, nullptr);
  if (r != NOLT_OK) {
    std::free(h);
    return r;
  }
  *out = &h->ops;
  return NOLT_OK;
}

// ---- Verification -------------------------------------------------------------

uint32_t CoordinateSize(uint32_t algorithm) {
  // Gives the size of one number: the signature halves and each public-key coordinate are this
  // many bytes, so 2 * n matches EntrySize in the codec.
  if (algorithm >= 1 && algorithm <= 4) return 32;
  if (algorithm >= 100 && algorithm <= 102) return 64;
  return 0;
}

// Splits a signature or key into its algorithm and number bytes.
bool SplitAlgorithm(const uint8_t* data, uint32_t length, uint32_t* algorithm,
                    const uint8_t** numbers) {
  // A bare 64-byte value has no algorithm byte and is read as two 32-byte numbers on
  // GOST12_CURVE_TC26_256_A.
  if (length == 64) {
    *algorithm = GOST12_CURVE_TC26_256_A;
    *numbers = data;
    return true;
  }
  if (length < 1) return false;
  *algorithm = data[0];
  const uint32_t n = CoordinateSize(*algorithm);
  // The 2 * n bytes after the algorithm byte must all be present. For example, a 129-byte value
  // with algorithm 100 needs 128, and extra bytes are ignored.
  if (n == 0 || length - 1 < 2 * n) return false;
  *numbers = data + 1;
  return true;
}

// The signature and the key must name the same algorithm, bare 64-byte forms included, and the
// hash length must equal the coordinate size.
[[nodiscard]] NOLT_RESULT VerifyCurrent(TD_Node*, const uint8_t* signature,
                                        uint32_t signature_length, const uint8_t* hash,
                                        uint32_t hash_length, const uint8_t* key,
                                        uint32_t key_length) {
  uint32_t sig_alg = 0, key_alg = 0;
  const uint8_t* sig = nullptr;
  const uint8_t* point = nullptr;
  if (signature == nullptr || key == nullptr || hash == nullptr ||
      !SplitAlgorithm(signature, signature_length, &sig_alg, &sig) ||
      !SplitAlgorithm(key, key_length, &key_alg, &point) || sig_alg != key_alg) {
    return NOLT_E_SIGNATURE_NOT_VALID;
  }
  const uint32_t n = CoordinateSize(sig_alg);
  if (hash_length != n) return NOLT_E_SIGNATURE_NOT_VALID;
  // A fresh EC context is allocated for every call and freed on every path.
  void* memory = std::malloc(GOST12_EC_CONTEXT_SIZE);
  if (memory == nullptr) return NOLT_E_NO_MEMORY;
  uint32_t size = GOST12_EC_CONTEXT_SIZE;
  Gost12EcContext* ec = nullptr;
  NOLT_RESULT result = NOLT_E_CRYPTO_LIBRARY;
  if (Gost12_EcInit(memory, &size, sig_alg, 0, &ec) == GOST12_OK) {
    // If the key is rejected, the result stays NOLT_E_CRYPTO_LIBRARY, not
    // NOLT_E_SIGNATURE_NOT_VALID.
    if (Gost12_EcSetPublicKey(ec, point, 2 * n) == GOST12_OK) {
      result = Gost12_EcVerify(ec, hash, n, sig, 2 * n) == GOST12_OK ? NOLT_OK
                                                                     : NOLT_E_SIGNATURE_NOT_VALID;
    }
    static_cast<void>(Gost12_EcClear(ec));
  }
  std::free(memory);
  return result;
}

// Translates verifier codes into NOLT results, and any code not listed here becomes
// NOLT_E_CRYPTO_LIBRARY.
[[nodiscard]] NOLT_RESULT MapLegacy(int code) {
  switch (code) {
    case GOST_LEGACY_OK:
      return NOLT_OK;
    case GOST_LEGACY_NO_KEY:
      return NOLT_E_KEY_NOT_FOUND;
    case GOST_LEGACY_BAD_SIGNATURE:
      return NOLT_E_SIGNATURE_NOT_VALID;
    case 10:
      return NOLT_E_REGISTRY_OPEN;
    case 11:
    case 12:
      return NOLT_E_REGISTRY_READ;
    case GOST_LEGACY_NULL_ARGUMENT:
      return NOLT_E_INVALID_PARAMETER;
    case GOST_LEGACY_WRONG_SIZE:
      return NOLT_E_INVALID_BUFFER;
    default:
      return NOLT_E_CRYPTO_LIBRARY;
  }
}

// Uses the context's shared verifier. Only the first 64 bytes of the signature and the key are
// read.
[[nodiscard]] NOLT_RESULT VerifyLegacy(TD_Node* context, const uint8_t* signature,
                                       uint32_t signature_length, const uint8_t* hash,
                                       uint32_t hash_length, const uint8_t* key,
                                       uint32_t key_length) {
  void* verifier = nullptr;
  // Fails with KEY_NOT_FOUND when the context has no legacy verifier, as with a current context.
  if (!GetPointer(context, kLegacyVerifierId, &verifier) || verifier == nullptr) {
    return NOLT_E_KEY_NOT_FOUND;
  }
  if (signature == nullptr || hash == nullptr || key == nullptr || signature_length < 64 ||
      hash_length != 32 || key_length < 64) {
    return NOLT_E_SIGNATURE_NOT_VALID;
  }
  auto* ec = static_cast<Gost01EcContext*>(verifier);
  // The key record is zero-filled beyond the 64 copied key bytes.
  uint8_t record[GOST01_KEY_RECORD_SIZE] = {};
  std::memcpy(record, key, 64);
  if (Gost01_EcSetPublicKey(ec, record) != GOST_LEGACY_OK) return NOLT_E_SIGNATURE_NOT_VALID;
  const NOLT_RESULT result = MapLegacy(Gost01_EcVerify(ec, hash, signature));
  // Clearing the key afterwards keeps one call's key out of the next verification on this context.
  static_cast<void>(Gost01_EcClearKey(ec));
  return result;
}

// ---- Context kinds ------------------------------------------------------------

void FreeLegacyState(TD_Node* context) {
  // Frees whatever legacy state is present and removes both values. Missing values are skipped, so
  // this also cleans up after an AttachLegacy that stopped partway.
  void* p = nullptr;
  if (GetPointer(context, kLegacyVerifierId, &p) && p != nullptr) {
    static_cast<void>(Gost01_EcClear(static_cast<Gost01EcContext*>(p)));
    std::free(p);
  }
  p = nullptr;
  if (GetPointer(context, kGeneratorId, &p) && p != nullptr) {
    std::memset(p, 0, sizeof(GostGeneratorRecord));
    std::free(p);
  }
  // The values are removed after freeing, so a later GetPointer cannot return the freed pointers.
  TD_RemoveValue(context, nullptr, kGeneratorId);
  TD_RemoveValue(context, nullptr, kLegacyVerifierId);
}

// Seeds a new generator record from kNoltLegacySeed, creates the verifier on top of it and stores
// both on the context.
[[nodiscard]] NOLT_RESULT AttachLegacy(TD_Node* context) {
  auto* generator = static_cast<GostGeneratorRecord*>(std::calloc(1, sizeof(GostGeneratorRecord)));
  if (generator == nullptr) return NOLT_E_NO_MEMORY;
  std::memcpy(generator->state, kNoltLegacySeed, sizeof(generator->state));
  generator->position = 0;
  generator->reserved = 0;
  generator->seeded = 1;
  // Each pointer is stored as soon as it is allocated. After that, an early return leaves it
  // reachable, and FreeLegacyState in NOLT_CreateContext frees it.
  if (!SetPointer(context, kGeneratorId, generator)) {
    std::free(generator);
    return NOLT_E_NO_MEMORY;
  }
  auto* ec = static_cast<Gost01EcContext*>(std::calloc(1, sizeof(Gost01EcContext)));
  if (ec == nullptr) return NOLT_E_NO_MEMORY;
  if (!SetPointer(context, kLegacyVerifierId, ec)) {
    std::free(ec);
    return NOLT_E_NO_MEMORY;
  }
  // If this fails, the verifier is already attached and is freed by the caller's cleanup.
  if (Gost01_EcClear(ec) != GOST_LEGACY_OK ||
      Gost01_EcInit(ec, generator, nullptr) != GOST_LEGACY_OK) {
    return NOLT_E_NOT_INITIALIZED;
  }
  return NOLT_OK;
}

// Replaces the generator and verifier with fresh ones, so the generator starts again from the
// seed.
[[nodiscard]] NOLT_RESULT ReattachLegacy(TD_Node* context) {
  FreeLegacyState(context);
  return AttachLegacy(context);
}

// Frees the legacy state first, because TD_FreeNode only frees the tree.
[[nodiscard]] NOLT_RESULT ReleaseLegacy(TD_Node* context) {
  FreeLegacyState(context);
  TD_FreeNode(context, nullptr);
  return NOLT_OK;
}

// A current context owns no state outside its TD tree.
[[nodiscard]] NOLT_RESULT ReleaseCurrent(TD_Node* context) {
  TD_FreeNode(context, nullptr);
  return NOLT_OK;
}

// Serves as attach and reattach for current contexts.
[[nodiscard]] NOLT_RESULT Nothing(TD_Node*) { return NOLT_OK; }

[[nodiscard]] NOLT_RESULT LegacyVersion(const char** version) {
  if (version == nullptr) return NOLT_E_INVALID_PARAMETER;
  return Gost01_GetVersion(version) == GOST_LEGACY_OK ? NOLT_OK : NOLT_E_CRYPTO_LIBRARY;
}

[[nodiscard]] NOLT_RESULT CurrentVersion(const char** version) {
  if (version == nullptr) return NOLT_E_INVALID_PARAMETER;
  return Gost12_GetVersion(version) == GOST12_OK ? NOLT_OK : NOLT_E_CRYPTO_LIBRARY;
}

// Returns a pointer to the built-in registry image together with its size. The caller must not
// free the image.
[[nodiscard]] NOLT_RESULT LegacyBuiltin(const uint8_t** image, uint32_t* length) {
  if (image == nullptr || length == nullptr) return NOLT_E_INVALID_PARAMETER;
  *image = kNoltBuiltinRegistryLegacy;
  *length = sizeof(kNoltBuiltinRegistryLegacy);
  return NOLT_OK;
}

[[nodiscard]] NOLT_RESULT CurrentBuiltin(const uint8_t** image, uint32_t* length) {
  if (image == nullptr || length == nullptr) return NOLT_E_INVALID_PARAMETER;
  *image = kNoltBuiltinRegistryCurrent;
  *length = sizeof(kNoltBuiltinRegistryCurrent);
  return NOLT_OK;
}

}  // namespace

// Method table for legacy contexts. Its function order is release, two small lambdas, built-in
// registry, attach, reattach, codec lookup, hash creation and verification, followed by constants
// and the version query.
const NoltContextMethods kLegacyMethods = {ReleaseLegacy,
                                           [] { return 0u; },
                                           LegacyBuiltin,
                                           AttachLegacy,
                                           ReattachLegacy,
                                           [] { return 1u; },
                                           [] { return &kLegacyCodec; },
                                           CreateLegacyHash,
                                           VerifyLegacy,
                                           0x2A6E0001u,
                                           0x2A140002u,
                                           0x2A6E0002u,
                                           0x106E0003u,
                                           9,
                                           LegacyVersion};

// Method table for current contexts, laid out in the same order. Attach and reattach do nothing
// here, and the codec is kCurrentCodec.
const NoltContextMethods kCurrentMethods = {ReleaseCurrent,
                                            [] { return 1u; },
                                            CurrentBuiltin,
                                            Nothing,
                                            Nothing,
                                            [] { return 2u; },
                                            [] { return &kCurrentCodec; },
                                            CreateCurrentHash,
                                            VerifyCurrent,
                                            0x2A6E0004u,
                                            0x2A140003u,
                                            0x2A6E0005u,
                                            0x106E0006u,
                                            10,
                                            CurrentVersion};

// The acquire load pairs with the release store in NOLT_Init.
bool Initialized() { return g_initialized.load(std::memory_order_acquire); }

// Reads the table pointer stored by value under kMethodsId. It returns null for a null context, a
// missing value or an address that is not one of the two tables.
const NoltContextMethods* MethodsOf(TD_Node* context) {
  if (context == nullptr) return nullptr;
  TD_Value* v = TD_FindValue(context, nullptr, kMethodsId);
  if (v == nullptr) return nullptr;
  uintptr_t address = 0;
  // A zero return from TD_GetValue is treated as failure.
  if (TD_GetValue(v, &address, sizeof(address)) == 0) return nullptr;
  const auto* methods = reinterpret_cast<const NoltContextMethods*>(address);
  // Only the library's own tables are trusted as code pointers.
  return methods == &kLegacyMethods || methods == &kCurrentMethods ? methods : nullptr;
}

}  // namespace nolt

using namespace nolt;

extern "C" {

// Returns a static string, so the caller must not free it.
const char* NOLT_ResultText(NOLT_RESULT code) {
  for (const Text& t : kTexts) {
    if (t.code == code) return t.text;
  }
  return "Unexpected error";
}

// Must be called before contexts are created. It routes all TD allocations through malloc and
// free. Calling it again sets the same allocator again.
NOLT_RESULT NOLT_Init(void) {
  if (TD_SetAllocator(std::malloc, std::free) != 1) return NOLT_E_INVALID_PARAMETER;
  g_initialized.store(true, std::memory_order_release);
  return NOLT_OK;
}

// Does nothing. The initialised flag stays set, so contexts can still be created afterwards.
NOLT_RESULT NOLT_Deinit(void) { return NOLT_OK; }

// Kind 0 creates a legacy context and kind 1 a current one. Any other kind, or calling before
// NOLT_Init, returns null.
NOLT_Context* NOLT_CreateContext(uint32_t kind) {
  if (!Initialized() || kind > 1) return nullptr;
  const NoltContextMethods* methods = kind == 1 ? &kCurrentMethods : &kLegacyMethods;
  TD_Node* root = TD_CreateNode(nullptr, nullptr, kContextRootId, nullptr, 0);
  if (root == nullptr) return nullptr;
  // The table pointer is stored first, so attach runs on a node that already identifies its kind.
  if (TD_AddValue(root, nullptr, kMethodsId, TD_BY_VALUE(methods), 0) == nullptr ||
      methods->attach(root) != NOLT_OK) {
    // Only legacy attach leaves heap state behind on failure, so only kind 0 needs FreeLegacyState
    // before the node is freed.
    if (kind == 0) FreeLegacyState(root);
    TD_FreeNode(root, nullptr);
    return nullptr;
  }
  return root;
}

// Releasing null is not an error. A node without a recognised table is freed as a plain tree.
NOLT_RESULT NOLT_ReleaseContext(NOLT_Context* context) {
  if (!Initialized()) return NOLT_E_NOT_INITIALIZED;
  if (context == nullptr) return NOLT_OK;
  const NoltContextMethods* methods = MethodsOf(context);
  if (methods == nullptr) {
    TD_FreeNode(context, nullptr);
    return NOLT_OK;
  }
  return methods->releaseContext(context);
}

// Returns 0 for a null context or one with no recognised table. Otherwise it returns the table's
// getKind result. This call does not check initialisation.
uint32_t NOLT_GetContextKind(NOLT_Context* context) {
  const NoltContextMethods* methods = MethodsOf(context);
  return methods == nullptr ? 0 : methods->getKind();
}

// The version string comes from the crypto library for the context's kind, GOST 2001 for legacy
// and GOST 2012 for current.
NOLT_RESULT NOLT_GetCryptoVersion(NOLT_Context* context, const char** version) {
  if (!Initialized()) return NOLT_E_NOT_INITIALIZED;
  const NoltContextMethods* methods = MethodsOf(context);
  if (methods == nullptr) return NOLT_E_INVALID_PARAMETER;
  return methods->getCryptoVersion(version);
}

}  // extern "C"
