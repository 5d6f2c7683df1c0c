/*
 * Supplies the updater core with its callbacks: configuration built from the updater settings,
 * folder variables, index file descriptions, component selection and async execution. The
 * constructor resolves services from the locator, creates the categories adapter and the filtering
 * subsystem, and then ApplySettings fills configuration_. SetUpdateTaskSettings and
 * ApplyProductSet later refine it for a single task, and the core calls the overrides as it runs.
 * Variables live in a map guarded by variablesMutex_, because lookups may also fill it. Jobs go to
 * the task thread pool when there is one and to the inherited thread runner otherwise, and the
 * credit classes answer the core's checks from tokens or an observer's credentials.
 */
#include "updater/tasks/basic_callbacks.h"

#include <algorithm>
#include <string>

#include "oxa/exceptions.h"
#include "result_check.h"
#include "task_pool.h"
#include "text_forms.h"
#include "trace_text.h"
#include "updater/filtering/filtering.h"
#include "varno/base/paths.h"
#include "varno/base/text_ops.h"

namespace updater {
namespace {

using oxa::types::u16string_t;
using VARNO::NoCaseString;

using detail::Check;

// Throws for a null locator but tolerates a missing tracer: the lookup result is discarded, so the
// returned pointer may be null.
oxa::intrusive_ptr<oxa::ITracer> TracerOf(oxa::IServiceLocator* locator) {
  oxa::intrusive_ptr<oxa::ITracer> tracer;
  if (locator == nullptr) throw oxa::SystemException(__FILE__, __LINE__, oxa::kErrInvalidArgument);
  static_cast<void>(locator->GetInterface(oxa::ITracer::kIid, 0, tracer.Ref()));
  return tracer;
}

// Returns null when the locator lacks the service, and the reset drops anything the failing call
// may have left. Unlike TracerOf, it does not check the locator for null.
template <class I>
oxa::intrusive_ptr<I> Optional(oxa::IServiceLocator* locator, uint32_t serviceId = 0) {
  oxa::intrusive_ptr<I> out;
  if (oxa::Failed(locator->GetInterface(I::kIid, serviceId, out.Ref()))) out.reset();
  return out;
}

// ApplyProductSet uses this to decide whether a part that produced no component names still
// contained letters.
bool HasLetter(const char16_t* begin, const char16_t* end) noexcept {
  return std::any_of(
      begin, end, [](char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); });
}

}  // namespace

// Takes the given provider, else the locator's, and fetches both tokens. If either fetch fails
// both are dropped, so the checks pass by default. Example: the first token is obtained and the
// second fails, so first_ is reset too and CheckFirst returns true.
UpdaterCredit::UpdaterCredit(oxa::IServiceLocator* locator, ITokenProvider* provider)
    : locator_(locator) {
  oxa::intrusive_ptr<ITokenProvider> held(provider);
  if (!held && locator != nullptr) held = Optional<ITokenProvider>(locator);
  if (!held) return;
  if (oxa::Failed(held->GetFirstToken(first_.Ref()))) {
    first_.reset();
    return;
  }
  if (oxa::Failed(held->GetSecondToken(second_.Ref()))) {
    second_.reset();
    first_.reset();
  }
}

// A missing token means there is nothing to check, so the answer is true; the two arguments are
// ignored.
bool UpdaterCredit::CheckFirst(uint32_t, uint32_t) {
  return !first_ || oxa::Succeeded(first_->Check());
}

bool UpdaterCredit::CheckSecond(uint32_t, uint32_t) {
  return !second_ || oxa::Succeeded(second_->Check());
}

// Unlike UpdaterCredit, missing credentials make the check fail.
bool ObserverCredit::CheckFirst(uint32_t a, uint32_t b) {
  return credentials_ && oxa::Succeeded(credentials_->CheckFirst(a, b));
}

bool ObserverCredit::CheckSecond(uint32_t a, uint32_t b) {
  return credentials_ && oxa::Succeeded(credentials_->CheckSecond(a, b));
}

