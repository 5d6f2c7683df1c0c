// The serialization module's class-id switch.
#include "oxa/serialization/module.h"

#include "oxa/object/factory.h"
#include "oxa/serialization/binary_serializer.h"
#include "oxa/serialization/binary_serializer3.h"
#include "oxa/serialization/json_storage.h"
#include "oxa/serialization/storage_serializer.h"
#include "serializable_data_storage.h"
#include "values_free_storage_adapter_impl.h"
#include "xml_storage.h"

namespace oxa {
namespace serialization {
namespace {

template <class T, class Policy = LocatorObjectFactory>
constexpr FactoryMaker kGeneric = kGenericFactoryMaker<T, Policy>;

template <class T>
constexpr FactoryMaker kGeneric2 = kGeneric2FactoryMaker<T>;

// The factory of a class built by a creation function over the locator
// (the storage serializer and its factory keep their classes private).
template <result_t (*Create)(IServiceLocator*, iid_t, void**) noexcept>
class CreatorFactory : public ObjectRootEx<NoServiceStrategy>, public object::Ifaces<IObjectFactory> {
 public:
  [[nodiscard]] result_t CreateInstance(IServiceLocator* locator, iid_t iid,
                                        void** out) noexcept override {
    if (out == nullptr) return kErrInvalidArgument;
    *out = nullptr;
    return Create(locator, iid, out);
  }
  [[nodiscard]] static result_t Make(IServiceLocator* locator, IObjectFactory** out) noexcept {
    *out = nullptr;
    Object<CreatorFactory>* factory = nullptr;
    const result_t r = CreateSimpleObject<CreatorFactory>(locator, &factory);
    if (Failed(r)) return r;
    *out = factory;
    return kOk;
  }

 protected:
  ~CreatorFactory() = default;
};

// The classes the module builds with the simple creator trace a failed
// construction with this text.
constexpr char kCantCreateObject[] = "Can't create object";

[[nodiscard]] result_t CreateStorageSerializer(IServiceLocator* locator, iid_t iid,
                                               void** out) noexcept {
  intrusive_ptr<IStorageSerializer2> serializer;
  const result_t r = ::services::CreateStorageSerializer(locator, nullptr, true, serializer.Ref(), kCantCreateObject);
  if (Failed(r)) return r;
  return serializer->QueryInterface(iid, out);
}

// A class made by a creation function that hands out one interface of it,
// answered for the interface asked.
template <class I, result_t (*Create)(IServiceLocator*, I**) noexcept>
[[nodiscard]] result_t CreateAndQuery(IServiceLocator* locator, iid_t iid, void** out) noexcept {
  intrusive_ptr<I> object;
  const result_t r = Create(locator, object.Ref());
  if (Failed(r)) return r;
  return object->QueryInterface(iid, out);
}

template <class I, result_t (*Create)(IServiceLocator*, I**) noexcept>
constexpr FactoryMaker kCreated = &CreatorFactory<&CreateAndQuery<I, Create>>::Make;

// A serializer made by class id: no registry of its own (it uses the
// locator's meta information), format version 0, no extension.
[[nodiscard]] result_t CreateBinarySerializer(IServiceLocator* locator, iid_t iid,
                                              void** out) noexcept {
  return ::services::CreateBinarySerializer(locator, nullptr, 0, true, nullptr, iid, out, kCantCreateObject);
}

[[nodiscard]] result_t CreateStorageSerializerFactory(IServiceLocator* locator,
                                                      IStorageSerializerFactory** out) noexcept {
  return ::services::CreateStorageSerializerFactory(locator, out, kCantCreateObject);
}

const ClassFactoryEntry kClasses[] = {
    {kClsidJsonStorageFactory, kGeneric2<::services::JsonStorageFactory>},
    {kClsidSerializableDataStorageFactory, kGeneric<SerializableDataStorageFactory>},
    {kClsidBinarySerializerFactory3, kCreated<IBinarySerializerFactory3, &::services::BinarySerializerFactory3::Create>},
    {kClsidBinarySerializerFactory2, kCreated<IBinarySerializerFactory2, &::services::CreateBinarySerializerFactory2>},
    {kClsidStorageSerializerFactory, kCreated<IStorageSerializerFactory, &CreateStorageSerializerFactory>},
    {kClsidStorageSerializer, &CreatorFactory<&CreateStorageSerializer>::Make},
    {kClsidValuesFreeStorageAdapterFactory, kGeneric<ValuesFreeStorageAdapterFactoryImpl>},
    {kClsidBinarySerializer, &CreatorFactory<&CreateBinarySerializer>::Make},
    {kClsidBinarySerializerFactory, kCreated<IBinarySerializerFactory, &::services::CreateBinarySerializerFactory>},
    {kClsidXmlStorageFactory, kGeneric2<::services::XmlStorageFactory>},
    {kClsidXmlStorageFactory2, kGeneric2<::services::XmlStorageFactory2>},
};

}  // namespace

result_t GetObjectFactory(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept {
  return FindClassFactory(kClasses, locator, clsid, out);
}

}  // namespace serialization
}  // namespace oxa
