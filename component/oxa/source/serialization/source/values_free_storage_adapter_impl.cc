/*
 * Presents a storage tree, in which each value is its own child element holding its text under the
 * empty value name, as an IStorage with ordinary named values and nodes. Each child is classified
 * whenever it is looked at: a child with no values and no nodes counts as a value unless its
 * parent carries the "empty" marker, and any other child is a node. Names that do not begin with a
 * letter are indexes, stored as "item" elements and reported as zero-padded numbers counted
 * separately for nodes and values. Above 31 children, per-kind caches hold the children in
 * document order plus a name-sorted index, and writes clear them. Opened nodes are wrapped in
 * child adapters that carry the same flags.
 */
#include "values_free_storage_adapter_impl.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "oxa/object/factory.h"
#include "oxa/rtl/error_handling.h"

namespace oxa {
namespace {

constexpr char kItem[] = "item";
constexpr char kEmptyMarker[] = "empty";
constexpr char kUniqueId[] = "unique_id";
constexpr uint32_t kCacheThreshold = 31;  // caches are used above this many children

// Only the first character decides: a letter means a plain name, and anything else is an index.
bool IsLetter(const char* name) { return std::isalpha(static_cast<unsigned char>(name[0])) != 0; }

// Names that do not begin with a letter are indexes: "%d" at their start.
uint32_t IndexOf(const char* name) {
  // strtol reads the leading digits; negatives map to UINT32_MAX and values above INT32_MAX are
  // clamped. For example, "0012" gives 12 and "-3" gives UINT32_MAX.
  const long n = std::strtol(name, nullptr, 10);
  return n < 0 ? UINT32_MAX : n > static_cast<long>(INT32_MAX) ? static_cast<uint32_t>(INT32_MAX)
                                                                : static_cast<uint32_t>(n);
}

// Index names are zero-padded to four digits, so 7 gives "0007"; from 10000 up the number is
// written in full.
std::string IndexName(uint32_t n) {
  char text[16];
  std::snprintf(text, sizeof(text), "%04u", n);
  return text;
}

// A prefix test: any name starting with the four characters "item" counts, not only "item" itself.
bool BeginsWithItem(const std::string& name) { return name.compare(0, 4, kItem) == 0; }

void Check(result_t r) { OXA_CHECK_RESULT(r); }

// The truncating copy of names the adapter makes itself.
[[nodiscard]] result_t CopyTruncated(const std::string& name, char* buffer, uint32_t* size) {
  // A null buffer gets the needed size, including the terminator. Otherwise at most *size - 1
  // characters are copied and terminated, and *size becomes the count copied without the
  // terminator. For example, "0003" into a 3-byte buffer gives "00" and *size 2. A zero *size
  // writes nothing.
  if (size == nullptr) return kErrInvalidArgument;
  if (buffer == nullptr) {
    *size = static_cast<uint32_t>(name.size() + 1);
    return kOk;
  }
  if (*size == 0) return kOk;
  const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(name.size()), *size - 1);
  std::memcpy(buffer, name.data(), n);
  buffer[n] = '\0';
  *size = n;
  return kOk;
}

template <class F>
[[nodiscard]] result_t Guarded(F f) noexcept {
  try {
    return f();
  } catch (...) {
    return GetCurrentExceptionResult();
  }
}

}  // namespace

// Binary search over sorted, which Count orders by name; with duplicate names, the stable sort
// makes the first in document order win.
const ValuesFreeStorageAdapter::Entry* ValuesFreeStorageAdapter::Cache::Find(const std::string& name) const {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), name,
                             [this](size_t i, const std::string& n) { return ordered[i].name < n; });
  if (it == sorted.end() || ordered[*it].name != name) return nullptr;
  return &ordered[*it];
}

// Must run before any other member, since each of them goes through storage_. A non-empty name
// replaces what GetName reports.
void ValuesFreeStorageAdapter::Init(IStorage* storage, std::string name, int32_t flags) {
  storage_ = storage;
  name_ = std::move(name);
  flags_ = flags;
}

