// Nolt: the key-management library with which the updater decides whether
// downloaded files and indexes come from the publisher. This header holds the
// library: initialisation, the two context kinds, parameter lists and their
// objects, signature blocks and object hashing, registries with the registry
// set of a context, and object checks against that set.
//
// Flat C interface: every entry point returns a result code (or null / 0 for
// those that return an object or index); nothing is thrown or logged. Every
// buffer handed to the caller comes from malloc and is released with free.
// Contexts and lists are typed-data trees (crypto/qsv/typed_data/td_tree.h).
//
// Thread rules: no locks, no threads. The allocation pair is process-wide;
// a context or a list is used by one thread at a time.
//
// Pointer-holding properties (data references, reader callbacks, caller
// values) are pointer-wide: 4 bytes on 32-bit ARM, 8 on a 64-bit host.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "crypto/qsv/typed_data/td_tree.h"

#ifdef __cplusplus
#define NOLT_NODISCARD [[nodiscard]]
extern "C" {
#else
#define NOLT_NODISCARD
#endif

typedef uint32_t NOLT_RESULT;

// Result codes. Success is the one value NOLT_OK; every other is a failure.
enum {
  NOLT_OK = 0xE9BA5770u,
  NOLT_E_NOT_INITIALIZED = 0xD10CC37Au,
  NOLT_E_INVALID_PARAMETER = 0x5AAEEAE0u,
  NOLT_E_DATA_PROCESSING = 0x6EB9A4A4u,
  NOLT_E_UNKNOWN = 0x9F1E269Cu,
  NOLT_E_CRYPTO_LIBRARY = 0xA0F61271u,
  NOLT_E_SIGNATURE_NOT_FOUND = 0x08CD9BACu,
  NOLT_E_SIGNATURE_NOT_VALID = 0x38F3542Du,
  NOLT_E_KEY_NOT_FOUND = 0x408B1C02u,
  NOLT_E_REGISTRY_OBJECT_TYPE = 0x4EF35E4Du,
  NOLT_E_REGISTRY_VERSION = 0x2A592774u,
  NOLT_E_REGISTRY_INVALID = 0xC2FEF413u,
  NOLT_E_REGISTRY_READ = 0xFD6EB8BEu,
  NOLT_E_REGISTRY_OPEN = 0x3D0507BDu,
  NOLT_E_REGISTRY_NOT_FOUND = 0x8F995FFDu,
  NOLT_E_ANOTHER_BASE_REGISTRY = 0xDEC30EBEu,
  NOLT_E_REGISTRY_SET_NOT_INITIALIZED = 0xEB529C3Du,
  NOLT_E_HASH_NOT_FOUND = 0x9CEF5380u,
  NOLT_E_OBJECT_HASH = 0x7D11F7E2u,
  NOLT_E_CALLBACK_READ = 0x96BDEA9Fu,
  NOLT_E_OBJECT_NOT_FOUND = 0xA200485Bu,
  NOLT_E_INVALID_OBJECT_TYPE = 0xE75ABF28u,
  NOLT_E_OBJECT_LIST = 0xC58506EDu,
  NOLT_E_NOT_CHECKED = 0x7051B0ACu,
  NOLT_E_SIZE_INVALID = 0x504DE1B9u,
  NOLT_E_PROPERTY_NOT_FOUND = 0xDDEE3E3Du,
  NOLT_E_INVALID_BUFFER = 0xDEABF3F6u,
  NOLT_E_MORE_THAN_ONE_KEY = 0xC9098782u,
  NOLT_E_REGISTRY_TO_MEMORY = 0xDAB8D467u,
  NOLT_E_OPEN_FILE = 0x14064F2Au,
  NOLT_E_CREATE_SIGNATURE = 0x5B118908u,
  NOLT_E_OBJECT_NOT_INITIALIZED = 0x04529DA3u,
  NOLT_E_OBJECT_NOT_EQUAL = 0x2BA71BA6u,
  NOLT_E_WRITE_REGISTRY_FILE = 0x308015E7u,
  NOLT_E_CREATE_REGISTRY_FILE = 0x68B0ACF0u,
  NOLT_E_ANOTHER_SIGNATURE = 0xDE3346ACu,
  // Produced, without a text.
  NOLT_E_NO_MEMORY = 0x7AFA8B14u,
  NOLT_E_NO_METHODS = 0xC93BC471u,
  NOLT_E_ALREADY_IN_SET = 0xF06901C5u,  // internal
  NOLT_E_NO_FREE_INDEX = 0xBB25EA66u,
  NOLT_E_NEED_MORE_DATA = 0x28A9A54Fu  // internal
};

// Context kinds.
enum { NOLT_CONTEXT_LEGACY = 0, NOLT_CONTEXT_CURRENT = 1 };

// Object kinds (the group byte of an object's id).
enum {
  NOLT_OBJECT_FILE = 0x0A,
  NOLT_OBJECT_READER = 0x0B,
  NOLT_OBJECT_DATA = 0x0C,
  NOLT_OBJECT_REGISTRY = 0x0E,
  NOLT_OBJECT_REGISTRY_READER = 0x0F,
  NOLT_OBJECT_FILE_BUFFER = 0x50,
  NOLT_OBJECT_BUFFER = 0x51
};

// Reader callback operations.
enum { NOLT_READ_OPEN = 1, NOLT_READ_DATA = 2, NOLT_READ_PASS = 3, NOLT_READ_CLOSE = 4 };

// (caller value, buffer, length, operation): open/rewind answers negative on
// failure; read answers the count, 0 at the end, negative on failure.
typedef int32_t (*NOLT_Reader)(void* caller, void* buffer, uint32_t length, int32_t operation);

typedef TD_Node NOLT_Context;
typedef TD_Node NOLT_ParList;
typedef TD_Node NOLT_Object;

// The text of a code; "Unexpected error" for a code without one.
const char* NOLT_ResultText(NOLT_RESULT code);

// ---- Library and contexts --------------------------------------------------
NOLT_NODISCARD NOLT_RESULT NOLT_Init(void);
NOLT_NODISCARD NOLT_RESULT NOLT_Deinit(void);
// Null before NOLT_Init, for a kind other than 0 and 1, or on failure.
NOLT_Context* NOLT_CreateContext(uint32_t kind);
NOLT_NODISCARD NOLT_RESULT NOLT_ReleaseContext(NOLT_Context* context);
uint32_t NOLT_GetContextKind(NOLT_Context* context);
NOLT_NODISCARD NOLT_RESULT NOLT_GetCryptoVersion(NOLT_Context* context, const char** version);

// ---- Parameter lists and objects -------------------------------------------
NOLT_NODISCARD NOLT_RESULT NOLT_ParList_Create(NOLT_ParList** list);
NOLT_NODISCARD NOLT_RESULT NOLT_ParList_Free(NOLT_ParList* list);
// Index 0 asks for a free index. The buffer is the object's read buffer (each
// read fills it from the start); it must outlive the list.
NOLT_Object* NOLT_ParList_AddObjectReader(NOLT_ParList* list, uint16_t index, void* buffer,
                                          uint32_t size, NOLT_Reader reader, void* caller);
// The data is referenced, not copied, and must outlive the list.
NOLT_Object* NOLT_ParList_AddObjectBuffer(NOLT_ParList* list, uint16_t index, const void* data,
                                          uint32_t size, NOLT_Reader reader, void* caller);
// The bytes are copied.
NOLT_Object* NOLT_ParList_AddObjectData(NOLT_ParList* list, uint16_t index, const void* data,
                                        uint32_t size);
NOLT_Object* NOLT_ParList_GetFirstObject(NOLT_ParList* list);
NOLT_Object* NOLT_ParList_GetNextObject(NOLT_ParList* list, NOLT_Object* object);
uint16_t NOLT_ParList_GetFirstFailedObject(NOLT_ParList* list, NOLT_RESULT* status);
uint16_t NOLT_ParList_GetNextFailedObject(NOLT_ParList* list, uint16_t index, NOLT_RESULT* status);
NOLT_Object* NOLT_ParList_GetObjectData(NOLT_ParList* list, uint16_t index, void* buffer,
                                        uint32_t* size);
uint16_t NOLT_ParList_GetObjectIndex(NOLT_ParList* list, NOLT_Object* object);
NOLT_NODISCARD NOLT_RESULT NOLT_Object_SetProperty(NOLT_ParList* list, NOLT_Object* object,
                                                   uint32_t number, const void* data,
                                                   uint32_t size);
NOLT_NODISCARD NOLT_RESULT NOLT_Object_GetProperty(NOLT_ParList* list, NOLT_Object* object,
                                                   uint32_t number, void* buffer, uint32_t* size);
NOLT_NODISCARD NOLT_RESULT NOLT_Object_AddHash(NOLT_ParList* list, NOLT_Object* object,
                                               const void* data, uint32_t size);
NOLT_NODISCARD NOLT_RESULT NOLT_CalcObjectHashes(NOLT_Context* context, NOLT_ParList* list,
                                                 uint8_t** hash, uint32_t* length);
NOLT_NODISCARD NOLT_RESULT NOLT_ParList_ReadObjectAppend(NOLT_Context* context, NOLT_ParList* list,
                                                         const void* suffix, uint32_t suffix_length,
                                                         uint8_t** data, uint32_t* length);
NOLT_NODISCARD NOLT_RESULT NOLT_ParList_GetLastResult(NOLT_ParList* list);
NOLT_NODISCARD NOLT_RESULT NOLT_ParList_RemoveObjectByIndex(NOLT_ParList* list, uint16_t index);
NOLT_NODISCARD NOLT_RESULT NOLT_ParList_RemoveObject(NOLT_ParList* list, NOLT_Object* object);
TD_Node* NOLT_GetFirstSubnode(NOLT_ParList* list, NOLT_Object* object);
TD_Node* NOLT_GetNextSubnode(NOLT_ParList* list, TD_Node* node);

// ---- Signature blocks and hashing ------------------------------------------
NOLT_NODISCARD NOLT_RESULT NOLT_FindSignatureBlock(NOLT_Context* context, const void* data,
                                                   uint32_t length, uint32_t* start,
                                                   uint32_t* block_length);
NOLT_NODISCARD NOLT_RESULT NOLT_MakeSignatureBlock(NOLT_Context* context, const void* signature,
                                                   uint32_t length, uint8_t** block,
                                                   uint32_t* block_length);
NOLT_NODISCARD NOLT_RESULT NOLT_ReadSignatureBlock(NOLT_Context* context, const void* block,
                                                   uint32_t length, uint8_t** signature,
                                                   uint32_t* signature_length);
NOLT_NODISCARD NOLT_RESULT NOLT_ParseSignatureBlock(NOLT_Context* context, const void* block,
                                                    uint32_t length, NOLT_ParList* list);
NOLT_NODISCARD NOLT_RESULT NOLT_MakeMultiSignatureBlock(NOLT_Context* context, NOLT_ParList* list,
                                                        uint8_t** block, uint32_t* block_length);
NOLT_NODISCARD NOLT_RESULT NOLT_ExtractSignature(NOLT_Context* context, const void* buffer,
                                                 uint32_t buffer_size, NOLT_Reader reader,
                                                 void* caller, uint8_t** block,
                                                 uint32_t* block_length, uint64_t* offset);
NOLT_NODISCARD NOLT_RESULT NOLT_CalcHash(NOLT_Context* context, const void* buffer,
                                         uint32_t buffer_size, NOLT_Reader reader, void* caller,
                                         uint8_t** digest, uint32_t* size);
NOLT_NODISCARD NOLT_RESULT NOLT_CalcHashSized(NOLT_Context* context, const void* buffer,
                                              uint32_t buffer_size, NOLT_Reader reader,
                                              void* caller, uint8_t* digest, uint32_t* size);
NOLT_NODISCARD NOLT_RESULT NOLT_VerifyHashSignature(NOLT_Context* context, const void* signature,
                                                    uint32_t signature_length, const void* hash,
                                                    uint32_t hash_length, const void* key,
                                                    uint32_t key_length);
// Verifies the embedded signature of a reader or buffer object with each key
// (child node values of `keys`) in turn; the object's status is not touched.
NOLT_NODISCARD NOLT_RESULT NOLT_VerifyObjectSignature(NOLT_Context* context, NOLT_Object* object,
                                                      TD_Node* keys);

// ---- Registries and the registry set ---------------------------------------
// Registry types with a meaning to the library; 1 to NOLT_REGISTRY_MAX_CALLER
// are the caller's own types.
enum {
  NOLT_REGISTRY_MASTER = 0x7FFFFCu,
  NOLT_REGISTRY_INTERMEDIATE = 0x7FFFFAu,
  NOLT_REGISTRY_TYPELIST = 0x7FFFF7u,
  NOLT_REGISTRY_MAX_CALLER = 0x7FFFF6u
};
// Property numbers of objects read or written by registry preparation and
// object checks.
enum { NOLT_PROPERTY_MODE = 4, NOLT_PROPERTY_REGISTRY_TYPE = 5, NOLT_PROPERTY_POSITION = 6 };

// Verifies the list's registry images (buffer objects) along the chain
// built-in -> master -> intermediate -> typed registries and keeps the
// accepted ones in the context. Each registry object gets a status and,
// when loaded, property 5 = the type it was loaded as. `type` 0 loads every
// type the type list yields for the list's attributes.
NOLT_NODISCARD NOLT_RESULT NOLT_PrepareRegistrySet(NOLT_Context* context, NOLT_ParList* list,
                                                   uint32_t type);
NOLT_NODISCARD NOLT_RESULT NOLT_CheckRegistrySet(NOLT_Context* context, NOLT_ParList* list,
                                                 uint32_t type);
// Keys of `usage` (matching the filter's attribute nodes; null matches all)
// of a registry image of `registry_type`, as data objects of a new list.
NOLT_NODISCARD NOLT_RESULT NOLT_ExtractRegistryKeys(NOLT_Context* context, NOLT_ParList* filter,
                                                    uint32_t usage, uint32_t registry_type,
                                                    const void* image, uint32_t length,
                                                    NOLT_ParList** keys);
// The one key of `usage` in the image, in a new buffer; its type joins the
// context's type list.
NOLT_NODISCARD NOLT_RESULT NOLT_GetRegistryKey(NOLT_Context* context, NOLT_ParList* filter,
                                               uint32_t usage, const void* image, uint32_t length,
                                               uint8_t** key, uint32_t* key_length);
// Copies the selected keys of a registry object (a registry tree as its
// first child, or a buffer object holding an image) into `keys`.
NOLT_NODISCARD NOLT_RESULT NOLT_SelectRegistryKeys(NOLT_Context* context, NOLT_ParList* filter,
                                                   uint32_t usage, NOLT_Object* registry,
                                                   TD_Node* keys);
// A new unsigned registry image whose hash list holds the hashes of the
// list's objects in list order.
NOLT_NODISCARD NOLT_RESULT NOLT_CreateHashRegistry(NOLT_Context* context, NOLT_ParList* list,
                                                   uint32_t type, uint32_t additional,
                                                   uint8_t** image, uint32_t* length);
// The image (or a new registry when `image` is null) with one more key of
// `usage` carrying the attribute list's attribute nodes, as a new image.
NOLT_NODISCARD NOLT_RESULT NOLT_AddRegistryKey(NOLT_Context* context, NOLT_ParList* attributes,
                                               uint32_t usage, uint32_t registry_type,
                                               const void* key, uint32_t key_length,
                                               const void* image, uint32_t length,
                                               uint8_t** out, uint32_t* out_length);
// The hashes of a registry image as data objects of a new list, with its
// type and additional-registry flag.
NOLT_NODISCARD NOLT_RESULT NOLT_ReadHashRegistry(NOLT_Context* context, const void* image,
                                                 uint32_t length, NOLT_ParList** hashes,
                                                 uint32_t* type, uint32_t* additional);

// ---- Object checks -----------------------------------------------------------
// Checks every file, reader and data object of the list against the
// prepared registry set: listed in a hash list (mode 1) or signed with a key
// of the set (mode 2). A verified object has no status and carries property
// 4 and the kind's mode property; a failed one its last failure.
NOLT_NODISCARD NOLT_RESULT NOLT_CheckObjects(NOLT_Context* context, NOLT_ParList* list,
                                             uint32_t type);
// Verifies the embedded signature of every reader object of the list with
// the key list; every child gets a status.
NOLT_NODISCARD NOLT_RESULT NOLT_CheckObjectSignatures(NOLT_Context* context, NOLT_ParList* list,
                                                      TD_Node* keys);

#ifdef __cplusplus
}
#endif