// log_ is built from tracer_ and *yield_, so both must already be initialised when it is. Check
// throws if the categories adapter or the filtering subsystem cannot be created.
BasicUpdaterTaskCallbacks::BasicUpdaterTaskCallbacks(oxa::IServiceLocator* locator,
                                                     const UpdaterSettings& settings,
                                                     const ExtendedTaskSettings& extended,
                                                     oxa::IObject* observer, uint32_t flags,
                                                     uint32_t extra)
    : settings_(settings),
      extended_(extended),
      configuration_(0, NoCaseString(), NoCaseString()),
      flags_(flags),
      extra_(extra),
      tracer_(TracerOf(locator)),
      locator_(locator),
      observer_(observer),
      yield_(detail::CreateTaskYield(observer)),
      log_(tracer_.get(), *yield_) {
  Check(CreateLegacyCategoriesAdapter(locator, extended.specialUpdatableCategoriesInfoProvider,
                                      categoriesAdapter_));
  Check(filtering::CreateFilteringSubsystem(locator, configuration_.filteringSubsystem.Ref()));
  environment_ = Optional<oxa::IEnvironment>(locator);

  threadPool_ = detail::CreateTaskThreadPool(locator);  // null: the core's threads run jobs
  // Runs after environment_ is resolved, because the variable expansions and the SETP fallback in
  // ApplySettings read it.
  ApplySettings();
}

BasicUpdaterTaskCallbacks::~BasicUpdaterTaskCallbacks() {
  // Jobs still queued must not outlive the object they call back.
  detail::WaitTaskPool(threadPool_.get());
}

// Throws kErrNotSupported for a signature type above 2, after sources, variables and the work
// folder are already set.
void BasicUpdaterTaskCallbacks::ApplySettings() {
  for (const UpdaterSettings::Source& source : settings_.sources) {
    VARNO::Source core = SourceToCore(source);
    if (core.type == 7) {
      // A local folder: its path in the canonical folder form.
      if (!core.url.endsWith("/")) core.url += "/";
      // A source whose folder path cannot be canonised is skipped rather than failing the whole
      // configuration.
      if (!VARNO::CanonizeFolderPath(core.url)) continue;
    }
    // The result of add is ignored, so a source the list refuses is simply not added.
    static_cast<void>(configuration_.sources.add(core.type, core.url, core.useProxy,
                                                 core.differenceFolder, core.makerEquivalent));
  }
  // Registered before the work folder is expanded, so that expansion, which receives this object,
  // can find these names.
  RegisterVariable("DataFolder", detail::ToCoreText(settings_.dataFolder));
  RegisterVariable("BaseFolder", detail::ToCoreText(settings_.basesFolder));

  NoCaseString temp = detail::ToCoreText(settings_.tempFolder);
  // An empty temp folder stays empty, and if the expansion fails, workFolder keeps its previous
  // value.
  if (!temp.empty() && !temp.endsWith("/")) temp += "/";
  if (VARNO::ExpandFolderPath(temp, this)) configuration_.workFolder = temp;

  // Bits 0, 1 and 2 ask for the core's kinds 1, 2 and 3.
  for (VARNO::ObjectSet* part :
       {&configuration_.updateObjects, &configuration_.retranslationObjects}) {
    // Example: updateKinds 5 sets bases and hardLinks but not patches, in both object sets.
    part->bases = (settings_.updateKinds & 1u) != 0;
    part->patches = (settings_.updateKinds & 2u) != 0;
    part->hardLinks = (settings_.updateKinds & 4u) != 0;
  }
  if (settings_.signatureType > 2) {
    throw oxa::SystemException(__FILE__, __LINE__, oxa::kErrNotSupported);
  }
  configuration_.clearTemporaryOnSuccess = extended_.clearTempOnSuccess ? 1 : 0;
  configuration_.allowEveryoneReadTemp = extended_.allowEveryoneReadTempFiles ? 1 : 0;
  // Zero or empty values leave the existing timeout and region untouched.
  if (settings_.extraValue != 0)
    configuration_.networkTimeout = static_cast<int32_t>(settings_.extraValue);
  if (!settings_.extraText.empty())
    configuration_.localRegion = detail::ToCoreText(settings_.extraText);

  // setpNotForced starts at 1. A policy service decides when present, and a failing GetSetpFlag
  // keeps 1. Only without a policy does %SETP% expanding to exactly 1 set it to 0. Example: a
  // policy answering 0 gives 0.
  uint8_t setp = 1;
  if (auto policy = Optional<ISetpPolicy>(locator_.get())) {
    uint32_t flag = 1;
    if (oxa::Succeeded(policy->GetSetpFlag(&flag))) setp = flag != 0 ? 1 : 0;
  } else if (environment_) {
    u16string_t out;
    if (oxa::Succeeded(environment_->ExpandEnvironmentVars(u"%SETP%", &out)) && out == u"1") {
      setp = 0;
    }
  }
  configuration_.setpNotForced = setp;
}

