// The XML storage over outside bytes: loaded from a stream (with the parse
// report), walked as a storage (every node, every value read untyped, as
// bytes and as an integer), walked again through the values-free adapter,
// then changed in a writable copy that is committed and must load again.
// First, the depth check in front of the parser is held to the parser: what
// it lets through at a small limit must not parse any deeper.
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
  oxa::result_t GetInterface(oxa::iid_t iid, uint32_t, void** out) noexcept override {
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
      (void)node->GetValueName(i, name, &size);
      oxa::PropertyValue untyped;
      (void)node->ReadValueByIndex(i, &untyped, nullptr);  // text that is not UTF-8 fails to convert
      oxa::PropertyValue bytes{oxa::PropertyByteVector()};
      (void)node->ReadValueByIndex(i, &bytes, nullptr);
      oxa::PropertyValue number(int64_t{0});
      (void)node->ReadValueByIndex(i, &number, nullptr);
    }
    oxa::PropertyValue text;
    (void)node->ReadValue("", &text, nullptr);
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

// An empty element is one level the check does not count.
void CheckDepthAgainstTheParser(const uint8_t* data, size_t size) {
  constexpr uint32_t kLimit = 8;
  const std::string text(reinterpret_cast<const char*>(data), size);
  int32_t line = 0, column = 0;
  if (oxa::CheckXmlDepth(text.c_str(), kLimit, &line, &column) != 0) return;
  TiXmlDocument document;
  document.Parse(text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
  if (ElementDepth(&document) > static_cast<int>(kLimit) + 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  CheckDepthAgainstTheParser(data, size);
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
  (void)adapter->OpenNode("0001", item.Ref());
  oxa::PropertyValue cell;
  (void)adapter->ReadValue("0002", &cell, nullptr);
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
