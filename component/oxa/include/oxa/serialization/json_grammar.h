// JSON documents as value trees: the values, the parser and the writer.
//
// A document is a tree of services::IJsonValue: scalars keep their text as
// it stood (bare tokens are not interpreted; typing is the storage's
// business), lists and hashes keep their entries in order. Every value has
// exactly one owner (an entry of its container, or whoever holds the top
// value) and Destroy() of a container destroys everything below it.
//
// Entries are addressed through "entry slots": the address of the pointer
// an entry holds, so a caller can put, replace or read a value without a
// second search. A slot stays valid while other entries of the same
// container are added or removed.
//
// Not synchronised: a tree, an input and an output are used by one thread
// at a time. No operation lets an exception escape; failures are result
// codes (kErrOutOfMemory for exhausted memory).
#pragma once

#include <cstdint>

#include "oxa/io.h"
#include "oxa/intrusive_ptr.h"
#include "oxa/result_codes.h"
#include "oxa/types/string.h"

namespace services {

using oxa::result_t;

class JsonScalar;
class JsonList;
class JsonHash;
class IJsonOutput;

// The writer's layout.
struct JsonFormat {
  // < 0: containers on one line; >= 0: brackets on lines of their own and
  // this many extra spaces before every value inside a hash.
  int32_t valueIndent;
  // Spaces per level; < 0: no indentation and none of the optional blanks.
  int32_t indentStep;
  // " => " (or "=>") between key and value instead of ": " (or ":").
  bool arrow;
};

// The layout of the storage defaults and the compact one.
constexpr JsonFormat kJsonDefaultFormat{4, 2, false};
constexpr JsonFormat kJsonCompactFormat{-1, -1, false};

// A name given to or handed out by a container: bytes [begin, end).
struct JsonNameRange {
  const char* begin;
  const char* end;
};

// Kinds of entries for counting and enumeration.
constexpr uint32_t kJsonValueKind = 0;  // holds a scalar
constexpr uint32_t kJsonNodeKind = 1;   // holds nothing (null), a list or a hash

// Nesting limit: the top value has depth 0, every container adds 2, and a
// value at depth 3000 or more is refused (at most 1500 nested containers).
constexpr uint32_t kJsonMaxDepth = 3000;

class IJsonValue {
 public:
  // Deletes the value and all it owns.
  virtual void Destroy() noexcept = 0;
  virtual JsonScalar* AsScalar() noexcept = 0;
  virtual JsonList* AsList() noexcept = 0;
  virtual JsonHash* AsHash() noexcept = 0;
  // A new empty entry named `name`; `*slot` receives the entry's slot.
  [[nodiscard]] virtual result_t AddChild(JsonNameRange name, IJsonValue*** slot) noexcept = 0;
  [[nodiscard]] virtual result_t RemoveChild(JsonNameRange name) noexcept = 0;
  // The first entry named `name`; kErrNotFound and a null slot when none.
  [[nodiscard]] virtual result_t FindChild(JsonNameRange name, IJsonValue*** slot) noexcept = 0;
  [[nodiscard]] virtual result_t CountChildren(uint32_t* count, uint32_t kind) noexcept = 0;
  // The index-th entry of `kind`; list names are built in `name_buffer`
  // (so `name` points into it), hash names point at the key.
  [[nodiscard]] virtual result_t GetChildAt(uint32_t index, uint32_t kind, oxa::types::string_t* name_buffer,
                                            JsonNameRange* name, IJsonValue*** slot) noexcept = 0;
  [[nodiscard]] virtual result_t WriteTo(IJsonOutput& output, bool new_line_first, int32_t indent,
                                         const JsonFormat& format) noexcept = 0;

 protected:
  virtual ~IJsonValue() = default;
};

// 1 (node kind) for null and for lists and hashes, 0 for scalars.
uint32_t IsNodeValue(IJsonValue* value) noexcept;

// Destroys the value a slot holds (if any) and empties the slot.
void DestroyValue(IJsonValue** slot) noexcept;

class JsonScalar final : public IJsonValue {
 public:
  // A new scalar starts quoted with empty text. Throws std::bad_alloc.
  static JsonScalar* Create();
  static JsonScalar* Create(const char* text, uint32_t length, bool quoted);

