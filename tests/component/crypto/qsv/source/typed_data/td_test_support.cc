/*
 * Supplies the shared helpers for the typed-data tests. TrackingAllocate and TrackingFree are
 * installed for both the tree and the stream layers. They record each live block's size under one
 * mutex, so a test can compare LiveBytes before and after an operation and make allocations fail
 * on purpose with FailAfter. DumpRoots renders a sibling chain as JSON with keys in alphabetical
 * order, so trees can be compared as plain strings with each other and with the Python script's
 * decode output. RandomTree builds seeded trees through the public calls, Serialize and
 * Deserialize wrap the writer and reader, and the Reference functions run the script once for a
 * whole batch of temp files.
 */
#include "td_test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <unordered_map>

#include "fakes/shell_command.h"
#include "fakes/temp_dir.h"
#include "test_paths.h"

namespace td_test {
namespace {

// This one mutex guards every counter below, not only the map, because the allocation pair may be
// called from any thread the library uses.
std::mutex g_mutex;
// Maps each block handed out to its requested size, so TrackingFree can subtract exactly what
// TrackingAllocate added.
std::unordered_map<void*, size_t> g_sizes;  // guarded by g_mutex
size_t g_live = 0;
size_t g_largest = 0;
size_t g_last = 0;
// A count of allocations still allowed to succeed. -1 disables failure injection. Once it reaches
// 0, every later request fails until FailAfter sets it again.
long g_failAfter = -1;

std::string Reference() { return std::string(VYL_SOURCE_DIR) + "/tests/tools/td_stream.py"; }

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void AppendValue(std::string& out, const TD_Value* record);

// Renders a scalar as hex of its stored width. A bool is read as a 4-byte word and folded to the
// single byte 00 or 01. Types the switch does not list fall back to 4 bytes.
std::string ScalarHex(uint32_t type, const uint8_t* bytes) {
  switch (type) {
    case TD_TYPE_BOOL: {
      uint32_t v;
      memcpy(&v, bytes, 4);
      const uint8_t b = v != 0 ? 1 : 0;
      return Hex(&b, 1);
    }
    case TD_TYPE_ADDRESS: return Hex(bytes, 4);
    case 2: case 6: case 7: return Hex(bytes, 1);
    case 3: case 4: case 8: return Hex(bytes, 2);
    case 11: case 12: case 16: case 17: return Hex(bytes, 8);
    case 13: return Hex(bytes, 16);
    default: return Hex(bytes, 4);
  }
}

// A block prints all n bytes. A text with n == 0 is a null text and prints null. Otherwise the
// terminator is dropped: "abc" arrives as n = 4 and prints "616263", and a wide text drops 2 bytes
// instead of 1.
std::string SpanJson(uint32_t type, const std::vector<uint8_t>& got, uint32_t n) {
  if (type == TD_TYPE_BLOCK) return "\"" + Hex(got.data(), n) + "\"";
  if (n == 0) return "null";
  const uint32_t unit = type == TD_TYPE_WTEXT ? 2 : 1;
  return "\"" + Hex(got.data(), n - unit) + "\"";
}

// Each read is done in two steps: a call with no buffer returns the size needed, then a buffer of
// that size plus 16 spare bytes is filled. The spare bytes let scalar reads pass a generous size.
void AppendValue(std::string& out, const TD_Value* record) {
  const uint32_t id = TD_GetValueId(record);
  const uint32_t type = TD_ID_TYPE(id);
  if (id & TD_ARRAY_FLAG) {
    // TD_ArrayGrowStep takes a non-const record. With a step of 0 it only reports the current
    // step, so the cast does not change the record.
    auto* r = const_cast<TD_Value*>(record);
    out += "{\"items\":[";
    const uint32_t count = TD_ArrayCount(record);
    for (uint32_t i = 0; i < count; ++i) {
      if (i) out += ",";
      const uint32_t need = TD_ArrayGet(record, i, nullptr, 0);
      std::vector<uint8_t> got(need + 16);
      uint32_t n = 0;
      // Text, wide text and block elements are read with exactly the reported size, and an empty
      // element is not read at all. This leaves n at 0, which SpanJson prints as null.
      if (type >= TD_TYPE_TEXT) {
        n = need == 0 ? 0 : TD_ArrayGet(record, i, got.data(), need);
        out += SpanJson(type, got, n);
      } else {
        TD_ArrayGet(record, i, got.data(), static_cast<uint32_t>(got.size()));
        if (type == TD_TYPE_BOOL) {
          uint32_t v;
          memcpy(&v, got.data(), 4);
          // Inside arrays a bool prints as a bare 0 or 1. A single bool value goes through
          // ScalarHex and prints as quoted hex.
          out += v != 0 ? "1" : "0";
        } else {
          out += "\"" + ScalarHex(type, got.data()) + "\"";
        }
      }
    }
    out += "],\"step\":" + std::to_string(TD_ArrayGrowStep(r, 0)) + "}";
    return;
  }
  if (type == TD_TYPE_NONE) {
    out += "null";
    return;
  }
  const uint32_t need = TD_GetValue(record, nullptr, 0);
  std::vector<uint8_t> got(need + 16);
  const uint32_t n = need == 0 ? 0 : TD_GetValue(record, got.data(), need);
  if (type >= TD_TYPE_TEXT)
    out += SpanJson(type, got, n);
  else
    out += "\"" + ScalarHex(type, got.data()) + "\"";
}

// Children are rendered first, then the id, the properties and the own value, so the keys come out
// in alphabetical order. The first value record is the node's own value, and properties start at
// its successor.
void AppendNode(std::string& out, TD_Node* node) {
  out += "{\"children\":[";
  for (TD_Node* c = TD_GetFirstChild(node, nullptr, 0); c != nullptr; c = TD_GetNextSibling(c, nullptr)) {
    // The comma test calls TD_GetFirstChild again on each pass instead of keeping a flag. It works
    // because the first child does not change while the node is dumped.
    if (c != TD_GetFirstChild(node, nullptr, 0)) out += ",";
    AppendNode(out, c);
  }
  out += "],\"id\":" + std::to_string(TD_GetId(node, nullptr)) + ",\"props\":[";
  TD_Value* own = TD_GetFirstValue(node, nullptr);
  for (TD_Value* v = TD_GetNextValue(own); v != nullptr; v = TD_GetNextValue(v)) {
    if (v != TD_GetNextValue(own)) out += ",";
    out += "[" + std::to_string(TD_GetValueId(v)) + ",";
    AppendValue(out, v);
    out += "]";
  }
  out += "],\"value\":";
  AppendValue(out, own);
  out += "}";
}

// ---- Random trees ----
const uint32_t kTypes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 40, 41, 42};

// A seeded generator, so the same seed always rebuilds the same tree.
struct Random {
  std::mt19937 gen;
  // Returns a number in [0, n-1], so n must be at least 1.
  uint32_t Below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(gen); }
  std::vector<uint8_t> Bytes(size_t n) {
    std::vector<uint8_t> b(n);
    for (auto& x : b) x = static_cast<uint8_t>(Below(256));
    return b;
  }
};

