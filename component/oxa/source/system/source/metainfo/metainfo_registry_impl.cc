/*
 * Maps type ids to serialisation descriptors at three levels. MetaInfoRegistryBase keeps its own
 * descriptors in a vector sorted by id, guarded by a reader/writer lock, so lookup, registration
 * and removal are binary searches. MetaInfoRegistryImpl adds a list of provider registries and a
 * cache: a lookup tries the own entries, then the cache, then each provider in order, and caches a
 * provider's answer. StaticDescriptorRegistryBase answers only from a fixed table and refuses
 * changes. The noexcept entry points turn any exception into a result code.
 */
#include <algorithm>

#include "oxa/exceptions.h"
#include "oxa/metainfo/metainfo_registry.h"
#include "services/provider_list.h"

namespace oxa {
namespace {

// The result of the exception being handled, without tracing.
[[nodiscard]] result_t CurrentResult() noexcept { return GetCurrentExceptionResult(); }

}  // namespace

// own_ uses the object's allocator, so the sorted entry vector allocates through it.
MetaInfoRegistryBase::MetaInfoRegistryBase(IServiceLocator* locator)
    : ObjectRootEx(locator), own_(abi_v1_allocator(GetAllocator())) {}

// Takes the read lock itself, so a caller must not already hold lock_. It does not check out for
// null; the public wrappers do that first.
result_t MetaInfoRegistryBase::GetOwnMetaInfo(type_id_t id, const SerObjDescriptor** out) {
  ReadLockGuard guard(lock_);
  // own_ stays sorted by id. lower_bound finds the first entry whose id is not below the one
  // sought, so only an exact id match counts as found.
  auto it = std::lower_bound(own_.begin(), own_.end(), id,
                             [](const Entry& e, type_id_t v) { return e.id < v; });
  if (it == own_.end() || it->id != id) return kErrNotFound;
  *out = it->descriptor;
  return kOk;
}

// GetOwnMetaInfo may throw, for example from taking the lock, so the call is wrapped here.
result_t MetaInfoRegistryBase::GetMetaInfo(type_id_t id, const SerObjDescriptor** out) noexcept {
  if (out == nullptr) return kErrInvalidArgument;
  try {
    return GetOwnMetaInfo(id, out);
  } catch (...) {
    return CurrentResult();
  }
}

// A descriptor registers under its own type_id. The pointer is stored, not copied, so it must
// outlive its entry.
result_t MetaInfoRegistryBase::Register(const SerObjDescriptor* descriptor) noexcept {
  if (descriptor == nullptr) return kErrInvalidArgument;
  try {
    WriteLockGuard guard(lock_);
    auto it = std::lower_bound(own_.begin(), own_.end(), descriptor->type_id,
                               [](const Entry& e, type_id_t v) { return e.id < v; });
    // A duplicate id is refused with kErrFound and leaves the first descriptor in place.
    if (it != own_.end() && it->id == descriptor->type_id) return kErrFound;
    // Inserting at the lower_bound position keeps the order: with ids [3, 7, 9], registering 5
    // lands before 7 and gives [3, 5, 7, 9].
    own_.insert(it, Entry{descriptor->type_id, descriptor});
    return kOk;
  } catch (...) {
    return CurrentResult();
  }
}

result_t MetaInfoRegistryBase::Unregister(type_id_t id) noexcept {
  try {
    WriteLockGuard guard(lock_);
    auto it = std::lower_bound(own_.begin(), own_.end(), id,
                               [](const Entry& e, type_id_t v) { return e.id < v; });
    if (it == own_.end() || it->id != id) return kErrNotFound;
    own_.erase(it);
    return kOk;
  } catch (...) {
    return CurrentResult();
  }
}

// Only passes when the descriptor's own type_id equals id, because Register files it under that
// field.
result_t MetaInfoRegistryBase::RegisterWithId(type_id_t id, const SerObjDescriptor* descriptor) noexcept {
  if (descriptor == nullptr || descriptor->type_id != id) return kErrInvalidArgument;
  return Register(descriptor);
}

// Fills ids from index 0 with the own ids in ascending order.
result_t MetaInfoRegistryBase::GetTypeIds(TypeIdVector* ids) noexcept {
  if (ids == nullptr) return kErrInvalidArgument;
  try {
    ReadLockGuard guard(lock_);
    // With no own entries, ids is returned untouched and not emptied.
    if (own_.empty()) return kOk;
    // resize drops or overwrites whatever ids held before.
    ids->resize(own_.size());
    for (uint32_t i = 0; i < own_.size(); ++i) (*ids)[i] = own_[i].id;
    return kOk;
  } catch (...) {
    return CurrentResult();
  }
}

namespace services {

// The cache is cleared before the providers it may point into.
MetaInfoRegistryImpl::~MetaInfoRegistryImpl() {
  cache_.clear();
  providers_.clear();
}

result_t MetaInfoRegistryImpl::GetMetaInfo(type_id_t id, const SerObjDescriptor** out) noexcept {
  if (out == nullptr) return kErrInvalidArgument;
  try {
    // Id 0 is refused by throwing; the catch below turns the exception into the result.
    if (id == 0) throw CheckFailedException("system/source/metainfo_registry_impl", 113);
    const SerObjDescriptor* found = nullptr;
    // Own entries win over cache and providers. A successful null lookup falls through to the next
    // source.
    if (Succeeded(GetOwnMetaInfo(id, &found)) && found != nullptr) {
      *out = found;
      return kOk;
    }
    result_t r = kErrNotFound;
    {
      // The read lock covers both the cache and the provider walk, so RemoveProvider cannot run
      // between them.
      ReadLockGuard guard(lock());
      auto cached = cache_.find(id);
      if (cached != cache_.end() && cached->second != nullptr) {
        *out = cached->second;
        return kOk;
      }
      // found is reset for each provider, so a failed provider cannot leak a value. The first
      // success stops the walk. With no providers, r stays kErrNotFound.
      for (const auto& provider : providers_) {
        found = nullptr;
        r = provider->GetMetaInfo(id, &found);
        if (Succeeded(r)) break;
      }
    }
    // On total failure, r is the last provider's error.
    if (Failed(r)) return r;
    *out = found;
    // A provider that succeeded with a null descriptor is reported as success but is not cached.
    if (found == nullptr) return kOk;
    // The read lock was released above; the write lock is taken separately, so a concurrent lookup
    // of the same id may store the same entry again.
    WriteLockGuard guard(lock());
    cache_[id] = found;
    return kOk;
  } catch (...) {
    return CurrentResult();
  }
}

result_t MetaInfoRegistryImpl::GetTypeIds(TypeIdVector* ids) noexcept {
  if (ids == nullptr) return kErrInvalidArgument;
  // The own ids are written first, then each provider's ids are put in front of them.
  const result_t r = MetaInfoRegistryBase::GetTypeIds(ids);
  if (Failed(r)) return r;
  try {
    ReadLockGuard guard(lock());
    detail::PrependProviderIds(providers_, ids,
                               [](IStructMetaInfoRegistry* p, TypeIdVector* out) { return p->GetTypeIds(out); });
    return kOk;
  } catch (...) {
    return CurrentResult();
  }
}

result_t MetaInfoRegistryImpl::AddProvider(IStructMetaInfoRegistry* provider) noexcept {
  if (provider == nullptr) return kErrInvalidArgument;
  try {
    WriteLockGuard guard(lock());
    return detail::AddProvider(providers_, provider);
  } catch (...) {
    return CurrentResult();
  }
}

result_t MetaInfoRegistryImpl::RemoveProvider(IStructMetaInfoRegistry* provider) noexcept {
  // Declared outside the lock's scope, so the provider's last reference is dropped only after the
  // write lock is released.
  intrusive_ptr<IStructMetaInfoRegistry> removed;  // released after the lock
  try {
    WriteLockGuard guard(lock());
    const result_t r = detail::TakeProvider(providers_, provider, &removed);
    // The cache does not record which provider supplied an entry, so all of it is dropped when any
    // provider goes.
    if (Succeeded(r)) cache_.clear();
    return r;
  } catch (...) {
    return CurrentResult();
  }
}

}  // namespace services

// Appends after the existing contents, unlike the sorted registry, which overwrites them.
result_t StaticDescriptorRegistryBase::GetTypeIds(TypeIdVector* ids) noexcept {
  if (ids == nullptr) return kErrInvalidArgument;
  try {
    ids->reserve(ids->size() + table_.count);
    for (uint32_t i = 0; i < table_.count; ++i) ids->push_back(table_.entries[i].id);
    return kOk;
  } catch (...) {
    // Only reserve and push_back can throw here, so any exception is reported as out of memory.
    return kErrOutOfMemory;
  }
}

// Linear scan of the fixed table; the first matching entry wins.
result_t StaticDescriptorRegistryBase::GetMetaInfo(type_id_t id, const SerObjDescriptor** out) noexcept {
  if (out == nullptr) return kErrInvalidArgument;
  for (uint32_t i = 0; i < table_.count; ++i) {
    if (table_.entries[i].id == id) {
      *out = table_.entries[i].descriptor;
      return kOk;
    }
  }
  return kErrNotFound;
}

// The static table cannot change, so every change request fails with kErrNotImplemented.
result_t StaticDescriptorRegistryBase::Register(const SerObjDescriptor*) noexcept {
  return kErrNotImplemented;
}
result_t StaticDescriptorRegistryBase::Unregister(type_id_t) noexcept { return kErrNotImplemented; }
result_t StaticDescriptorRegistryBase::RegisterWithId(type_id_t, const SerObjDescriptor*) noexcept {
  return kErrNotImplemented;
}

}  // namespace oxa