uint32_t ValuesFreeStorageAdapter::ChildCount() {
  uint32_t count = 0;
  Check(storage_->GetNodeCount(&count));
  return count;
}

bool ValuesFreeStorageAdapter::ParentMarkedEmpty() {
  PropertyValue cell;
  // The marker counts as present whenever reading it succeeds; its content is not looked at.
  return Succeeded(storage_->ReadValue(kEmptyMarker, &cell, nullptr));
}

ValuesFreeStorageAdapter::Kind ValuesFreeStorageAdapter::Classify(IStorage* child, bool parent_marked) {
  uint32_t values = 0, nodes = 0;
  Check(child->GetValueCount(&values));
  Check(child->GetNodeCount(&nodes));
  // Only an element with neither values nor nodes under an unmarked parent is a value; every other
  // element is a node.
  return values == 0 && nodes == 0 && !parent_marked ? Kind::kValue : Kind::kNode;
}

std::string ValuesFreeStorageAdapter::ChildName(uint32_t index) {
  uint32_t size = 0;
  // Two calls: the first gets the size and the second the name. The buffer includes the
  // terminator, so the string is cut back to its real length.
  Check(storage_->GetNodeName(index, nullptr, &size));
  std::string name(size, '\0');
  Check(storage_->GetNodeName(index, name.data(), &size));
  name.resize(std::strlen(name.c_str()));
  return name;
}

uint32_t ValuesFreeStorageAdapter::Count(Kind kind) {
  const uint32_t children = ChildCount();
  Cache& cache = CacheOf(kind);
  // With more than 31 children a complete cache answers; at or below that count every call rescans
  // and nothing is cached.
  if (children > kCacheThreshold && cache.complete) return static_cast<uint32_t>(cache.ordered.size());
  const bool fill = children > kCacheThreshold;
  if (fill) cache.Clear();
  const bool parent_marked = ParentMarkedEmpty();
  uint32_t count = 0;
  for (uint32_t i = 0; i < children; ++i) {
    intrusive_ptr<IStorage> child;
    Check(storage_->OpenNodeByIndex(i, child.Ref()));
    if (Classify(child.get(), parent_marked) != kind) continue;
    if (fill) {
      cache.ordered.push_back({ChildName(i), child});
    }
    ++count;
  }
  if (fill) {
    // Item children get their index names in document order.
    uint32_t item = 0;
    for (Entry& e : cache.ordered) {
      if (BeginsWithItem(e.name)) e.name = IndexName(item++);
    }
    // sorted holds positions into ordered, sorted by name, and the stable sort keeps duplicates in
    // document order for Find.
    cache.sorted.resize(cache.ordered.size());
    for (size_t i = 0; i < cache.sorted.size(); ++i) cache.sorted[i] = i;
    std::stable_sort(cache.sorted.begin(), cache.sorted.end(),
                     [&cache](size_t a, size_t b) { return cache.ordered[a].name < cache.ordered[b].name; });
    cache.complete = true;
  }
  return count;
}

void ValuesFreeStorageAdapter::EnsureComplete(Kind kind) {
  if (!CacheOf(kind).complete) static_cast<void>(Count(kind));
}

bool ValuesFreeStorageAdapter::FindByIndex(Kind kind, uint32_t index, Found* found) {
  const uint32_t children = ChildCount();
  Cache& cache = CacheOf(kind);
  // Large parents fill the cache first. When the cache is not complete, the scan below numbers
  // item names as it meets them, counting only children of this kind.
  if (children > kCacheThreshold && !cache.complete) static_cast<void>(Count(kind));
  if (index < cache.ordered.size()) {
    found->child = cache.ordered[index].child;
    found->name = cache.ordered[index].name;
    return true;
  }
  if (cache.complete) return false;
  const bool parent_marked = ParentMarkedEmpty();
  uint32_t seen = 0, items = 0;
  for (uint32_t i = 0; i < children; ++i) {
    intrusive_ptr<IStorage> child;
    Check(storage_->OpenNodeByIndex(i, child.Ref()));
    if (Classify(child.get(), parent_marked) != kind) continue;
    std::string name = ChildName(i);
    if (BeginsWithItem(name)) name = IndexName(items++);
    // index counts only children of the requested kind, so for kNode, index 1 among [node, value,
    // node] is the third child.
    if (seen++ == index) {
      found->child = std::move(child);
      found->name = std::move(name);
      return true;
    }
  }
  return false;
}

