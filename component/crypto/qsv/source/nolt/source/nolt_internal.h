// Internal records of the Nolt library: the operation tables of the two
// context kinds, the signature-block codec, hash objects and the helpers the
// list, hashing and block code share.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto/qsv/nolt/nolt.h"

namespace nolt {

using Bytes = std::vector<uint8_t>;

// Ids of nodes and values.
constexpr uint32_t kContextRootId = 0x01150000u;
constexpr uint32_t kMethodsId = 0x12820001u;
constexpr uint32_t kGeneratorId = 0x2A3C0001u;
constexpr uint32_t kLegacyVerifierId = 0x2A3C0002u;
constexpr uint32_t kListRootId = 0x01000000u;
constexpr uint32_t kStatusId = 0x09280001u;
constexpr uint32_t kSizeId = 0x090B0001u;
constexpr uint32_t kReaderId = 0x2A0B0002u;
constexpr uint32_t kCallerId = 0x2A0B0003u;
constexpr uint32_t kUserPropertyBase = 0x2A5A0000u;
constexpr uint32_t kAddendumBase = 0x2A640000u;
constexpr uint32_t kObjectType = 0x2A;

// A hash in progress. Digest operations write exactly hashSize bytes.
struct NoltHashObject {
  uint32_t (*hashSize)(NoltHashObject* self);
  NOLT_RESULT (*chainFrom)(NoltHashObject* self, const uint8_t* digest, uint32_t length);
  NOLT_RESULT (*addData)(NoltHashObject* self, const void* data, size_t length);
  NOLT_RESULT (*snapshotDigest)(NoltHashObject* self, uint8_t* digest);
  NOLT_RESULT (*finalDigest)(NoltHashObject* self, uint8_t* digest);
  void (*releaseHash)(NoltHashObject* self);
};

// Signature-block operations of a kind.
struct NoltSignatureCodec {
  // Position of the first full marker (answers 4) or of a 1-3 byte marker
  // tail ending the range (answers its length); 0 when there is neither.
  uint32_t (*findMarker)(const uint8_t* data, uint32_t length, uint32_t* start);
  NOLT_RESULT (*findLastBlock)
  (const uint8_t* data, uint32_t length, uint32_t* start, uint32_t* block_length);
  NOLT_RESULT (*makeBlock)
  (const uint8_t* signature, uint32_t length, uint8_t* out, uint32_t out_length);
  NOLT_RESULT (*readFirstSignature)
  (const uint8_t* block, uint32_t length, uint8_t* out, uint32_t out_length);
  NOLT_RESULT (*makeMultiBlock)(TD_Node* list, uint8_t** block, uint32_t* length);
  NOLT_RESULT (*parseBlock)(const uint8_t* block, uint32_t length, TD_Node* list);
  NOLT_RESULT (*checkBlock)(const uint8_t* data, uint32_t available, uint32_t* block_length);
  uint32_t signatureLength;
  uint32_t blockLength;
};

struct NoltContextMethods {
  NOLT_RESULT (*releaseContext)(TD_Node* context);
  uint32_t (*getKind)();
  NOLT_RESULT (*getBuiltinRegistry)(const uint8_t** image, uint32_t* length);
  NOLT_RESULT (*attach)(TD_Node* context);
  NOLT_RESULT (*reattach)(TD_Node* context);
  uint32_t (*getFormatVersion)();
  const NoltSignatureCodec* (*getCodec)();
  NOLT_RESULT (*createHashObject)(TD_Node* context, NoltHashObject** out);
  NOLT_RESULT (*verifySignature)
  (TD_Node* context, const uint8_t* signature, uint32_t signature_length, const uint8_t* hash,
   uint32_t hash_length, const uint8_t* key, uint32_t key_length);
  uint32_t signedHashPropertyId;
  uint32_t hashPropertyId;
  uint32_t signatureBlockPropertyId;
  uint32_t signatureOffsetPropertyId;
  uint32_t modePropertyNumber;
  NOLT_RESULT (*getCryptoVersion)(const char** version);
};

extern const NoltContextMethods kLegacyMethods;
extern const NoltContextMethods kCurrentMethods;
extern const NoltSignatureCodec kLegacyCodec;
extern const NoltSignatureCodec kCurrentCodec;

bool Initialized();
// The context's operation table, or null.
const NoltContextMethods* MethodsOf(TD_Node* context);

// 6-bit text encoding with the publisher's alphabet.
uint32_t EncodedLength(uint32_t bytes);
void Encode6(const uint8_t* data, uint32_t length, uint8_t* out);
// Decodes up to the first character outside the alphabet; false when the
// text length leaves a remainder of 1 modulo 4.
bool Decode6(const uint8_t* text, uint32_t length, Bytes* out);

// Object helpers.
bool IsObjectId(uint32_t id);
inline uint32_t KindOf(uint32_t id) { return (id >> 16) & 0xFFu; }
inline uint16_t IndexOf(uint32_t id) { return static_cast<uint16_t>(id & 0xFFFFu); }
inline uint32_t ObjectId(uint32_t kind, uint16_t index) {
  return (kObjectType << 24) | (kind << 16) | index;
}
// A free 16-bit index among `used` by the digit search; false when none.
bool FreeIndex(const std::vector<uint16_t>& used, uint16_t* index);
// A free index for a new child of `parent` with the id's type, group and
// array flag (nodes at any depth below the parent count).
bool FreeChildIndex(TD_Node* parent, uint32_t id, uint16_t* index);
// A free index for a new value of `node` with the id's type, group and flag.
bool FreeValueIndex(TD_Node* node, uint32_t id, uint16_t* index);

// Pointer-wide values held in byte blocks.
bool GetPointer(TD_Node* node, uint32_t id, void** out);
bool SetPointer(TD_Node* node, uint32_t id, const void* value);
bool GetU32(TD_Node* node, uint32_t id, uint32_t* out);
bool SetU32(TD_Node* node, uint32_t id, uint32_t value);
bool GetBlock(TD_Node* node, uint32_t id, Bytes* out);
bool SetBlock(TD_Node* node, uint32_t id, const void* data, uint32_t size);

// Records `result` as the list's last result (for calls that answer with
// something else); Record also returns it.
void RecordStatus(TD_Node* list, NOLT_RESULT result);
[[nodiscard]] NOLT_RESULT Record(TD_Node* list, NOLT_RESULT result);

// Hash of an object (cached in its hash property).
[[nodiscard]] NOLT_RESULT ObjectHash(TD_Node* context, TD_Node* object, Bytes* hash);
// Hash around the embedded block of a reader or buffer object.
[[nodiscard]] NOLT_RESULT HashAroundBlock(TD_Node* context, TD_Node* object, Bytes* digest,
                                          Bytes* block, uint64_t* offset);

// Verifies the embedded signature of a reader or buffer object with each key
// (child node values of `keys`) in turn.
[[nodiscard]] NOLT_RESULT VerifyWithKeys(TD_Node* context, const NoltContextMethods* m,
                                         TD_Node* object, TD_Node* keys);
// Every byte of a reader or buffer object (through its reader when it has
// one), at most `limit`.
[[nodiscard]] NOLT_RESULT ReadObjectBytes(TD_Node* object, uint32_t limit, Bytes* out);

// Working copies for checks and preparations: a new list holding a copy of
// every child of `list`, each object copy pointing back to its original
// (property kOriginalId). Null when the copy cannot be made.
constexpr uint32_t kOriginalId = 0x124B0001u;
constexpr uint32_t kRegistryTypeId = 0x091E0001u;
TD_Node* MakeWorkingCopy(TD_Node* list);
// Copies statuses and registry types of the working copies back to the
// caller's objects (matched by id); an object whose copy is gone or has no
// status loses its status.
void CopyBackStatuses(TD_Node* working, TD_Node* list);
// Sets every object's status (a failure before any object was looked at).
void SetAllStatuses(TD_Node* list, NOLT_RESULT status);

// malloc'd copy of `bytes` into *out; false when memory runs out.
bool HandOut(const Bytes& bytes, uint8_t** out, uint32_t* length);

}  // namespace nolt
