/*
 * Checks files, in-memory data and precomputed hashes against a set of registry images through the
 * NOLT library, and computes such hashes. Registry images are added one by one, copied into
 * images_ and into a library list. They are marked dirty so that prepare() hands the set to the
 * library before the next check. Each check builds a one-object list from a stream reader, a byte
 * reader or raw hash data. It tags the object with the lowercased file name, optionally a
 * position, and runs it against every registry type registered under the caller's tag.
 * FindSignatureBlock separately locates the signature block inside data.
 */
#include <cstring>
#include <list>
#include <new>

#include "crypto/qsv/nolt/nolt.h"
#include "crypto/qsv/publisher/publisher_constants.h"
#include "oxa/memory_io/memory_io.h"
#include "varno/base/paths.h"
#include "varno/run/signature_checker.h"

namespace VARNO {
namespace {

// This is the property id under which each registry image carries its caller-given tag, read back
// by typesFor.
constexpr uint32_t kPropertyTag = 16;
// Every reader object gets a 32 KiB buffer of this size.
constexpr uint32_t kReadBufferSize = 32 * 1024;

// The library is initialised once per process, on first use.
bool NoltReady() {
  // As a function-local static, the library is initialised once even with concurrent first calls,
  // and deinitialised at exit only if init succeeded.
  struct Library {
    bool ok = NOLT_Init() == NOLT_OK;
    ~Library() {
      if (ok) (void)NOLT_Deinit();
    }
  };
  static Library library;
  return library.ok;
}

// Takes the bare file name, lowercases ASCII A-Z, widens each byte to a 16-bit unit and appends a
// zero. "A.DAT" gives "a.dat" plus 0: 6 units, passed as 12 bytes.
std::vector<uint16_t> NameUnits(const NoCaseString& name) {
  const NoCaseString file = GetFileNameFromPath(name);
  std::vector<uint16_t> units;
  units.reserve(file.size() + 1);
  for (char c : file) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
    units.push_back(b);
  }
  units.push_back(0);
  return units;
}

// Owns one library list for a single check and frees it on scope exit. It throws std::bad_alloc if
// the library is not ready or creation fails.
class ParList {
 public:
  ParList() {
    if (!NoltReady() || NOLT_ParList_Create(&list_) != NOLT_OK) throw std::bad_alloc();
  }
  ~ParList() { (void)NOLT_ParList_Free(list_); }
  ParList(const ParList&) = delete;
  ParList& operator=(const ParList&) = delete;
  NOLT_ParList* get() const noexcept { return list_; }

 private:
  NOLT_ParList* list_ = nullptr;
};

// Read callback over an oxa stream. Open seeks to the start, data reads up to length and returns
// the count read, and any failure or other operation returns -1.
struct StreamReader {
  oxa::IIO* io;
  static int32_t Call(void* caller, void* buffer, uint32_t length, int32_t operation) {
    auto* self = static_cast<StreamReader*>(caller);
    if (operation == NOLT_READ_OPEN)
      return oxa::Failed(self->io->Seek(oxa::kSeekBegin, 0, nullptr)) ? -1 : 0;
    if (operation != NOLT_READ_DATA) return -1;
    uint32_t got = 0;
    if (oxa::Failed(self->io->Read(static_cast<uint8_t*>(buffer), length, &got))) return -1;
    return static_cast<int32_t>(got);
  }
};

// Same contract over a byte range. Open rewinds to position 0, and reads return at most the bytes
// left, so 0 at the end.
struct BytesReader {
  const uint8_t* data;
  size_t size;
  size_t position = 0;
  static int32_t Call(void* caller, void* buffer, uint32_t length, int32_t operation) {
    auto* self = static_cast<BytesReader*>(caller);
    if (operation == NOLT_READ_OPEN) {
      self->position = 0;
      return 0;
    }
    if (operation != NOLT_READ_DATA) return -1;
    // size - position never underflows because position only grows by n, which is capped here.
    const size_t n = std::min<size_t>(length, self->size - self->position);
    if (n != 0) std::memcpy(buffer, self->data + self->position, n);
    self->position += n;
    return static_cast<int32_t>(n);
  }
};

class Signature6Checker final : public ISignatureChecker {
 public:
  // registries_, declared last, is already built by NewList when this body runs. It is null if the
  // library failed to start, and then context_ stays null and every check fails.
  Signature6Checker(uint32_t mode, SignatureType type, IYieldCpuContext& yield, Log& log)
      : log_(log), type_(type), mode_(mode), yield_(yield) {
    if (registries_ != nullptr) {
      // The library context is chosen by signature type: current for gost2012, legacy for every
      // other type.
      context_ = NOLT_CreateContext(type == SignatureType::gost2012 ? NOLT_CONTEXT_CURRENT
                                                                    : NOLT_CONTEXT_LEGACY);
    }
  }
  // The registry list is freed before the context is released.
  ~Signature6Checker() override {
    registries_.reset();
    if (context_ != nullptr) (void)NOLT_ReleaseContext(context_);
  }
  Signature6Checker(const Signature6Checker&) = delete;
  Signature6Checker& operator=(const Signature6Checker&) = delete;

