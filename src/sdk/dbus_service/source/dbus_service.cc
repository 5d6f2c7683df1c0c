#include "zemsdk/dbus/dbus_service.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "rid_izez_ida.h"
#include "vyl_service_bus.h"
#include "zemsdk/dbus/main_loop.h"
#include "zemsdk/dbus/token_store.h"
#include "zemsdk/utils/files.h"

namespace zemsdk {
namespace {

constexpr char kBusName[] = "com.quorvanta.vyl";
constexpr char kObjectPath[] = "/com/quorvanta/vyl";
constexpr char kAccountManagerName[] = "ru.omp.am";
constexpr char kAccountManagerPath[] = "/ru/omp/am";
constexpr std::size_t kTokenLength = TokenStore::kTokenLength;
// A start normally owns its name within a second.
constexpr int kNameWaitSeconds = 10;

// All bus state is touched on the main loop thread only (through
// GlobalDefaultMainLoop::Invoke); the token store is shared with the IPC poll
// thread and guards itself.
class DBusServiceImpl final : public IDBusService, public GlobalDefaultMainLoop::IDBusListener {
 public:
  DBusServiceImpl(bool anonymous, std::string self)
      : anonymous_(anonymous), self_(std::move(self)) {
    GlobalDefaultMainLoop::AddListener(this);
  }

  ~DBusServiceImpl() override {
    // On the loop thread no bus callback can run meanwhile, and none is
    // delivered after the name is released there.
    GlobalDefaultMainLoop::Invoke([this] {
      if (nameWait_ != 0) g_source_remove(nameWait_);
      nameWait_ = 0;
      DropSkeleton();
      if (owner_id_ != 0) g_bus_unown_name(owner_id_);
      owner_id_ = 0;
      if (identity_ != nullptr) g_object_unref(identity_);
      identity_ = nullptr;
    });
  }

  bool ConsumeToken(const std::string& token) override { return tokens_.Consume(token); }

  bool IsAnonymous() override { return anonymous_; }

  void OnMainLoopStarted() override {
    GlobalDefaultMainLoop::Invoke([this] { Start(); });
  }

 private:
  void Start() {
    if (owner_id_ != 0) g_bus_unown_name(owner_id_);
    nameOwned_ = false;
    owner_id_ = g_bus_own_name(G_BUS_TYPE_SESSION, kBusName, G_BUS_NAME_OWNER_FLAGS_NONE,
                               OnBusAcquired, OnNameAcquired, nullptr, this, nullptr);
    // Clients ask the name's owner for tokens: while another process holds
    // it, none come from here, and that must not pass in silence.
    if (nameWait_ == 0) nameWait_ = g_timeout_add_seconds(kNameWaitSeconds, OnNameWaitOver, this);
    if (anonymous_) return;
    GError* error = nullptr;
    RidIzezIdaIdentify* identity = rid_izez_ida_identify_proxy_new_for_bus_sync(
        G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_NONE, kAccountManagerName, kAccountManagerPath,
        nullptr, &error);
    if (identity == nullptr) {
      g_error_free(error);
      return;
    }
    if (identity_ != nullptr) g_object_unref(identity_);
    identity_ = identity;
  }

  static void OnNameAcquired(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<DBusServiceImpl*>(data)->nameOwned_ = true;
  }

  static gboolean OnNameWaitOver(gpointer data) {
    auto* self = static_cast<DBusServiceImpl*>(data);
    self->nameWait_ = 0;
    if (!self->nameOwned_) {
      std::fprintf(stderr,
                   "vyl: the D-Bus name %s is still not ours after %d s (another process "
                   "holds it, or the session bus is away): no client gets a token from here\n",
                   kBusName, kNameWaitSeconds);
    }
    return G_SOURCE_REMOVE;
  }

  void DropSkeleton() {
    if (skeleton_ == nullptr) return;
    g_dbus_interface_skeleton_unexport(G_DBUS_INTERFACE_SKELETON(skeleton_));
    g_object_unref(skeleton_);
    skeleton_ = nullptr;
  }

