/*
 * Adapts the framework's data storage to the core updater's storage interfaces. A base class
 * answers every operation with Unexpected and supplies the shared glue: opening an item together
 * with its digest block, and installing an item by path, digests and properties. A read-only
 * adapter serves items and their digests from an opened storage. A builder adapter copies items
 * into a storage builder, stores digests and file properties as item properties, and commits only
 * when something was written and nothing was aborted. UpdateableCategoriesInfoProvider finds the
 * categories kept in data storage and creates one of the two adapters for a category name.
 */
#include "updater/tasks/storage_adapters.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "oxa/exceptions.h"
#include "result_check.h"
#include "oxa/system/environment.h"
#include "storage/data_storage.h"
#include "text_forms.h"
#include "trace_text.h"
#include "updater/tasks/categories.h"
#include "updater/tasks/task_support.h"
#include "varno/base/paths.h"

namespace updater {
namespace {

using oxa::types::u16string_t;

// Returned to the core when storing properties fails or after an abort, in place of the
// framework's own error code.
constexpr oxa::result_t kCoreFailure = 27;
// The digest block layout shared by FillDigests and PutFile: the hash at bytes 0 to 31, and the
// MD5 at bytes 32 to 47.
constexpr size_t kHashSize = 32;
constexpr size_t kMd5Size = 16;

using detail::Check;

// A missing property zero-fills its part; a byte vector must fit exactly.
void ReadDigest(oxa::IPropertyBag& bag, uint32_t id, uint8_t* part, size_t size) {
  oxa::PropertyValue value;
  const oxa::result_t r = bag.Get(id, &value);
  if (r == oxa::kErrNotFound) {
    std::memset(part, 0, size);
    return;
  }
  Check(r);
  // A present value of another type or another length throws, rather than being truncated or
  // padded.
  if (value.tag() != oxa::PropertyValue::kByteVector) Check(oxa::kErrInvalidType);
  const oxa::PropertyByteVector& bytes = value.byte_vector();
  if (bytes.size() != size) Check(oxa::kErrInvalidSize);
  std::memcpy(part, bytes.data(), size);
}

// Throws BadQueryInterfaceException when the stream carries no property bag. Otherwise it fills
// the MD5 part and then the hash part of the block.
void FillDigests(oxa::IIO* stream, DigestBlock& digests) {
  oxa::intrusive_ptr<oxa::IPropertyBag> bag = oxa::QueryInterfaceT<oxa::IPropertyBag>(stream);
  if (!bag) throw oxa::BadQueryInterfaceException(oxa::IPropertyBag::kIid, __FILE__, __LINE__);
  ReadDigest(*bag, kPropertyMd5, digests.data() + kHashSize, kMd5Size);
  ReadDigest(*bag, kPropertyHash, digests.data(), kHashSize);
}

oxa::PropertyValue Bytes(const uint8_t* data, size_t size) {
  return oxa::PropertyValue(oxa::PropertyByteVector(data, data + size));
}

oxa::PropertyValue Text(const VARNO::NoCaseString& text) {
  return oxa::PropertyValue(detail::ToWideText(text));
}

// Rewinds both streams and sizes the target to the source's size before copying, so no old tail
// bytes remain in the target. Reads go in chunks of at most 16384 bytes: a 40000-byte source takes
// reads of 16384, 16384 and 7232. A zero-byte read before the size is reached, or a short write,
// throws.
void CopyWhole(oxa::IIO& source, oxa::IIO& target) {
  Check(source.Seek(oxa::kSeekBegin, 0, nullptr));
  Check(target.Seek(oxa::kSeekBegin, 0, nullptr));
  uint64_t size = 0;
  Check(source.GetSize(&size));
  Check(target.SetSize(size));
  uint8_t buffer[16384];
  for (uint64_t left = size; left > 0;) {
    uint32_t got = 0;
    Check(
        source.Read(buffer, static_cast<uint32_t>(std::min<uint64_t>(left, sizeof(buffer))), &got));
    if (got == 0) Check(oxa::kErrUnexpected);  // shorter than its size
    uint32_t written = 0;
    Check(target.Write(buffer, got, &written));
    if (written != got) Check(oxa::kErrOutOfSpace);
    left -= got;
  }
}

// Every operation of the three faces answers "Unexpected" unless a derived
// adapter gives it a meaning.
class NonfunctionalStorageAdapter : public IStorageAdaptor,
                                    public storage::IDataStorage,
                                    public IDataStorageUpdateable,
                                    public IStorageAdaptorUpdate {
 public:
  using interfaces = oxa::InterfaceList<IStorageAdaptor, storage::IDataStorage,
                                        IDataStorageUpdateable, IStorageAdaptorUpdate>;

  // The core falls back to the description's own folder.
  oxa::result_t getAuxiliaryPath(VARNO::NoCaseString&) noexcept override {
    return oxa::kErrUnexpected;
  }
  // storage::IDataStorage.
  oxa::result_t OpenItem(const u16string_t&, uint32_t, oxa::IIO**) noexcept override {
    return oxa::kErrUnexpected;
  }
  oxa::result_t CreateItem(const u16string_t&, oxa::IIO**) noexcept override {
    return oxa::kErrUnexpected;
  }
  oxa::result_t DeleteItem(const u16string_t&) noexcept override { return oxa::kErrUnexpected; }
  oxa::result_t GetItemCount(uint32_t*) noexcept override { return oxa::kErrUnexpected; }
  oxa::result_t GetItemName(uint32_t, u16string_t*) noexcept override {
    return oxa::kErrUnexpected;
  }
  oxa::result_t RenameItem(const u16string_t&, const u16string_t&) noexcept override {
    return oxa::kErrUnexpected;
  }
  // IDataStorageUpdateable, as the core calls it.
  oxa::result_t applyChanges() noexcept override { return oxa::kOk; }
  // Routes to Commit, which the derived adapters override.
  oxa::result_t commitChanges() noexcept override { return Commit(); }
  // *io starts at null so the not-found test below sees only what GetFile returned. metadata must
  // have room for the whole digest block, and it is filled only when a stream came back.
  oxa::result_t OpenItemWithInfo(const u16string_t& path, uint8_t* metadata,
                                 oxa::IIO** io) noexcept override {
    DigestBlock digests{};
    *io = nullptr;
    const oxa::result_t r = GetFile(path, &digests, io);
    if (*io == nullptr) {
      // A missing file is no failure to the core: it finds no stream.
      return r == oxa::kErrNotFound || r == oxa::kErrFileNotFound || r == oxa::kErrPathNotFound
                 ? oxa::kOk
                 : r;
    }
    std::memcpy(metadata, digests.data(), digests.size());
    return r;
  }
  // The core's installation: the item under the path the core reads it by
  // (auxiliary path, then name), its digests, then its properties.
  oxa::result_t putItem(const StorageItem& item) noexcept override {
    // Null content or digests is refused; exactly DigestBlock's size is read from item.digests.
    if (item.content == nullptr || item.digests == nullptr) return oxa::kErrInvalidArgument;
    try {
      const VARNO::NoCaseString path = item.auxiliaryPath.empty()
                                           ? item.name
                                           : VARNO::AppendPathComponent(item.auxiliaryPath, item.name);
      const u16string_t name = detail::ToWideText(path);
      DigestBlock digests;
      std::memcpy(digests.data(), item.digests, digests.size());
      const oxa::result_t put = PutFile(name, digests, item.content);
      // Properties are stored only when PutFile succeeded and a file description is given;
      // otherwise PutFile's result stands.
      if (oxa::Failed(put) || item.file == nullptr) return put;
      return StoreAdditionalProperties(name, *item.file);
    } catch (const std::bad_alloc&) {
      return oxa::kErrOutOfMemory;
    } catch (const std::exception&) {
      return oxa::kErrUnexpected;
    }
  }
  // IStorageAdaptorUpdate.
  oxa::result_t PutFile(const u16string_t&, const DigestBlock&, oxa::IIO*) noexcept override {
    return oxa::kErrUnexpected;
  }
  oxa::result_t GetFile(const u16string_t&, DigestBlock*, oxa::IIO**) noexcept override {
    return oxa::kErrUnexpected;
  }
  oxa::result_t StoreAdditionalProperties(const u16string_t&,
                                          const VARNO::FileInfo&) noexcept override {
    // Storing properties succeeds without doing anything by default; only the builder adapter
    // records them.
    return oxa::kOk;
  }
  oxa::result_t Commit() noexcept override { return oxa::kErrUnexpected; }
  oxa::result_t Abort() noexcept override { return oxa::kErrUnexpected; }

 protected:
  // The destructor is protected, so code holding one of these interface pointers cannot delete
  // through it.
  ~NonfunctionalStorageAdapter() = default;
};

class ReadonlyStorageAdapter : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                               public NonfunctionalStorageAdapter {
 public:
  ReadonlyStorageAdapter(oxa::IObject* environment, oxa::ITracer* tracer,
                         storage::IDataStorage* storage)
      : environment_(environment), tracer_(tracer), storage_(storage) {}

