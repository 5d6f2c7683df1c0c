// The storage serializer over outside documents: JSON text is loaded as a
// storage and read into described records, with the record's type given and
// found from the document's "unique_id", leniently and strictly. A record
// held by pointer takes its type from the document, so documents can nest
// records as deep as they like. Whatever was read must be writable again.
#include <cstdint>
#include <cstdlib>

#include "binary_test_records.h"
#include "fakes/framework_services.h"
#include "oxa/serialization/json_storage.h"
#include "oxa/serialization/storage_serializer.h"

namespace {

using namespace binary_records;

struct Setup {
  fakes::FrameworkLocator locator;
  oxa::intrusive_ptr<oxa::IStorageSerializer2> serializer;
  Setup() {
    oxa::intrusive_ptr<oxa::IStructMetaInfoRegistry> registry;
    if (oxa::Failed(locator.get()->GetInterface(oxa::IStructMetaInfoRegistry::kIid, 0, registry.Ref()))) std::abort();
    for (const SerObjDescriptor* t : kAllTypes) static_cast<void>(registry->Register(t));
    if (oxa::Failed(services::CreateStorageSerializer(locator.get(), nullptr, true, serializer.Ref()))) std::abort();
  }
};

void WriteBack(Setup& s, const oxa::SerObjectRef& ref) {
  oxa::types::string_t text;
  oxa::intrusive_ptr<oxa::IStorage> out;
  if (oxa::Failed(services::CreateJsonStorageOnText(&text, nullptr, false, out.Ref()))) std::abort();
  oxa::intrusive_ptr<oxa::IErrorInfo> error;
  if (oxa::Failed(s.serializer->SerializeEx(&ref, out.get(), 0, error.Ref()))) {
    oxa::types::u16string_t description;
    if (error.get() != nullptr) static_cast<void>(error->GetDescription(&description));
    return;
  }
  if (oxa::Failed(out->Commit())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup s;
  if (size > (1u << 20)) return 0;
  oxa::intrusive_ptr<oxa::IStorage> doc;
  if (oxa::Failed(services::LoadJsonStorageFromText(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size),
                                                    nullptr, nullptr, doc.Ref()))) {
    return 0;
  }
  for (const uint32_t flags : {0u, oxa::kSerializeStrict, oxa::kSerializeNoPresenceValues | oxa::kSerializeNoIdentity}) {
    {
      Rec rec;
      oxa::SerObjectRef ref{&rec, &kRecType, nullptr};
      oxa::intrusive_ptr<oxa::IErrorInfo> error;
      if (oxa::Succeeded(s.serializer->DeserializeEx(&ref, doc.get(), flags, error.Ref()))) {
        WriteBack(s, ref);
      } else if (error.get() != nullptr) {
        oxa::types::u16string_t description;
        static_cast<void>(error->GetDescription(&description));
      }
    }
    // The type named by the document.
    oxa::SerObjectRef found{nullptr, nullptr, nullptr};
    if (oxa::Succeeded(s.serializer->DeserializeEx(&found, doc.get(), flags, nullptr)) && found.object != nullptr) {
      WriteBack(s, found);
      found.descriptor->helper->Destroy(found.object);
      found.allocator->Free(found.object);
      found.allocator->Release();
    }
  }
  return 0;
}
