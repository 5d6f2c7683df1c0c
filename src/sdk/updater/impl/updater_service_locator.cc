/*
 * Builds the service locator for one updater run and serves task-layer lookups from its own
 * members, sending everything else to the SDK's locator.
 * DefaultUpdaterLocatorFactory::CreateLocator makes an UpdaterServiceLocator over the parent
 * locator. For update runs it calls AddUpdateServices, then Init, then AddIdentityEncoder;
 * recovery runs get only Init. GetInterface asks Member which member, if any, answers an interface
 * id. CreateUpdateTask and CreateRecoveryTask take the facade factory, create a task factory that
 * uses this locator, construct it with the settings and create the task. Shutdown empties every
 * member under the mutex and makes later task creation fail with kErrInvalidState.
 */
#include "zemsdk/updater/updater_service_locator.h"

#include <mutex>
#include <stdexcept>

#include "oxa/exceptions.h"
#include "oxa/intrusive_ptr.h"
#include "oxa/object/factory.h"
#include "oxa/object/service_strategy.h"
#include "oxa/system/sync/named_rwlock.h"
#include "updater/tasks/categories.h"
#include "updater/tasks/facade_factory.h"
#include "updater/tasks/identity_encoder.h"
#include "updater/tasks/update_events.h"
#include "zemsdk/config/crypto_provider.h"
#include "zemsdk/interfaces/crypto_services.h"
#include "zemsdk/interfaces/update_appliers.h"
#include "zemsdk/locator/environment.h"
#include "zemsdk/update_appliers/appliers_provider.h"
#include "zemsdk/updater/categories_provider.h"
#include "zemsdk/updater/identity.h"
#include "zemsdk/updater/identity_provider.h"

namespace zemsdk {
namespace {

// The factory belongs with the facade; the locator has its own source.
constexpr char kFactorySource[] = "src/sdk/updater/impl/updater_facade_impl";
constexpr char kLocatorSource[] = "src/sdk/updater/impl/updater_service_locator";

// Turns any failed result into a CheckResultFailedException carrying the source name and line, so
// each building step stops at its first failure; CreateLocator catches that, shuts the half-built
// locator down and rethrows.
void Check(const char* source, int32_t line, oxa::result_t result) {
  if (oxa::Failed(result)) throw oxa::CheckResultFailedException(source, line, result);
}

class UpdaterServiceLocator : public oxa::ObjectRootEx<oxa::AllocatorTracerLocatorStrategy>,
                              public oxa::object::Ifaces<IUpdaterServiceLocator> {
 public:
  using interfaces = oxa::InterfaceList<IUpdaterServiceLocator, oxa::IServiceLocator>;

  // `parent` is the SDK locator: the service part comes from it.
  explicit UpdaterServiceLocator(oxa::IServiceLocator* parent) : ObjectRootEx(parent) {}

  // Clears `*out` first, so every failing path leaves it null. Member settles three cases: not
  // owned goes to the parent with the same serviceId; owned but null gives
  // kErrInterfaceNotSupported; owned and present is asked directly. For example,
  // IUpdateClientIdentityProvider in a recovery run is owned but never built, so it gives
  // kErrInterfaceNotSupported. After Shutdown, every owned id does too.
  oxa::result_t GetInterface(oxa::iid_t iid, uint32_t serviceId, void** out) noexcept override {
    if (out == nullptr) return oxa::kErrInvalidArgument;
    *out = nullptr;
    bool own = true;
    // Member returns a counted pointer taken under the lock, so QueryInterface runs on a member
    // that stays alive even if Shutdown empties members_ meanwhile.
    const oxa::intrusive_ptr<oxa::IObject> member = Member(iid, &own);
    if (!own) return GetServiceLocator()->GetInterface(iid, serviceId, out);
    if (!member) return oxa::kErrInterfaceNotSupported;
    return member->QueryInterface(iid, out);
  }

  // Swapping leaves members_ default-constructed, with every pointer null. A second call swaps an
  // empty set and changes nothing.
  void Shutdown() noexcept override {
    Members released;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      std::swap(released, members_);
      shutDown_ = true;
    }
    // `released` goes here, outside the lock: members may ask this locator
    // for something as they go.
  }