  // The copy replays every stored image with its tag, so in mode 1 each image passes keysAllowed
  // again.
  std::unique_ptr<ISignatureChecker> clone() const override {
    auto copy = std::make_unique<Signature6Checker>(mode_, type_, yield_, log_);
    for (const auto& image : images_) {
      (void)copy->addRegistryImage(image.bytes.data(), image.bytes.size(), image.tag);
    }
    return copy;
  }

  // Returns the library's index for the new object, or 0 on any refusal. On failure the stored
  // copy, and any object already added, are taken back out.
  uint32_t addRegistryImage(const uint8_t* data, size_t size, uint32_t tag) override {
    if (data == nullptr || size == 0 || size > UINT32_MAX) return 0;
    // In mode 1 an image is accepted only if keysAllowed passes it.
    if (mode_ == 1 && !keysAllowed(data, size)) return 0;
    images_.push_back(Image{std::vector<uint8_t>(data, data + size), tag});
    const auto& copy = images_.back().bytes;
    NOLT_Object* object = NOLT_ParList_AddObjectBuffer(
        registries_.get(), 0, copy.data(), static_cast<uint32_t>(copy.size()), nullptr, nullptr);
    if (object == nullptr) {
      images_.pop_back();
      return 0;
    }
    if (tag != 0 &&
        NOLT_Object_SetProperty(registries_.get(), object, kPropertyTag, &tag, 4) != NOLT_OK) {
      (void)NOLT_ParList_RemoveObject(registries_.get(), object);
      images_.pop_back();
      return 0;
    }
    // Marks the set changed so that prepare() rebuilds it before the next check.
    dirty_ = true;
    return NOLT_ParList_GetObjectIndex(registries_.get(), object);
  }

  bool checkStream(oxa::IIO* stream, const NoCaseString& name, uint32_t tag, int32_t position,
                   bool& inside, NoCaseString& log) override {
    // inside is reset first so that every failure path reports false.
    inside = false;
    if (stream == nullptr) {
      log += "Signature 6 check error: io == NULL";
      return false;
    }
    ++checkCount_;
    const bool ok = check(stream, name, tag, position, inside, log);
    yield_.yieldCpu();
    return ok;
  }

  bool checkData(const uint8_t* data, size_t size, const NoCaseString& name, uint32_t tag,
                 int32_t position, bool& inside, NoCaseString& log) override {
    // Wraps the bytes in a read-only memory stream and takes the same path as a file stream.
    auto stream = oxa::memory_io::CreateReadOnlyMemoryIO(data, size);
    return checkStream(stream.get(), name, tag, position, inside, log);
  }