  void Destroy() noexcept override;
  JsonScalar* AsScalar() noexcept override { return this; }
  JsonList* AsList() noexcept override { return nullptr; }
  JsonHash* AsHash() noexcept override { return nullptr; }
  result_t AddChild(JsonNameRange name, IJsonValue*** slot) noexcept override;
  result_t RemoveChild(JsonNameRange name) noexcept override;
  result_t FindChild(JsonNameRange name, IJsonValue*** slot) noexcept override;
  result_t CountChildren(uint32_t* count, uint32_t kind) noexcept override;
  result_t GetChildAt(uint32_t index, uint32_t kind, oxa::types::string_t* name_buffer, JsonNameRange* name,
                      IJsonValue*** slot) noexcept override;
  result_t WriteTo(IJsonOutput& output, bool new_line_first, int32_t indent,
                   const JsonFormat& format) noexcept override;

  // Bytes as decoded: UTF-8 for quoted strings, the raw token for bare ones.
  oxa::types::string_t text;
  bool quoted = true;

 private:
  JsonScalar() = default;
  ~JsonScalar() override = default;
};

class JsonList final : public IJsonValue {
 public:
  // Throws std::bad_alloc.
  static JsonList* Create();

  void Destroy() noexcept override;
  JsonScalar* AsScalar() noexcept override { return nullptr; }
  JsonList* AsList() noexcept override { return this; }
  JsonHash* AsHash() noexcept override { return nullptr; }
  // Names are index names: non-empty ASCII digits, read as an unsigned
  // decimal number (32-bit wrap-around); anything else is kErrInvalidArgument.
  // Below the count: the entry's slot when it is empty, kErrAlreadyDone when it
  // holds a value. At or beyond: empty entries are appended up to the index.
  result_t AddChild(JsonNameRange name, IJsonValue*** slot) noexcept override;
  result_t RemoveChild(JsonNameRange name) noexcept override;
  result_t FindChild(JsonNameRange name, IJsonValue*** slot) noexcept override;
  result_t CountChildren(uint32_t* count, uint32_t kind) noexcept override;
  // Names are absolute positions, at least four digits ("0000").
  result_t GetChildAt(uint32_t index, uint32_t kind, oxa::types::string_t* name_buffer, JsonNameRange* name,
                      IJsonValue*** slot) noexcept override;
  result_t WriteTo(IJsonOutput& output, bool new_line_first, int32_t indent,
                   const JsonFormat& format) noexcept override;

  uint32_t count() const noexcept { return count_; }
  // Appends one empty entry. Throws std::bad_alloc.
  IJsonValue** Append();
  // Calls `visit` with every entry slot in order.
  void VisitSlots(void (*visit)(IJsonValue** slot, void* context), void* context);

 private:
  struct Entry {
    Entry* prev;
    Entry* next;
    IJsonValue* value;
  };

  JsonList() = default;
  ~JsonList() override;
  Entry* EntryAt(uint32_t position) noexcept;
  void ResetCache() noexcept { cache_entry_ = nullptr; }

  Entry* first_ = nullptr;
  Entry* last_ = nullptr;
  uint32_t count_ = 0;
  // Enumeration cache: the last index asked for, its position, its entry
  // and the kind asked for.
  uint32_t cache_index_ = 0;
  uint32_t cache_position_ = 0;
  Entry* cache_entry_ = nullptr;
  int32_t cache_kind_ = -1;
};

class JsonHash final : public IJsonValue {
 public:
  // Throws std::bad_alloc.
  static JsonHash* Create();

  void Destroy() noexcept override;
  JsonScalar* AsScalar() noexcept override { return nullptr; }
  JsonList* AsList() noexcept override { return nullptr; }
  JsonHash* AsHash() noexcept override { return this; }
  // Always appends a new pair (keys need not be unique).
  result_t AddChild(JsonNameRange name, IJsonValue*** slot) noexcept override;
  result_t RemoveChild(JsonNameRange name) noexcept override;
  result_t FindChild(JsonNameRange name, IJsonValue*** slot) noexcept override;
  result_t CountChildren(uint32_t* count, uint32_t kind) noexcept override;
  result_t GetChildAt(uint32_t index, uint32_t kind, oxa::types::string_t* name_buffer, JsonNameRange* name,
                      IJsonValue*** slot) noexcept override;
  result_t WriteTo(IJsonOutput& output, bool new_line_first, int32_t indent,
                   const JsonFormat& format) noexcept override;

  // Appends a pair with the key and no value. Throws std::bad_alloc.
  IJsonValue** Append(const char* key, uint32_t length);
  // Calls `visit` with every entry slot in order.
  void VisitSlots(void (*visit)(IJsonValue** slot, void* context), void* context);