  // UpdaterFactory comes first, so a shut-down locator throws before the events are stored. A
  // later call replaces the events of an earlier one.
  oxa::result_t CreateUpdateTask(const updater::UpdaterSettings& settings,
                                 const updater::UpdateSettings& task, oxa::IObject* events,
                                 updater::IUpdateTask** out) override {
    const oxa::intrusive_ptr<oxa::IObjectFactory> updaterFactory = UpdaterFactory();
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // In an update run, these events are what IUpdateEvents and IUpdateEvents2 lookups return.
      // They are stored before the factory is created with `this` as its locator.
      members_.updateEvents.reset(events);
    }
    oxa::intrusive_ptr<updater::IUpdateFactory> factory;
    Check(kLocatorSource, __LINE__,
          updaterFactory->CreateInstance(this, updater::IUpdateFactory::kIid, factory.Ref()));
    // The factory receives the updater settings through IUpdaterConstruct before any task is
    // requested from it.
    Construct(factory.get(), settings);
    return factory->CreateUpdateTask(task, out);
  }

  // No events are stored here: in a recovery run, Member sends event lookups to the parent
  // locator.
  oxa::result_t CreateRecoveryTask(const updater::UpdaterSettings& settings,
                                   const updater::RecoverySettings& task,
                                   updater::IUpdateTask** out) override {
    const oxa::intrusive_ptr<oxa::IObjectFactory> updaterFactory = UpdaterFactory();
    oxa::intrusive_ptr<updater::IRecoveryFactory> factory;
    Check(kLocatorSource, __LINE__,
          updaterFactory->CreateInstance(this, updater::IRecoveryFactory::kIid, factory.Ref()));
    Construct(factory.get(), settings);
    return factory->CreateRecoveryTask(task, out);
  }

  // The members of an update run that the task layer's encoder needs. The
  // building steps run before the locator is handed out.
  void AddUpdateServices() {
    // Gives update runs their crypto provider; CreateLocator calls this before Init.
    Check(kFactorySource, __LINE__, CreateCryptoProvider(this, members_.cryptoProvider.Ref()));
  }
  // CreateLocator calls this after Init, for update runs only. The keys-file verifier is the
  // encoder itself, reached through a second interface. If the encoder lacks that interface, the
  // whole build fails.
  void AddIdentityEncoder() {
    oxa::intrusive_ptr<oxa::IObjectFactory> factory;
    Check(kFactorySource, __LINE__,
          updater::GetObjectFactory(this, updater::kClsidUpdateClientIdentityStringEncoder,
                                    factory.Ref()));
    Check(kFactorySource, __LINE__,
          factory->CreateInstance(this, updater::IUpdateClientIdentityStringEncoder2::kIid,
                                  members_.identityEncoder.Ref()));
    Check(kFactorySource, __LINE__,
          members_.identityEncoder->QueryInterface(
              updater::IUpdateClientIdentityStringEncoderKeysFileVerifier::kIid,
              members_.keysFileVerifier.Ref()));
  }

  // runKind_ is stored first because Member reads it to choose the environment and the owner of
  // event and sync lookups. Each run gets the appliers holder and the categories provider. An
  // update run gets an environment layered on the parent's, plus the identity provider. A recovery
  // run gets a recovery environment without a base. Any other kind throws. The facade factory
  // comes last, so UpdaterFactory returns null until Init has finished.
  void Init(const UpdateRequest& request) {
    runKind_ = request.runKind;
    InitAppliers(request);
    Check(kLocatorSource, __LINE__,
          CreateUpdaterCategoriesProvider(this, updater::IUpdateableCategoriesProvider::kIid,
                                          members_.categories.Ref()));
    EnvironmentSettings environment;
    // Both environments get this one variable.
    environment.variables = {{u"%DataFolder%", u"%Data%"}};
    if (runKind_ == UpdateRequest::kRunUpdate) {
      // Without the SDK's environment the layered one answers "not
      // initialised" for every expansion.
      oxa::intrusive_ptr<oxa::IEnvironment> base;
      // A failed lookup is tolerated: `base` is reset and the environment is created without a
      // base. `base` keeps the parent's environment alive through CreateExtraEnvironment, which
      // receives only the raw pointer.
      if (oxa::Failed(GetServiceLocator()->GetInterface(oxa::IEnvironment::kIid, 0, base.Ref()))) {
        base.reset();
      }
      environment.base = base.get();
      Check(kLocatorSource, __LINE__,
            CreateExtraEnvironment(this, environment, members_.environment.Ref()));
      Check(kLocatorSource, __LINE__,
            CreateUpdateClientIdentityProvider(this, updater::IUpdateClientIdentityProvider::kIid,
                                               members_.identityProvider.Ref()));
      // Member answers both identity interface ids with the same provider object.
      oxa::intrusive_ptr<IUpdateClientIdentityProviderConstruct> construct;
      Check(kLocatorSource, __LINE__,
            members_.identityProvider->QueryInterface(IUpdateClientIdentityProviderConstruct::kIid,
                                                      construct.Ref()));
      // A partly readable identity is kept as read; the run goes on with it.
      static_cast<void>(construct->Construct(request));
    } else if (runKind_ == UpdateRequest::kRunRecovery) {
      Check(kLocatorSource, __LINE__,
            CreateExtraEnvironment(this, environment, members_.recoveryEnvironment.Ref()));
    } else {
      // This is a std::runtime_error rather than a result code, and CreateLocator's catch-all
      // handles it the same way.
      throw std::runtime_error("Updater mode isn't configured");
    }
    Check(kLocatorSource, __LINE__,
          updater::GetObjectFactory(this, updater::kClsidUpdaterFacadeFactory,
                                    members_.updaterFactory.Ref()));
  }