  bool checkHash(const uint8_t* hash, size_t size, uint32_t tag, int32_t position,
                 NoCaseString& log) override {
    const bool ok = checkHashNow(hash, size, tag, position, log);
    yield_.yieldCpu();
    return ok;
  }

  // Hashes the data together with the lowercased name units. The result buffer comes from the
  // library and is released with std::free; out starts null, so that call is harmless when nothing
  // was produced.
  bool calculateHash(const uint8_t* data, size_t size, const NoCaseString& name,
                     std::vector<uint8_t>& hash) override {
    bool ok = false;
    if (context_ != nullptr) {
      ParList list;
      BytesReader reader{data, size};
      std::vector<uint8_t> buffer(kReadBufferSize);
      NOLT_Object* object = NOLT_ParList_AddObjectReader(
          list.get(), 0, buffer.data(), kReadBufferSize, BytesReader::Call, &reader);
      const auto units = NameUnits(name);
      uint8_t* out = nullptr;
      uint32_t length = 0;
      if (object != nullptr &&
          NOLT_Object_AddHash(list.get(), object, units.data(),
                              static_cast<uint32_t>(units.size() * 2)) == NOLT_OK &&
          NOLT_CalcObjectHashes(context_, list.get(), &out, &length) == NOLT_OK) {
        hash.assign(out, out + length);
        ok = true;
      }
      std::free(out);
    }
    yield_.yieldCpu();
    return ok;
  }

  // Uses the checker's signature type to choose the byte pattern.
  size_t findSignatureBlock(const uint8_t* data, size_t size) const override {
    return FindSignatureBlock(data, size, static_cast<int>(type_));
  }

 private:
  struct Image {
    std::vector<uint8_t> bytes;
    uint32_t tag;
  };
  struct ListDeleter {
    void operator()(NOLT_ParList* list) const { (void)NOLT_ParList_Free(list); }
  };

  // Returns null without throwing when the library could not start; only a failed creation throws.
  static NOLT_ParList* NewList() {
    NOLT_ParList* list = nullptr;
    if (!NoltReady()) return nullptr;
    if (NOLT_ParList_Create(&list) != NOLT_OK) throw std::bad_alloc();
    return list;
  }

  // Registry objects that hold no key, or are of another type, are allowed outright. Otherwise
  // every extracted key must be exactly 64 bytes and differ from the fixed publisher key for this
  // signature type; the first mismatch stops the loop.
  bool keysAllowed(const uint8_t* data, size_t size) {
    if (context_ == nullptr) return false;
    NOLT_ParList* keys = nullptr;
    const NOLT_RESULT r =
        NOLT_ExtractRegistryKeys(context_, nullptr, 0, 0, data, static_cast<uint32_t>(size), &keys);
    if (r == NOLT_E_REGISTRY_OBJECT_TYPE || r == NOLT_E_KEY_NOT_FOUND ||
        r == NOLT_E_INVALID_OBJECT_TYPE) {
      return true;
    }
    if (r != NOLT_OK) return false;
    const uint8_t* fixed = type_ == SignatureType::gost2012
                               ? crypto::qsv::publisher::kNoltPublisherKeyCurrent
                               : crypto::qsv::publisher::kNoltPublisherKeyLegacy;
    bool allowed = true;
    for (NOLT_Object* key = NOLT_ParList_GetFirstObject(keys); key != nullptr && allowed;
         key = NOLT_ParList_GetNextObject(keys, key)) {
      uint8_t value[64];
      uint32_t length = sizeof(value);
      const uint16_t index = NOLT_ParList_GetObjectIndex(keys, key);
      if (NOLT_ParList_GetObjectData(keys, index, value, &length) == nullptr || length != 64 ||
          std::memcmp(value, fixed, 64) == 0) {
        allowed = false;
      }
    }
    (void)NOLT_ParList_Free(keys);
    return allowed;
  }