 private:
  struct Pair {
    Pair* prev;
    Pair* next;
    oxa::types::string_t key;
    IJsonValue* value;
  };

  JsonHash() = default;
  ~JsonHash() override;
  Pair* Find(JsonNameRange name) noexcept;

  Pair* first_ = nullptr;
  Pair* last_ = nullptr;
};

// --- Input ------------------------------------------------------------------

class IJsonInput {
 public:
  virtual ~IJsonInput() = default;
  // 0, or kErrInvalidState at the end of the input.
  [[nodiscard]] virtual result_t GetChar(char* c) noexcept = 0;
  [[nodiscard]] virtual result_t PeekChar(char* c) noexcept = 0;
  // Advances over bytes of the set.
  [[nodiscard]] virtual result_t SkipChars(const char* set, uint32_t set_length) noexcept = 0;
  // Appends to `target` up to the first byte of the delimiter set (and it,
  // when `include_delimiter`): 0 delimiter found, 1 end of input, kErrMediaError
  // for a control byte (below 0x20; tab, LF and CR pass when
  // `allow_line_controls`), which appends and consumes nothing.
  // A byte after a backslash is never a delimiter. Throws nothing; kErrOutOfMemory
  // when the target cannot grow.
  [[nodiscard]] virtual result_t ReadUntil(oxa::types::string_t* target, bool include_delimiter,
                                           bool allow_line_controls, const char* set,
                                           uint32_t set_length) noexcept = 0;
  [[nodiscard]] virtual result_t ExpectLiteral(const char* literal, uint32_t length) noexcept = 0;
};

// The owner's pair of byte pointers; reading advances `current`.
struct JsonByteRange {
  const char* current;
  const char* end;
};

class JsonInputRange final : public IJsonInput {
 public:
  // REQUIRES: range outlives the reader.
  explicit JsonInputRange(JsonByteRange* range) noexcept : range_(range) {}
  JsonInputRange(const JsonInputRange&) = delete;
  JsonInputRange& operator=(const JsonInputRange&) = delete;

  result_t GetChar(char* c) noexcept override;
  result_t PeekChar(char* c) noexcept override;
  result_t SkipChars(const char* set, uint32_t set_length) noexcept override;
  result_t ReadUntil(oxa::types::string_t* target, bool include_delimiter, bool allow_line_controls,
                     const char* set, uint32_t set_length) noexcept override;
  // kErrNotFound when fewer bytes remain or they differ.
  result_t ExpectLiteral(const char* literal, uint32_t length) noexcept override;

  bool AtEnd() const noexcept { return range_->current == range_->end; }

 private:
  JsonByteRange* range_;
  bool escape_ = false;
};

// Reads an oxa::IIO through a 512-byte buffer (holds a reference).
class JsonInputIO final : public IJsonInput {
 public:
  explicit JsonInputIO(oxa::IIO* stream) noexcept : stream_(stream), range_{nullptr, nullptr}, reader_(&range_) {}
  JsonInputIO(const JsonInputIO&) = delete;
  JsonInputIO& operator=(const JsonInputIO&) = delete;

  result_t GetChar(char* c) noexcept override;
  result_t PeekChar(char* c) noexcept override;
  result_t SkipChars(const char* set, uint32_t set_length) noexcept override;
  result_t ReadUntil(oxa::types::string_t* target, bool include_delimiter, bool allow_line_controls,
                     const char* set, uint32_t set_length) noexcept override;
  // The literal must lie within the buffered bytes: kErrUnexpected otherwise.
  result_t ExpectLiteral(const char* literal, uint32_t length) noexcept override;

 private:
  // 0 with bytes buffered, 1 at the end of the stream, or a read failure.
  result_t Fill() noexcept;