// Finds the position of the n-th child named exactly "item", counting nodes and values alike.
bool ValuesFreeStorageAdapter::FindItemPosition(uint32_t n, uint32_t* position) {
  const uint32_t children = ChildCount();
  uint32_t seen = 0;
  for (uint32_t i = 0; i < children; ++i) {
    char name[80];
    uint32_t size = sizeof(name);
    if (Failed(storage_->GetNodeName(i, name, &size))) continue;  // longer than any item name
    if (std::strcmp(name, kItem) != 0) continue;
    if (seen++ == n) {
      *position = i;
      return true;
    }
  }
  return false;
}

result_t ValuesFreeStorageAdapter::FindValueElement(const char* name, intrusive_ptr<IStorage>* element) {
  const uint32_t children = ChildCount();
  if (children > kCacheThreshold) EnsureComplete(Kind::kValue);
  // For large parents the value cache answers, and once it is complete a miss is final.
  if (const Entry* e = values_.Find(name)) {
    *element = e->child;
    return kOk;
  }
  if (values_.complete) return kErrFileNotFound;
  // Letter names open the first child of that name, whatever its kind.
  if (IsLetter(name)) return storage_->OpenNode(name, element->Ref());
  uint32_t position = 0;
  // Index names map to the n-th "item" child of either kind, so "0002" opens the third one.
  if (!FindItemPosition(IndexOf(name), &position)) return kErrFileNotFound;
  return storage_->OpenNodeByIndex(position, element->Ref());
}

// unique_id stays an attribute of the wrapped storage and is shown as one extra value at index 0;
// the count check avoids a read when there are no attributes.
bool ValuesFreeStorageAdapter::HasUniqueId() {
  uint32_t attributes = 0;
  if (Failed(storage_->GetValueCount(&attributes)) || attributes == 0) return false;
  PropertyValue cell;
  return Succeeded(storage_->ReadValue(kUniqueId, &cell, nullptr));
}

void ValuesFreeStorageAdapter::RemoveEmptyMarker() {
  if (!ParentMarkedEmpty()) return;
  const PropertyValue none;
  // A default PropertyValue is written under the marker name, and the result of the write is
  // ignored.
  static_cast<void>(storage_->WriteValue(kEmptyMarker, &none, nullptr));
  // Without the marker, childless elements read as values: both caches
  // were sorted by the old rule.
  nodes_.Clear();
  values_.Clear();
}

// Wraps storage in a new adapter with this adapter's flags; a non-empty name is what the child's
// GetName then reports.
intrusive_ptr<IStorage> ValuesFreeStorageAdapter::MakeChild(IStorage* storage, std::string name) {
  Object<ValuesFreeStorageAdapter, LocatorObjectFactory>* object = nullptr;
  Check(LocatorObjectFactory::CreateObject<ValuesFreeStorageAdapter>(GetServiceLocator(), &object));
  intrusive_ptr<IStorage> adapter(static_cast<IStorage*>(object), false);
  object->Init(storage, std::move(name), flags_);
  return adapter;
}

result_t ValuesFreeStorageAdapter::CreateNode(const char* name, IStorage** node) noexcept {
  if (name == nullptr || *name == '\0' || node == nullptr) return kErrInvalidArgument;
  *node = nullptr;
  return Guarded([&] {
    // Once this element has a child it reads as a node in its own parent anyway, so its marker is
    // dropped first.
    RemoveEmptyMarker();
    intrusive_ptr<IStorage> child;
    Check(storage_->CreateNode(IsLetter(name) ? name : kItem, child.Ref()));
    // The marker written into the new element gives it a value, so it classifies as a node while
    // it is still empty.
    if ((flags_ & kValuesFreeNoEmptyMarker) == 0) {
      const PropertyValue marker(int32_t{1});
      static_cast<void>(child->WriteValue(kEmptyMarker, &marker, nullptr));
    }
    nodes_.Clear();
    values_.Clear();  // with the marker off the new element reads as a value
    *node = MakeChild(child.get(), name).Detach();
    return kOk;
  });
}