// Fills `record` with a random value of its type through the public calls.
void RandomValue(Random& rnd, TD_Value* record) {
  const uint32_t id = TD_GetValueId(record);
  const uint32_t type = TD_ID_TYPE(id);
  // Builds the raw bytes for one element of type t. Array elements of the text types carry their
  // own terminator, while single values get theirs added below, or none at all.
  auto element = [&](uint32_t t, bool array) -> std::vector<uint8_t> {
    switch (t) {
      case TD_TYPE_TEXT: {
        std::vector<uint8_t> s = rnd.Bytes(rnd.Below(40));
        for (auto& c : s) c = static_cast<uint8_t>('a' + c % 26);
        if (array) s.push_back(0);
        return s;
      }
      case TD_TYPE_WTEXT: {
        std::vector<uint8_t> s = rnd.Bytes(2 * rnd.Below(20));
        // The high byte of every wide unit is forced into 1..0x7F, so no unit is zero and no
        // terminator appears inside the text.
        for (size_t i = 0; i < s.size(); i += 2) s[i + 1] = static_cast<uint8_t>(1 + s[i + 1] % 0x7F);
        if (array) s.insert(s.end(), {0, 0});
        return s;
      }
      // Blocks get at least 1 byte, because an array refuses a block element of size 0.
      case TD_TYPE_BLOCK: return rnd.Bytes(1 + rnd.Below(60));
      case TD_TYPE_BOOL: {
        const uint32_t v = rnd.Below(2);
        std::vector<uint8_t> b(4);
        memcpy(b.data(), &v, 4);
        return b;
      }
      case TD_TYPE_ADDRESS: {
        const uintptr_t v = rnd.Below(UINT32_MAX);
        std::vector<uint8_t> b(sizeof(v));
        memcpy(b.data(), &v, sizeof(v));
        return b;
      }
      default: {
        static const uint8_t widths[] = {0, 0, 1, 2, 2, 4, 1, 1, 2, 4, 4, 8, 8, 16, 4, 4, 8, 8};
        return rnd.Bytes(widths[t]);
      }
    }
  };
  // Arrays get a random grow step from 1 to 9. One time in five they stay empty; otherwise they
  // get up to 39 bools or up to 11 elements of other types.
  if (id & TD_ARRAY_FLAG) {
    TD_ArrayGrowStep(record, static_cast<uint16_t>(1 + rnd.Below(9)));
    const uint32_t count = rnd.Below(5) == 0 ? 0 : rnd.Below(type == TD_TYPE_BOOL ? 40 : 12);
    for (uint32_t i = 0; i < count; ++i) {
      std::vector<uint8_t> e = element(type, true);
      // ASSERT_EQ in a void helper returns only from this helper, not from the calling test. The
      // failure is still recorded.
      ASSERT_EQ(TD_ArrayInsert(record, TD_POSITION_END, e.data(), static_cast<uint32_t>(e.size()),
                               nullptr), 1);
    }
    return;
  }
  if (type == TD_TYPE_NONE) return;
  std::vector<uint8_t> e = element(type, false);
  if (type >= TD_TYPE_TEXT) {
    if (rnd.Below(6) == 0) return;  // leave a null text or empty block
    if (type == TD_TYPE_TEXT) {
      e.push_back(0);
      // For a text, the size counts characters without the terminator, so "abc" is passed with
      // size 3 and a zero byte behind it.
      ASSERT_EQ(TD_SetValue(record, e.data(), static_cast<uint32_t>(e.size() - 1), nullptr), 1);
    } else {
      // A wide text's size is in 2-byte units, and a block's size is in bytes.
      ASSERT_EQ(TD_SetValue(record, e.data(), static_cast<uint32_t>(e.size() / (type == TD_TYPE_WTEXT ? 2 : 1)), nullptr), 1);
    }
    return;
  }
  // Scalars of up to 4 bytes, and addresses, are passed by value: the bytes are zero-extended into
  // a uintptr_t and the size is 0. Wider scalars are passed by address with their exact size.
  if (e.size() <= 4 || type == TD_TYPE_ADDRESS) {
    uintptr_t v = 0;
    memcpy(&v, e.data(), e.size() < sizeof(v) ? e.size() : sizeof(v));
    ASSERT_EQ(TD_SetValue(record, TD_BY_VALUE(v), 0, nullptr), 1);
  } else {
    ASSERT_EQ(TD_SetValue(record, e.data(), static_cast<uint32_t>(e.size()), nullptr), 1);
  }
}