  // Hands the whole registry set to the library again only after an addition since the last
  // successful prepare.
  bool prepare() {
    if (!dirty_) return true;
    if (NOLT_PrepareRegistrySet(context_, registries_.get(), 0) != NOLT_OK) return false;
    dirty_ = false;
    return true;
  }

  // Collects the registry type of each image whose tag property equals tag. Images without a tag
  // carry no such property and are never matched.
  std::vector<uint32_t> typesFor(uint32_t tag) {
    std::vector<uint32_t> types;
    for (NOLT_Object* o = NOLT_ParList_GetFirstObject(registries_.get()); o != nullptr;
         o = NOLT_ParList_GetNextObject(registries_.get(), o)) {
      uint32_t value = 0;
      uint32_t length = 4;
      if (NOLT_Object_GetProperty(registries_.get(), o, kPropertyTag, &value, &length) != NOLT_OK ||
          length != 4 || value != tag) {
        continue;
      }
      uint32_t type = 0;
      length = 4;
      if (NOLT_Object_GetProperty(registries_.get(), o, NOLT_PROPERTY_REGISTRY_TYPE, &type,
                                  &length) == NOLT_OK &&
          length == 4) {
        types.push_back(type);
      }
    }
    return types;
  }

  // The generic code is added unless it is the object-list code. The first failed object's index
  // and status are added unless no object failed or the status is just an invalid signature.
  void explain(NOLT_ParList* list, NOLT_RESULT last, const char* what, NoCaseString& log) {
    log += what;
    if (last != NOLT_E_OBJECT_LIST) {
      log += NoCaseString(", generic result '") + NOLT_ResultText(last) + "'";
    }
    NOLT_RESULT status = NOLT_OK;
    const uint16_t failed = NOLT_ParList_GetFirstFailedObject(list, &status);
    if (failed != 0 && status != NOLT_E_SIGNATURE_NOT_VALID) {
      log += NoCaseString(", result '") + std::to_string(failed).c_str() +
             "', get first object call result " + NOLT_ResultText(status);
    }
  }

  bool check(oxa::IIO* stream, const NoCaseString& name, uint32_t tag, int32_t position,
             bool& inside, NoCaseString& log) {
    if (context_ == nullptr || images_.empty()) {
      log += " Signature 6 check failed, no registries";
      return false;
    }
    if (!prepare()) {
      log += " Signature 6 check failed, registries not prepared";
      return false;
    }
    const std::vector<uint32_t> types = typesFor(tag);
    // A position is applied only when the tag maps to exactly one registry type, the tag is
    // nonzero, and the caller passed a position other than -1.
    const bool usePosition = types.size() == 1 && tag != 0 && position != -1;
    ParList list;
    StreamReader reader{stream};
    std::vector<uint8_t> buffer(kReadBufferSize);
    // The library picks the object's index: an index given by the caller
    // (the check count) made its hash-list check read through a wrong buffer.
    NOLT_Object* object = NOLT_ParList_AddObjectReader(
        list.get(), 0, buffer.data(), kReadBufferSize, StreamReader::Call, &reader);
    const auto units = NameUnits(name);
    if (object == nullptr ||
        NOLT_Object_AddHash(list.get(), object, units.data(),
                            static_cast<uint32_t>(units.size() * 2)) != NOLT_OK) {
      log += " Signature 6 check failed, object not made";
      return false;
    }
    if (usePosition && NOLT_Object_SetProperty(list.get(), object, NOLT_PROPERTY_POSITION,
                                               &position, 4) != NOLT_OK) {
      log += " Signature 6 check failed, position not set";
      return false;
    }
    // A failure here leaves inside false; the mode property is read only after the object passed.
    const NOLT_RESULT last = checkTypes(list.get(), types);
    if (last != NOLT_OK) {
      explain(list.get(), last, " Signature 6 check failed", log);
      return false;
    }
    uint32_t mode = 0;
    uint32_t length = 4;
    if (NOLT_Object_GetProperty(list.get(), object, NOLT_PROPERTY_MODE, &mode, &length) !=
            NOLT_OK ||
        (mode != 1 && mode != 2)) {
      log += " Signature 6 check failed, unknown verification mode";
      return false;
    }
    // The library reports mode 1 or 2, and only 2 sets inside; any other value is a failure.
    inside = mode == 2;
    return true;
  }

