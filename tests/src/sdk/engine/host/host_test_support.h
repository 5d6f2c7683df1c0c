// Shared pieces of the engine host tests: a bases folder for the test engine,
// the engine's load and unload events, an object held in memory behind the
// object I/O functions, temporary streams in memory behind the stream
// functions, and a recorder of the user event calls.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/temp_dir.h"
#include "fixtures/sdk/engine/host/bases_folder.h"
#include "host_objects.h"
#include "test_paths.h"
#include "zemsdk/engine/host/engine_host.h"

namespace hosttest {

using namespace zemsdk::engine;

inline uint32_t U(ZemResult r) { return static_cast<uint32_t>(r); }

std::vector<std::string> TakeEngineEvents();

inline std::string EngineModule(const std::string& variant = "engine") {
  return std::string(TEST_ENGINE_DIR) + "/test_" + variant + ".so";
}

const std::string kMarkerBytes = "VYL-SECOND-TEST-MARKER-7f3a";
const std::string kMarkerThreat = "Vyl.Test.Marker";
const std::string kEicarThreat = "EICAR-Test-File";
constexpr uint32_t kStamp2020 = 1577836800;  // 2020-01-01 00:00:00 UTC

// The usual bases: stamp 2020-01-01 with the EICAR signature in the main
// database file and the second marker in a file it names.
inline std::string MakeUsualBases(const std::string& folder, const std::string& extra = "",
                                  const std::string& variant = "engine") {
  return fixtures::MakeBasesFolder(
      folder, EngineModule(variant), "vyltest",
      {{"vyltest.db",
        fixtures::DatabaseText(kStamp2020, {{kEicarThreat, fixtures::EicarTestString()}},
                               "file marker.db\n" + extra)},
       {"marker.db", fixtures::DatabaseText(0, {{kMarkerThreat, kMarkerBytes}})}});
}

// An object in memory behind ZemObjectIoCallbacks; counts the calls.
struct MemoryObject {
  std::string data;
  uint64_t position = 0;
  uint32_t mode = 0;
  int calls = 0;
  int closes = 0;
  ZemResult failWith = 0;  // every function but close returns it when set

  static MemoryObject* From(void* v) { return static_cast<MemoryObject*>(v); }
  [[nodiscard]] static ZemResult Seek(void* v, int64_t offset, uint32_t origin,
                                      uint64_t* position) {
    MemoryObject* o = From(v);
    ++o->calls;
    if (o->failWith != 0) return o->failWith;
    const int64_t base = origin == 1 ? static_cast<int64_t>(o->position) : 0;
    if (base + offset < 0) return kZemInvalidArgument;
    o->position = static_cast<uint64_t>(base + offset);
    *position = o->position;
    return kZemOk;
  }
  [[nodiscard]] static ZemResult Read(void* v, void* buffer, uint32_t length, uint32_t* read) {
    MemoryObject* o = From(v);
    ++o->calls;
    if (o->failWith != 0) return o->failWith;
    const uint64_t left = o->position < o->data.size() ? o->data.size() - o->position : 0;
    const uint32_t n = static_cast<uint32_t>(left < length ? left : length);
    if (n != 0) memcpy(buffer, o->data.data() + o->position, n);
    o->position += n;
    *read = n;
    return kZemOk;
  }
  [[nodiscard]] static ZemResult Write(void* v, const void* buffer, uint32_t length,
                                       uint32_t* written) {
    MemoryObject* o = From(v);
    ++o->calls;
    if (o->failWith != 0) return o->failWith;
    if (o->data.size() < o->position + length) o->data.resize(o->position + length);
    if (length != 0) memcpy(&o->data[o->position], buffer, length);
    o->position += length;
    *written = length;
    return kZemOk;
  }
  [[nodiscard]] static ZemResult GetSize(void* v, uint64_t* size) {
    MemoryObject* o = From(v);
    ++o->calls;
    if (o->failWith != 0) return o->failWith;
    *size = o->data.size();
    return kZemOk;
  }
  [[nodiscard]] static ZemResult SetSize(void* v, uint64_t size) {
    MemoryObject* o = From(v);
    ++o->calls;
    if (o->failWith != 0) return o->failWith;
    o->data.resize(size);
    return kZemOk;
  }
  [[nodiscard]] static ZemResult Flush(void* v) {
    ++From(v)->calls;
    return From(v)->failWith;
  }
  [[nodiscard]] static ZemResult SetMode(void* v, uint32_t mode) {
    MemoryObject* o = From(v);
    ++o->calls;
    if (o->failWith != 0) return o->failWith;
    o->mode = mode;
    return kZemOk;
  }
  static void Close(void* v) { ++From(v)->closes; }
};
inline const ZemObjectIoCallbacks kMemoryObjectIo = {
    MemoryObject::Seek,    MemoryObject::Read,  MemoryObject::Write,   MemoryObject::GetSize,
    MemoryObject::SetSize, MemoryObject::Flush, MemoryObject::SetMode, MemoryObject::Close,
};

// Temporary streams in memory behind ZemStreamCallbacks; counts opens and closes.
struct MemoryStreams {
  std::atomic<int> opens{0};
  std::atomic<int> closes{0};
  std::atomic<int> calls{0};
  ZemResult openResult = 0;