  oxa::intrusive_ptr<oxa::IIO> stream_;
  char buffer_[512];
  JsonByteRange range_;
  JsonInputRange reader_;
};

// --- Output -----------------------------------------------------------------

// Each operation returns how many characters it wrote.
class IJsonOutput {
 public:
  virtual ~IJsonOutput() = default;
  virtual uint32_t PutChar(char c) noexcept = 0;
  virtual uint32_t PutWideChar(char16_t c) noexcept = 0;
  virtual uint32_t PutRepeated(uint32_t count, char c) noexcept = 0;
  virtual uint32_t PutRepeatedWide(uint32_t count, char16_t c) noexcept = 0;
  virtual uint32_t PutChars(const char* text, uint32_t count) noexcept = 0;
  virtual uint32_t PutWideChars(const char16_t* text, uint32_t count) noexcept = 0;
  // False once any call wrote fewer characters than asked.
  virtual bool ok() const noexcept = 0;
  virtual void SetFailed() noexcept = 0;
};

// Appends to a caller's narrow or UTF-16 framework string.
// Narrow target: narrow bytes as they come; each UTF-16 unit becomes one
// byte through the current locale (the first unit that does not fit stops).
// UTF-16 target: each narrow byte is converted alone through the current
// locale, so only ASCII text can be written to it.
template <class String>
class JsonOutput final : public IJsonOutput {
 public:
  // REQUIRES: target outlives the output.
  explicit JsonOutput(String* target) noexcept : target_(target) {}

  uint32_t PutChar(char c) noexcept override { return PutChars(&c, 1); }
  uint32_t PutWideChar(char16_t c) noexcept override { return PutWideChars(&c, 1); }
  uint32_t PutRepeated(uint32_t count, char c) noexcept override;
  uint32_t PutRepeatedWide(uint32_t count, char16_t c) noexcept override;
  uint32_t PutChars(const char* text, uint32_t count) noexcept override;
  uint32_t PutWideChars(const char16_t* text, uint32_t count) noexcept override;
  bool ok() const noexcept override { return ok_; }
  void SetFailed() noexcept override { ok_ = false; }

 private:
  bool ok_ = true;
  String* target_;
};

template <>
uint32_t JsonOutput<oxa::types::string_t>::PutRepeated(uint32_t count, char c) noexcept;
template <>
uint32_t JsonOutput<oxa::types::string_t>::PutRepeatedWide(uint32_t count, char16_t c) noexcept;
template <>
uint32_t JsonOutput<oxa::types::string_t>::PutChars(const char* text, uint32_t count) noexcept;
template <>
uint32_t JsonOutput<oxa::types::string_t>::PutWideChars(const char16_t* text, uint32_t count) noexcept;
template <>
uint32_t JsonOutput<oxa::types::u16string_t>::PutRepeated(uint32_t count, char c) noexcept;
template <>
uint32_t JsonOutput<oxa::types::u16string_t>::PutRepeatedWide(uint32_t count, char16_t c) noexcept;
template <>
uint32_t JsonOutput<oxa::types::u16string_t>::PutChars(const char* text, uint32_t count) noexcept;
template <>
uint32_t JsonOutput<oxa::types::u16string_t>::PutWideChars(const char16_t* text, uint32_t count) noexcept;

extern template class JsonOutput<oxa::types::string_t>;
extern template class JsonOutput<oxa::types::u16string_t>;

// --- Parsing and writing ------------------------------------------------------

// Parses one value with its surrounding blanks into `*slot` (which must be
// empty). `depth` is 0 for a top-level value. On failure a container that
// was started stays in the slot for the caller to destroy.
[[nodiscard]] result_t ParseValue(IJsonInput& input, IJsonValue** slot, uint32_t depth) noexcept;

// A document from a stream: one value, which must be a list or a hash
// (kErrUnexpected otherwise); what follows it is not examined. On success
// `*root` owns the tree; on failure it is null.
[[nodiscard]] result_t ParseDocument(oxa::IIO* stream, IJsonValue** root) noexcept;
// A document from bytes: as above, and the whole range must be consumed
// (kErrInvalidArgument otherwise).
[[nodiscard]] result_t ParseDocument(const char* data, uint32_t size, IJsonValue** root) noexcept;

// The top-level write: new-line-first false, indent 0.
[[nodiscard]] result_t WriteDocument(IJsonValue* root, IJsonOutput& output, const JsonFormat& format) noexcept;

// Escaped text of a quoted scalar or key (no quotes). A surrogate in the
// three-byte form the reader gives a lone \uD800..\uDFFF escape is written
// as that escape (it has no UTF-8 form); other bytes from 0x80 on are
// written as they are.
void WriteEscaped(IJsonOutput& output, const char* text, uint32_t length) noexcept;

// A double from text in the classic locale; false when nothing could be
// read (trailing text is not checked).
bool ParseDouble(const char* text, double* value);
// Scientific notation, lower case, 16 digits after the point:
// 1.5 gives "1.5000000000000000e+00". Throws std::bad_alloc.
oxa::types::string_t FormatDouble(double value);

}  // namespace services