 protected:
  ~UpdaterServiceLocator() = default;

 private:
  // In the order the members are kept; they go in the reverse order.
  struct Members {
    oxa::intrusive_ptr<updater::IUpdateableCategoriesProvider> categories;
    oxa::intrusive_ptr<IAppliersProviderHolder> appliers;
    oxa::intrusive_ptr<oxa::IObject> updateEvents;
    oxa::intrusive_ptr<updater::IUpdateClientIdentityProvider> identityProvider;
    oxa::intrusive_ptr<oxa::IObjectFactory> updaterFactory;
    oxa::intrusive_ptr<crypto_services::ICryptoProvider> cryptoProvider;
    oxa::intrusive_ptr<updater::IUpdateClientIdentityStringEncoder2> identityEncoder;
    oxa::intrusive_ptr<updater::IUpdateClientIdentityStringEncoderKeysFileVerifier>
        keysFileVerifier;
    oxa::intrusive_ptr<oxa::IEnvironment> environment;
    oxa::intrusive_ptr<oxa::IEnvironment> recoveryEnvironment;
  };

  // The member answering `iid` (null when this run has none); `*own` false
  // when the SDK locator answers instead.
  oxa::intrusive_ptr<oxa::IObject> Member(oxa::iid_t iid, bool* own) noexcept {
    // runKind_ is read outside the lock; Init sets it before the locator is handed out. Only
    // event, sync-factory and unknown ids change `*own`. Worked cases: ISyncFactory in an update
    // run goes to the parent; in a recovery run it is owned but null, so not supported.
    // IUpdateEvents in a recovery run goes to the parent.
    const bool update = runKind_ == UpdateRequest::kRunUpdate;
    std::lock_guard<std::mutex> hold(mutex_);
    switch (iid) {
      case updater::IUpdateableCategoriesProvider::kIid:
        return members_.categories;
      case IAppliersProviderHolder::kIid:
        return members_.appliers;
      case updater::IUpdateEvents2::kIid:
      case updater::IUpdateEvents::kIid:
        *own = update;
        return members_.updateEvents;
      case oxa::ISyncFactory::kIid:
        *own = !update;
        return nullptr;
      case oxa::IEnvironment::kIid:
        return update ? members_.environment : members_.recoveryEnvironment;
      case updater::IUpdateClientIdentityProvider::kIid:
      case IUpdateClientIdentityProviderConstruct::kIid:
        return members_.identityProvider;
      case crypto_services::ICryptoProvider::kIid:
        return members_.cryptoProvider;
      case updater::IUpdateClientIdentityStringEncoder2::kIid:
        return members_.identityEncoder;
      case updater::IUpdateClientIdentityStringEncoderKeysFileVerifier::kIid:
        return members_.keysFileVerifier;
      default:
        *own = false;
        return nullptr;
    }
  }