  // Without a storage, every item reads as not found.
  oxa::result_t OpenItem(const u16string_t& name, uint32_t mode,
                         oxa::IIO** stream) noexcept override {
    if (!storage_) return oxa::kErrNotFound;
    return storage_->OpenItem(name, mode, stream);
  }
  oxa::result_t GetFile(const u16string_t& name, DigestBlock* digests,
                        oxa::IIO** stream) noexcept override {
    // *stream is cleared first, so any failure returns no stream. The item is opened with mode 0.
    // Exceptions from Check or FillDigests are traced and turned into a result code.
    try {
      *stream = nullptr;
      if (!storage_) return oxa::kErrNotFound;
      oxa::intrusive_ptr<oxa::IIO> io;
      Check(storage_->OpenItem(name, 0, io.Ref()));
      if (!io) return oxa::kErrNotFound;
      FillDigests(io.get(), *digests);
      *stream = io.Detach();
      return oxa::kOk;
    } catch (...) {
      return detail::TraceCurrentFailure(nullptr, tracer_.get(), "GetFile");
    }
  }

 protected:
  ~ReadonlyStorageAdapter() = default;

 private:
  oxa::intrusive_ptr<oxa::IObject> environment_;
  oxa::intrusive_ptr<oxa::ITracer> tracer_;
  oxa::intrusive_ptr<storage::IDataStorage> storage_;
};

class BuilderAdaptor : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                       public NonfunctionalStorageAdapter {
 public:
  BuilderAdaptor(oxa::ITracer* tracer, IDataStorageBuilder* builder)
      : tracer_(tracer), builder_(builder) {}

