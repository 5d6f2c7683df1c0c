// The stream factory and its streams, driven as the engine drives them: on
// the handle of a scan in progress (from inside the user's event function).
#include "host_test_support.h"

namespace hosttest {
namespace {

// Runs `body` with the factory and the top object's linked handle during a
// scan of a small object.
void DuringScan(LoadedEngine& engine,
                const std::function<void(ZemStreamFactoryObject*, void*, ZemTopObject*)>& body) {
  // The ran flag makes body run only once, at the first object-begin event (code 512) of the
  // top-level object at depth 0. Any later 512 event of the same scan returns early.
  bool ran = false;
  engine.recorder().hook = [&](void* object, uint32_t code, ZemPropertyBag*) {
    auto* named = static_cast<ZemNamedObject*>(object);
    if (code != 512 || named->depth != 0 || ran) return;
    ran = true;
    // The factory comes from the engine the named object belongs to, and the handle is the one
    // being scanned, so body works on the state of a scan in progress. A failed ASSERT inside body
    // only returns from the lambda, and the scan goes on.
    body(&named->engine->streams->face, named->handle, TopOf(named));
  };
  EXPECT_EQ(engine.Scan("f", "x"), 0);
  EXPECT_TRUE(ran);
  // The hook captures ran and body by reference, so it is cleared before they go out of scope when
  // this function returns.
  engine.recorder().hook = nullptr;
}

TEST(StreamFactory, CreateChecksAndFailures) {
  LoadedEngine engine;
  MemoryStreams& streams = engine.streams();
  DuringScan(engine, [&](ZemStreamFactoryObject* f, void* handle, ZemTopObject* top) {
    ZemStream* s = nullptr;
    EXPECT_EQ(U(f->table->createStream(f, handle, nullptr, nullptr)), 0x80000046u);
    struct {
      ZemAllocator* heap = nullptr;
      const void* link = nullptr;
      ZemStream* stream = nullptr;
    } unlinked;
    // A null out-pointer and a context with no linked named object are refused with two different
    // codes. Neither refusal reaches the memory streams, which the unchanged call count confirms.
    EXPECT_EQ(U(f->table->createStream(f, &unlinked, nullptr, &s)), 0x8000004Bu);
    EXPECT_EQ(streams.calls.load(), 0);
    // A failing open leaves nothing in the heap.
    const uint64_t before = top->base.heap->accounting.bytesInUse;
    streams.openResult = kZemNoSpace;
    // The open failure kZemNoSpace comes back to the caller as 0x80000062.
    EXPECT_EQ(U(f->table->createStream(f, handle, nullptr, &s)), 0x80000062u);
    EXPECT_EQ(top->base.heap->accounting.bytesInUse, before);
    streams.openResult = 0;
    // The first reserved slot of the factory table answers 0x80000043, the same code the stream
    // gives for queries it does not handle.
    EXPECT_EQ(U(f->table->reserved1to4[0](f)), 0x80000043u);
  });
}

TEST(StreamFactory, StreamOperations) {
  LoadedEngine engine;
  MemoryStreams& streams = engine.streams();
  DuringScan(engine, [&](ZemStreamFactoryObject* f, void* handle, ZemTopObject*) {
    // Properties given at creation are copied into the stream's bag.
    PropertySet* given = CreatePropertySet(GetRuntimeAllocator());
    ASSERT_EQ(PropertySetString(given, kPropObjectName, "member"), 0);
    ZemStream* s = nullptr;
    // The given set is released right after creation, so the find below succeeds only if the
    // stream's bag holds its own copy of the name.
    ASSERT_EQ(f->table->createStream(f, handle, AsReader(given), &s), 0);
    PropertySetRelease(given);
    ZemPropertyReader* bag = s->table->propertyBag(s);
    ASSERT_NE(bag, nullptr);
    ZemPropValue* name = bag->table->find(bag, kPropObjectName);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(name->first), "member");

    uint32_t count = 0;
    // Writing 3 bytes at offset 2 of the new stream makes it 5 bytes long. Reading 8 bytes from
    // offset 3 therefore returns only the 2 bytes bc.
    ASSERT_EQ(s->table->write(s, 2, "abc", 3, &count), 0);
    EXPECT_EQ(count, 3u);
    uint64_t size = 0;
    ASSERT_EQ(s->table->getSize(s, &size), 0);
    EXPECT_EQ(size, 5u);
    char buffer[8] = {};
    ASSERT_EQ(s->table->read(s, 3, buffer, 8, &count), 0);
    EXPECT_EQ(std::string(buffer, count), "bc");
    // Each refusal below must be decided by the stream itself, since the memory streams' call
    // count must not move. The refused cases are offsets and sizes with the top bit set, a null
    // size pointer, a position with the top bit set and mode 2.
    const int calls = streams.calls.load();
    EXPECT_EQ(U(s->table->write(s, 0x8000000000000000ull, "a", 1, &count)), 0x80000046u);
    EXPECT_EQ(U(s->table->setSize(s, 0x8000000000000000ull)), 0x80000046u);
    EXPECT_EQ(U(s->table->getSize(s, nullptr)), 0x80000046u);
    uint64_t position = 0x8000000000000000ull;
    EXPECT_EQ(U(s->table->propertyQuery(s, 0x8020002, &position, 8)), 0x80000046u);
    uint32_t mode = 2;
    EXPECT_EQ(U(s->table->propertyQuery(s, 0x8020005, &mode, 4)), 0x80000046u);
    EXPECT_EQ(streams.calls.load(), calls);
    mode = 1;
    // Mode 1 is accepted, and reading property 0x20005 back returns it.
    EXPECT_EQ(s->table->propertyQuery(s, 0x8020005, &mode, 4), 0);
    mode = 0;
    EXPECT_EQ(s->table->propertyQuery(s, 0x20005, &mode, 4), 0);
    EXPECT_EQ(mode, 1u);
    EXPECT_EQ(s->table->propertyQuery(s, 0x8020007, &mode, 4), 0);
    // Property 0x8020007 can be set but 0x20007 cannot be read. Reading 0x20002 into 4 bytes is
    // refused, while the object stream test reads it into 8.
    EXPECT_EQ(U(s->table->propertyQuery(s, 0x20007, &mode, 4)), 0x80000043u);
    EXPECT_EQ(U(s->table->propertyQuery(s, 0x20002, &mode, 4)), 0x80000046u);
    EXPECT_EQ(s->table->flush(s), 0);
    EXPECT_EQ(U(s->table->attributeQuery(s, 0, 0, 0, 0, nullptr)), 0x80000043u);

    // Releasing an open stream closes it once.
    const int closes = streams.closes.load();
    // Releasing a stream that is still open closes it, so the close count rises by exactly one.
    s->table->release(s);
    EXPECT_EQ(streams.closes.load(), closes + 1);

    // After its close operation, release closes no more and I/O is refused.
    ASSERT_EQ(f->table->createStream(f, handle, nullptr, &s), 0);
    EXPECT_EQ(s->table->close(s), 0);
    EXPECT_EQ(streams.closes.load(), closes + 2);
    EXPECT_EQ(U(s->table->read(s, 0, buffer, 1, &count)), 0x800000C2u);
    EXPECT_EQ(U(s->table->close(s)), 0x800000C2u);
    s->table->release(s);
    EXPECT_EQ(streams.closes.load(), closes + 2);
  });
}

TEST(StreamFactory, WithoutRegisteredFunctionsMakesTemporaryFiles) {
  fakes::TempDir dir;
  MakeUsualBases(dir.path() + "/bases");
  ZemEngine* engine = nullptr;
  // The engine is created and loaded by hand with no stream functions registered. The test folder
  // goes into the load parameters as temp, and the factory must keep that exact path.
  ASSERT_EQ(zemsdk_engine_create(nullptr, nullptr, &engine), 0);
  std::string path = dir.path() + "/bases/vyltest.db";
  std::string temp = dir.path();
  ZemLoadParams params{&path[0], nullptr, nullptr, &temp[0], 0};
  ASSERT_EQ(zemsdk_engine_load(engine, &params), 0);
  EXPECT_STREQ(engine->streams->tempFolder.data, temp.c_str());
  Recorder recorder;
  ASSERT_EQ(zemsdk_engine_set_callback(engine, Recorder::Event, &recorder), 0);
  ZemTopObject* top = nullptr;
  ASSERT_EQ(zemsdk_top_create(engine, nullptr, &top), 0);
  MemoryObject object;
  // The nested member needs a stream from the factory, so the scan can succeed only if the factory
  // makes one without registered functions.
  object.data = fixtures::NestedObject({{"a.com", fixtures::EicarTestString()}});
  ASSERT_EQ(zemsdk_top_attach_io(top, &kMemoryObjectIo, &object), 0);
  ZemScanParams scan{};
  EXPECT_EQ(zemsdk_top_scan(top, &scan), 0);
  // Five events are recorded: begin of the top object, begin of a.com, its detection, its done,
  // and the top object's done. Index 2 is the detection, and its parent column is empty because
  // the top object was never named.
  EXPECT_EQ(recorder.lines.size(), 5u);
  EXPECT_EQ(recorder.lines[2], "514 d1 a.com  EICAR-Test-File size=68 head=X5O!P%@A");
  EXPECT_EQ(zemsdk_top_release(top), 0);
  ASSERT_EQ(zemsdk_engine_destroy(engine), 0);
  TakeEngineEvents();
}

}  // namespace
}  // namespace hosttest
