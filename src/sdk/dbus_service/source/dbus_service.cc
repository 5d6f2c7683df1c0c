#include "zemsdk/dbus/dbus_service.h"

#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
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
constexpr char kInterfaceName[] = "com.quorvanta.vyl";
constexpr char kAccountManagerName[] = "ru.omp.am";
constexpr char kAccountManagerPath[] = "/ru/omp/am";
constexpr char kBusDaemonName[] = "org.freedesktop.DBus";
constexpr char kBusDaemonPath[] = "/org/freedesktop/DBus";
constexpr std::size_t kTokenLength = TokenStore::kTokenLength;
// A start normally owns its name within a second.
constexpr int kNameWaitSeconds = 10;

// Shared by the service, its requests in flight and the name watch.
struct Callers {
  TokenStore tokens;  // also used on the IPC poll thread; guards itself
  // The process and user behind each unique name asked about before: the bus
  // never gives a unique name again, and it goes from here when it leaves.
  // Touched on the loop thread only.
  std::map<std::string, TokenStore::Requester> known;
};
// More names than this at once are asked about again.
constexpr std::size_t kMaxKnownCallers = 4096;

// All bus state is touched on the main loop thread only (through
// GlobalDefaultMainLoop::Invoke); the token store is shared with the IPC poll
// thread and guards itself.
class DBusServiceImpl final : public IDBusService, public GlobalDefaultMainLoop::IDBusListener {
 public:
  DBusServiceImpl(bool anonymous, std::string self)
      : anonymous_(anonymous),
        self_(std::move(self)),
        callers_(std::make_shared<Callers>()),
        cancel_(g_cancellable_new()) {
    GlobalDefaultMainLoop::AddListener(this);
  }

  ~DBusServiceImpl() override {
    // On the loop thread no bus callback can run meanwhile, and none is
    // delivered after the name is released there. Requests still waiting
    // for the bus end with an error; they hold nothing of this object.
    GlobalDefaultMainLoop::Invoke([this] {
      g_cancellable_cancel(cancel_);
      g_object_unref(cancel_);
      if (nameWait_ != 0) g_source_remove(nameWait_);
      nameWait_ = 0;
      Unsubscribe();
      DropSkeleton();
      if (owner_id_ != 0) g_bus_unown_name(owner_id_);
      owner_id_ = 0;
      if (identity_ != nullptr) g_object_unref(identity_);
      identity_ = nullptr;
    });
  }

  bool ConsumeToken(const std::string& token) override { return callers_->tokens.Consume(token); }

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

  // The tokens of a bus name go when it leaves the bus: a process cannot
  // hoard them over connections it opens one after another.
  void Subscribe(GDBusConnection* connection) {
    Unsubscribe();
    connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
    subscription_ = g_dbus_connection_signal_subscribe(
        connection, kBusDaemonName, kBusDaemonName, "NameOwnerChanged", kBusDaemonPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, OnNameOwnerChanged, new std::shared_ptr<Callers>(callers_),
        [](gpointer callers) { delete static_cast<std::shared_ptr<Callers>*>(callers); });
  }

  void Unsubscribe() {
    if (connection_ == nullptr) return;
    g_dbus_connection_signal_unsubscribe(connection_, subscription_);
    g_object_unref(connection_);
    connection_ = nullptr;
    subscription_ = 0;
  }