result_t ValuesFreeStorageAdapter::DeleteNode(const char* name) noexcept {
  if (name == nullptr || *name == '\0') return kErrInvalidArgument;
  return Guarded([&] {
    // Cached children may be the element that goes.
    nodes_.Clear();
    values_.Clear();
    // Letter names are deleted by name directly, which removes the first child with that name.
    if (IsLetter(name)) return storage_->DeleteNode(name);
    // The underlying storage deletes by name only, which removes the first
    // element of that name: the N-th node item can go only when it is that
    // first element.
    const uint32_t wanted = IndexOf(name);
    const uint32_t children = ChildCount();
    const bool parent_marked = ParentMarkedEmpty();
    uint32_t seen = 0;
    std::string found_name;
    uint32_t found_at = 0;
    bool found = false;
    for (uint32_t i = 0; i < children && !found; ++i) {
      intrusive_ptr<IStorage> child;
      Check(storage_->OpenNodeByIndex(i, child.Ref()));
      if (Classify(child.get(), parent_marked) != Kind::kNode) continue;
      std::string child_name = ChildName(i);
      if (!BeginsWithItem(child_name)) continue;
      // wanted counts only node children whose names begin with "item".
      if (seen++ == wanted) {
        found = true;
        found_name = std::move(child_name);
        found_at = i;
      }
    }
    if (!found) return kErrPathNotFound;
    // An earlier child with the same name, node or value, would be removed instead, so the delete
    // is refused. With children [item value, item node], node index 0 cannot be deleted.
    for (uint32_t i = 0; i < found_at; ++i) {
      if (ChildName(i) == found_name) return kErrUnspecifiedError;
    }
    nodes_.Clear();
    return storage_->DeleteNode(found_name.c_str());
  });
}

result_t ValuesFreeStorageAdapter::OpenNode(const char* name, IStorage** node) noexcept {
  if (name == nullptr || *name == '\0' || node == nullptr) return kErrInvalidArgument;
  *node = nullptr;
  return Guarded([&] {
    const uint32_t children = ChildCount();
    if (children > kCacheThreshold) EnsureComplete(Kind::kNode);
    // With a complete cache a miss is final. Under kValuesFreeNoEmptyMarker an empty node has no
    // marker and reads as a value, so the value cache is searched too.
    if (nodes_.complete) {
      if (const Entry* e = nodes_.Find(name)) {
        *node = MakeChild(e->child.get(), std::string()).Detach();
        return kOk;
      }
      if ((flags_ & kValuesFreeNoEmptyMarker) != 0) {
        EnsureComplete(Kind::kValue);
        if (const Entry* e = values_.Find(name)) {
          *node = MakeChild(e->child.get(), std::string()).Detach();
          return kOk;
        }
      }
      return kErrPathNotFound;
    }
    if (!IsLetter(name)) {
      // Below the threshold, an index name scans for the n-th node whose name begins with "item".
      const uint32_t wanted = IndexOf(name);
      const bool parent_marked = ParentMarkedEmpty();
      uint32_t seen = 0;
      for (uint32_t i = 0; i < children; ++i) {
        intrusive_ptr<IStorage> child;
        Check(storage_->OpenNodeByIndex(i, child.Ref()));
        if (Classify(child.get(), parent_marked) != Kind::kNode) continue;
        if (!BeginsWithItem(ChildName(i))) continue;
        if (seen++ == wanted) {
          *node = MakeChild(child.get(), IndexName(wanted)).Detach();
          return kOk;
        }
      }
      return kErrPathNotFound;
    }
    intrusive_ptr<IStorage> child;
    // Letter names open the first child of that name without checking its kind.
    const result_t r = storage_->OpenNode(name, child.Ref());
    if (Failed(r)) return r;
    *node = MakeChild(child.get(), std::string()).Detach();
    return kOk;
  });
}

