// The JSON storage: nodes over entries of a JSON value tree.
#include "oxa/serialization/json_storage.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "oxa/exceptions.h"

namespace services {

using oxa::IStorage;
using oxa::PropertyValue;
using oxa::types::string_t;
using oxa::types::u16string_t;

namespace {

// A list is chosen for an empty node whose first child is named with at
// least four ASCII digits.
bool IsListIndexName(const char* name, size_t n) {
  // Names shorter than four characters never count, and any non-digit ends the check. For example,
  // "0012" and "12345" qualify, while "12" and "001x" do not.
  if (n < 4) return false;
  for (size_t i = 0; i < n; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

// The range ends just before the terminating NUL, so it covers only the name's characters. The
// name must not be null.
JsonNameRange RangeOf(const char* name) { return JsonNameRange{name, name + std::strlen(name)}; }

// The name buffer protocol.
result_t CopyName(const char* name, size_t length, char* buffer, uint32_t* size) {
  // Callers first pass a null buffer to learn the size, then call again. The needed size includes
  // the terminator, but a successful copy reports the length without it. For "ab", the query
  // returns 3; a copy into a 3-byte buffer writes "ab\0" and sets *size to 2.
  if (size == nullptr) return oxa::kErrInvalidArgument;
  // The needed size is length + 1 in 32 bits, so a length of 0xFFFFFFFF or more would wrap. It is
  // refused instead.
  if (length >= 0xFFFFFFFFu) return oxa::kErrInvalidArgument;
  const uint32_t needed = static_cast<uint32_t>(length) + 1;
  if (buffer == nullptr) {
    *size = needed;
    return oxa::kOk;
  }
  // A buffer that is too small gets nothing written into it. Only *size changes, to the needed
  // count.
  if (*size < needed) {
    *size = needed;
    return oxa::kErrBufferTooSmall;
  }
  if (length != 0) std::memcpy(buffer, name, length);
  buffer[length] = '\0';
  *size = static_cast<uint32_t>(length);
  return oxa::kOk;
}

// Collects every entry slot of a value's subtree (the value's own slot
// included) that is one of `wanted`. Linear in the subtree's size.
struct SlotSearch {
  // The slots of the open nodes being looked for.
  const std::vector<IJsonValue**>* wanted;
  // Holds each wanted slot met during the walk, once per visit of that slot.
  std::vector<IJsonValue**>* found;
};

void CollectSlot(IJsonValue** slot, void* context) {
  auto* search = static_cast<SlotSearch*>(context);
  // The walk stops early once every wanted slot has been found. If two nodes share a slot, wanted
  // lists it twice but found gets it once, so the walk simply runs to the end.
  if (search->found->size() == search->wanted->size()) return;
  if (std::find(search->wanted->begin(), search->wanted->end(), slot) != search->wanted->end()) {
    search->found->push_back(slot);
  }
  // An empty entry has no children to visit.
  IJsonValue* v = *slot;
  if (v == nullptr) return;
  // The walk recurses through list and hash children. A scalar matches neither, so the recursion
  // ends there, and its depth follows the nesting depth of the tree.
  if (JsonList* list = v->AsList()) list->VisitSlots(&CollectSlot, context);
  if (JsonHash* hash = v->AsHash()) hash->VisitSlots(&CollectSlot, context);
}

void CollectSlots(IJsonValue** slot, const std::vector<IJsonValue**>& wanted, std::vector<IJsonValue**>* found) {
  SlotSearch search{&wanted, found};
  CollectSlot(slot, &search);
}

}  // namespace

// This forward declaration is needed because JsonStorage's constructor and root() refer to the
// root class.
class JsonStorageRoot;

// One node: an entry slot of the document, the name it was reached by and
// a reference to the document's root.
class JsonStorage : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public oxa::object::Ifaces<IStorage> {
 public:
  // Every method except GetName and Commit returns kErrInvalidState once Detach has cleared slot_.
  // Some of them check their arguments before that.
  result_t CreateNode(const char* name, IStorage** node) noexcept override;
  result_t DeleteNode(const char* name) noexcept override;
  result_t OpenNode(const char* name, IStorage** node) noexcept override;
  result_t GetName(char* buffer, uint32_t* size) noexcept override;
  result_t GetNodeCount(uint32_t* count) noexcept override;
  result_t GetNodeName(uint32_t index, char* buffer, uint32_t* size) noexcept override;
  result_t OpenNodeByIndex(uint32_t index, IStorage** node) noexcept override;
  result_t GetValueCount(uint32_t* count) noexcept override;
  result_t GetValueName(uint32_t index, char* buffer, uint32_t* size) noexcept override;
  result_t WriteValue(const char* name, const PropertyValue* value, oxa::IValueConverter* converter) noexcept override;
  result_t ReadValue(const char* name, PropertyValue* value, oxa::IValueConverter* converter) noexcept override;
  result_t ReadValueByIndex(uint32_t index, PropertyValue* value, oxa::IValueConverter* converter) noexcept override;
  result_t Commit() noexcept override;

  // Set when the entry this node presents has been removed or overwritten.
  void Detach() noexcept { slot_ = nullptr; }
  // Exposed so that the root can match open nodes against a subtree in DetachSubtree.
  IJsonValue** slot() const noexcept { return slot_; }

 protected:
  // For nodes: holds the root; registers with it.
  JsonStorage(JsonStorageRoot* root, IJsonValue** slot, JsonNameRange name);
  // For the root itself.
  JsonStorage(IJsonValue** slot) : slot_(slot), root_(nullptr) {}
  // The destructor unregisters the node, so the root's node list never keeps a pointer to a
  // destroyed node.
  ~JsonStorage();

  // Returns root_ for ordinary nodes. For the root object, where root_ is null, it returns the
  // object itself.
  JsonStorageRoot* root() noexcept;

 private:
  // The node's container, created by the first-child rule when empty.
  result_t Container(const char* first_child, IJsonValue** container) noexcept;
  result_t NewNode(IJsonValue** slot, JsonNameRange name, IStorage** node) noexcept;
  result_t ReadScalar(IJsonValue* value, PropertyValue* cell, oxa::IValueConverter* converter) noexcept;
  // Counting and naming children of one kind (kJsonNodeKind or kJsonValueKind).
  result_t CountOfKind(uint32_t kind, uint32_t* count) noexcept;
  result_t NameOfKind(uint32_t kind, uint32_t index, char* buffer, uint32_t* size) noexcept;

  // Points at the entry inside its parent container, or at the root's value_. It is null after
  // Detach. A non-null slot holding null means an empty entry whose kind is not yet chosen.
  IJsonValue** slot_;
  // Null for the root itself (which must not hold itself).
  oxa::intrusive_ptr<IStorage> root_ref_;
  JsonStorageRoot* root_;
  // The name is kept as a copy, so GetName still works after the node is detached. It is empty for
  // the root.
  string_t name_;
};

class JsonStorageRoot : public JsonStorage {
 public:
  // The root's slot is its own value_ member, so the root node presents the whole document.
  explicit JsonStorageRoot(const oxa::JsonStorageSettings& settings) : JsonStorage(&value_), settings_(settings) {}

  result_t DoCommit() noexcept;
  // Every mutating call sets this, including calls that later fail. The destructor saves only when
  // this flag and auto_save_ are both set.
  void MarkDirty() noexcept { dirty_ = true; }
  const oxa::JsonStorageSettings& settings() const noexcept { return settings_; }

  // Register may throw on allocation. Because it runs inside the node constructor, NewNode's catch
  // turns that into kErrOutOfMemory.
  void Register(JsonStorage* node) { nodes_.push_back(node); }
  void Unregister(JsonStorage* node) noexcept {
    const auto it = std::find(nodes_.begin(), nodes_.end(), node);
    if (it != nodes_.end()) nodes_.erase(it);
  }
  // Detaches every open node whose entry lies in the subtree at `slot`
  // (the slot itself included), before that subtree goes.
  void DetachSubtree(IJsonValue** slot) noexcept;

  // Null for a new, empty document.
  IJsonValue* value_ = nullptr;
  // Commit writes to at most one destination: the narrow text, then the wide text, then the
  // stream, in that order of preference.
  string_t* narrow_target_ = nullptr;
  u16string_t* wide_target_ = nullptr;
  oxa::intrusive_ptr<oxa::IIO> stream_;
  bool auto_save_ = false;

 protected:
  ~JsonStorageRoot();

 private:
  oxa::JsonStorageSettings settings_;
  bool dirty_ = false;
  // Holds every live node other than the root itself. It is searched linearly on unregister and on
  // detach.
  std::vector<JsonStorage*> nodes_;
};

JsonStorage::JsonStorage(JsonStorageRoot* root, IJsonValue** slot, JsonNameRange name)
    : slot_(slot), root_ref_(static_cast<IStorage*>(root)), root_(root) {
  // The name range is only borrowed for the call, so it is copied here.
  name_.assign(name.begin, static_cast<uint32_t>(name.end - name.begin));
  root_->Register(this);
}

JsonStorage::~JsonStorage() {
  if (root_ != nullptr) root_->Unregister(this);
}

JsonStorageRoot* JsonStorage::root() noexcept {
  // The cast holds because root_ is null only when built through the root-only constructor, which
  // only JsonStorageRoot uses.
  return root_ != nullptr ? root_ : static_cast<JsonStorageRoot*>(this);
}

JsonStorageRoot::~JsonStorageRoot() {
  // Every node holds a reference to the root, so no node is left by the time this runs. A failed
  // auto-save cannot be reported from a destructor, so its result is dropped.
  if (auto_save_ && dirty_) static_cast<void>(DoCommit());
  DestroyValue(&value_);
}

void JsonStorageRoot::DetachSubtree(IJsonValue** slot) noexcept {
  // With no open nodes there is nothing to detach.
  if (nodes_.empty()) return;
  try {
    std::vector<IJsonValue**> wanted;
    // Detached nodes have a null slot and are left out of the search.
    for (JsonStorage* n : nodes_) {
      if (n->slot() != nullptr) wanted.push_back(n->slot());
    }
    std::vector<IJsonValue**> found;
    CollectSlots(slot, wanted, &found);
    for (JsonStorage* n : nodes_) {
      // Nodes whose slot was met in the subtree lose their slot and from then on return
      // kErrInvalidState.
      if (std::find(found.begin(), found.end(), n->slot()) != found.end()) n->Detach();
    }
  } catch (...) {
    // Without memory for the search, detach every node rather than risk one
    // pointing into freed entries.
    for (JsonStorage* n : nodes_) n->Detach();
  }
}

result_t JsonStorageRoot::DoCommit() noexcept {
  JsonHash* empty = nullptr;
  IJsonValue* value = value_;
  try {
    // An empty document is written as an empty hash. That temporary hash is destroyed after
    // writing.
    if (value == nullptr) value = empty = JsonHash::Create();
  } catch (...) {
    return oxa::kErrOutOfMemory;
  }
  const JsonFormat format{settings_.valueIndent, settings_.indentStep, settings_.arrow};
  result_t r;
  if (narrow_target_ != nullptr) {
    // The target is cleared first, so a failed write leaves it holding partial text.
    narrow_target_->clear();
    JsonOutput<string_t> out(narrow_target_);
    r = WriteDocument(value, out, format);
  } else if (wide_target_ != nullptr) {
    wide_target_->clear();
    JsonOutput<u16string_t> out(wide_target_);
    r = WriteDocument(value, out, format);
  } else if (stream_.get() != nullptr) {
    string_t text;
    JsonOutput<string_t> out(&text);
    r = WriteDocument(value, out, format);
    // Truncating and rewinding make the new text replace the whole old content.
    if (oxa::Succeeded(r)) r = stream_->SetSize(0);
    if (oxa::Succeeded(r)) r = stream_->Seek(oxa::kSeekBegin, 0, nullptr);
    uint32_t done = 0;
    while (oxa::Succeeded(r) && done < text.size()) {
      // The text is written in chunks of at most 0x10000000 bytes. For example, 600 MiB of text is
      // written in three pieces: 256, 256 and 88 MiB.
      const uint32_t piece = std::min<uint32_t>(text.size() - done, 0x10000000u);
      uint32_t written = 0;
      r = stream_->Write(reinterpret_cast<const uint8_t*>(text.data()) + done, piece, &written);
      // A short write counts as a failure and ends the loop.
      if (oxa::Succeeded(r) && written != piece) r = oxa::kErrOutOfMemory;
      done += written;
    }
    if (oxa::Succeeded(r)) r = stream_->Flush();
  } else {
    // Reached for a read-only load, or for a text load given no target.
    r = oxa::kErrInvalidState;
  }
  if (empty != nullptr) empty->Destroy();
  // Success clears the dirty flag and turns any success code into kOk.
  if (oxa::Succeeded(r)) {
    dirty_ = false;
    r = oxa::kOk;
  }
  return r;
}

result_t JsonStorage::Container(const char* first_child, IJsonValue** container) noexcept {
  // A value that already exists is returned as it is, whatever its kind, and the name is ignored.
  if (*slot_ != nullptr) {
    *container = *slot_;
    return oxa::kOk;
  }
  const size_t n = std::strlen(first_child);
  // An empty first name is refused before anything is created. The node therefore stays empty, and
  // its kind stays open.
  if (n == 0) return oxa::kErrInvalidArgument;
  try {
    if (IsListIndexName(first_child, n)) {
      *slot_ = JsonList::Create();
    } else {
      *slot_ = JsonHash::Create();
    }
  } catch (...) {
    return oxa::kErrOutOfMemory;
  }
  *container = *slot_;
  return oxa::kOk;
}

result_t JsonStorage::NewNode(IJsonValue** slot, JsonNameRange name, IStorage** node) noexcept {
  try {
    // A node always records root(), so nodes made from other nodes point at the document root and
    // never at their parent. Detach passes the reference to the caller.
    oxa::intrusive_ptr<oxa::Object<JsonStorage>> n(new oxa::Object<JsonStorage>(root(), slot, name));
    *node = n.Detach();
  } catch (...) {
    return oxa::kErrOutOfMemory;
  }
  return oxa::kOk;
}

result_t JsonStorage::CreateNode(const char* name, IStorage** node) noexcept {
  if (name == nullptr || node == nullptr) return oxa::kErrInvalidArgument;
  if (slot_ == nullptr) return oxa::kErrInvalidState;
  // The document is marked dirty before anything can fail, so even a failed call counts as a
  // change.
  root()->MarkDirty();
  IJsonValue* container = nullptr;
  result_t r = Container(name, &container);
  if (oxa::Failed(r)) return r;
  IJsonValue** child = nullptr;
  r = container->AddChild(RangeOf(name), &child);
  if (oxa::Failed(r)) return r;
  // The new node presents the child slot that AddChild returned.
  return NewNode(child, RangeOf(name), node);
}

result_t JsonStorage::DeleteNode(const char* name) noexcept {
  if (name == nullptr) return oxa::kErrInvalidArgument;
  if (slot_ == nullptr) return oxa::kErrInvalidState;
  root()->MarkDirty();
  // Deleting from an empty node reports not found.
  if (*slot_ == nullptr) return oxa::kErrNotFound;
  IJsonValue** child = nullptr;
  const result_t r = (*slot_)->FindChild(RangeOf(name), &child);
  if (oxa::Failed(r)) return r;
  // Only node-kind children can be removed here. Values are removed through WriteValue with an
  // empty value.
  if (IsNodeValue(*child) != kJsonNodeKind) return oxa::kErrInvalidType;
  // Open nodes on the child or below it are detached first, so none keeps a slot into the removed
  // entry.
  root()->DetachSubtree(child);
  return (*slot_)->RemoveChild(RangeOf(name));
}

result_t JsonStorage::OpenNode(const char* name, IStorage** node) noexcept {
  if (name == nullptr || node == nullptr) return oxa::kErrInvalidArgument;
  *node = nullptr;
  if (slot_ == nullptr) return oxa::kErrInvalidState;
  if (*slot_ == nullptr) return oxa::kErrNotFound;
  IJsonValue** child = nullptr;
  const result_t r = (*slot_)->FindChild(RangeOf(name), &child);
  if (oxa::Failed(r)) return r;
  // A value entry reports not found here, whereas DeleteNode reports kErrInvalidType for the same
  // case.
  if (IsNodeValue(*child) != kJsonNodeKind) return oxa::kErrNotFound;
  return NewNode(child, RangeOf(name), node);
}

result_t JsonStorage::GetName(char* buffer, uint32_t* size) noexcept {
  // This works on detached nodes too, since it reads only the stored copy of the name.
  return CopyName(name_.data(), name_.size(), buffer, size);
}

result_t JsonStorage::CountOfKind(uint32_t kind, uint32_t* count) noexcept {
  if (count == nullptr) return oxa::kErrInvalidArgument;
  if (slot_ == nullptr) return oxa::kErrInvalidState;
  // An empty node has no children of either kind.
  if (*slot_ == nullptr) {
    *count = 0;
    return oxa::kOk;
  }
  return (*slot_)->CountChildren(count, kind);
}

result_t JsonStorage::GetNodeCount(uint32_t* count) noexcept { return CountOfKind(kJsonNodeKind, count); }

result_t JsonStorage::GetValueCount(uint32_t* count) noexcept { return CountOfKind(kJsonValueKind, count); }

result_t JsonStorage::NameOfKind(uint32_t kind, uint32_t index, char* buffer, uint32_t* size) noexcept {
  if (size == nullptr) return oxa::kErrInvalidArgument;
  if (slot_ == nullptr) return oxa::kErrInvalidState;
  // An empty node has no child at any index.
  if (*slot_ == nullptr) return oxa::kErrNotFound;
  // Scratch stays alive until CopyName has copied the name out.
  string_t scratch;
  JsonNameRange name{};
  IJsonValue** child = nullptr;
  const result_t r = (*slot_)->GetChildAt(index, kind, &scratch, &name, &child);
  if (oxa::Failed(r)) return r;
  return CopyName(name.begin, static_cast<size_t>(name.end - name.begin), buffer, size);
}

result_t JsonStorage::GetNodeName(uint32_t index, char* buffer, uint32_t* size) noexcept {
  return NameOfKind(kJsonNodeKind, index, buffer, size);
}

result_t JsonStorage::GetValueName(uint32_t index, char* buffer, uint32_t* size) noexcept {
  return NameOfKind(kJsonValueKind, index, buffer, size);
}

result_t JsonStorage::OpenNodeByIndex(uint32_t index, IStorage** node) noexcept {
  if (node == nullptr) return oxa::kErrInvalidArgument;
  *node = nullptr;
  if (slot_ == nullptr) return oxa::kErrInvalidState;
  if (*slot_ == nullptr) return oxa::kErrNotFound;
  string_t scratch;
  JsonNameRange name{};
  IJsonValue** child = nullptr;
  const result_t r = (*slot_)->GetChildAt(index, kJsonNodeKind, &scratch, &name, &child);
  if (oxa::Failed(r)) return r;
  // NewNode copies the name while scratch is still alive.
  return NewNode(child, name, node);
}

result_t JsonStorage::WriteValue(const char* name, const PropertyValue* value,
                                 oxa::IValueConverter* converter) noexcept {
  if (name == nullptr || value == nullptr) return oxa::kErrInvalidArgument;
  if (slot_ == nullptr) return oxa::kErrInvalidState;
  JsonStorageRoot* const r0 = root();
  r0->MarkDirty();
  // A write of "unique_id" is dropped silently when this setting is on, though the document is
  // still marked dirty.
  if (r0->settings().skipUniqueId && std::strcmp(name, "unique_id") == 0) return oxa::kOk;
  IJsonValue* container = nullptr;
  result_t r = Container(name, &container);
  if (oxa::Failed(r)) return r;
  IJsonValue** entry = nullptr;
  // Any lookup failure is treated as "no entry yet".
  if (oxa::Failed(container->FindChild(RangeOf(name), &entry))) entry = nullptr;
  // A list or hash entry is never overwritten by a value. An empty entry may be overwritten.
  if (entry != nullptr && *entry != nullptr && (*entry)->AsScalar() == nullptr) return oxa::kErrInvalidType;
  // An empty value means removal. Open nodes on the entry are detached before it is removed.
  if (value->tag() == PropertyValue::kEmpty) {
    if (entry != nullptr) r0->DetachSubtree(entry);
    return container->RemoveChild(RangeOf(name));
  }
  JsonScalar* scalar = nullptr;
  // The text is built before the tree is touched, so a failed conversion leaves the old entry as
  // it was.
  try {
    scalar = JsonScalar::Create();
    if (converter != nullptr) {
      // The first attempt uses the string's existing capacity, with size passed in and out. On
      // kErrBufferTooSmall the string is grown to the reported size and the conversion is retried
      // once.
      scalar->text.resize(scalar->text.capacity());
      uint32_t size = scalar->text.size();
      r = converter->ToText(*value, scalar->text.data(), &size);
      if (r == oxa::kErrBufferTooSmall) {
        scalar->text.resize(size);
        r = converter->ToText(*value, scalar->text.data(), &size);
      }
      if (oxa::Succeeded(r)) {
        // A second too-small answer ends in failure rather than another retry.
        if (size > scalar->text.size()) r = oxa::kErrBufferTooSmall;
        else scalar->text.resize(size);
      }
    } else {
      // Without a converter, the quoted flag is recorded too, and ReadScalar later passes it back
      // to JsonTextToValue.
      r = JsonValueToText(*value, &scalar->text, &scalar->quoted);
    }
  } catch (...) {
    r = oxa::CurrentExceptionToResultCode();
  }
  if (oxa::Failed(r)) {
    if (scalar != nullptr) scalar->Destroy();
    return r;
  }
  if (entry == nullptr) {
    r = container->AddChild(RangeOf(name), &entry);
    // The new scalar is destroyed when no entry can be added, so it is not left behind.
    if (oxa::Failed(r)) {
      scalar->Destroy();
      return r;
    }
  } else {
    // An empty entry may be an open node: it is overwritten now.
    r0->DetachSubtree(entry);
    // The old value is destroyed only after the nodes on it have been detached.
    DestroyValue(entry);
  }
  *entry = scalar;
  return oxa::kOk;
}

result_t JsonStorage::ReadScalar(IJsonValue* value, PropertyValue* cell, oxa::IValueConverter* converter) noexcept {
  // A node entry or an empty entry reads as not found, not as a type error.
  JsonScalar* s = value != nullptr ? value->AsScalar() : nullptr;
  if (s == nullptr) return oxa::kErrNotFound;
  if (converter != nullptr) {
    try {
      // The converter path ignores the quoted flag and sees only the text.
      return converter->FromText(s->text.data(), s->text.size(), cell);
    } catch (...) {
      return oxa::CurrentExceptionToResultCode();
    }
  }
  return JsonTextToValue(s->text.data(), s->text.size(), s->quoted, cell);
}

result_t JsonStorage::ReadValue(const char* name, PropertyValue* value, oxa::IValueConverter* converter) noexcept {
  if (name == nullptr || value == nullptr) return oxa::kErrInvalidArgument;
  if (slot_ == nullptr) return oxa::kErrInvalidState;
  if (*slot_ == nullptr) return oxa::kErrNotFound;
  IJsonValue** entry = nullptr;
  // Any lookup failure is reported as kErrNotFound.
  if (oxa::Failed((*slot_)->FindChild(RangeOf(name), &entry))) return oxa::kErrNotFound;
  return ReadScalar(*entry, value, converter);
}

result_t JsonStorage::ReadValueByIndex(uint32_t index, PropertyValue* value, oxa::IValueConverter* converter) noexcept {
  if (value == nullptr) return oxa::kErrInvalidArgument;
  if (slot_ == nullptr) return oxa::kErrInvalidState;
  if (*slot_ == nullptr) return oxa::kErrNotFound;
  string_t scratch;
  JsonNameRange name{};
  IJsonValue** entry = nullptr;
  if (oxa::Failed((*slot_)->GetChildAt(index, kJsonValueKind, &scratch, &name, &entry))) return oxa::kErrNotFound;
  return ReadScalar(*entry, value, converter);
}

// Committing from any node writes the whole document through the root.
result_t JsonStorage::Commit() noexcept { return root()->DoCommit(); }

// --- Creation -------------------------------------------------------------------

namespace {

using RootObject = oxa::Object<JsonStorageRoot>;

result_t NewRoot(const oxa::JsonStorageSettings* settings, oxa::intrusive_ptr<RootObject>* out) noexcept {
  try {
    *out = oxa::intrusive_ptr<RootObject>(new RootObject(settings != nullptr ? *settings : oxa::kJsonStorageDefaults));
  } catch (...) {
    return oxa::kErrOutOfMemory;
  }
  return oxa::kOk;
}

result_t HandOut(oxa::intrusive_ptr<RootObject>& root, IStorage** storage) noexcept {
  *storage = static_cast<IStorage*>(root.Detach());
  return oxa::kOk;
}

}  // namespace

result_t JsonStorageFactory::CreateStorage(oxa::IIO* stream, const oxa::JsonStorageSettings* settings,
                                           oxa::IStorage** storage) noexcept {
  // Without the extra argument, auto-save is off.
  return CreateStorage(stream, settings, false, storage);
}

result_t JsonStorageFactory::LoadStorage(oxa::IIO* stream, bool read_only, const oxa::JsonStorageSettings* settings,
                                         oxa::IStorage** storage) noexcept {
  return LoadStorage(stream, read_only, settings, false, storage);
}

result_t JsonStorageFactory::CreateStorage(oxa::IIO* stream, const oxa::JsonStorageSettings* settings, bool auto_save,
                                           oxa::IStorage** storage) noexcept {
  if (stream == nullptr || storage == nullptr) return oxa::kErrInvalidArgument;
  oxa::intrusive_ptr<RootObject> root;
  const result_t r = NewRoot(settings, &root);
  if (oxa::Failed(r)) return r;
  root->stream_ = stream;
  root->auto_save_ = auto_save;
  // A new stream document starts out dirty, so auto-save writes at least an empty hash to the
  // stream.
  root->MarkDirty();
  return HandOut(root, storage);
}

result_t JsonStorageFactory::LoadStorage(oxa::IIO* stream, bool read_only, const oxa::JsonStorageSettings* settings,
                                         bool auto_save, oxa::IStorage** storage) noexcept {
  if (stream == nullptr || storage == nullptr) return oxa::kErrInvalidArgument;
  oxa::intrusive_ptr<RootObject> root;
  result_t r = NewRoot(settings, &root);
  if (oxa::Failed(r)) return r;
  // On a parse failure the new root is released and *storage is left unset.
  r = ParseDocument(stream, &root->value_);
  if (oxa::Failed(r)) return r;
  // A read-only load keeps no stream, so Commit returns kErrInvalidState and auto-save stays off.
  if (!read_only) {
    root->stream_ = stream;
    root->auto_save_ = auto_save;
  }
  return HandOut(root, storage);
}

namespace {

// A new empty document bound to a caller's text, narrow or UTF-16.
template <class Text>
result_t CreateOnText(Text* target, Text* JsonStorageRoot::*field, const oxa::JsonStorageSettings* settings,
                      bool auto_save, oxa::IStorage** storage) noexcept {
  if (target == nullptr || storage == nullptr) return oxa::kErrInvalidArgument;
  oxa::intrusive_ptr<RootObject> root;
  const result_t r = NewRoot(settings, &root);
  if (oxa::Failed(r)) return r;
  // The member pointer selects which target field, narrow or UTF-16, receives the caller's text.
  static_cast<JsonStorageRoot*>(root.get())->*field = target;
  root->auto_save_ = auto_save;
  root->MarkDirty();
  return HandOut(root, storage);
}

}  // namespace

result_t CreateJsonStorageOnText(string_t* target, const oxa::JsonStorageSettings* settings, bool auto_save,
                                 oxa::IStorage** storage) noexcept {
  return CreateOnText(target, &JsonStorageRoot::narrow_target_, settings, auto_save, storage);
}

result_t CreateJsonStorageOnText(u16string_t* target, const oxa::JsonStorageSettings* settings, bool auto_save,
                                 oxa::IStorage** storage) noexcept {
  return CreateOnText(target, &JsonStorageRoot::wide_target_, settings, auto_save, storage);
}

result_t LoadJsonStorageFromText(const char* text, uint32_t size, string_t* target,
                                 const oxa::JsonStorageSettings* settings, oxa::IStorage** storage) noexcept {
  if (storage == nullptr) return oxa::kErrInvalidArgument;
  oxa::intrusive_ptr<RootObject> root;
  result_t r = NewRoot(settings, &root);
  if (oxa::Failed(r)) return r;
  r = ParseDocument(text, size, &root->value_);
  if (oxa::Failed(r)) return r;
  // The target may be null. Commit then returns kErrInvalidState, and since auto_save_ stays
  // false, nothing is written on destruction.
  root->narrow_target_ = target;
  return HandOut(root, storage);
}

}  // namespace services