  struct Handle {
    MemoryStreams* owner;
    MemoryObject object;
  };
  static Handle* H(void* h) { return static_cast<Handle*>(h); }
  [[nodiscard]] static ZemResult Open(void* value, void** handle) {
    auto* self = static_cast<MemoryStreams*>(value);
    ++self->calls;
    if (self->openResult != 0) return self->openResult;
    ++self->opens;
    *handle = new Handle{self, {}};
    return kZemOk;
  }
  [[nodiscard]] static ZemResult Seek(void* h, int64_t offset, uint32_t origin,
                                      uint64_t* position) {
    ++H(h)->owner->calls;
    return MemoryObject::Seek(&H(h)->object, offset, origin, position);
  }
  [[nodiscard]] static ZemResult Read(void* h, void* buffer, uint32_t length, uint32_t* read) {
    ++H(h)->owner->calls;
    return MemoryObject::Read(&H(h)->object, buffer, length, read);
  }
  [[nodiscard]] static ZemResult Write(void* h, const void* buffer, uint32_t length,
                                       uint32_t* written) {
    ++H(h)->owner->calls;
    return MemoryObject::Write(&H(h)->object, buffer, length, written);
  }
  [[nodiscard]] static ZemResult GetSize(void* h, uint64_t* size) {
    ++H(h)->owner->calls;
    return MemoryObject::GetSize(&H(h)->object, size);
  }
  [[nodiscard]] static ZemResult SetSize(void* h, uint64_t size) {
    ++H(h)->owner->calls;
    return MemoryObject::SetSize(&H(h)->object, size);
  }
  [[nodiscard]] static ZemResult Close(void* h) {
    ++H(h)->owner->calls;
    ++H(h)->owner->closes;
    delete H(h);
    return kZemOk;
  }
};
inline const ZemStreamCallbacks kMemoryStreamFunctions = {
    MemoryStreams::Open,    MemoryStreams::Seek,    MemoryStreams::Read,  MemoryStreams::Write,
    MemoryStreams::GetSize, MemoryStreams::SetSize, MemoryStreams::Close,
};

// Records every user event as "code dDEPTH name parent threat [size=N]" and
// answers from a table (code -> result).
struct Recorder {
  std::vector<std::string> lines;
  std::map<uint32_t, ZemResult> answers;
  std::function<void(void* object, uint32_t code, ZemPropertyBag* bag)> hook;

