// The XML storage over outside bytes: loaded from a stream (with the parse
// report), walked as a storage (every node, every value read untyped, as
// bytes and as an integer), walked again through the values-free adapter,
// then changed in a writable copy that is committed and must load again.
// First, the check in front of the parser is held to the parser: it must
// walk the text exactly as the parser does.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tinyxml.h>

#include "oxa/memory_io/memory_io.h"
#include "oxa/object/factory.h"
#include "oxa/serialization/module.h"
#include "oxa/serialization/values_free_storage_adapter.h"
#include "oxa/serialization/xml_storage.h"
#include "oxa/services/allocator.h"
#include "oxa/tracer/tracer_impl.h"

namespace {

template <class I>
oxa::intrusive_ptr<I> Make(oxa::clsid_t clsid, oxa::IServiceLocator* locator = nullptr) {
  oxa::intrusive_ptr<oxa::IObjectFactory> factory;
  oxa::intrusive_ptr<I> object;
  if (oxa::Failed(oxa::serialization::GetObjectFactory(locator, clsid, factory.Ref())) ||
      oxa::Failed(factory->CreateInstance(locator, I::kIid, object.Ref()))) {
    std::abort();
  }
  return object;
}

// The two services the values-free adapter takes from its locator.
class Locator : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public oxa::object::Ifaces<oxa::IServiceLocator> {
 public:
  [[nodiscard]] oxa::result_t GetInterface(oxa::iid_t iid, uint32_t, void** out) noexcept override {
    if (iid == oxa::IAllocator::kIid) return allocator_->QueryInterface(iid, out);
    if (iid == oxa::ITracer::kIid) return tracer_->QueryInterface(iid, out);
    *out = nullptr;
    return oxa::kErrInterfaceNotSupported;
  }

 protected:
  ~Locator() = default;

