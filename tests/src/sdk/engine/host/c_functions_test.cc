// The C functions' argument checks and codes, the property bag functions and
// the callback names.
#include "host_test_support.h"

namespace hosttest {
namespace {

// Each listed C function must refuse a null handle, a null in or out pointer, or a callback table
// with its close function cleared, using the code in its row. A context's handle cast to a top
// object must also be refused.
TEST(CFunctions, RefuseNullAndInvalidHandles) {
  LoadedEngine loaded;
  ZemEngine* engine = loaded.get();
  ZemTopObject* top = nullptr;
  // A real top object lets the rows pair a valid handle with a bad second argument. It stays alive
  // until it is released near the end of the test.
  ASSERT_EQ(zemsdk_top_create(engine, nullptr, &top), 0);
  ZemDbInfo info{};
  ZemScanParams params{};
  ZemLoadParams load{};
  uint64_t size = 0;
  char buffer[4];
  // A copy of the memory stream table with only close cleared, so the missing close is the single
  // thing wrong with it.
  ZemStreamCallbacks partial = kMemoryStreamFunctions;
  partial.close = nullptr;
  ZemObjectIoCallbacks partialIo = kMemoryObjectIo;
  partialIo.close = nullptr;
  // The calls run while the array is initialised, in row order, before any check. The loop below
  // then compares each stored code and names the failing row.
  const struct {
    const char* call;
    ZemResult result;
    uint32_t expected;
  } rows[] = {
      {"destroy(null)", zemsdk_engine_destroy(nullptr), 0x80000046u},
      {"load(null, p)", zemsdk_engine_load(nullptr, &load), 0x80000046u},
      {"load(e, null)", zemsdk_engine_load(engine, nullptr), 0x80000046u},
      {"load(e, no path)", zemsdk_engine_load(engine, &load), 0x80000067u},
      {"db_info(null, i)", zemsdk_engine_get_db_info(nullptr, &info), 0x80000046u},
      {"db_info(e, null)", zemsdk_engine_get_db_info(engine, nullptr), 0x80000046u},
      {"set_callback(null)", zemsdk_engine_set_callback(nullptr, nullptr, nullptr), 0x80000046u},
      {"set_stream_callbacks(null)",
       zemsdk_engine_set_stream_callbacks(nullptr, &kMemoryStreamFunctions, nullptr), 0x80000046u},
      {"set_stream_callbacks(e, null)",
       zemsdk_engine_set_stream_callbacks(engine, nullptr, nullptr), 0x80000046u},
      {"set_stream_callbacks(e, partial)",
       zemsdk_engine_set_stream_callbacks(engine, &partial, nullptr), 0x80000046u},
      {"top_create(null)", zemsdk_top_create(nullptr, nullptr, &top), 0x80000046u},
      {"top_create(e, null out)", zemsdk_top_create(engine, nullptr, nullptr), 0x80000046u},
      {"top_release(null)", zemsdk_top_release(nullptr), 0x80000046u},
      {"top_scan(null)", zemsdk_top_scan(nullptr, &params), 0x80000046u},
      {"top_scan(t, null)", zemsdk_top_scan(top, nullptr), 0x80000046u},
      {"attach_io(null)", zemsdk_top_attach_io(nullptr, &kMemoryObjectIo, nullptr), 0x80000046u},
      {"attach_io(t, null)", zemsdk_top_attach_io(top, nullptr, nullptr), 0x80000046u},
      {"attach_io(t, partial)", zemsdk_top_attach_io(top, &partialIo, nullptr), 0x80000046u},
      {"set_name(null)", zemsdk_object_set_name(nullptr, "n"), 0x80000046u},
      {"set_name(t, null)", zemsdk_object_set_name(top, nullptr), 0x80000046u},
      {"set_word(null)", zemsdk_object_set_word(nullptr, 1), 0x80000046u},
      {"get_size(null)", zemsdk_context_get_size(nullptr, &size), 0x80000046u},
      {"get_size(t, null)", zemsdk_context_get_size(top, nullptr), 0x80000046u},
      {"read(null)", zemsdk_context_read(nullptr, 0, buffer, 1, nullptr), 0x80000046u},
      {"read(t, null buffer)", zemsdk_context_read(top, 0, nullptr, 1, nullptr), 0x80000046u},
      {"read(t) outside a scan", zemsdk_context_read(top, 0, buffer, 1, nullptr), 0x800000C2u},
      {"props_set_int(null)", zemsdk_props_set_int(nullptr, 0x2000001, 1), 0x80000046u},
      {"props_set_block(null)", zemsdk_props_set_block(nullptr, 0x10000001, buffer, 1),
       0x80000046u},
  };
  // U gives the unsigned bit pattern of the signed result so it can be compared with the hex
  // codes.
  for (const auto& row : rows) EXPECT_EQ(U(row.result), row.expected) << row.call;
  // Functions that return pointers give null for a null object instead of a code. The forward call
  // has no result and is only shown to return on null.
  EXPECT_EQ(zemsdk_object_get_name(nullptr), nullptr);
  EXPECT_EQ(zemsdk_object_get_parent(nullptr), nullptr);
  zemsdk_engine_forward_all_callbacks(nullptr);

  // A context handed where a top object is wanted.
  ZemEngine* e = engine;
  // Builds a parent and a child engine context under the top object. begun holds the host's answer
  // to callback 512 on the child.
  const HandMadeContext made = BeginContextByHand(e, top, "member");
  ASSERT_EQ(made.begun, 0);
  void* childHandle = made.childHandle;
  void* parentHandle = made.parentHandle;
  ZemNamedObject* child = LookupObject(e, childHandle);
  ASSERT_NE(child, nullptr);
  // The child's object is cast to a top object handle. The three top-only functions must tell it
  // apart and refuse it, while get_parent still reports the top object's base as its parent.
  auto* asTop = reinterpret_cast<ZemTopObject*>(child);
  EXPECT_EQ(U(zemsdk_top_release(asTop)), 0x80000046u);
  EXPECT_EQ(U(zemsdk_top_scan(asTop, &params)), 0x80000046u);
  EXPECT_EQ(U(zemsdk_top_attach_io(asTop, &kMemoryObjectIo, nullptr)), 0x80000046u);
  EXPECT_EQ(zemsdk_object_get_parent(child), &top->base);
  // Object done on the context's handle destroys it; on the top's it does not.
  EXPECT_EQ(e->callbackHost.table->onCallback(&e->callbackHost, childHandle, 513, nullptr), 0);
  EXPECT_EQ(LookupObject(e, childHandle), nullptr);
  // On the parent's handle, which is linked to the top object, the same callback leaves the top
  // object findable.
  EXPECT_EQ(e->callbackHost.table->onCallback(&e->callbackHost, parentHandle, 513, nullptr), 0);
  EXPECT_EQ(LookupObject(e, parentHandle), &top->base);
  // Releasing the top object still succeeds, which shows the 513 on its handle did not free it.
  EXPECT_EQ(zemsdk_top_release(top), 0);

  // Not loaded: no top objects.
  ZemEngine* unloaded = nullptr;
  // An engine that is created but never loaded refuses top_create with 0x800000C2, the same code
  // read gives outside a scan.
  ASSERT_EQ(zemsdk_engine_create(nullptr, nullptr, &unloaded), 0);
  EXPECT_EQ(U(zemsdk_top_create(unloaded, nullptr, &top)), 0x800000C2u);
  EXPECT_EQ(zemsdk_engine_destroy(unloaded), 0);
}

// Ints accept ids 0x1000001 and 0x2000002 but refuse 0x6000003, which holds a string. Blocks
// accept 0x10000001 and refuse an int id.
TEST(CFunctions, PropertyBagFunctions) {
  PropertySet* set = CreatePropertySet(GetRuntimeAllocator());
  // The set's reader face is used as the C bag handle, so the C functions and the PropertySet
  // calls see the same values.
  auto* bag = reinterpret_cast<ZemPropertyBag*>(AsReader(set));
  EXPECT_EQ(zemsdk_props_set_int(bag, 0x1000001, 7), 0);
  EXPECT_EQ(zemsdk_props_set_int(bag, 0x2000002, 9), 0);
  EXPECT_EQ(U(zemsdk_props_set_int(bag, 0x6000003, 1)), 0x80000046u);
  EXPECT_EQ(zemsdk_props_get_int(bag, 0x1000001), 7u);
  EXPECT_EQ(zemsdk_props_get_int(bag, 0x2000002), 9u);
  // An id never set reads as 0, and so does any id on a null bag, so a 0 cannot tell a missing
  // value from a stored zero.
  EXPECT_EQ(zemsdk_props_get_int(bag, 0x2000004), 0u);
  EXPECT_EQ(zemsdk_props_get_int(nullptr, 0x2000002), 0u);
  // The string goes in through PropertySetString, since none of the C functions used here sets a
  // string.
  ASSERT_EQ(PropertySetString(set, 0x6000003, "text"), 0);
  EXPECT_STREQ(zemsdk_props_get_string(bag, 0x6000003), "text");
  EXPECT_EQ(zemsdk_props_get_string(bag, 0x6000005), nullptr);
  EXPECT_EQ(zemsdk_props_get_string(nullptr, 0x6000003), nullptr);
  // An int id read as a string gives null instead of reinterpreting the stored value.
  EXPECT_EQ(zemsdk_props_get_string(bag, 0x2000002), nullptr);
  EXPECT_EQ(zemsdk_props_set_block(bag, 0x10000001, "abc", 3), 0);
  EXPECT_EQ(U(zemsdk_props_set_block(bag, 0x2000001, "abc", 3)), 0x80000046u);
  // The stored block keeps its bytes in first and its length in second: 3 here, with no terminator
  // counted.
  const ZemPropValue* block = PropertyFind(set, 0x10000001);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block->first), block->second), "abc");
  PropertySetRelease(set);

  // A string id is refused without calling the bag.
  struct Untouchable {
    // A reader face whose table pointer is null. Had get_int consulted the bag for a string id, it
    // would have dereferenced that null pointer, so the 0 result shows the id was checked first.
    ZemPropertyReader face;
  } untouchable{{nullptr}};
  EXPECT_EQ(zemsdk_props_get_int(reinterpret_cast<ZemPropertyBag*>(&untouchable), 0x6000001), 0u);
}

TEST(CFunctions, CallbackNames) {
  char buffer[40];
  // With room for 8 bytes, the name is cut to 7 characters plus the terminator.
  EXPECT_STREQ(zemsdk_callback_name(514, buffer, 8), "ZEM_CAL");
  // A code without a name is shown as "CB 0x" followed by four hex digits.
  EXPECT_STREQ(zemsdk_callback_name(0x401, buffer, 32), "CB 0x0401");
  // A zero size or a null buffer gives a fixed text instead of writing anything.
  EXPECT_STREQ(zemsdk_callback_name(514, buffer, 0), "<invalid parameters>");
  EXPECT_STREQ(zemsdk_callback_name(514, nullptr, 8), "<invalid parameters>");
  // The 33-character name plus its terminator fits within 40 bytes, so it comes back whole.
  EXPECT_STREQ(zemsdk_callback_name(771, buffer, 40), "ZEM_CALLBACK_OBJECT_DELETE_FAILED");
}

}  // namespace
}  // namespace hosttest