  // The mode is ignored; reads go to the builder's GetItem.
  oxa::result_t OpenItem(const u16string_t& name, uint32_t, oxa::IIO** stream) noexcept override {
    return builder_->GetItem(name, stream);
  }
  // The builder's Commit is not called after Abort, or when no PutFile has succeeded; both cases
  // report kOk.
  oxa::result_t Commit() noexcept override {
    if (aborted_ || untouched_) return oxa::kOk;
    return builder_->Commit();
  }
  // Only sets the flag. After it, PutFile and StoreAdditionalProperties refuse work and Commit
  // skips the builder.
  oxa::result_t Abort() noexcept override {
    aborted_ = true;
    return oxa::kOk;
  }

  oxa::result_t GetFile(const u16string_t& name, DigestBlock* digests,
                        oxa::IIO** stream) noexcept override {
    try {
      *stream = nullptr;
      oxa::intrusive_ptr<oxa::IIO> io;
      const oxa::result_t r = builder_->GetItem(name, io.Ref());
      // Not-found codes are returned as they are, without tracing, so OpenItemWithInfo can treat
      // them as a missing file.
      if (r == oxa::kErrNotFound || r == oxa::kErrFileNotFound || r == oxa::kErrPathNotFound) {
        return r;
      }
      Check(r);
      if (!io) return oxa::kErrNotFound;
      FillDigests(io.get(), *digests);
      *stream = io.Detach();
      return oxa::kOk;
    } catch (...) {
      return detail::TraceCurrentFailure(nullptr, tracer_.get(), "GetFile");
    }
  }