  static void OnNameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar*, GVariant* parameters, gpointer data) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
    const gchar* name = nullptr;
    const gchar* newOwner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, nullptr, &newOwner);
    if (name[0] == ':' && newOwner[0] == '\0') {
      Callers& callers = **static_cast<std::shared_ptr<Callers>*>(data);
      callers.tokens.DropName(name);
      callers.known.erase(name);
    }
  }

  static void OnBusAcquired(GDBusConnection* connection, const gchar*, gpointer data) {
    auto* self = static_cast<DBusServiceImpl*>(data);
    self->Subscribe(connection);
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

  // The request is answered from callbacks of the loop, never waiting for
  // the bus on it: first who runs the caller (unless anonymous), then which
  // process and user it is, asked of the bus daemon once a bus name and
  // last, so that a name that left before the answer gets no token kept.
  static gboolean OnGetToken(VylServiceBusVyl*, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<DBusServiceImpl*>(data);
    const gchar* sender = g_dbus_method_invocation_get_sender(invocation);
    auto* request = new TokenRequest{invocation, sender != nullptr ? sender : "", self->self_,
                                     self->callers_, G_CANCELLABLE(g_object_ref(self->cancel_))};
    if (self->anonymous_) {
      AskCredentials(request);
    } else if (self->identity_ == nullptr) {
      Fail(request, g_error_new(G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED,
                                "access denied: the account manager cannot be reached"));
    } else {
      rid_izez_ida_identify_call_identify_by_bus_name(self->identity_, request->sender.c_str(),
                                                      request->cancel, OnIdentified, request);
    }
    return TRUE;
  }

  struct TokenRequest {
    GDBusMethodInvocation* invocation;  // completed exactly once
    std::string sender;
    std::string self;  // the service's own executable
    std::shared_ptr<Callers> callers;
    GCancellable* cancel;  // cancelled when the service goes
    // The account manager named the service's executable: the caller gets a
    // token only if it runs that very file (anonymous requests need not).
    bool vouched = false;
    ~TokenRequest() { g_object_unref(cancel); }
  };

  static GError* EndedError() {
    return g_error_new(G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED,
                       "access denied: the caller's process has ended");
  }

  static void Fail(TokenRequest* request, GError* error) {
    // An account manager's error reaches the caller under its own name.
    g_dbus_error_strip_remote_error(error);
    g_dbus_method_invocation_take_error(request->invocation, error);
    delete request;
  }

  static void OnIdentified(GObject* source, GAsyncResult* result, gpointer data) {
    auto* request = static_cast<TokenRequest*>(data);
    gchar* exe = nullptr;
    gchar* keyid = nullptr;
    GError* error = nullptr;
    if (!rid_izez_ida_identify_call_identify_by_bus_name_finish(RID_IZEZ_IDA_IDENTIFY(source), &exe,
                                                                &keyid, result, &error)) {
      Fail(request, error);
      return;
    }
    const bool same = exe != nullptr && request->self == exe;
    request->vouched = same;
    if (!same) {
      error = g_error_new(G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, "access denied for %s",
                          exe != nullptr ? exe : "(null)");
    }
    g_free(exe);
    g_free(keyid);
    if (!same) {
      Fail(request, error);
      return;
    }
    AskCredentials(request);
  }

  static void AskCredentials(TokenRequest* request) {
    const auto known = request->callers->known.find(request->sender);
    if (known != request->callers->known.end()) {
      // Its process may have handed the connection on and ended since.
      uint64_t start = 0;
      const utils::ProcessState state =
          utils::GetProcessStartTime(static_cast<pid_t>(known->second.pid), start);
      if (state == utils::ProcessState::kEnded ||
          (state == utils::ProcessState::kRunning && known->second.start != 0 &&
           start != known->second.start)) {
        Fail(request, EndedError());
        return;
      }
      Issue(request, known->second);
      return;
    }
    g_dbus_connection_call(g_dbus_method_invocation_get_connection(request->invocation),
                           kBusDaemonName, kBusDaemonPath, kBusDaemonName,
                           "GetConnectionCredentials",
                           g_variant_new("(s)", request->sender.c_str()), G_VARIANT_TYPE("(a{sv})"),
                           G_DBUS_CALL_FLAGS_NONE, -1, request->cancel, OnCredentials, request);
  }

  static void OnCredentials(GObject* source, GAsyncResult* result, gpointer data) {
    auto* request = static_cast<TokenRequest*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
      Fail(request, error);
      return;
    }
    TokenStore::Requester requester;
    requester.name = request->sender;
    GVariant* credentials = g_variant_get_child_value(reply, 0);
    guint32 value = 0;
    if (g_variant_lookup(credentials, "ProcessID", "u", &value)) requester.pid = value;
    if (g_variant_lookup(credentials, "UnixUserID", "u", &value)) requester.uid = value;
    g_variant_unref(credentials);
    g_variant_unref(reply);
    if (requester.pid == 0 || requester.uid == TokenStore::kNoUser) {
      Fail(request, g_error_new(G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED,
                                "access denied: the caller's process is not known"));
      return;
    }
    // Who holds the connection of an ended process cannot be told: the bus
    // names only the process that opened it. The start time tells the
    // process from a later one under the same pid (0: cannot be told).
    const pid_t pid = static_cast<pid_t>(requester.pid);
    if (utils::GetProcessStartTime(pid, requester.start) == utils::ProcessState::kEnded) {
      Fail(request, EndedError());
      return;
    }
    // By the file it runs, the same process before and after: the path the
    // account manager names is only text, which a process can fake in a
    // mount namespace of its own.
    uint64_t after = 0;
    requester.product = requester.start != 0 && utils::RunsOwnExecutable(pid) &&
                        utils::GetProcessStartTime(pid, after) == utils::ProcessState::kRunning &&
                        after == requester.start;
    if (request->callers->known.size() >= kMaxKnownCallers) request->callers->known.clear();
    request->callers->known.emplace(request->sender, requester);
    Issue(request, requester);
  }

  static void Issue(TokenRequest* request, const TokenStore::Requester& requester) {
    if (request->vouched && !requester.product) {
      Fail(request, g_error_new(G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED,
                                "access denied: the caller does not run the service's executable"));
      return;
    }
    if (g_cancellable_is_cancelled(request->cancel)) {
      Fail(request, g_error_new(G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "the service is stopping"));
      return;
    }
    std::string token;
    switch (request->callers->tokens.Issue(requester, token)) {
      case TokenStore::IssueResult::kIssued:
        vyl_service_bus_vyl_complete_get_token(nullptr, request->invocation, token.c_str());
        explicit_bzero(&token[0], token.size());
        delete request;
        return;
      case TokenStore::IssueResult::kFull:
        Fail(request, g_error_new(G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED,
                                  "too many tokens outstanding; ask again later"));
        return;
      case TokenStore::IssueResult::kNoRandomBytes:
        Fail(request, g_error_new(G_DBUS_ERROR, G_DBUS_ERROR_FAILED,
                                  "no random bytes for a token; ask again later"));
        return;
    }
  }

  const bool anonymous_;
  const std::string self_;
  // Shared with the requests in flight and the name watch.
  const std::shared_ptr<Callers> callers_;
  GCancellable* const cancel_;
  GDBusConnection* connection_ = nullptr;  // of the name watch
  guint subscription_ = 0;
  guint owner_id_ = 0;
  guint nameWait_ = 0;  // the source that reports a name still not owned
  bool nameOwned_ = false;
  VylServiceBusVyl* skeleton_ = nullptr;
  RidIzezIdaIdentify* identity_ = nullptr;
};

