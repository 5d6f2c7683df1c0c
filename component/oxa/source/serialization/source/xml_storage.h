// services::XmlStorage and its two factories (see oxa/serialization/xml_storage.h).
#pragma once

#include <memory>
#include <string>
#include <unordered_set>

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"
#include "oxa/serialization/xml_storage.h"

class TiXmlDocument;
class TiXmlElement;

namespace services {

class XmlStorage : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                   public oxa::object::Ifaces<oxa::IStorage, oxa::IXmlStorageNode, oxa::IXmlStorageSettings> {
 public:
  XmlStorage() noexcept;

  // IStorage
  [[nodiscard]] oxa::result_t CreateNode(const char* name, oxa::IStorage** node) noexcept override;
  [[nodiscard]] oxa::result_t DeleteNode(const char* name) noexcept override;
  [[nodiscard]] oxa::result_t OpenNode(const char* name, oxa::IStorage** node) noexcept override;
  [[nodiscard]] oxa::result_t GetName(char* buffer, uint32_t* size) noexcept override;
  [[nodiscard]] oxa::result_t GetNodeCount(uint32_t* count) noexcept override;
  [[nodiscard]] oxa::result_t GetNodeName(uint32_t index, char* buffer,
                                          uint32_t* size) noexcept override;
  [[nodiscard]] oxa::result_t OpenNodeByIndex(uint32_t index,
                                              oxa::IStorage** node) noexcept override;
  [[nodiscard]] oxa::result_t GetValueCount(uint32_t* count) noexcept override;
  [[nodiscard]] oxa::result_t GetValueName(uint32_t index, char* buffer,
                                           uint32_t* size) noexcept override;
  [[nodiscard]] oxa::result_t WriteValue(const char* name, const oxa::PropertyValue* value,
                                         oxa::IValueConverter* converter) noexcept override;
  [[nodiscard]] oxa::result_t ReadValue(const char* name, oxa::PropertyValue* value,
                                        oxa::IValueConverter* converter) noexcept override;
  [[nodiscard]] oxa::result_t ReadValueByIndex(uint32_t index, oxa::PropertyValue* value,
                                               oxa::IValueConverter* converter) noexcept override;
  [[nodiscard]] oxa::result_t Commit() noexcept override;

  // IXmlStorageNode
  [[nodiscard]] oxa::result_t GetPosition(int32_t* line, int32_t* column) noexcept override;
  [[nodiscard]] oxa::result_t GetValuePosition(const char* name, int32_t* line,
                                               int32_t* column) noexcept override;

  // IXmlStorageSettings
  [[nodiscard]] oxa::result_t GetFlags(int32_t* flags) noexcept override;
  [[nodiscard]] oxa::result_t SetFlags(int32_t flags) noexcept override;

  // Factory steps. Each throws framework exceptions.
  // Parses `text` (zero-terminated) into this root; `error` may be null.
  void Parse(const char* text, oxa::XmlLoadError* error);
  // As Parse over `length` bytes followed by at least eight zero bytes.
  void ParsePadded(const char* text, size_t length, oxa::XmlLoadError* error);
  // A new document with one element named `root_name` (mapped); dirty.
  void NewDocument(const char* root_name);
  // Reads the whole stream and parses it; `error` may be null.
  void Load(oxa::IIO* stream, oxa::XmlLoadError* error);
  void SetTargets(oxa::types::u16string_t* text, oxa::IIO* stream, const oxa::types::u16string_t* path);
  void SetReadOnly(bool read_only) noexcept { read_only_ = read_only; }

 protected:
  ~XmlStorage();

 private:
  XmlStorage* Root() noexcept { return root_ != nullptr ? root_ : this; }
  void MarkDirty() noexcept { Root()->dirty_ = true; }
  void ResetChildCache() noexcept;
  // A change of the element structure: every node's child cache is stale.
  void StructureChanged() noexcept { ++Root()->generation_; }
  // Nodes over `element` or anything below it lose their element (before
  // it is deleted), so that they answer "no element" instead of touching
  // freed memory.
  void DetachNodesUnder(const TiXmlElement* element) noexcept;
  TiXmlElement* ChildAt(uint32_t index);
  // A node over `element` sharing this node's document.
  oxa::intrusive_ptr<oxa::IStorage> NewNode(TiXmlElement* element, bool read_only);
  void CommitRoot();
  void WriteFileTarget(const std::string& text);

  std::unique_ptr<TiXmlDocument> document_;  // the root's only
  TiXmlElement* element_ = nullptr;
  TiXmlElement* cached_child_ = nullptr;
  int32_t cached_index_ = -1;
  uint32_t cache_generation_ = 0;
  XmlStorage* root_ = nullptr;                // null in the root
  oxa::intrusive_ptr<oxa::IStorage> root_ref_;  // keeps the root alive
  bool read_only_ = true;
  oxa::types::u16string_t* text_target_ = nullptr;
  oxa::intrusive_ptr<oxa::IIO> stream_target_;
  oxa::types::u16string_t file_path_;
  int32_t flags_ = 1;
  bool dirty_ = false;
  uint32_t generation_ = 0;                   // the root's only
  std::unordered_set<XmlStorage*> nodes_;     // the root's only: its live nodes
};

class XmlStorageFactory : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                          public oxa::object::Ifaces<oxa::IXmlStorageFactory> {
 public:
  [[nodiscard]] oxa::result_t LoadText(const char* text, oxa::IStorage** storage) noexcept override;
  [[nodiscard]] oxa::result_t OpenFile(const char16_t* path, bool read_only,
                                       oxa::IStorage** storage) noexcept override;
  [[nodiscard]] oxa::result_t OpenStream(oxa::IIO* stream, bool read_only,
                                         oxa::IStorage** storage) noexcept override;
  [[nodiscard]] oxa::result_t OpenString(oxa::types::u16string_t* text, bool read_only,
                                         oxa::IStorage** storage) noexcept override;

 protected:
  ~XmlStorageFactory() = default;
};

class XmlStorageFactory2 : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                           public oxa::object::Ifaces<oxa::IXmlStorageFactory2> {
 public:
  [[nodiscard]] oxa::result_t CreateStorage(oxa::IIO* stream, const oxa::types::string_t& root_name,
                                            oxa::IStorage** storage) noexcept override;
  [[nodiscard]] oxa::result_t LoadStorage(oxa::IIO* stream, bool read_only,
                                          oxa::IStorage** storage) noexcept override;
  [[nodiscard]] oxa::result_t LoadStorageWithErrorInfo(oxa::IIO* stream, bool read_only,
                                                       oxa::IStorage** storage,
                                                       oxa::XmlLoadError* error) noexcept override;

 protected:
  ~XmlStorageFactory2() = default;
};

}  // namespace services