  oxa::result_t PutFile(const u16string_t& name, const DigestBlock& digests,
                        oxa::IIO* source) noexcept override {
    try {
      if (aborted_) return oxa::kErrUnexpected;
      if (source == nullptr) return oxa::kErrInvalidArgument;
      oxa::intrusive_ptr<oxa::IIO> target;
      // Opens the target with mode 1 and copies the whole source into it. It then writes the MD5
      // from offset 32 and the hash from offset 0 as byte-vector properties, which FillDigests
      // reads back.
      Check(builder_->OpenItem(name, 1, target.Ref()));
      if (!target) Check(oxa::kErrUnexpected);
      CopyWhole(*source, *target);
      oxa::intrusive_ptr<oxa::IPropertyBag> bag =
          oxa::QueryInterfaceT<oxa::IPropertyBag>(target.get());
      if (!bag) throw oxa::BadQueryInterfaceException(oxa::IPropertyBag::kIid, __FILE__, __LINE__);
      Check(bag->Set(kPropertyMd5, Bytes(digests.data() + kHashSize, kMd5Size)));
      Check(bag->Set(kPropertyHash, Bytes(digests.data(), kHashSize)));
      // Set only after the copy and both properties succeed, so a failed put by itself does not
      // make Commit call the builder.
      untouched_ = false;
      return oxa::kOk;
    } catch (...) {
      return detail::TraceCurrentFailure(nullptr, tracer_.get(), "PutFile");
    }
  }

  oxa::result_t StoreAdditionalProperties(const u16string_t& name,
                                          const VARNO::FileInfo& file) noexcept override {
    try {
      // After Abort, and on any exception, the core gets kCoreFailure; the framework error is only
      // traced.
      if (aborted_) return kCoreFailure;
      oxa::intrusive_ptr<oxa::IPropertyBag> bag;
      Check(builder_->GetItemProperties(name, bag.Ref()));
      if (!bag) Check(oxa::kErrUnexpected);
      Check(bag->Set(kPropertyApplyAction, Text(file.applyAction)));
      Check(bag->Set(kPropertyApplyPeriod, Text(file.applyPeriod)));
      Check(bag->Set(kPropertyFixName, Text(file.fixName)));
      Check(bag->Set(kPropertyActionText, Text(file.customActionText)));
      // The index flag is written only when true, so its absence means the file is not an index.
      if (file.isIndex()) {
        Check(bag->Set(kPropertyIsIndex, oxa::PropertyValue(true)));
      }
      // Each custom parameter is stored under the id that CustomAttributeId gives for the
      // attribute's narrow bytes.
      for (const auto& [attribute, value] : file.parameters) {
        const std::string bytes = attribute.str();
        Check(bag->Set(CustomAttributeId(bytes.data(), bytes.size()), Text(value)));
      }
      return oxa::kOk;
    } catch (...) {
      static_cast<void>(
          detail::TraceCurrentFailure(nullptr, tracer_.get(), "StoreAdditionalProperties"));
      return kCoreFailure;
    }
  }

 protected:
  ~BuilderAdaptor() = default;