  // The objects checked against each type in turn (type 0 alone when the
  // tag named none): NOLT_OK from the first that passes, else the last code.
  NOLT_RESULT checkTypes(NOLT_ParList* list, std::vector<uint32_t> types) {
    // types is taken by value, so adding the fallback type 0 does not change the caller's vector.
    if (types.empty()) types.push_back(0);
    NOLT_RESULT last = NOLT_E_UNKNOWN;
    for (uint32_t type : types) {
      last = NOLT_CheckObjects(context_, list, type);
      if (last == NOLT_OK) break;
    }
    return last;
  }

  // Follows the same steps as check, but on the raw hash bytes. Here the position needs only a
  // single matching type and a value other than -1, not a nonzero tag.
  bool checkHashNow(const uint8_t* hash, size_t size, uint32_t tag, int32_t position,
                    NoCaseString& log) {
    if (hash == nullptr || size == 0 || size > UINT32_MAX || context_ == nullptr ||
        images_.empty() || !prepare()) {
      log += " Hash check failed";
      return false;
    }
    const std::vector<uint32_t> types = typesFor(tag);
    ParList list;
    NOLT_Object* object =
        NOLT_ParList_AddObjectData(list.get(), 0, hash, static_cast<uint32_t>(size));
    if (object == nullptr) {
      log += " Hash check failed";
      return false;
    }
    if (types.size() == 1 && position != -1 &&
        NOLT_Object_SetProperty(list.get(), object, NOLT_PROPERTY_POSITION, &position, 4) !=
            NOLT_OK) {
      log += " Hash check failed";
      return false;
    }
    const NOLT_RESULT last = checkTypes(list.get(), types);
    if (last == NOLT_OK) return true;
    explain(list.get(), last, " Hash check failed", log);
    return false;
  }

  Log& log_;
  SignatureType type_;
  uint32_t mode_;
  IYieldCpuContext& yield_;
  std::list<Image> images_;
  bool dirty_ = false;
  // Counts checkStream calls that had a stream.
  uint32_t checkCount_ = 0;
  NOLT_Context* context_ = nullptr;
  std::unique_ptr<NOLT_ParList, ListDeleter> registries_{NewList()};
};

}  // namespace

// Scans for a carriage return followed by a line feed and two bytes chosen by the signature type,
// and returns that carriage return's offset, or 0 if none is found.
size_t FindSignatureBlock(const uint8_t* data, size_t size, int signatureType) {
  const uint8_t third = signatureType != 0 ? 0x3A : 0x3B;
  const uint8_t fourth = signatureType != 0 ? 0x21 : 0x3A;
  // From one carriage return to the next: an index is mostly other bytes.
  const uint8_t* p = data;
  const uint8_t* const end = data + size;
  while (end - p >= 4) {
    // The search length leaves three bytes after any hit, so p[1]-p[3] stay inside the data. With
    // 4 bytes left, only the first byte is searched.
    p = static_cast<const uint8_t*>(std::memchr(p, 0x0D, static_cast<size_t>(end - p) - 3));
    if (p == nullptr) break;
    if (p[1] == 0x0A && p[2] == third && p[3] == fourth) return static_cast<size_t>(p - data);
    ++p;
  }
  return 0;
}

// This is the only way code outside this file creates the checker.
std::unique_ptr<ISignatureChecker> CreateSignature6Checker(uint32_t mode, SignatureType type,
                                                           IYieldCpuContext& yield, Log& log) {
  return std::make_unique<Signature6Checker>(mode, type, yield, log);
}

}  // namespace VARNO