// Expands the value outside the lock, because the expansion receives this object and may call
// environmentVariable, which locks the same non-recursive mutex. Registering a name again
// overwrites the earlier value.
void BasicUpdaterTaskCallbacks::RegisterVariable(const NoCaseString& name,
                                                 const NoCaseString& value) {
  NoCaseString expanded = value;
  VARNO::ExpandEnvironmentStrings(expanded, this);
  std::lock_guard<std::mutex> lock(variablesMutex_);
  variables_[name] = expanded;
}

// Looks in the registered variables first, then asks the environment service for %name% and caches
// what it returns. False means neither knew the name; exceptions are reported through
// ManageTaskException and also give false.
bool BasicUpdaterTaskCallbacks::environmentVariable(const NoCaseString& name, NoCaseString& value) {
  {
    std::lock_guard<std::mutex> lock(variablesMutex_);
    auto found = variables_.find(name);
    if (found != variables_.end()) {
      value = found->second;
      return true;
    }
  }
  // Cleared before the service lookup, so every false return leaves value empty.
  value.clear();
  if (!environment_) return false;
  try {
    const u16string_t token = detail::ToWideText("%" + name + "%");
    u16string_t out;
    if (oxa::Failed(environment_->ExpandEnvironmentVars(token.c_str(), &out))) return false;
    NoCaseString expanded = detail::ToCoreText(out);
    {
      std::lock_guard<std::mutex> lock(variablesMutex_);
      // Another worker may have stored it meanwhile: the first answer stays.
      value = variables_.emplace(name, expanded).first->second;
    }
    return true;
  } catch (...) {
    static_cast<void>(ManageTaskException(locator_.get(), "environmentVariable"));
    value.clear();
    return false;
  }
}

// Registration overwrites existing names, so a sandbox variable named DataFolder or BaseFolder
// replaces the configured one.
void AddSandboxEnvironmentVariables(BasicUpdaterTaskCallbacks& callbacks,
                                    const oxa::types::vector_t<SandboxEnvironmentVar>& variables) {
  for (const SandboxEnvironmentVar& variable : variables)
    callbacks.RegisterVariable(detail::ToCoreText(variable.name),
                               detail::ToCoreText(variable.value));
}

// Splits a full path into file name and folder. Every file starts with %DataFolder% as its
// original path. The primary index switches to indexLocalPath when one is configured; other files
// are marked as bases and stored in productFolder(0). Example: /a/b/idx.xml gives name idx.xml and
// folder /a/b/.
VARNO::FileInfo BasicUpdaterTaskCallbacks::IndexFile(const u16string_t& path, bool primary) {
  const NoCaseString text = detail::ToCoreText(path);
  const NoCaseString name = VARNO::GetFileNameFromPath(text);
  const NoCaseString folder = text.substr(0, text.size() - name.size());  // with its last '/'
  VARNO::FileInfo file(name, folder, primary ? VARNO::index : VARNO::base, primary);
  file.originalLocalPath = "%DataFolder%";
  if (primary && !extended_.indexLocalPath.empty()) {
    file.originalLocalPath = detail::ToCoreText(extended_.indexLocalPath);
    file.localPath = file.originalLocalPath;  // the core expands it
  } else if (!primary) {
    file.localPath = productFolder(0);
  }
  return file;
}

VARNO::FileInfo BasicUpdaterTaskCallbacks::primaryIndex(uint8_t) {
  return IndexFile(settings_.primaryIndexPath, true);
}