 private:
  oxa::intrusive_ptr<oxa::IAllocator> allocator_ = oxa::MakeObject<oxa::services::Allocator>();
  oxa::intrusive_ptr<oxa::ITracer> tracer_ = oxa::MakeObject<oxa::tracer::TracerImpl>();
};

// Iterative walk with a budget, so that wide documents stay quick.
void Walk(oxa::IStorage* root) {
  std::vector<oxa::intrusive_ptr<oxa::IStorage>> pending{root};
  uint32_t budget = 2000;
  while (!pending.empty() && budget-- > 0) {
    oxa::intrusive_ptr<oxa::IStorage> node = pending.back();
    pending.pop_back();
    uint32_t values = 0, nodes = 0;
    if (oxa::Failed(node->GetValueCount(&values)) || oxa::Failed(node->GetNodeCount(&nodes))) std::abort();
    for (uint32_t i = 0; i < values && i < 64; ++i) {
      char name[64];
      uint32_t size = sizeof(name);
      static_cast<void>(node->GetValueName(i, name, &size));
      oxa::PropertyValue untyped;
      static_cast<void>(
          node->ReadValueByIndex(i, &untyped, nullptr));  // text that is not UTF-8 fails to convert
      oxa::PropertyValue bytes{oxa::PropertyByteVector()};
      static_cast<void>(node->ReadValueByIndex(i, &bytes, nullptr));
      oxa::PropertyValue number(int64_t{0});
      static_cast<void>(node->ReadValueByIndex(i, &number, nullptr));
    }
    oxa::PropertyValue text;
    static_cast<void>(node->ReadValue("", &text, nullptr));
    for (uint32_t i = 0; i < nodes && i < 64; ++i) {
      oxa::intrusive_ptr<oxa::IStorage> child;
      if (oxa::Failed(node->OpenNodeByIndex(i, child.Ref()))) std::abort();
      pending.push_back(child);
    }
  }
}

int ElementDepth(const TiXmlNode* node) {
  int deepest = 0;
  for (const TiXmlNode* c = node->FirstChild(); c != nullptr; c = c->NextSibling()) {
    const int d = ElementDepth(c);
    if (d > deepest) deepest = d;
  }
  return deepest + (node->ToElement() != nullptr ? 1 : 0);
}

int MostAttributes(const TiXmlNode* node) {
  int most = 0;
  if (const TiXmlElement* e = node->ToElement()) {
    for (const TiXmlAttribute* a = e->FirstAttribute(); a != nullptr; a = a->Next()) ++most;
  }
  for (const TiXmlNode* c = node->FirstChild(); c != nullptr; c = c->NextSibling()) {
    const int m = MostAttributes(c);
    if (m > most) most = m;
  }
  return most;
}

// The check must reach exactly the depth and attribute counts of the tree
// the parser builds (from a buffer with zeros behind the text, as loading
// gives it); texts deeper than the parser can take here are not parsed.
void CheckAgainstTheParser(const uint8_t* data, size_t size) {
  std::vector<char> text(data, data + size);
  const size_t length = size == 0 ? 0 : ::strnlen(text.data(), size);
  text.resize(length);  // the text ends at its first zero byte
  text.resize(length + 8, '\0');
  const oxa::XmlTextCheck check = oxa::CheckXmlText(text.data(), length, UINT32_MAX, UINT32_MAX);
  if (check.kind != 0) std::abort();
  if (check.deepest > 1000 || check.most_attributes > 2000) return;
  TiXmlDocument document;
  document.Parse(text.data(), nullptr, TIXML_DEFAULT_ENCODING);
  if (check.deepest != static_cast<uint32_t>(ElementDepth(&document))) std::abort();
  if (check.most_attributes != static_cast<uint32_t>(MostAttributes(&document))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  CheckAgainstTheParser(data, size);
  auto factory2 = Make<oxa::IXmlStorageFactory2>(oxa::serialization::kClsidXmlStorageFactory2);
  auto stream = oxa::memory_io::CreateReadOnlyMemoryIO(data, size);
  oxa::intrusive_ptr<oxa::IStorage> storage;
  oxa::XmlLoadError error;
  const oxa::result_t r = factory2->LoadStorageWithErrorInfo(stream.get(), true, storage.Ref(), &error);
  if (oxa::Failed(r)) {
    if (r == oxa::kErrMediaError && (error.kind < 0 || error.kind > 12)) std::abort();
    return 0;
  }
  Walk(storage.get());

  auto locator = oxa::MakeObject<Locator>();
  auto adapters = Make<oxa::IValuesFreeStorageAdapterFactory>(oxa::serialization::kClsidValuesFreeStorageAdapterFactory,
                                                              locator.get());
  oxa::intrusive_ptr<oxa::IStorage> adapter;
  if (oxa::Failed(adapters->CreateAdapter(storage.get(), adapter.Ref()))) std::abort();
  Walk(adapter.get());
  oxa::intrusive_ptr<oxa::IStorage> item;
  static_cast<void>(adapter->OpenNode("0001", item.Ref()));
  oxa::PropertyValue cell;
  static_cast<void>(adapter->ReadValue("0002", &cell, nullptr));
  adapter.reset();
  adapters.reset();

  // A writable copy: a change, a commit, and the committed text loads again.
  oxa::types::byte_vector_t bytes;
  bytes.resize(static_cast<uint32_t>(size));
  if (size != 0) std::memcpy(bytes.data(), data, size);
  auto copy = oxa::memory_io::CreateMemoryIO(&bytes);
  auto factory = Make<oxa::IXmlStorageFactory>(oxa::serialization::kClsidXmlStorageFactory);
  oxa::intrusive_ptr<oxa::IStorage> writable;
  if (oxa::Failed(factory->OpenStream(copy.get(), false, writable.Ref()))) return 0;
  oxa::intrusive_ptr<oxa::IStorage> node;
  if (oxa::Failed(writable->CreateNode("0000", node.Ref()))) std::abort();
  const oxa::PropertyValue value(int32_t{-5});
  if (oxa::Failed(node->WriteValue("v", &value, nullptr))) std::abort();
  if (oxa::Failed(writable->Commit())) return 0;  // e.g. text that is not valid UTF-8 in a target
  node.reset();
  writable.reset();
  std::string committed(bytes.begin(), bytes.end());
  oxa::intrusive_ptr<oxa::IStorage> again;
  if (oxa::Failed(factory->LoadText(committed.c_str(), again.Ref()))) std::abort();
  return 0;
}
