// The provider list that the global registries (meta-info, proxy/stub) keep:
// counted providers in order of addition, no duplicates. Callers hold their
// registry's write lock around Add/Take and its read lock around PrependIds.
#pragma once

#include <algorithm>
#include <vector>

#include "oxa/intrusive_ptr.h"
#include "oxa/result_codes.h"

namespace oxa {
namespace detail {

template <class P>
using ProviderList = std::vector<intrusive_ptr<P>>;

// Appends `provider` with a new reference; kErrFound when it is listed.
template <class P>
[[nodiscard]] result_t AddProvider(ProviderList<P>& list, P* provider) {
  for (const auto& p : list) {
    if (p.get() == provider) return kErrFound;
  }
  list.emplace_back(provider);
  return kOk;
}

// Moves `provider` out of the list into *removed (released by the caller
// after its lock); kErrNotFound when it is not listed.
template <class P>
[[nodiscard]] result_t TakeProvider(ProviderList<P>& list, P* provider, intrusive_ptr<P>* removed) {
  auto it = std::find_if(list.begin(), list.end(),
                         [provider](const auto& p) { return p.get() == provider; });
  if (it == list.end()) return kErrNotFound;
  *removed = std::move(*it);
  list.erase(it);
  return kOk;
}

// Each provider's ids, fetched into a fresh vector by `get`, inserted at the
// front of `ids`; a provider that fails is passed over.
template <class P, class Ids, class Get>
void PrependProviderIds(const ProviderList<P>& list, Ids* ids, Get get) {
  for (const auto& provider : list) {
    Ids provided(ids->get_allocator());
    if (Failed(get(provider.get(), &provided))) continue;
    ids->insert(ids->begin(), provided.begin(), provided.end());
  }
}

}  // namespace detail
}  // namespace oxa
