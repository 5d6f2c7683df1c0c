// oxa::ValuesFreeStorageAdapter and its factory (see
// oxa/serialization/values_free_storage_adapter.h).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"
#include "oxa/object/service_strategy.h"
#include "oxa/serialization/values_free_storage_adapter.h"
#include "oxa/serialization/xml_storage.h"

namespace oxa {

using ValuesFreeAdapterStrategy =
    CompositeServiceStrategyHelper<AllocatorStrategy, TracerStrategy, ServiceLocatorStrategy>;

class ValuesFreeStorageAdapter
    : public ObjectRootEx<ValuesFreeAdapterStrategy>,
      public object::Ifaces<IStorage, IXmlStorageNode, IXmlValuesFreeStorageAdapterSettings> {
 public:
  explicit ValuesFreeStorageAdapter(IServiceLocator* locator) : ObjectRootEx(locator) {}

  // REQUIRES: storage != nullptr; called once, right after creation.
  void Init(IStorage* storage, std::string name, int32_t flags);

  // IStorage
  [[nodiscard]] result_t CreateNode(const char* name, IStorage** node) noexcept override;
  [[nodiscard]] result_t DeleteNode(const char* name) noexcept override;
  [[nodiscard]] result_t OpenNode(const char* name, IStorage** node) noexcept override;
  [[nodiscard]] result_t GetName(char* buffer, uint32_t* size) noexcept override;
  [[nodiscard]] result_t GetNodeCount(uint32_t* count) noexcept override;
  [[nodiscard]] result_t GetNodeName(uint32_t index, char* buffer,
                                     uint32_t* size) noexcept override;
  [[nodiscard]] result_t OpenNodeByIndex(uint32_t index, IStorage** node) noexcept override;
  [[nodiscard]] result_t GetValueCount(uint32_t* count) noexcept override;
  [[nodiscard]] result_t GetValueName(uint32_t index, char* buffer,
                                      uint32_t* size) noexcept override;
  [[nodiscard]] result_t WriteValue(const char* name, const PropertyValue* value,
                                    IValueConverter* converter) noexcept override;
  [[nodiscard]] result_t ReadValue(const char* name, PropertyValue* value,
                                   IValueConverter* converter) noexcept override;
  [[nodiscard]] result_t ReadValueByIndex(uint32_t index, PropertyValue* value,
                                          IValueConverter* converter) noexcept override;
  [[nodiscard]] result_t Commit() noexcept override;

  // IXmlStorageNode
  [[nodiscard]] result_t GetPosition(int32_t* line, int32_t* column) noexcept override;
  [[nodiscard]] result_t GetValuePosition(const char* name, int32_t* line,
                                          int32_t* column) noexcept override;

  // IXmlValuesFreeStorageAdapterSettings
  [[nodiscard]] result_t GetFlags(int32_t* flags) noexcept override;
  [[nodiscard]] result_t SetFlags(int32_t flags) noexcept override;

 protected:
  ~ValuesFreeStorageAdapter() = default;

 private:
  enum class Kind { kNode, kValue };

  struct Entry {
    std::string name;  // enumerated name (index names for items)
    intrusive_ptr<IStorage> child;
  };

  struct Cache {
    std::vector<Entry> ordered;      // document order
    std::vector<size_t> sorted;      // indexes into `ordered`, by name
    bool complete = false;

    void Clear() {
      ordered.clear();
      sorted.clear();
      complete = false;
    }
    const Entry* Find(const std::string& name) const;
  };

  // One child of U found by a scan.
  struct Found {
    intrusive_ptr<IStorage> child;
    std::string name;
  };

  Cache& CacheOf(Kind kind) { return kind == Kind::kNode ? nodes_ : values_; }
  uint32_t ChildCount();
  bool ParentMarkedEmpty();
  Kind Classify(IStorage* child, bool parent_marked);
  std::string ChildName(uint32_t index);
  // Counts the children of `kind`; fills the cache with 32 or more children.
  uint32_t Count(Kind kind);
  void EnsureComplete(Kind kind);
  // The index-th child of `kind`; false when there is none.
  bool FindByIndex(Kind kind, uint32_t index, Found* found);
  // The value element for `name` (ReadValue's lookup); its failure code.
  [[nodiscard]] result_t FindValueElement(const char* name, intrusive_ptr<IStorage>* element);
  // The position among U's children of the n-th child named exactly "item"
  // (values and nodes alike); false when there is none.
  bool FindItemPosition(uint32_t n, uint32_t* position);
  bool HasUniqueId();
  void RemoveEmptyMarker();
  intrusive_ptr<IStorage> MakeChild(IStorage* storage, std::string name);

  intrusive_ptr<IStorage> storage_;
  std::string name_;
  Cache nodes_;
  Cache values_;
  int32_t flags_ = 0;
};

class ValuesFreeStorageAdapterFactoryImpl
    : public ObjectRootEx<CompositeServiceStrategyHelper<AllocatorStrategy, ServiceLocatorStrategy>>,
      public object::Ifaces<IValuesFreeStorageAdapterFactory> {
 public:
  explicit ValuesFreeStorageAdapterFactoryImpl(IServiceLocator* locator) : ObjectRootEx(locator) {}

  [[nodiscard]] result_t CreateAdapter(IStorage* storage, IStorage** adapter) noexcept override;

 protected:
  ~ValuesFreeStorageAdapterFactoryImpl() = default;
};

}  // namespace oxa