 private:
  oxa::intrusive_ptr<oxa::ITracer> tracer_;
  oxa::intrusive_ptr<IDataStorageBuilder> builder_;
  // Set by Abort and never cleared.
  bool aborted_ = false;
  // Cleared by the first successful PutFile; while still true, Commit skips the builder.
  bool untouched_ = true;
};

}  // namespace

// Returns the object through its IDataStorageUpdateable face. storage may be null, which gives an
// adapter where every item is not found.
oxa::intrusive_ptr<IDataStorageUpdateable> CreateReadonlyStorageAdapter(
    oxa::IObject* environment, oxa::ITracer* tracer, storage::IDataStorage* storage) {
  auto object = oxa::MakeObject<ReadonlyStorageAdapter>(environment, tracer, storage);
  return oxa::intrusive_ptr<IDataStorageUpdateable>(object.get());
}

oxa::intrusive_ptr<IDataStorageUpdateable> CreateBuilderAdapter(oxa::ITracer* tracer,
                                                                IDataStorageBuilder* builder) {
  // A null builder throws here, because BuilderAdaptor calls it without checking.
  if (builder == nullptr) throw oxa::SystemException(__FILE__, __LINE__, oxa::kErrInvalidArgument);
  auto object = oxa::MakeObject<BuilderAdaptor>(tracer, builder);
  return oxa::intrusive_ptr<IDataStorageUpdateable>(object.get());
}

// A null locator, or a missing legacy categories provider, leaves the object with no factory, so
// createStorageAdaptor throws not found. A failing GetCategories throws. Once at least one
// data-storage category is found, a missing category storage factory is a construction error.
UpdateableCategoriesInfoProvider::UpdateableCategoriesInfoProvider(oxa::IServiceLocator* locator)
    : locator_(locator) {
  if (locator == nullptr) return;
  oxa::intrusive_ptr<ILegacyUpdateableCategoriesProvider> provider;
  if (oxa::Failed(
          locator->GetInterface(ILegacyUpdateableCategoriesProvider::kIid, 0, provider.Ref())) ||
      !provider) {
    return;
  }
  oxa::types::vector_t<UpdatableCategory> categories;
  Check(provider->GetCategories(&categories));
  for (const UpdatableCategory& category : categories) {
    if (category.storeType == kStoreTypeDataStorage) {
      storageCategoryNames_.emplace_back(
          std::string(category.name.data(), category.name.size()).c_str());
    }
  }
  if (storageCategoryNames_.empty()) return;
  const oxa::result_t r =
      locator->GetInterface(ICategoryStorageFactory::kIid, 0, storageFactory_.Ref());
  if (oxa::Failed(r) || !storageFactory_) {
    throw oxa::GetInterfaceException(ICategoryStorageFactory::kIid, __FILE__, __LINE__,
                                     oxa::Failed(r) ? r : oxa::kErrInterfaceNotSupported);
  }
}

// Read-only requests use the extended factory when it is offered. Otherwise, and for every
// writable request, a builder adapter is made. A flag of 0 is passed as true to both OpenStorage
// and CreateBuilder.
oxa::intrusive_ptr<oxa::IObject> UpdateableCategoriesInfoProvider::createStorageAdaptor(
    const VARNO::NoCaseString& name, int32_t flag, bool readOnly) {
  if (!storageFactory_) throw oxa::SystemException(__FILE__, __LINE__, oxa::kErrNotFound);
  const u16string_t wide = detail::ToWideText(name);
  oxa::intrusive_ptr<oxa::ITracer> tracer;
  // A missing tracer is tolerated; the adapters then receive a null tracer.
  static_cast<void>(locator_->GetInterface(oxa::ITracer::kIid, 0, tracer.Ref()));
  if (readOnly) {
    auto extended = oxa::QueryInterfaceT<ICategoryStorageFactoryExtended>(storageFactory_.get());
    if (extended) {
      oxa::intrusive_ptr<storage::IDataStorage> opened;
      const oxa::result_t r = extended->OpenStorage(wide, flag == 0, opened.Ref());
      // kErrNotReady does not throw. The adapter is built with whatever opened holds, and a null
      // storage makes every item read as not found.
      if (r != oxa::kErrNotReady) Check(r);
      oxa::intrusive_ptr<oxa::IEnvironment> environment;
      static_cast<void>(locator_->GetInterface(oxa::IEnvironment::kIid, 0, environment.Ref()));
      try {
        return oxa::intrusive_ptr<oxa::IObject>(
            CreateReadonlyStorageAdapter(environment.get(), tracer.get(), opened.get()).get());
      } catch (...) {
        // Any exception while wrapping is rethrown as a SystemException carrying the code from
        // ManageTaskException.
        throw oxa::SystemException(__FILE__, __LINE__, ManageTaskException());
      }
    }
  }
  oxa::intrusive_ptr<IDataStorageBuilder> builder;
  Check(storageFactory_->CreateBuilder(wide, flag == 0, builder.Ref()));
  // A successful call that leaves builder empty throws, since the builder adapter refuses a null
  // builder.
  if (!builder) Check(oxa::kErrUnexpected);
  return oxa::intrusive_ptr<oxa::IObject>(CreateBuilderAdapter(tracer.get(), builder.get()).get());
}

}  // namespace updater
