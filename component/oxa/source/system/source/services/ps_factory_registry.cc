/*
 * Maps interface ids to factory objects, holding one reference per registered factory in a vector
 * kept sorted by id under a read-write lock. The derived registry answers lookups from its own
 * entries first, then from a cached provider for that id, then from each added provider in order,
 * and records the answering provider in a sorted cache. Removing a provider drops its cache
 * entries, and references are released only after the lock is let go.
 */
#include "oxa/services/ps_factory_registry.h"

#include <algorithm>

#include "oxa/exceptions.h"
#include "services/provider_list.h"

namespace oxa {
namespace {

// Returns the first element whose iid is not below id, so callers compare it for an exact match or
// insert there to keep the order.
template <class Vector>
auto FindSorted(Vector& v, iid_t iid) {
  return std::lower_bound(v.begin(), v.end(), iid, [](const auto& e, iid_t id) { return e.iid < id; });
}

}  // namespace

// Releases the references that Register took.
PSFactoryRegistryBase::~PSFactoryRegistryBase() {
  for (Entry& e : entries_) {
    if (e.factory != nullptr) e.factory->Release();
  }
}

result_t PSFactoryRegistryBase::Register(iid_t iid, IObject* factory) noexcept {
  if (factory == nullptr) return kErrInvalidArgument;
  try {
    WriteLockGuard guard(lock_);
    auto it = FindSorted(entries_, iid);
    if (it != entries_.end() && it->iid == iid) return kErrFound;
    // Inserting before AddRef means a throwing insert takes no reference.
    entries_.insert(it, Entry{iid, nullptr, factory});
    factory->AddRef();
    return kOk;
  } catch (...) {
    return GetCurrentExceptionResult();
  }
}

result_t PSFactoryRegistryBase::Unregister(iid_t iid) noexcept {
  IObject* released = nullptr;
  try {
    WriteLockGuard guard(lock_);
    auto it = FindSorted(entries_, iid);
    if (it == entries_.end() || it->iid != iid) return kErrNotFound;
    released = it->factory;
    entries_.erase(it);
  } catch (...) {
    return GetCurrentExceptionResult();
  }
  // The reference is dropped outside the lock, after the entry is gone.
  if (released != nullptr) released->Release();
  return kOk;
}

result_t PSFactoryRegistryBase::GetFactory(iid_t iid, IObject** out) noexcept {
  if (out == nullptr) return kErrInvalidArgument;
  try {
    ReadLockGuard guard(lock_);
    auto it = FindSorted(entries_, iid);
    if (it == entries_.end() || it->iid != iid) return kErrNotFound;
    // The caller receives its own reference.
    if (it->factory != nullptr) it->factory->AddRef();
    *out = it->factory;
    return kOk;
  } catch (...) {
    return GetCurrentExceptionResult();
  }
}

result_t PSFactoryRegistryBase::GetInterfaceIds(InterfaceIdVector* ids) noexcept {
  if (ids == nullptr) return kErrInvalidArgument;
  try {
    ReadLockGuard guard(lock_);
    ids->resize(static_cast<uint32_t>(entries_.size()));
    for (size_t i = 0; i < entries_.size(); ++i) (*ids)[static_cast<uint32_t>(i)] = entries_[i].iid;
    return kOk;
  } catch (...) {
    return GetCurrentExceptionResult();
  }
}

namespace services {

result_t PSFactoryRegistryImpl::GetFactory(iid_t iid, IObject** out) noexcept {
  if (out == nullptr) return kErrInvalidArgument;
  try {
    IObject* found = nullptr;
    if (Succeeded(PSFactoryRegistryBase::GetFactory(iid, &found)) && found != nullptr) {
      *out = found;
      return kOk;
    }
    if (found != nullptr) found->Release();
    found = nullptr;

    bool stale = false;
    intrusive_ptr<IPSFactoryRegistry2> answering;
    {
      ReadLockGuard guard(lock());
      auto cached = FindSorted(cache_, iid);
      if (cached != cache_.end() && cached->iid == iid) {
        if (Succeeded(cached->provider->GetFactory(iid, &found)) && found != nullptr) {
          *out = found;
          return kOk;
        }
        if (found != nullptr) found->Release();
        found = nullptr;
        // The cached provider failed, so its cache entry must be dropped even when no other
        // provider answers.
        stale = true;
      }
      for (const auto& provider : providers_) {
        if (Succeeded(provider->GetFactory(iid, &found))) {
          answering = provider;
          break;
        }
        // found is reset after each failed provider so a leftover value cannot be returned.
        found = nullptr;
      }
    }
    if (found == nullptr) answering = nullptr;  // a null factory counts as no answer
    if (answering == nullptr && !stale) return kErrNotFound;

    {
      // The lock was dropped between the two sections, so the provider list is rechecked: the
      // cache keeps raw provider pointers and must only name providers still listed, which
      // RemoveProvider relies on when purging.
      WriteLockGuard guard(lock());
      auto pair = FindSorted(cache_, iid);
      const bool present = pair != cache_.end() && pair->iid == iid;
      const bool listed =
          answering != nullptr &&
          std::any_of(providers_.begin(), providers_.end(), [&](const auto& p) { return p == answering; });
      if (listed) {
        if (present) {
          pair->provider = answering.get();
        } else {
          cache_.insert(pair, CachePair{iid, answering.get()});
        }
      } else if (present) {
        cache_.erase(pair);
      }
    }
    // A null found here means only a stale cache entry was removed.
    if (found == nullptr) return kErrNotFound;
    *out = found;
    return kOk;
  } catch (...) {
    return GetCurrentExceptionResult();
  }
}

result_t PSFactoryRegistryImpl::GetInterfaceIds(InterfaceIdVector* ids) noexcept {
  if (ids == nullptr) return kErrInvalidArgument;
  // Own ids come first, then each provider's ids are inserted at the front, so later providers end
  // up earlier: own [a], providers with [b] then [c] give [c, b, a].
  const result_t r = PSFactoryRegistryBase::GetInterfaceIds(ids);
  if (Failed(r)) return r;
  try {
    ReadLockGuard guard(lock());
    detail::PrependProviderIds(providers_, ids,
                               [](IPSFactoryRegistry2* p, InterfaceIdVector* out) { return p->GetInterfaceIds(out); });
    return kOk;
  } catch (...) {
    return GetCurrentExceptionResult();
  }
}

result_t PSFactoryRegistryImpl::AddProvider(IPSFactoryRegistry2* provider) noexcept {
  if (provider == nullptr) return kErrInvalidArgument;
  try {
    WriteLockGuard guard(lock());
    return detail::AddProvider(providers_, provider);
  } catch (...) {
    return GetCurrentExceptionResult();
  }
}

result_t PSFactoryRegistryImpl::RemoveProvider(IPSFactoryRegistry2* provider) noexcept {
  intrusive_ptr<IPSFactoryRegistry2> removed;  // released after the lock
  try {
    WriteLockGuard guard(lock());
    const result_t r = detail::TakeProvider(providers_, provider, &removed);
    if (Failed(r)) return r;
    // Cache entries pointing at the removed provider are purged so no raw pointer outlives its
    // listing.
    cache_.erase(std::remove_if(cache_.begin(), cache_.end(),
                                [provider](const CachePair& c) { return c.provider == provider; }),
                 cache_.end());
    return kOk;
  } catch (...) {
    return GetCurrentExceptionResult();
  }
}

}  // namespace services
}  // namespace oxa