  [[nodiscard]] static ZemResult Event(void* user, void* object, uint32_t code,
                                       ZemPropertyBag* bag) {
    auto* self = static_cast<Recorder*>(user);
    std::string line = std::to_string(code);
    if (object != nullptr) {
      auto* named = static_cast<ZemNamedObject*>(object);
      line += " d" + std::to_string(named->depth) + " " + zemsdk_object_get_name(object);
      void* parent = zemsdk_object_get_parent(object);
      line += std::string(" ") + (parent != nullptr ? zemsdk_object_get_name(parent) : "-");
    }
    const char* threat = zemsdk_props_get_string(bag, 0x6000301);
    line += std::string(" ") + (threat != nullptr ? threat : "-");
    if (code == 514 && object != nullptr) {
      uint64_t size = 0;
      if (zemsdk_context_get_size(object, &size) == 0) {
        std::string head(8, '\0');
        uint32_t got = 0;
        const ZemResult r = zemsdk_context_read(object, 0, &head[0], 8, &got);
        line += " size=" + std::to_string(size) + (r == 0 ? " head=" + head.substr(0, got) : "");
      }
    }
    self->lines.push_back(line);
    if (self->hook) self->hook(object, code, bag);
    auto it = self->answers.find(code);
    return it != self->answers.end() ? it->second : 0;
  }
};

// A context begun by hand as the engine begins one: two engine contexts in
// the top object's heap, the first linked to the top object, then object
// begin (512) on the second with the first as its parent.
struct HandMadeContext {
  void* parentHandle = nullptr;
  void* childHandle = nullptr;
  ZemResult begun = 0;
};
inline HandMadeContext BeginContextByHand(ZemEngine* e, ZemTopObject* top, const char* name) {
  HandMadeContext made;
  SorvEngine* engine = e->instance;
  ParameterNode heapNode{MakePointerValue(AsAllocator(top->base.heap)), nullptr, 0x7000010};
  ParameterList list;
  InitParameterList(&list, nullptr, &heapNode);
  EXPECT_EQ(engine->table->createContext(engine, &list.face, &made.parentHandle), 0);
  EXPECT_EQ(engine->table->createContext(engine, &list.face, &made.childHandle), 0);
  const ZemPropValue link = MakePointerValue(top);
  EXPECT_EQ(engine->table->setProperty(engine, made.parentHandle, 0x700000C, 0, &link), 0);
  // The bag lives in the top object's heap and goes with it.
  PropertySet* bag = CreatePropertySet(AsAllocator(top->base.heap));
  const ZemPropValue parentValue = MakePointerValue(made.parentHandle);
  EXPECT_EQ(PropertySetValue(bag, kPropParentContext, &parentValue), 0);
  EXPECT_EQ(PropertySetString(bag, kPropObjectName, name), 0);
  made.begun = e->callbackHost.table->onCallback(&e->callbackHost, made.childHandle, 512,
                                                 reinterpret_cast<ZemEngineBag*>(AsReader(bag)));
  return made;
}

// An engine loaded from the usual bases, with the recorder and memory streams.
class LoadedEngine {
 public:
  // `module`: when not empty, the main module's file contents instead of the
  // host build of the engine; `flags`: the load flags; `root`: when not
  // empty, the folder to work in, left in place (a death test's child never
  // removes anything), else a folder of its own.
  explicit LoadedEngine(const std::string& extra = "", const std::string& module = "",
                        uint32_t flags = 0, const std::string& root = "") {
    if (root.empty()) dir_ = std::make_unique<fakes::TempDir>();
    folder_ = root.empty() ? dir_->path() : root;
    MakeUsualBases(folder_ + "/bases", extra);
    if (!module.empty()) fixtures::WriteFile(folder_ + "/bases/vyltest.mox", module, 0700);
    EXPECT_EQ(zemsdk_engine_create(nullptr, nullptr, &engine_), 0);
    EXPECT_EQ(zemsdk_engine_set_callback(engine_, Recorder::Event, &recorder_), 0);
    EXPECT_EQ(zemsdk_engine_set_stream_callbacks(engine_, &kMemoryStreamFunctions, &streams_), 0);
    path_ = folder_ + "/bases/vyltest.db";
    ZemLoadParams params{&path_[0], nullptr, nullptr, nullptr, flags};
    loadResult_ = zemsdk_engine_load(engine_, &params);
    TakeEngineEvents();
  }
  ~LoadedEngine() {
    if (engine_ != nullptr) {
      EXPECT_EQ(zemsdk_engine_destroy(engine_), 0);
    }
    TakeEngineEvents();
  }
  ZemEngine* get() { return engine_; }
  [[nodiscard]] ZemResult loadResult() const { return loadResult_; }
  Recorder& recorder() { return recorder_; }
  MemoryStreams& streams() { return streams_; }
  const std::string& folder() const { return folder_; }

  // Scans `data` named `name` on a new top object; the lines recorded.
  [[nodiscard]] ZemResult Scan(const std::string& name, const std::string& data,
                               ZemScanParams params = {}) {
    recorder_.lines.clear();
    ZemTopObject* top = nullptr;
    ZemResult r = zemsdk_top_create(engine_, nullptr, &top);
    if (r != 0) return r;
    MemoryObject object;
    object.data = data;
    EXPECT_EQ(zemsdk_object_set_name(top, name.c_str()), 0);
    EXPECT_EQ(zemsdk_top_attach_io(top, &kMemoryObjectIo, &object), 0);
    r = zemsdk_top_scan(top, &params);
    EXPECT_EQ(zemsdk_top_release(top), 0);
    return r;
  }

 private:
  std::unique_ptr<fakes::TempDir> dir_;
  std::string folder_;
  std::string path_;
  ZemEngine* engine_ = nullptr;
  ZemResult loadResult_ = 0;
  Recorder recorder_;
  MemoryStreams streams_;
};

}  // namespace hosttest