result_t ValuesFreeStorageAdapter::GetName(char* buffer, uint32_t* size) noexcept {
  // The override set by MakeChild, such as an index name, wins over the wrapped storage's name.
  if (!name_.empty()) return CopyTruncated(name_, buffer, size);
  return storage_->GetName(buffer, size);
}

result_t ValuesFreeStorageAdapter::GetNodeCount(uint32_t* count) noexcept {
  if (count == nullptr) return kErrInvalidArgument;
  return Guarded([&] {
    *count = Count(Kind::kNode);
    return kOk;
  });
}

result_t ValuesFreeStorageAdapter::GetNodeName(uint32_t index, char* buffer, uint32_t* size) noexcept {
  return Guarded([&] {
    Found found;
    // A miss gives kErrPathNotFound when the cache is complete and kErrFileNotFound after a scan.
    if (!FindByIndex(Kind::kNode, index, &found)) return nodes_.complete ? kErrPathNotFound : kErrFileNotFound;
    return CopyTruncated(found.name, buffer, size);
  });
}

result_t ValuesFreeStorageAdapter::OpenNodeByIndex(uint32_t index, IStorage** node) noexcept {
  if (node == nullptr) return kErrInvalidArgument;
  *node = nullptr;
  return Guarded([&] {
    Found found;
    if (!FindByIndex(Kind::kNode, index, &found)) return nodes_.complete ? kErrPathNotFound : kErrFileNotFound;
    *node = MakeChild(found.child.get(), found.name).Detach();
    return kOk;
  });
}

result_t ValuesFreeStorageAdapter::GetValueCount(uint32_t* count) noexcept {
  if (count == nullptr) return kErrInvalidArgument;
  return Guarded([&] {
    *count = Count(Kind::kValue) + (HasUniqueId() ? 1 : 0);
    return kOk;
  });
}

result_t ValuesFreeStorageAdapter::GetValueName(uint32_t index, char* buffer, uint32_t* size) noexcept {
  return Guarded([&] {
    if (HasUniqueId()) {
      // Index 0 returns the wrapped storage's first attribute name, and later indexes shift down
      // by one to reach the value children.
      if (index == 0) return storage_->GetValueName(0, buffer, size);
      --index;
    }
    Found found;
    if (!FindByIndex(Kind::kValue, index, &found)) return kErrFileNotFound;
    return CopyTruncated(found.name, buffer, size);
  });
}

result_t ValuesFreeStorageAdapter::WriteValue(const char* name, const PropertyValue* value,
                                              IValueConverter* converter) noexcept {
  if (name == nullptr || value == nullptr) return kErrInvalidArgument;
  return Guarded([&] {
    RemoveEmptyMarker();
    // An empty name or unique_id is an attribute of the wrapped storage and skips the element
    // mapping.
    if (*name == '\0' || std::strcmp(name, kUniqueId) == 0) return storage_->WriteValue(name, value, converter);
    // The set of value children may change, so their cache is dropped.
    values_.Clear();
    if (value->tag() == PropertyValue::kEmpty) {
      // An empty cell deletes the value: its element goes.
      intrusive_ptr<IStorage> existing;
      if (IsLetter(name) && Succeeded(storage_->OpenNode(name, existing.Ref()))) {
        existing.reset();
        nodes_.Clear();
        return storage_->DeleteNode(name);
      }
      // An index name or a missing element makes the delete a successful no-op.
      return kOk;
    }
    // A name that already holds a value gets the new text (the element that
    // ReadValue finds); otherwise a new element is appended.
    intrusive_ptr<IStorage> element;
    if (IsLetter(name)) {
      if (Failed(storage_->OpenNode(name, element.Ref()))) element.reset();
    } else {
      uint32_t position = 0;
      // Index names reuse the n-th "item" child, and past the last one a new item is appended.
      // Writing "0007" with two item children creates a third, which reads back as "0002".
      if (FindItemPosition(IndexOf(name), &position) && Failed(storage_->OpenNodeByIndex(position, element.Ref()))) {
        element.reset();
      }
    }
    // The new element gets no marker, so while childless it reads as a value.
    if (!element) Check(storage_->CreateNode(IsLetter(name) ? name : kItem, element.Ref()));
    // The text always goes into the element's value with the empty name, which is where ReadValue
    // and ReadValueByIndex read it.
    return element->WriteValue("", value, converter);
  });
}

