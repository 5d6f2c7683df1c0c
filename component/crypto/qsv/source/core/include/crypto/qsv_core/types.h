// Conventions shared by the whole signature core: byte spans, owned buffers,
// result codes, verification status flags with their severity order, the
// reference-counted library initialisation and the platform hooks.
// The core is C-style: no exception leaves an entry point, every entry point
// returns a code, and whatever an entry point creates is released by its free
// function. Nothing here locks; only the initialisation counter is shared
// between threads, and it is atomic.
#pragma once

#include <cstddef>
#include <cstdint>

// A view of bytes owned elsewhere; parsed structures are spans into the
// caller's buffer. Never frees what it points at.
struct QSV_Span {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
};

// A heap buffer taken from QSV_Platform_Alloc; QSV_Buffer_Free resets it.
struct QSV_Buffer {
  uint8_t* data = nullptr;
  uint32_t length = 0;
};

// Core result codes: 0 (or positive where stated) success, negative failure.
enum : int32_t {
  QSV_OK = 0,
  QSV_E_NOT_INITIALIZED = -1,
  QSV_E_WRONG_STATE = -2,
  QSV_E_BAD_ARGUMENT = -3,
  QSV_E_MALFORMED = -4,
  QSV_E_UNSUPPORTED_DIGEST = -5,
  QSV_E_ROOT_NOT_SELF_SIGNED_CA = -6,
  QSV_E_NO_MEMORY = -7,
  QSV_E_NOT_FOUND = -8,
  QSV_E_READ_PAST_END = -9,
  QSV_E_NOT_LISTED = -11,
  QSV_E_CRYPTO = -12,
  QSV_E_SIGNATURE = -13,
  QSV_E_READ_CALLBACK = -16,
  QSV_E_NOT_TRUSTED = -17,
  QSV_E_ATTRIBUTE_MISMATCH = -18,
  QSV_E_REVOCATION_DB_MISSING = -19,
  QSV_E_REVOCATION_DB_DUPLICATE = -20,
  QSV_E_ALIGNMENT = -21,
};

// Codes of the ASN.1 layer (DER readers return 1/0; structure parsers these).
enum : int32_t {
  QSV_ASN1_OK = 0,
  QSV_ASN1_COUNT_MISMATCH = 1,
  QSV_ASN1_MALFORMED = 2,
  QSV_ASN1_BAD_ARGUMENT = 3,
  QSV_ASN1_NO_MEMORY = 4,
  QSV_ASN1_CRITICAL_EXTENSION = 5,
  QSV_ASN1_MISMATCH = 6,
};

// Turns an ASN.1 layer code into a core result code (2 to -4, 3 to -3, 4 to -7).
[[nodiscard]] int32_t QSV_Asn1ToResult(int32_t asn1Code);

// Verification status flags (a 32-bit set); the names are those the service prints.
enum QSV_StatusFlag : uint32_t {
  QSV_None = 0,
  QSV_Signed = 0x1,
  QSV_Trusted = 0x2,
  QSV_Embedded = 0x4,
  QSV_Catalog = 0x8,
  QSV_RevocationCheckSkipped = 0x10,
  QSV_CounterSignatureUsed = 0x20,
  QSV_SignatureValueNotMatched = 0x100,
  QSV_MalformedContent = 0x200,
  QSV_IncompleteChain = 0x400,
  QSV_Revoked = 0x800,
  QSV_Expired = 0x1000,
  QSV_InvalidExtension = 0x2000,
  QSV_UnconsumedCriticalExtension = 0x4000,
  QSV_InvalidUsage = 0x8000,
  QSV_InvalidIssuer = 0x10000,
  QSV_InvalidBasicContraints = 0x20000,
  QSV_InvalidPurpose = 0x40000,
};

// Severity rank of a flag set, 0 (best) to 9 (empty set).
uint32_t QSV_StatusRank(uint32_t flags);
// True when a is strictly better than b (equal ranks keep the earlier result).
bool QSV_StatusBetter(uint32_t a, uint32_t b);
// Union of both sets; Trusted survives only when both have it.
uint32_t QSV_StatusCombine(uint32_t a, uint32_t b);
// Combines a counter-signature status into a signature status: a non-empty
// counter-signature status gains CounterSignatureUsed first.
uint32_t QSV_StatusCombineCounterSignature(uint32_t signature, uint32_t counterSignature);

// Platform hooks: memory and the atomic counter.
void* QSV_Platform_Alloc(size_t size);  // null for size 0
void QSV_Platform_Free(void* pointer);
int32_t QSV_Platform_AtomicLoad(const int32_t* counter);
int32_t QSV_Platform_AtomicIncrement(int32_t* counter);
int32_t QSV_Platform_AtomicDecrement(int32_t* counter);

// Library initialisation (reference counted, process wide).
[[nodiscard]] int32_t QSV_Init();
[[nodiscard]] int32_t QSV_Deinit();
bool QSV_IsInitialized();
[[nodiscard]] int32_t QSV_GetCryptoModuleVersion(const char** text);

// Spans.
bool QSV_Span_Equal(QSV_Span a, QSV_Span b);
// True when b is at least as long as a and begins with a's bytes.
bool QSV_Span_PrefixMatch(QSV_Span a, QSV_Span b);
// 0 for equal spans, 6 (identifier mismatch) otherwise: the parsers' comparison.
int32_t QSV_Span_Compare(QSV_Span a, QSV_Span b);

// Owned buffers.
[[nodiscard]] int32_t QSV_Buffer_Copy(const uint8_t* data, uint32_t length, QSV_Buffer* out);
void QSV_Buffer_Free(QSV_Buffer* buffer);

// Doubly linked ring with one sentinel; elements released by the list's
// release function (or kept when it is null) as nodes are removed.
struct QSV_ListNode;
struct QSV_List;
using QSV_ReleaseFn = void (*)(void* element);
[[nodiscard]] int32_t QSV_List_Create(QSV_ReleaseFn release, QSV_List** out);
void QSV_List_Free(QSV_List* list);
void QSV_List_Clear(QSV_List* list);
uint32_t QSV_List_Count(const QSV_List* list);
QSV_ListNode* QSV_List_First(const QSV_List* list);
QSV_ListNode* QSV_List_End(const QSV_List* list);
QSV_ListNode* QSV_List_Next(const QSV_ListNode* node);
QSV_ListNode* QSV_List_Previous(const QSV_ListNode* node);
void* QSV_List_Element(const QSV_ListNode* node);
// On failure (-7) the element stays the caller's.
[[nodiscard]] int32_t QSV_List_InsertBefore(QSV_List* list, QSV_ListNode* before, void* element);
void QSV_List_Remove(QSV_List* list, QSV_ListNode* node);
[[nodiscard]] int32_t QSV_List_PushBack(QSV_List* list, void* element);
[[nodiscard]] int32_t QSV_List_PushFront(QSV_List* list, void* element);
// Pops hand the element to the caller (not released); null on an empty list.
void* QSV_List_PopBack(QSV_List* list);
void* QSV_List_PopFront(QSV_List* list);
// Moves every node of from to the end of to.
void QSV_List_Splice(QSV_List* to, QSV_List* from);
