// The JSON parser over outside bytes: from a byte range and from a stream,
// then the writer; what was written must parse again to the same text.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "oxa/memory_io/memory_io.h"
#include "oxa/serialization/json_grammar.h"
#include "oxa/serialization/json_storage.h"

namespace {

oxa::types::string_t Write(services::IJsonValue* value, const services::JsonFormat& format) {
  oxa::types::string_t text;
  services::JsonOutput<oxa::types::string_t> out(&text);
  if (oxa::Failed(services::WriteDocument(value, out, format))) std::abort();
  return text;
}

// Walks a loaded document as a storage: every node and every value, each
// value read untyped and as a date, bytes and a small integer.
void Walk(oxa::IStorage* node) {
  uint32_t values = 0;
  uint32_t nodes = 0;
  if (oxa::Failed(node->GetValueCount(&values)) || oxa::Failed(node->GetNodeCount(&nodes))) std::abort();
  char name[64];
  for (uint32_t i = 0; i < values; ++i) {
    uint32_t size = sizeof(name);
    static_cast<void>(node->GetValueName(i, name, &size));
    oxa::PropertyValue untyped;
    static_cast<void>(node->ReadValueByIndex(i, &untyped, nullptr));
    oxa::PropertyValue date(oxa::PropertyDateTime{0});
    static_cast<void>(node->ReadValueByIndex(i, &date, nullptr));
    oxa::PropertyValue bytes{oxa::PropertyByteVector()};
    static_cast<void>(node->ReadValueByIndex(i, &bytes, nullptr));
    oxa::PropertyValue small(uint8_t{0});
    static_cast<void>(node->ReadValueByIndex(i, &small, nullptr));
  }
  for (uint32_t i = 0; i < nodes; ++i) {
    oxa::intrusive_ptr<oxa::IStorage> child;
    if (oxa::Failed(node->OpenNodeByIndex(i, child.Ref()))) std::abort();
    Walk(child.get());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  services::IJsonValue* root = nullptr;
  const oxa::result_t r = services::ParseDocument(text, static_cast<uint32_t>(size), &root);

  oxa::intrusive_ptr<oxa::IIO> stream = oxa::memory_io::CreateReadOnlyMemoryIO(data, size);
  services::IJsonValue* from_stream = nullptr;
  const oxa::result_t rs = services::ParseDocument(stream.get(), &from_stream);
  // A range that parses is a stream that parses.
  if (oxa::Succeeded(r) && oxa::Failed(rs)) std::abort();

  if (oxa::Succeeded(r)) {
    for (const services::JsonFormat& format : {services::kJsonDefaultFormat, services::kJsonCompactFormat}) {
      const oxa::types::string_t first = Write(root, format);
      services::IJsonValue* again = nullptr;
      if (oxa::Failed(services::ParseDocument(first.data(), first.size(), &again))) std::abort();
      const oxa::types::string_t second = Write(again, format);
      again->Destroy();
      if (first.size() != second.size() || std::memcmp(first.data(), second.data(), first.size()) != 0) std::abort();
    }
    root->Destroy();
  }
  services::DestroyValue(&from_stream);

  oxa::intrusive_ptr<oxa::IStorage> storage;
  if (oxa::Succeeded(services::LoadJsonStorageFromText(text, static_cast<uint32_t>(size), nullptr, nullptr,
                                                       storage.Ref()))) {
    Walk(storage.get());
  }
  return 0;
}