// The second site list reads secondIndexPath, while the first site list below reads
// thirdIndexPath.
VARNO::FileInfo BasicUpdaterTaskCallbacks::secondSiteListFile() {
  return IndexFile(settings_.secondIndexPath, false);
}

VARNO::FileInfo BasicUpdaterTaskCallbacks::firstSiteListFile() {
  return IndexFile(settings_.thirdIndexPath, false);
}

// Accepts a file only when every component it lists was selected; a file that lists no components
// is accepted.
bool BasicUpdaterTaskCallbacks::checkComponentFile(const VARNO::FileInfo& file, uint8_t) {
  return std::all_of(file.componentIds.begin(), file.componentIds.end(),
                     [&](const NoCaseString& id) { return components_.count(id) != 0; });
}

bool BasicUpdaterTaskCallbacks::rejectDuplicateFiles(const NoCaseString& component, uint8_t) {
  return components_.count(component) == 0;
}

bool BasicUpdaterTaskCallbacks::readRollbackFiles(VARNO::FileList&, uint8_t) { return true; }

bool BasicUpdaterTaskCallbacks::rollbackFinished(uint8_t) { return true; }

bool BasicUpdaterTaskCallbacks::SaveRollbackInfo(const VARNO::FileList&, bool, uint8_t,
                                                 const NoCaseString&) {
  return true;
}

int32_t BasicUpdaterTaskCallbacks::applyComponent(const NoCaseString&, const VARNO::FileList&, bool,
                                                  bool) {
  return 0;
}

// Assumes a connection when there is no network service or it cannot answer; otherwise the bit
// with value 2 decides. Example: state 3 gives true and state 1 gives false.
bool BasicUpdaterTaskCallbacks::isInternetAvailable() {
  auto network = Optional<INetworkState>(locator_.get());
  if (!network) return true;
  uint32_t state = 0;
  if (oxa::Failed(network->GetState(&state))) return true;
  return (state & 2u) != 0;
}

// job is passed to the pool as an lvalue, so it has not been moved from and is still whole for the
// fallback runner.
std::unique_ptr<VARNO::IAsyncController> BasicUpdaterTaskCallbacks::runAsync(
    std::function<void()> job) {
  if (threadPool_) {
    auto controller = detail::RunOnTaskPool(threadPool_.get(), job);
    if (controller) return controller;
  }
  return ThreadAsyncRunner::runAsync(std::move(job));
}

// Returns true only for the caller that moves cancelled_ from 0 to 1; every later call finds it
// set and returns false.
bool BasicUpdaterTaskCallbacks::MarkCancelled() noexcept {
  int32_t expected = 0;
  return cancelled_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
}

// The requested components are added to components_, which is not cleared here, so repeated calls
// accumulate them.
void BasicUpdaterTaskCallbacks::SetUpdateTaskSettings(
    const TaskSettingsBase& task, const oxa::types::vector_t<u16string_t>& components,
    bool settleProvider) {
  configuration_.readPriority = task.lowPriority ? 0 : 1;
  configuration_.storageVerification = task.useStorageHash ? 1 : 0;
  configuration_.signatureCheck = task.coreOption ? 1 : 0;
  if (settleProvider) {
    // The special categories adapter wins when it has categories; otherwise the locator's provider
    // is used, which may be null. Category storage is attached only when some provider exists and
    // the locator supplies it.
    if (categoriesAdapter_->hasCategories()) {
      categoriesProvider_ = categoriesAdapter_.get();
    } else {
      categoriesProvider_ = Optional<IUpdateableCategoriesProvider>(locator_.get());
    }
    if (categoriesProvider_) {
      oxa::intrusive_ptr<oxa::IObject> storage;
      if (oxa::Succeeded(locator_->GetInterface(kCategoryStorageIid, kCategoryStorageServiceId,
                                                storage.Ref()))) {
        configuration_.storageFactory = storage;
      }
    }
  }
  // Copied because the expansion rewrites the list in place.
  oxa::types::vector_t<u16string_t> expanded = components;
  ExpandCategoriesToComponents(*categoriesAdapter_, expanded);
  for (const u16string_t& name : expanded) components_.insert(detail::ToCoreText(name));
}