uint32_t RandomId(Random& rnd, uint32_t low) {
  const uint32_t type = kTypes[rnd.Below(sizeof(kTypes) / sizeof(kTypes[0]))];
  // The own value of a type-none record cannot be an array, so the array flag (drawn one time in
  // three) is never set for that type.
  const bool array = type != TD_TYPE_NONE && rnd.Below(3) == 0;
  return TD_MAKE_ID(type, low) | (array ? TD_ARRAY_FLAG : 0);
}

void FillNode(Random& rnd, TD_Node* node, uint32_t* serial) {
  RandomValue(rnd, TD_GetFirstValue(node, nullptr));
  const uint32_t properties = rnd.Below(7);
  for (uint32_t i = 0; i < properties; ++i) {
    // Property low parts start at 0x1000 and come from the same counter as the node low parts, so
    // ids within one tree do not repeat and no add is refused for a duplicate.
    TD_Value* v = TD_AddValue(node, nullptr, RandomId(rnd, 0x1000 + (*serial)++), nullptr, 0);
    ASSERT_NE(v, nullptr);
    RandomValue(rnd, v);
  }
}

}  // namespace

void* TrackingAllocate(size_t size) {
  std::lock_guard<std::mutex> guard(g_mutex);
  // A refused request leaves the last and largest marks unchanged.
  if (g_failAfter == 0) return nullptr;
  if (g_failAfter > 0) --g_failAfter;
  void* p = malloc(size);
  if (p == nullptr) return nullptr;
  // If malloc ever returns a block that is still in the map, the new size simply replaces the old
  // one.
  g_sizes[p] = size;
  g_live += size;
  g_last = size;
  if (size > g_largest) g_largest = size;
  return p;
}

