/*
 * Builds the component descriptions that checkers and the download filter read.
 * CreateExtendedComponentInfo copies properties of a group's first index file into a property bag
 * behind IExtendedComponentInfo. FilterBasesWithDownloadFilter groups the new and local files and
 * registry parameters by component. For each component with changed files, it gives a filter
 * session a local and a new IComponentInformation, and withdraws the new files when the session
 * answers 1. Those information objects live on the stack and refer to the grouping's vectors, so
 * they are valid only during that one FilterCategory call.
 */
#include "updater/tasks/component_information.h"

#include <exception>
#include <memory>
#include <new>
#include <stdexcept>

#include "oxa/exceptions.h"
#include "oxa/intrusive_ptr.h"
#include "text_forms.h"
#include "updater/tasks/observer_records.h"
#include "updater/tasks/property_bag.h"
#include "updater/tasks/rollback_files.h"
#include "updater/tasks/task_support.h"

namespace updater {
namespace {

const VARNO::FileInfo* FirstIndex(const std::vector<VARNO::FileInfo*>& files) {
  for (const VARNO::FileInfo* file : files) {
    // Null entries are skipped, and files without an index give nullptr.
    if (file != nullptr && file->isIndex()) return file;
  }
  return nullptr;
}

class ExtendedComponentInfo : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                              public oxa::object::Ifaces<IExtendedComponentInfo> {
 public:
  ExtendedComponentInfo() : bag_(oxa::CreatePropertyBag()) {}
  // The two members here do different things: Reserved always reports kErrNotImplemented, and
  // GetProperty returns whatever the bag answers, including for ids that were never set.
  oxa::result_t Reserved() noexcept override { return oxa::kErrNotImplemented; }
  oxa::result_t GetProperty(uint32_t id, oxa::PropertyValue* value) noexcept override {
    return bag_->Get(id, value);
  }
  oxa::IPropertyBag& bag() noexcept { return *bag_; }

 protected:
  // The protected destructor lets the object be destroyed only by its reference-counting wrapper.
  ~ExtendedComponentInfo() = default;

 private:
  oxa::intrusive_ptr<oxa::IPropertyBag> bag_;
};

void CheckOrThrowCode(oxa::result_t r) {
  // Throwing the code lets the catch in CreateExtendedComponentInfo turn it back into the same
  // result.
  if (oxa::Failed(r)) throw oxa::ResultCodeException(__FILE__, __LINE__, r);
}

// "New": the component's descriptions in the new index.
class NewComponentInformation : public detail::IComponentInformation {
 public:
  NewComponentInformation(oxa::IServiceLocator* locator, const char* name,
                          const std::vector<VARNO::FileInfo*>& files,
                          const std::vector<VARNO::IndexParam*>& registry)
      : name_(name), files_(files), registry_(registry) {
    // locator must be non-null, and failing to get a tracer throws out of the constructor.
    const oxa::result_t r = locator->GetInterface(oxa::ITracer::kIid, 0, tracer_.Ref());
    if (oxa::Failed(r)) throw oxa::ResultCodeException(__FILE__, __LINE__, r);
  }
  virtual ~NewComponentInformation() = default;
  NewComponentInformation(const NewComponentInformation&) = delete;
  NewComponentInformation& operator=(const NewComponentInformation&) = delete;

  // On the caller's stack for one call: counting does nothing.
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  oxa::result_t QueryInterface(oxa::iid_t iid, void** out) noexcept override {
    if (out == nullptr) return oxa::kErrInvalidArgument;
    *out = nullptr;
    // An iid of 0 is accepted as well as the component-information iid.
    if (iid != 0 && iid != detail::IComponentInformation::kIid) {
      return oxa::kErrInterfaceNotSupported;
    }
    *out = static_cast<detail::IComponentInformation*>(this);
    return oxa::kOk;
  }

  const char* name() const noexcept { return name_; }

  oxa::result_t GetComponentInformation(ComponentInformation* out) noexcept override {
    try {
      if (out == nullptr) return oxa::kErrInvalidArgument;
      // The order is null check, then local index check, then Fill; an exception from Fill, such
      // as the runtime_error, becomes a result code.
      if (!CheckLocalIndexes()) return oxa::kErrBasesCorrupted;
      return Fill(*out);
    } catch (...) {
      return oxa::CurrentExceptionToResultCode();
    }
  }