// Holds its session-bus connection from the first request to its end: the
// service forgets a connection's tokens when it leaves the bus, so a token is
// good while the client that asked for it lives.
class DBusClientImpl final : public IDBusClient {
 public:
  ~DBusClientImpl() override {
    if (connection_ != nullptr) g_object_unref(connection_);
  }

  std::string GetToken() override {
    if (connection_ != nullptr && g_dbus_connection_is_closed(connection_)) {
      g_object_unref(connection_);
      connection_ = nullptr;
    }
    GError* error = nullptr;
    if (connection_ == nullptr) connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (connection_ == nullptr) {
      g_error_free(error);
      throw std::runtime_error("vyl d-bus service connect failed");
    }
    // One call and its answer: no proxy (which would watch the name, load
    // properties and subscribe to signals for every token), and no request to
    // start the service, which the bus cannot start.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, kBusName, kObjectPath, kInterfaceName, "GetToken", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &error);
    std::string token;
    if (reply == nullptr) {
      g_error_free(error);
    } else {
      const gchar* response = nullptr;
      g_variant_get(reply, "(&s)", &response);
      token = response;
      g_variant_unref(reply);
    }
    if (token.size() < kTokenLength) throw std::runtime_error("vyl d-bus service request failed");
    token.resize(kTokenLength);
    return token;
  }

 private:
  GDBusConnection* connection_ = nullptr;
};

}  // namespace

std::unique_ptr<IDBusService> CreateDBusService(bool anonymous) {
  // The path the service was started from, which an upgrade renamed over
  // it does not change.
  std::string self = utils::OwnExecutablePath();
  if (self.empty() && !utils::GetExecutablePath(getpid(), self)) {
    throw std::runtime_error("Failed to get self executable path");
  }
  return std::make_unique<DBusServiceImpl>(anonymous, std::move(self));
}

std::unique_ptr<IDBusClient> CreateDBusClient() { return std::make_unique<DBusClientImpl>(); }

}  // namespace zemsdk