// Turns the task's product-set text into a filter and a component list for one pass. The splitter
// cuts the text into parts, and each part is parsed into a set. Its filters go to the matcher
// builder, and its ids go raw into selected (reported through componentsSelected) and
// category-expanded into part.components.
void BasicUpdaterTaskCallbacks::ApplyProductSet(const TaskSettingsBase& task, bool extraOption,
                                                bool retranslation) {
  VARNO::ObjectSet& part =
      retranslation ? configuration_.retranslationObjects : configuration_.updateObjects;
  // A task runs one pass: the part it does not fill asks for nothing, or the
  // core would run (and report) the other pass too.
  VARNO::ObjectSet& other =
      retranslation ? configuration_.updateObjects : configuration_.retranslationObjects;
  other.bases = other.patches = other.hardLinks = false;
  static_cast<void>(extraOption);
  filtering::IFilteringSubsystem* subsystem = configuration_.filteringSubsystem.get();
  oxa::intrusive_ptr<filtering::IProductSetStringSpliter> splitter;
  Check(filtering::CreateProductSetStringSpliter(locator_.get(), splitter.Ref()));
  oxa::intrusive_ptr<filtering::IProductSetMatcherBuilder> matcherBuilder;
  Check(subsystem->CreateProductSetMatcherBuilder(matcherBuilder.Ref()));
  oxa::intrusive_ptr<filtering::IStringParser> parser;
  Check(subsystem->CreateStringParser(parser.Ref()));

  std::vector<filtering::TextPart> parts;
  Check(splitter->SplitCombinedString(task.productSet.data(),
                                      static_cast<uint32_t>(task.productSet.size()), parts));
  std::vector<NoCaseString> selected;
  bool everything = false;
  for (const filtering::TextPart& text : parts) {
    oxa::intrusive_ptr<filtering::ICombinedBuilder> combined;
    Check(subsystem->CreateCombinedBuilder(combined.Ref()));
    Check(parser->Parse(u16string_t(text.begin, static_cast<size_t>(text.end - text.begin)),
                        combined.get()));
    filtering::ProductSet set;
    Check(combined->GetResult(set));
    oxa::types::vector_t<u16string_t> names;
    for (const auto& id : set.componentIds) {
      selected.push_back(detail::ToCoreText(u16string_t(id.data(), id.size())));
      names.push_back(u16string_t(id.data(), id.size()));
    }
    ExpandCategoriesToComponents(*categoriesAdapter_, names);
    // A part that yields no names but contains a letter empties the list and stops further
    // additions, though later parts still add filters and selected ids. Example: if the second of
    // three parts is such a part, the first part's components are cleared and the third's are
    // never added.
    if (!everything) {
      if (names.empty() && HasLetter(text.begin, text.end)) {
        part.components.clear();
        everything = true;
      } else {
        for (const u16string_t& name : names) part.components.push_back(detail::ToCoreText(name));
      }
    }
    Check(matcherBuilder->AddCombinedFilters(set));
  }
  Check(matcherBuilder->GetResult(part.filter.Ref()));
  // Both lists are sorted with the case-insensitive order, and adjacent duplicates are removed
  // before the selection is reported.
  std::sort(part.components.begin(), part.components.end(), VARNO::NoCaseLess());
  part.components.erase(std::unique(part.components.begin(), part.components.end()),
                        part.components.end());
  std::sort(selected.begin(), selected.end(), VARNO::NoCaseLess());
  selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
  componentsSelected(selected);
}

// Adds a token credit only when the locator offers a token provider; otherwise credit_ is left
// unset here.
CreditedUpdaterTaskCallbacks::CreditedUpdaterTaskCallbacks(oxa::IServiceLocator* locator,
                                                           const UpdaterSettings& settings,
                                                           const ExtendedTaskSettings& extended,
                                                           oxa::IObject* observer, uint32_t flags,
                                                           uint32_t extra)
    : BasicUpdaterTaskCallbacks(locator, settings, extended, observer, flags, extra) {
  if (auto provider = Optional<ITokenProvider>(locator)) {
    credit_ = std::make_unique<TokenProviderCredit>(locator, provider.get());
  }
}

}  // namespace updater