void TrackingFree(void* block) {
  std::lock_guard<std::mutex> guard(g_mutex);
  auto it = g_sizes.find(block);
  // A block the map does not know is still freed but leaves g_live untouched. free(nullptr) takes
  // this path.
  if (it != g_sizes.end()) {
    g_live -= it->second;
    g_sizes.erase(it);
  }
  free(block);
}

void InstallAllocators() {
  ASSERT_EQ(TD_SetAllocator(TrackingAllocate, TrackingFree), 1);
  ASSERT_EQ(TD_StreamSetAllocator(TrackingAllocate, TrackingFree), 1);
}

size_t LiveBytes() {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_live;
}
size_t LargestAllocation() {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_largest;
}
size_t LastAllocation() {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_last;
}
void ResetAllocationMarks() {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_largest = 0;
  g_last = 0;
}
void FailAfter(long n) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_failAfter = n;
}

// Writes two lowercase digits per byte, high nibble first, so 0xAB becomes "ab".
std::string Hex(const void* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string DumpRoots(TD_Node* root) {
  std::string out = "[";
  for (TD_Node* r = root; r != nullptr; r = TD_GetNextSibling(r, nullptr)) {
    if (r != root) out += ",";
    AppendNode(out, r);
  }
  return out + "]";
}

std::string DumpStream(TD_Node* root, size_t consumed) {
  return "{\"consumed\":" + std::to_string(consumed) + ",\"roots\":" + DumpRoots(root) + "}";
}

void FreeRoots(TD_Node* root) {
  while (root != nullptr) {
    // The next sibling is read before the node is freed, because a freed node cannot be asked for
    // it.
    TD_Node* next = TD_GetNextSibling(root, nullptr);
    TD_FreeNode(root, nullptr);
    root = next;
  }
}

TD_Node* RandomTree(uint32_t seed, int nodes, int depth) {
  Random rnd{std::mt19937(seed)};
  uint32_t serial = 0;
  TD_Node* root = TD_CreateNode(nullptr, nullptr, RandomId(rnd, 0), nullptr, 0);
  if (root == nullptr) return nullptr;
  FillNode(rnd, root, &serial);
  // Only nodes whose children would still fit within `depth` are kept as possible parents. The
  // root is level 1, so with depth 3 only levels 1 and 2 ever take children.
  std::vector<std::pair<TD_Node*, int>> open{{root, 1}};
  for (int made = 1; made < nodes; ++made) {
    const auto [parent, level] = open[rnd.Below(static_cast<uint32_t>(open.size()))];
    TD_Node* node = TD_CreateNode(parent, nullptr, RandomId(rnd, serial++), nullptr, 0);
    // A refused creation is skipped without retrying, so the tree may hold fewer than `nodes`
    // nodes.
    if (node == nullptr) continue;
    FillNode(rnd, node, &serial);
    if (level + 1 < depth) open.push_back({node, level + 1});
  }
  return root;
}

std::vector<uint8_t> Serialize(TD_Node* node, const TD_WriterDesc* desc) {
  size_t counted = 0;
  // The first pass passes no buffer and only counts the bytes. The second pass writes into a
  // buffer of that size, kept at least 1 byte long so data() is a real pointer.
  EXPECT_EQ(TD_Serialize(node, nullptr, desc, nullptr, 0, &counted), 1);
  std::vector<uint8_t> out(counted == 0 ? 1 : counted);
  size_t written = 0;
  EXPECT_EQ(TD_Serialize(node, nullptr, desc, out.data(), out.size(), &written), 1);
  EXPECT_EQ(written, counted);
  out.resize(written);
  return out;
}

namespace {
struct RefillSource {
  const std::vector<uint8_t>* data;
  size_t offset;
};
// Copies as much of the rest of the vector as fits and advances the offset. Once the vector is
// used up it reports 0 bytes filled and still returns 1.
int RefillFromVector(void* buffer, size_t size, size_t* filled, void* user) {
  auto* s = static_cast<RefillSource*>(user);
  const size_t n = std::min(size, s->data->size() - s->offset);
  if (n != 0) memcpy(buffer, s->data->data() + s->offset, n);
  s->offset += n;
  *filled = n;
  return 1;
}
}  // namespace

TD_Node* Deserialize(const std::vector<uint8_t>& stream, size_t* consumed, size_t refill) {
  if (refill == 0) {
    // An empty stream is passed as a null pointer with size 0.
    std::vector<uint8_t> exact(stream);  // exactly sized, so over-reads are caught
    return TD_Deserialize(nullptr, exact.empty() ? nullptr : exact.data(), exact.size(), consumed);
  }
  // The source and the buffer live on this stack frame, so they stay valid for the whole
  // TD_Deserialize call.
  RefillSource source{&stream, 0};
  TD_ReaderDesc desc{RefillFromVector, &source};
  std::vector<uint8_t> buffer(refill);
  return TD_Deserialize(&desc, buffer.data(), buffer.size(), consumed);
}

std::vector<std::string> ReferenceDecode(const std::vector<std::vector<uint8_t>>& streams,
                                         std::vector<std::string>* errors) {
  fakes::TempDir dir;
  std::string command = "python3 " + Reference() + " decode";
  for (size_t i = 0; i < streams.size(); ++i) {
    const std::string path = dir / std::to_string(i);
    WriteFile(path, streams[i].data(), streams[i].size());
    command += " " + path;
  }
  const auto r = fakes::RunShell(command, false);
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> lines;
  size_t start = 0;
  // Splits the output at newlines. Text after the last newline is dropped.
  for (size_t end; (end = r.output.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(r.output.substr(start, end - start));
  EXPECT_EQ(lines.size(), streams.size()) << r.output;
  // Resizing to the stream count keeps the indexing below in range even when the line count did
  // not match, which the EXPECT above has already reported.
  lines.resize(streams.size());
  if (errors != nullptr) errors->assign(streams.size(), "");
  for (size_t i = 0; i < lines.size(); ++i) {
    // A line that begins with '!' is an error report. Its text moves into errors, and the decoded
    // line for that stream becomes empty.
    if (lines[i].empty() || lines[i][0] != '!') continue;
    if (errors != nullptr) (*errors)[i] = lines[i].substr(1);
    lines[i].clear();
  }
  return lines;
}

std::string ReferenceDecode(const std::vector<uint8_t>& stream, std::string* error) {
  std::vector<std::string> errors;
  // Taking element [0] is in range because the batch call always resizes its result to one line
  // per stream.
  const std::string out = ReferenceDecode(std::vector<std::vector<uint8_t>>{stream}, &errors)[0];
  if (error != nullptr) *error = errors[0];
  return out;
}

std::vector<std::vector<uint8_t>> ReferenceMake(const std::vector<std::string>& names) {
  fakes::TempDir dir;
  std::string command = "python3 " + Reference() + " make";
  // Each name is paired with the output file the script should write, which is indexed like the
  // names.
  for (size_t i = 0; i < names.size(); ++i) command += " " + names[i] + " " + (dir / std::to_string(i));
  const auto r = fakes::RunShell(command);
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < names.size(); ++i) out.push_back(ReadFile(dir / std::to_string(i)));
  return out;
}

std::vector<std::vector<uint8_t>> ReferenceEncode(
    const std::vector<std::pair<std::string, uint32_t>>& trees) {
  fakes::TempDir dir;
  std::string command = "python3 " + Reference() + " encode";
  for (size_t i = 0; i < trees.size(); ++i) {
    const std::string json = dir / (std::to_string(i) + ".json");
    WriteFile(json, trees[i].first.data(), trees[i].first.size());
    // Each tree is passed as "json@block" followed by its output path, and the JSON goes through a
    // file rather than the command line.
    command += " " + json + "@" + std::to_string(trees[i].second) + " " + (dir / std::to_string(i));
  }
  const auto r = fakes::RunShell(command);
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < trees.size(); ++i) out.push_back(ReadFile(dir / std::to_string(i)));
  return out;
}

std::vector<uint8_t> ReferenceEncode(const std::string& json, uint32_t block) {
  return ReferenceEncode({{json, block}})[0];
}

}  // namespace td_test
