/*
 * Keeps named serialized objects as child nodes of one IStorage node. Each UTF-16 name is
 * converted to UTF-8 and used as the child's node name, and the object is written into or read
 * from that child through a storage serializer that Init fetches from the service locator. Init
 * must succeed before the data methods are used, since they dereference storage_ and serializer_
 * directly. The storage and each enumerator it creates lock one shared recursive mutex, so their
 * calls are serialized and may nest on one thread.
 */
#include "serializable_data_storage.h"

#include <cstring>
#include <string>

#include "oxa/object/factory.h"
#include "oxa/rtl/error_handling.h"
#include "oxa/text/convert.h"

namespace oxa {
namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

[[nodiscard]] result_t ToUtf8(const types::u16string_t& name, types::string_t* out) {
  return text::AppendUtf16AsUtf8(name.data(), name.data() + name.size(), *out, 0);
}

// The name of the child at `index` (size first, then the name).
[[nodiscard]] result_t ChildName(IStorage* storage, uint32_t index, types::string_t* out,
                                 bool* size_failed) {
  uint32_t size = 0;
  // A null buffer asks only for the size. A zero size also counts as failure, reported as
  // kErrUnexpected when the call itself succeeded, and size_failed lets GetName tell this case
  // apart from later errors.
  result_t r = storage->GetNodeName(index, nullptr, &size);
  if (Failed(r) || size == 0) {
    *size_failed = true;
    return Failed(r) ? r : kErrUnexpected;
  }
  try {
    // resize can throw on allocation failure; the exception is turned into a result code because
    // the callers are noexcept.
    out->resize(size);
  } catch (...) {
    return kErrOutOfMemory;
  }
  r = storage->GetNodeName(index, out->data(), &size);
  if (Failed(r)) return r;
  // The reported size may include a terminator, so the string is cut at the first NUL; e.g. size 6
  // filled with "alpha" and a NUL ends at length 5.
  out->resize(static_cast<uint32_t>(std::strlen(out->c_str())));
  return kOk;
}

}  // namespace

result_t SerializableDataStorage::Init(IStorage* node) noexcept {
  if (node == nullptr) return kErrInvalidArgument;
  storage_ = node;
  return GetServiceLocator()->GetInterface(IStorageSerializer::kIid, serialization::kClsidStorageSerializer,
                                           serializer_.Ref());
}

result_t SerializableDataStorage::LoadData(const types::u16string_t& name, SerObjectRef* object) noexcept {
  Guard guard(lock_);
  types::string_t utf8;
  result_t r = ToUtf8(name, &utf8);
  if (Failed(r)) return r;
  intrusive_ptr<IStorage> node;
  r = storage_->OpenNode(utf8.c_str(), node.Ref());
  if (Failed(r)) return r;
  return serializer_->DeserializeObject(object, node.get());
}

result_t SerializableDataStorage::SaveData(const types::u16string_t& name, const SerObjectRef* object) noexcept {
  Guard guard(lock_);
  types::string_t utf8;
  result_t r = ToUtf8(name, &utf8);
  if (Failed(r)) return r;
  {
    intrusive_ptr<IStorage> existing;
    // An existing node is deleted rather than written over, so no leftovers of the old object
    // remain. The opened reference is dropped first so none is held while DeleteNode runs.
    if (Succeeded(storage_->OpenNode(utf8.c_str(), existing.Ref()))) {
      existing.reset();
      r = storage_->DeleteNode(utf8.c_str());
      if (Failed(r)) return r;
    }
  }
  intrusive_ptr<IStorage> node;
  r = storage_->CreateNode(utf8.c_str(), node.Ref());
  if (Failed(r)) return r;
  r = serializer_->SerializeObject(object, node.get());
  // The fresh node is released and removed, and that delete's result is ignored. A failed save
  // therefore leaves no node under the name, even if one existed before, and returns the
  // serializer's error.
  if (Failed(r)) {
    node.reset();
    static_cast<void>(storage_->DeleteNode(utf8.c_str()));
  }
  return r;
}

result_t SerializableDataStorage::DeleteData(const types::u16string_t& name) noexcept {
  Guard guard(lock_);
  types::string_t utf8;
  const result_t r = ToUtf8(name, &utf8);
  if (Failed(r)) return r;
  return storage_->DeleteNode(utf8.c_str());
}

result_t SerializableDataStorage::HasData(const types::u16string_t& name) noexcept {
  Guard guard(lock_);
  types::string_t utf8;
  const result_t r = ToUtf8(name, &utf8);
  if (Failed(r)) return r;
  intrusive_ptr<IStorage> node;
  // Gives kOk when the child opens and kFalse for any open error; only a failed name conversion
  // gives an error code.
  return Succeeded(storage_->OpenNode(utf8.c_str(), node.Ref())) ? kOk : kFalse;
}