 protected:
  // The new side's indexes are not checked.
  virtual bool CheckLocalIndexes() { return true; }
  const std::vector<VARNO::FileInfo*>& files() const noexcept { return files_; }

 private:
  oxa::result_t Fill(ComponentInformation& out) {
    std::vector<VARNO::FileInfo> indexes;
    for (const VARNO::FileInfo* file : files_) {
      const int32_t kind = file->fileType;
      // Index files are collected only for the date. Base, patch and black-list files become
      // records, and every other file type is left out.
      if (kind == VARNO::index) {
        indexes.push_back(*file);
      } else if (kind == VARNO::base || kind == VARNO::patch || kind == VARNO::blackList) {
        FileInfo record;
        if (!FillFileInfo(*file, FileInfoPathChoice{}, VARNO::NoCaseString(), record,
                          tracer_.get())) {
          throw std::runtime_error("FillFileInfo");
        }
        out.files.push_back(std::move(record));
      }
    }
    // When there is no index, the result is kErrBasesCorrupted, even though out.files may already
    // hold records.
    if (indexes.empty()) return oxa::kErrBasesCorrupted;
    out.date = NewestIndexUpdateDate(indexes);
    for (const VARNO::IndexParam* entry : registry_) {
      out.registryEntries.push_back(
          RegistryEntry{detail::ToWideText(entry->key), detail::ToWideText(entry->data)});
    }
    return oxa::kOk;
  }

  oxa::intrusive_ptr<oxa::ITracer> tracer_;
  const char* name_;
  // These are references, so an instance must not outlive the vectors it was built from.
  const std::vector<VARNO::FileInfo*>& files_;
  const std::vector<VARNO::IndexParam*>& registry_;
};

// "Local": the same over the device's descriptions, whose indexes must pass
// the file checker first.
class LocalComponentInformation : public NewComponentInformation {
 public:
  LocalComponentInformation(oxa::IServiceLocator* locator,
                            const std::vector<VARNO::FileInfo*>& files,
                            const std::vector<VARNO::IndexParam*>& registry,
                            const LocalFileChecker& checker)
      : NewComponentInformation(locator, "Local", files, registry), checker_(checker) {}

 protected:
  bool CheckLocalIndexes() override {
    for (const VARNO::FileInfo* file : files()) {
      // Every index file must pass the checker. An empty checker rejects any local index, so the
      // component reports kErrBasesCorrupted.
      if (file->isIndex() && !(checker_ && checker_(*file))) return false;
    }
    return true;
  }

 private:
  const LocalFileChecker& checker_;
};

struct Grouping {
  VARNO::FilesByCategory files;
  VARNO::ParamsByCategory registry;

  // Both groupings get the same requested set and provider before anything is added, so they split
  // items into the same components; a null list or params leaves that side empty.
  Grouping(VARNO::FileList* list, std::vector<VARNO::IndexParam>* params,
           const std::set<VARNO::NoCaseString, VARNO::NoCaseLess>& requested,
           VARNO::IUpdateableCategoriesInfoProvider* categories) {
    files.requestedComponents = requested;
    files.provider = categories;
    registry.requestedComponents = requested;
    registry.provider = categories;
    if (list != nullptr) files.addFileList(*list);
    if (params != nullptr) registry.addParamVector(*params);
  }