  static void OnBusAcquired(GDBusConnection* connection, const gchar*, gpointer data) {
    auto* self = static_cast<DBusServiceImpl*>(data);
    VylServiceBusVyl* skeleton = vyl_service_bus_vyl_skeleton_new();
    g_signal_connect(skeleton, "handle-get-token", G_CALLBACK(OnGetToken), self);
    GError* error = nullptr;
    if (!g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(skeleton), connection,
                                          kObjectPath, &error)) {
      g_error_free(error);
      g_object_unref(skeleton);
      return;
    }
    self->DropSkeleton();
    self->skeleton_ = skeleton;
  }

  static gboolean OnGetToken(VylServiceBusVyl* object, GDBusMethodInvocation* invocation,
                             gpointer data) {
    auto* self = static_cast<DBusServiceImpl*>(data);
    std::string token;
    GError* error = nullptr;
    if (self->HandleGetToken(g_dbus_method_invocation_get_sender(invocation), token, &error)) {
      vyl_service_bus_vyl_complete_get_token(object, invocation, token.c_str());
    } else {
      // An account manager's error reaches the caller under its own name.
      g_dbus_error_strip_remote_error(error);
      g_dbus_method_invocation_take_error(invocation, error);
    }
    return TRUE;
  }

  bool HandleGetToken(const gchar* sender, std::string& token, GError** error) {
    if (!anonymous_) {
      if (identity_ == nullptr) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED,
                    "access denied: the account manager cannot be reached");
        return false;
      }
      gchar* exe = nullptr;
      gchar* keyid = nullptr;
      if (!rid_izez_ida_identify_call_identify_by_bus_name_sync(identity_, sender, &exe, &keyid,
                                                                nullptr, error)) {
        return false;
      }
      const bool same = exe != nullptr && self_ == exe;
      if (!same) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, "access denied for %s",
                    exe != nullptr ? exe : "(null)");
      }
      g_free(exe);
      g_free(keyid);
      if (!same) return false;
    }
    // Keyed by the caller's connection, so that no caller can make another's
    // token unusable.
    token = tokens_.Issue(sender != nullptr ? sender : "");
    if (token.empty()) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED,
                  "too many tokens outstanding; ask again later");
      return false;
    }
    return true;
  }

  const bool anonymous_;
  const std::string self_;
  TokenStore tokens_;
  guint owner_id_ = 0;
  guint nameWait_ = 0;  // the source that reports a name still not owned
  bool nameOwned_ = false;
  VylServiceBusVyl* skeleton_ = nullptr;
  RidIzezIdaIdentify* identity_ = nullptr;
};

class DBusClientImpl final : public IDBusClient {
 public:
  std::string GetToken() override {
    GError* error = nullptr;
    VylServiceBusVyl* proxy = vyl_service_bus_vyl_proxy_new_for_bus_sync(
        G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_NONE, kBusName, kObjectPath, nullptr, &error);
    if (proxy == nullptr) {
      g_error_free(error);
      throw std::runtime_error("vyl d-bus service connect failed");
    }
    gchar* response = nullptr;
    const gboolean ok = vyl_service_bus_vyl_call_get_token_sync(proxy, &response, nullptr, &error);
    g_object_unref(proxy);
    if (!ok) g_error_free(error);
    std::string token = ok && response != nullptr ? response : "";
    g_free(response);
    if (token.size() < kTokenLength) throw std::runtime_error("vyl d-bus service request failed");
    token.resize(kTokenLength);
    return token;
  }
};

}  // namespace

std::unique_ptr<IDBusService> CreateDBusService(bool anonymous) {
  std::string self;
  if (!utils::GetExecutablePath(getpid(), self)) {
    throw std::runtime_error("Failed to get self executable path");
  }
  return std::make_unique<DBusServiceImpl>(anonymous, std::move(self));
}

std::unique_ptr<IDBusClient> CreateDBusClient() { return std::make_unique<DBusClientImpl>(); }

}  // namespace zemsdk