result_t ValuesFreeStorageAdapter::ReadValue(const char* name, PropertyValue* value,
                                             IValueConverter* converter) noexcept {
  if (name == nullptr || value == nullptr) return kErrInvalidArgument;
  return Guarded([&] {
    if (*name == '\0' || std::strcmp(name, kUniqueId) == 0) return storage_->ReadValue(name, value, converter);
    intrusive_ptr<IStorage> element;
    const result_t r = FindValueElement(name, &element);
    if (Failed(r)) return r;
    return element->ReadValue("", value, converter);
  });
}

result_t ValuesFreeStorageAdapter::ReadValueByIndex(uint32_t index, PropertyValue* value,
                                                    IValueConverter* converter) noexcept {
  if (value == nullptr) return kErrInvalidArgument;
  return Guarded([&] {
    if (HasUniqueId()) {
      // Index 0 reads unique_id itself.
      if (index == 0) return storage_->ReadValue(kUniqueId, value, converter);
      --index;
    }
    Found found;
    if (!FindByIndex(Kind::kValue, index, &found)) return kErrFileNotFound;
    return found.child->ReadValue("", value, converter);
  });
}

result_t ValuesFreeStorageAdapter::Commit() noexcept { return storage_->Commit(); }

result_t ValuesFreeStorageAdapter::GetPosition(int32_t* line, int32_t* column) noexcept {
  // Positions need the wrapped storage to also implement IXmlStorageNode; otherwise the result is
  // kErrNotImplemented.
  intrusive_ptr<IXmlStorageNode> node = QueryInterfaceT<IXmlStorageNode>(storage_.get());
  if (!node) return kErrNotImplemented;
  return node->GetPosition(line, column);
}

result_t ValuesFreeStorageAdapter::GetValuePosition(const char* name, int32_t* line, int32_t* column) noexcept {
  if (name == nullptr) return kErrInvalidArgument;
  return Guarded([&] {
    if (std::strcmp(name, kUniqueId) == 0) {
      intrusive_ptr<IXmlStorageNode> node = QueryInterfaceT<IXmlStorageNode>(storage_.get());
      if (!node) return kErrNotImplemented;
      return node->GetValuePosition(name, line, column);
    }
    intrusive_ptr<IStorage> element;
    const result_t r = FindValueElement(name, &element);
    if (Failed(r)) return r;
    intrusive_ptr<IXmlStorageNode> node = QueryInterfaceT<IXmlStorageNode>(element.get());
    if (!node) return kErrNotImplemented;
    // A value's position is the position of the element that holds it.
    return node->GetPosition(line, column);
  });
}

result_t ValuesFreeStorageAdapter::GetFlags(int32_t* flags) noexcept {
  if (flags == nullptr) return kErrInvalidArgument;
  *flags = flags_;
  return kOk;
}

// Only later calls and new children see the change; existing child adapters keep the flags they
// were made with.
result_t ValuesFreeStorageAdapter::SetFlags(int32_t flags) noexcept {
  flags_ = flags;
  return kOk;
}

result_t ValuesFreeStorageAdapterFactoryImpl::CreateAdapter(IStorage* storage, IStorage** adapter) noexcept {
  if (storage == nullptr || adapter == nullptr) return kErrInvalidArgument;
  *adapter = nullptr;
  Object<ValuesFreeStorageAdapter, LocatorObjectFactory>* object = nullptr;
  const result_t r = LocatorObjectFactory::CreateObject<ValuesFreeStorageAdapter>(GetServiceLocator(), &object);
  if (Failed(r)) return r;
  // The top-level adapter has no name override and no flags, so nodes it creates get the empty
  // marker.
  object->Init(storage, std::string(), 0);
  *adapter = static_cast<IStorage*>(object);
  return kOk;
}

}  // namespace oxa