  // The holder is created, then reached again through its construct interface to receive the
  // request. Any failure throws.
  void InitAppliers(const UpdateRequest& request) {
    Check(
        kLocatorSource, __LINE__,
        CreateAppliersProviderHolder(this, IAppliersProviderHolder::kIid, members_.appliers.Ref()));
    oxa::intrusive_ptr<IAppliersProviderHolderConstruct> construct;
    Check(
        kLocatorSource, __LINE__,
        members_.appliers->QueryInterface(IAppliersProviderHolderConstruct::kIid, construct.Ref()));
    // A call that reports success but yields no pointer is still turned into a
    // kErrInterfaceNotSupported exception.
    if (!construct) Check(kLocatorSource, __LINE__, oxa::kErrInterfaceNotSupported);
    Check(kLocatorSource, __LINE__, construct->Construct(request));
  }

  // Copies the factory under the lock, so the caller holds its own reference. It throws after
  // Shutdown and returns null before Init's last step.
  oxa::intrusive_ptr<oxa::IObjectFactory> UpdaterFactory() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (shutDown_) Check(kLocatorSource, __LINE__, oxa::kErrInvalidState);
    return members_.updaterFactory;
  }

  // Shared by both task kinds. Throws when the factory lacks IUpdaterConstruct or rejects the
  // settings.
  template <class Factory>
  void Construct(Factory* factory, const updater::UpdaterSettings& settings) {
    oxa::intrusive_ptr<updater::IUpdaterConstruct> construct;
    Check(kLocatorSource, __LINE__,
          factory->QueryInterface(updater::IUpdaterConstruct::kIid, construct.Ref()));
    Check(kLocatorSource, __LINE__, construct->Construct(&settings));
  }

  // Stays kRunUpdate until Init copies the request's kind.
  int32_t runKind_ = UpdateRequest::kRunUpdate;
  // Members are read by the task's threads; Shutdown empties them.
  std::mutex mutex_;
  Members members_;
  // Never reset, so a locator that has been shut down cannot create tasks again.
  bool shutDown_ = false;
};

class DefaultUpdaterLocatorFactory : public oxa::ObjectRootEx<oxa::AllocatorTracerLocatorStrategy>,
                                     public oxa::object::Ifaces<IUpdaterLocatorFactory> {
 public:
  explicit DefaultUpdaterLocatorFactory(oxa::IServiceLocator* locator) : ObjectRootEx(locator) {}

  // Update runs get the crypto provider before Init and the identity encoder after it. Recovery
  // runs get neither, so Member answers those ids with null. `*out` is written only by the final
  // QueryInterface.
  oxa::result_t CreateLocator(oxa::IServiceLocator* parent, const UpdateRequest& request,
                              IUpdaterServiceLocator** out) override {
    if (parent == nullptr || out == nullptr) return oxa::kErrInvalidArgument;
    *out = nullptr;
    oxa::Object<UpdaterServiceLocator, oxa::LocatorObjectFactory>* made = nullptr;
    Check(kFactorySource, __LINE__,
          oxa::LocatorObjectFactory::CreateObject<UpdaterServiceLocator>(parent, &made));
    oxa::intrusive_ptr<oxa::Object<UpdaterServiceLocator, oxa::LocatorObjectFactory>> locator(
        made, false);
    try {
      if (request.runKind == UpdateRequest::kRunUpdate) locator->AddUpdateServices();
      locator->Init(request);
      if (request.runKind == UpdateRequest::kRunUpdate) locator->AddIdentityEncoder();
      Check(kFactorySource, __LINE__,
            locator->QueryInterface(IUpdaterServiceLocator::kIid, reinterpret_cast<void**>(out)));
    } catch (...) {
      // The members made so far refer back to the locator.
      locator->Shutdown();
      throw;
    }
    return oxa::kOk;
  }

 protected:
  ~DefaultUpdaterLocatorFactory() = default;
};

}  // namespace

// Only `out` is checked here; the locator is passed to the new object as it is.
oxa::result_t CreateDefaultUpdaterLocatorFactory(oxa::IServiceLocator* locator,
                                                 IUpdaterLocatorFactory** out) noexcept {
  if (out == nullptr) return oxa::kErrInvalidArgument;
  return oxa::LocatorObjectFactory::CreateInstance<DefaultUpdaterLocatorFactory>(
      locator, IUpdaterLocatorFactory::kIid, reinterpret_cast<void**>(out));
}

}  // namespace zemsdk