  template <class Item>
  static const std::vector<Item*>& Of(const VARNO::ByCategory<Item>& grouping,
                                      const VARNO::NoCaseString& category) {
    static const std::vector<Item*> kNone;
    const auto found = grouping.categories.find(category);
    // Missing components get a shared empty vector, so callers always receive a valid reference.
    return found == grouping.categories.end() ? kNone : found->second;
  }
};

struct SessionRelease {
  // This deleter releases the session's reference instead of deleting it; unique_ptr does not call
  // it on null.
  void operator()(IDownloadFilterSession* session) const noexcept { session->Release(); }
};

}  // namespace

oxa::result_t CreateExtendedComponentInfo(oxa::IServiceLocator*, bool flag,
                                          const std::vector<VARNO::FileInfo*>& files,
                                          IExtendedComponentInfo** out) noexcept {
  try {
    if (out == nullptr) return oxa::kErrInvalidArgument;
    *out = nullptr;
    const VARNO::FileInfo* index = FirstIndex(files);
    // A group without an index file gets no object and kErrUnexpected.
    if (index == nullptr) return oxa::kErrUnexpected;
    oxa::intrusive_ptr<oxa::Object<ExtendedComponentInfo>> info =
        oxa::MakeObject<ExtendedComponentInfo>();
    oxa::IPropertyBag& bag = info->bag();
    CheckOrThrowCode(bag.Set(kPropertyFirstComponent, oxa::PropertyValue(flag)));
    // For the first component, only the low 16 bits of the solve period are stored; for example
    // 0x12345 becomes 0x2345. Other components get the index date, and only when it is non-empty.
    if (flag) {
      CheckOrThrowCode(bag.Set(kPropertyBlackListSolvePeriod, oxa::PropertyValue(static_cast<uint16_t>(
                                                       index->blackListSolvePeriod & 0xFFFF))));
    } else if (!index->date.empty()) {
      CheckOrThrowCode(bag.Set(kPropertyIndexDate,
                    oxa::PropertyValue(oxa::PropertyDateTime{ParseBasesDate(index->date)})));
    }
    *out = info.Detach();
    return oxa::kOk;
  } catch (...) {
    return oxa::CurrentExceptionToResultCode();
  }
}

int32_t FilterBasesWithDownloadFilter(
    oxa::IServiceLocator* locator, const DownloadFilterLists& lists,
    const LocalFileChecker& checker,
    const std::set<VARNO::NoCaseString, VARNO::NoCaseLess>& requestedComponents,
    VARNO::IUpdateableCategoriesInfoProvider* categories) noexcept {
  try {
    oxa::intrusive_ptr<IDownloadFilterService> service;
    // Returning 1 means nothing was withdrawn; that is also the result when there is no locator,
    // service or session. 0 means at least one component was withdrawn.
    if (locator == nullptr ||
        oxa::Failed(locator->GetInterface(IDownloadFilterService::kIid, 0, service.Ref())) ||
        !service) {
      return 1;
    }
    IDownloadFilterSession* made = nullptr;
    const oxa::result_t opened = service->CreateSession(locator, &made);
    // The session is owned before the result is checked, so it is released on every exit,
    // including the throw.
    std::unique_ptr<IDownloadFilterSession, SessionRelease> session(made);
    if (oxa::Failed(opened)) throw oxa::ResultCodeException(__FILE__, __LINE__, opened);
    // A success code other than kOk, or a null session, is treated as having no filter.
    if (opened != oxa::kOk || !session) return 1;

    const Grouping fresh(lists.newFiles, lists.newRegistry, requestedComponents, categories);
    const Grouping local(lists.localFiles, lists.localRegistry, requestedComponents, categories);
    // The names are the union over files and registry of both sides; the empty name is removed
    // below.
    std::set<VARNO::NoCaseString, VARNO::NoCaseLess> names;
    for (const Grouping* g : {&fresh, &local}) {
      for (const auto& entry : g->files.categories) names.insert(entry.first);
      for (const auto& entry : g->registry.categories) names.insert(entry.first);
    }
    names.erase(VARNO::NoCaseString());  // files without components are never offered

    bool withdrawn = false;
    for (const VARNO::NoCaseString& name : names) {
      const std::vector<VARNO::FileInfo*>& newFiles = Grouping::Of(fresh.files, name);
      bool changes = false;
      for (const VARNO::FileInfo* file : newFiles) changes |= file->transaction.changeStatus != 0;
      // Components whose new files have no changes are skipped, including those that are only
      // local.
      if (!changes) continue;
      NewComponentInformation newInfo(locator, "New", newFiles, Grouping::Of(fresh.registry, name));
      LocalComponentInformation localInfo(locator, Grouping::Of(local.files, name),
                                          Grouping::Of(local.registry, name), checker);
      const oxa::result_t answer =
          session->FilterCategory(name.begin(), name.end(), &localInfo, &newInfo);
      if (oxa::Failed(answer)) throw oxa::ResultCodeException(__FILE__, __LINE__, answer);
      // Answer 1 withdraws every new file of this component; other success answers keep them.
      if (answer == 1) {
        for (VARNO::FileInfo* file : newFiles) file->transaction.changeStatus = VARNO::unchanged;
        withdrawn = true;
      }
    }
    return withdrawn ? 0 : 1;
  } catch (...) {
    return ManageTaskException(locator, "FilterBasesWithDownloadFilter");
  }
}

}  // namespace updater