result_t SerializableDataStorage::CreateEnumerator(ISerializableDataStorageEnumerator** enumerator) noexcept {
  if (enumerator == nullptr) return kErrInvalidArgument;
  *enumerator = nullptr;
  Guard guard(lock_);
  Object<SerializableDataStorageEnum, LocatorObjectFactory>* object = nullptr;
  result_t r = LocatorObjectFactory::CreateObject<SerializableDataStorageEnum>(GetServiceLocator(), &object);
  if (Failed(r)) return r;
  // The enumerator gets this storage as owner and the address of lock_, so both objects lock the
  // same mutex. On Init failure the fresh object's only reference is released.
  r = object->Init(static_cast<ISerializableDataStorage*>(this), serializer_.get(), storage_.get(), &lock_);
  if (Failed(r)) {
    object->Release();
    return r;
  }
  *enumerator = object;
  return kOk;
}

result_t SerializableDataStorage::Clear() noexcept {
  Guard guard(lock_);
  uint32_t count = 0;
  // The count is read once, and each pass reads the name at index 0, not i, then deletes that
  // node. The first failure stops the loop and leaves the remaining children in place.
  result_t r = storage_->GetNodeCount(&count);
  if (Failed(r)) return r;
  for (uint32_t i = 0; i < count; ++i) {
    types::string_t name;
    bool size_failed = false;
    r = ChildName(storage_.get(), 0, &name, &size_failed);
    if (Failed(r)) return r;
    r = storage_->DeleteNode(name.c_str());
    if (Failed(r)) return r;
  }
  return kOk;
}

// The enumerator holds its storage: an enumerator kept past the storage's
// last reference would otherwise lock a destroyed mutex.
result_t SerializableDataStorageEnum::Init(IObject* owner, IStorageSerializer* serializer, IStorage* storage,
                                           std::recursive_mutex* lock) noexcept {
  if (owner == nullptr || serializer == nullptr || storage == nullptr || lock == nullptr) return kErrUnexpected;
  owner_ = owner;
  serializer_ = serializer;
  storage_ = storage;
  lock_ = lock;
  return kOk;
}

result_t SerializableDataStorageEnum::Reset() noexcept {
  Guard guard(*lock_);
  position_ = -1;
  return kOk;
}

result_t SerializableDataStorageEnum::MoveNext() noexcept {
  Guard guard(*lock_);
  // The position stops at INT32_MAX instead of overflowing. The count is read fresh on each call;
  // with two children, successive calls give positions 0 kOk, 1 kOk and 2 kFalse.
  if (position_ < INT32_MAX) ++position_;
  uint32_t count = 0;
  if (Failed(storage_->GetNodeCount(&count))) return kErrUnspecifiedError;
  return static_cast<uint32_t>(position_) < count ? kOk : kFalse;
}

result_t SerializableDataStorageEnum::GetName(types::u16string_t* name) noexcept {
  if (name == nullptr) return kErrInvalidArgument;
  Guard guard(*lock_);
  if (position_ < 0) return kErrOutOfRange;
  types::string_t utf8;
  bool size_failed = false;
  result_t r = ChildName(storage_.get(), static_cast<uint32_t>(position_), &utf8, &size_failed);
  // A failed or zero size query means no child at this position, e.g. after MoveNext has passed
  // the end, so it becomes kErrOutOfRange.
  if (size_failed) return kErrOutOfRange;
  if (Failed(r)) return r;
  types::u16string_t wide;
  r = text::AppendUtf8AsUtf16(utf8.data(), utf8.data() + utf8.size(), wide, 0);
  if (Failed(r)) return r;
  name->swap(wide);
  return kOk;
}

result_t SerializableDataStorageEnum::GetData(types::u16string_t* name, SerObjectRef* object) noexcept {
  if (name == nullptr) return kErrInvalidArgument;
  Guard guard(*lock_);
  if (position_ < 0) return kErrOutOfRange;
  intrusive_ptr<IStorage> node;
  // The child is opened by position, and its name is read from the node itself in the same
  // size-then-fill way as ChildName.
  if (Failed(storage_->OpenNodeByIndex(static_cast<uint32_t>(position_), node.Ref()))) return kErrOutOfRange;
  uint32_t size = 0;
  result_t r = node->GetName(nullptr, &size);
  if (Failed(r)) return r;
  types::string_t utf8;
  try {
    utf8.resize(size);
  } catch (...) {
    return kErrOutOfMemory;
  }
  r = node->GetName(utf8.data(), &size);
  if (Failed(r)) return r;
  utf8.resize(static_cast<uint32_t>(std::strlen(utf8.c_str())));
  types::u16string_t wide;
  r = text::AppendUtf8AsUtf16(utf8.data(), utf8.data() + utf8.size(), wide, 0);
  if (Failed(r)) return r;
  // The name is handed out before deserializing, so it is set even when DeserializeObject fails.
  name->swap(wide);
  return serializer_->DeserializeObject(object, node.get());
}

result_t SerializableDataStorageFactory::CreateStorage(IStorage* node, ISerializableDataStorage** storage) noexcept {
  if (storage == nullptr) return kErrInvalidArgument;
  *storage = nullptr;
  Object<SerializableDataStorage, LocatorObjectFactory>* object = nullptr;
  result_t r = LocatorObjectFactory::CreateObject<SerializableDataStorage>(GetServiceLocator(), &object);
  if (Failed(r)) return r;
  r = object->Init(node);
  if (Failed(r)) {
    object->Release();
    return r;
  }
  *storage = object;
  return kOk;
}

}  // namespace oxa
