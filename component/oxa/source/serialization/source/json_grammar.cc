// JSON values, the parser and the writer.
#include "oxa/serialization/json_grammar.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <cwchar>
#include <locale>
#include <new>
#include <sstream>

#include "oxa/rtl/error_handling.h"

namespace services {

using oxa::kErrAlreadyDone;
using oxa::kErrInvalidArgument;
using oxa::kErrInvalidState;
using oxa::kErrMediaError;
using oxa::kErrNotFound;
using oxa::kErrNotSupported;
using oxa::kErrOutOfMemory;
using oxa::kErrUnexpected;
using oxa::kOk;
using oxa::types::string_t;
using oxa::types::u16string_t;

namespace {

constexpr char kBlanks[] = " \r\n\t";
// The count excludes the terminating NUL, so only the four listed blank characters are skipped
// between tokens.
constexpr uint32_t kBlankCount = 4;
// What ends a bare token.
constexpr char kTokenEnd[] = " \r\n\t{}[],\"";
// Counts the ten listed characters without the NUL: a bare token stops at a blank, a bracket, a
// brace, a comma or a quote.
constexpr uint32_t kTokenEndCount = 10;

// Index names: non-empty, ASCII digits only, decimal with 32-bit wrap.
bool ParseIndexName(JsonNameRange name, uint32_t* index) noexcept {
  // A null or empty name fails. Leading zeros are accepted ("007" gives 7). Values past 32 bits
  // wrap, so "4294967296" gives 0.
  if (name.begin == nullptr || name.begin == name.end) return false;
  uint32_t n = 0;
  for (const char* p = name.begin; p != name.end; ++p) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10u + static_cast<uint32_t>(*p - '0');
  }
  *index = n;
  return true;
}

// "%04u" of n into the buffer.
void FormatIndexName(uint32_t n, string_t* buffer) {
  // Digits are gathered least significant first, padded with zeros to four, then copied in
  // reverse: 7 becomes "0007" and 12345 stays "12345". Sixteen bytes hold the ten digits of any
  // uint32_t.
  char digits[16];
  uint32_t len = 0;
  do {
    digits[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (len < 4) digits[len++] = '0';
  buffer->clear();
  for (uint32_t i = len; i-- > 0;) buffer->push_back(digits[i]);
}

bool SameName(const string_t& key, JsonNameRange name) noexcept {
  // Lengths are compared first, so memcmp runs only on equal lengths and never on an empty name,
  // whose begin may be null. An empty name matches only an empty key.
  const size_t n = static_cast<size_t>(name.end - name.begin);
  return key.size() == n && (n == 0 || std::memcmp(key.data(), name.begin, n) == 0);
}

// A 256-bit set of bytes.
struct ByteSet {
  // Byte c sits at bit c & 31 of word c >> 5. For example, '"' (34) is word 1, bit 2.
  uint32_t bits[8] = {};
  ByteSet(const char* set, uint32_t n) noexcept {
    for (uint32_t i = 0; i < n; ++i) Add(static_cast<unsigned char>(set[i]));
  }
  void Add(unsigned char c) noexcept { bits[c >> 5] |= 1u << (c & 31); }
  bool Has(unsigned char c) const noexcept { return (bits[c >> 5] >> (c & 31)) & 1u; }
};

}  // namespace

uint32_t IsNodeValue(IJsonValue* value) noexcept {
  // Gives 1 for containers and for null, which stands for an absent value written as null. Gives 0
  // for scalars. The kind argument of CountChildren and GetChildAt is compared against this value.
  return (value == nullptr || value->AsScalar() == nullptr) ? 1u : 0u;
}

void DestroyValue(IJsonValue** slot) noexcept {
  // Destroys the value and clears the slot, so a second call does nothing. A null slot or an empty
  // slot is a no-op.
  if (slot != nullptr && *slot != nullptr) {
    (*slot)->Destroy();
    *slot = nullptr;
  }
}

// --- Scalar -------------------------------------------------------------------

JsonScalar* JsonScalar::Create() { return new JsonScalar(); }

JsonScalar* JsonScalar::Create(const char* text, uint32_t length, bool quoted) {
  JsonScalar* s = new JsonScalar();
  // If copying the text throws, the new scalar is deleted before the exception goes on, so the
  // caller never receives a half-built scalar.
  try {
    s->text.assign(text, length);
  } catch (...) {
    delete s;
    throw;
  }
  s->quoted = quoted;
  return s;
}

void JsonScalar::Destroy() noexcept { delete this; }

// A scalar has no children, so each child operation reports kErrNotSupported.
result_t JsonScalar::AddChild(JsonNameRange, IJsonValue***) noexcept { return kErrNotSupported; }
result_t JsonScalar::RemoveChild(JsonNameRange) noexcept { return kErrNotSupported; }

result_t JsonScalar::FindChild(JsonNameRange, IJsonValue*** slot) noexcept {
  // Outputs are cleared so that a caller that ignores the result does not read a stale slot or
  // count.
  if (slot != nullptr) *slot = nullptr;
  return kErrNotSupported;
}

result_t JsonScalar::CountChildren(uint32_t* count, uint32_t) noexcept {
  if (count != nullptr) *count = 0;
  return kErrNotSupported;
}

result_t JsonScalar::GetChildAt(uint32_t, uint32_t, string_t*, JsonNameRange* name, IJsonValue*** slot) noexcept {
  // Unlike the other scalar child calls, null outputs are rejected first with kErrInvalidArgument.
  if (name == nullptr || slot == nullptr) return kErrInvalidArgument;
  *name = JsonNameRange{nullptr, nullptr};
  *slot = nullptr;
  return kErrNotSupported;
}

// --- List ---------------------------------------------------------------------

JsonList* JsonList::Create() { return new JsonList(); }

JsonList::~JsonList() {
  // Each entry's successor is saved before the entry is deleted. Each stored value is destroyed
  // with it, so the list owns its whole subtree.
  Entry* e = first_;
  while (e != nullptr) {
    Entry* next = e->next;
    if (e->value != nullptr) e->value->Destroy();
    delete e;
    e = next;
  }
}

void JsonList::Destroy() noexcept { delete this; }

IJsonValue** JsonList::Append() {
  // The new entry's value starts null, meaning absent until a caller fills the returned slot.
  Entry* e = new Entry{last_, nullptr, nullptr};
  if (last_ != nullptr) {
    last_->next = e;
  } else {
    first_ = e;
  }
  last_ = e;
  ++count_;
  // Any change to the list's links or count drops the position cache shared by EntryAt and
  // GetChildAt.
  ResetCache();
  return &e->value;
}

void JsonList::VisitSlots(void (*visit)(IJsonValue** slot, void* context), void* context) {
  for (Entry* e = first_; e != nullptr; e = e->next) visit(&e->value, context);
}

JsonList::Entry* JsonList::EntryAt(uint32_t position) noexcept {
  // Positions at or beyond count_ give null.
  if (position >= count_) return nullptr;
  Entry* e;
  uint32_t at;
  // The walk starts at the cached entry when the target is at or after it, otherwise at the head.
  // It switches to walking back from the tail when that is shorter. Example: count 10, cache at 3,
  // target 8: 10-1-8 = 1 is less than 8-3 = 5, so one step back from the tail is taken.
  if (cache_entry_ != nullptr && position >= cache_position_) {
    e = cache_entry_;
    at = cache_position_;
  } else {
    e = first_;
    at = 0;
  }
  // From the end when that is nearer.
  if (count_ - 1 - position < position - at) {
    e = last_;
    for (uint32_t i = count_ - 1; i > position; --i) e = e->prev;
    return e;
  }
  for (; at < position; ++at) e = e->next;
  return e;
}

result_t JsonList::AddChild(JsonNameRange name, IJsonValue*** slot) noexcept {
  if (slot == nullptr) return kErrInvalidArgument;
  uint32_t index;
  if (!ParseIndexName(name, &index)) return kErrInvalidArgument;
  // An existing index returns its slot only while it is empty. An occupied slot gives
  // kErrAlreadyDone and is left untouched.
  if (index < count_) {
    Entry* e = EntryAt(index);
    if (e->value != nullptr) return kErrAlreadyDone;
    *slot = &e->value;
    return kOk;
  }
  // Indices past the end are reached by appending empty entries. Example: count 2 and name "5"
  // append four entries (positions 2 to 5) and return the slot at 5. The gap entries stay null.
  try {
    IJsonValue** last = nullptr;
    while (count_ <= index) {
      last = Append();
      if (count_ == 0) break;  // wrapped: index was 0xFFFFFFFF
    }
    *slot = last;
  } catch (...) {
    return kErrOutOfMemory;
  }
  return kOk;
}

result_t JsonList::RemoveChild(JsonNameRange name) noexcept {
  uint32_t index;
  if (!ParseIndexName(name, &index)) return kErrInvalidArgument;
  // Each link is rewritten through a reference that is first_ or last_ when the entry is at an
  // end. After that, the entry's value is destroyed.
  Entry* e = EntryAt(index);
  if (e == nullptr) return kErrNotFound;
  (e->prev != nullptr ? e->prev->next : first_) = e->next;
  (e->next != nullptr ? e->next->prev : last_) = e->prev;
  --count_;
  ResetCache();
  if (e->value != nullptr) e->value->Destroy();
  delete e;
  return kOk;
}

result_t JsonList::FindChild(JsonNameRange name, IJsonValue*** slot) noexcept {
  // The slot is cleared first, so a bad name or a missing index leaves *slot null.
  if (slot == nullptr) return kErrInvalidArgument;
  *slot = nullptr;
  uint32_t index;
  if (!ParseIndexName(name, &index)) return kErrInvalidArgument;
  Entry* e = EntryAt(index);
  if (e == nullptr) return kErrNotFound;
  *slot = &e->value;
  return kOk;
}

result_t JsonList::CountChildren(uint32_t* count, uint32_t kind) noexcept {
  if (count == nullptr) return kErrInvalidArgument;
  uint32_t n = 0;
  // Only entries whose IsNodeValue equals kind are counted. A kind other than 0 or 1 counts none.
  for (Entry* e = first_; e != nullptr; e = e->next) n += (IsNodeValue(e->value) == kind) ? 1u : 0u;
  *count = n;
  return kOk;
}

result_t JsonList::GetChildAt(uint32_t index, uint32_t kind, string_t* name_buffer, JsonNameRange* name,
                              IJsonValue*** slot) noexcept {
  // The index counts only entries of the given kind. The name written back is the entry's absolute
  // position, formatted by FormatIndexName. It points into name_buffer and stays valid until that
  // buffer changes.
  if (name_buffer == nullptr || name == nullptr || slot == nullptr) return kErrInvalidArgument;
  Entry* e;
  uint32_t position;
  uint32_t seen;
  // The cache is reused when it was left by the same kind and the request is not earlier. Asking
  // for 0, 1, 2 in turn therefore advances one step each time instead of rescanning from the head.
  if (cache_entry_ != nullptr && cache_kind_ == static_cast<int32_t>(kind) && index >= cache_index_) {
    e = cache_entry_;
    position = cache_position_;
    seen = cache_index_;
  } else {
    e = first_;
    position = 0;
    seen = 0;
    // Moves to the first entry of the kind, which is match number 0.
    while (e != nullptr && IsNodeValue(e->value) != kind) {
      e = e->next;
      ++position;
    }
  }
  // `e` is the seen-th entry of the kind (or null).
  while (e != nullptr && seen < index) {
    // Each pass moves to the next entry of the kind. Example: kinds [scalar, node, scalar] with
    // kind 0 and index 1 start at position 0 and step to position 2, which gives the name "0002".
    do {
      e = e->next;
      ++position;
    } while (e != nullptr && IsNodeValue(e->value) != kind);
    ++seen;
  }
  if (e == nullptr) {
    *name = JsonNameRange{nullptr, nullptr};
    *slot = nullptr;
    return kErrNotFound;
  }
  try {
    FormatIndexName(position, name_buffer);
  } catch (...) {
    return kErrOutOfMemory;
  }
  *name = JsonNameRange{name_buffer->data(), name_buffer->data() + name_buffer->size()};
  *slot = &e->value;
  // The cache is updated only after a successful lookup.
  cache_index_ = index;
  cache_position_ = position;
  cache_entry_ = e;
  cache_kind_ = static_cast<int32_t>(kind);
  return kOk;
}

// --- Hash ---------------------------------------------------------------------

JsonHash* JsonHash::Create() { return new JsonHash(); }

JsonHash::~JsonHash() {
  // Destroys every pair's value and then the pair, front to back.
  Pair* p = first_;
  while (p != nullptr) {
    Pair* next = p->next;
    if (p->value != nullptr) p->value->Destroy();
    delete p;
    p = next;
  }
}

void JsonHash::Destroy() noexcept { delete this; }

IJsonValue** JsonHash::Append(const char* key, uint32_t length) {
  // No duplicate check is made. The key is copied into the pair, so the caller may reuse its key
  // buffer, as ParseHash does. The value starts null.
  Pair* p = new Pair{last_, nullptr, string_t(), nullptr};
  try {
    p->key.assign(key, length);
  } catch (...) {
    delete p;
    throw;
  }
  if (last_ != nullptr) {
    last_->next = p;
  } else {
    first_ = p;
  }
  last_ = p;
  return &p->value;
}

void JsonHash::VisitSlots(void (*visit)(IJsonValue** slot, void* context), void* context) {
  for (Pair* p = first_; p != nullptr; p = p->next) visit(&p->value, context);
}

JsonHash::Pair* JsonHash::Find(JsonNameRange name) noexcept {
  // Linear scan in insertion order. With duplicate keys, the earliest pair wins.
  for (Pair* p = first_; p != nullptr; p = p->next) {
    if (SameName(p->key, name)) return p;
  }
  return nullptr;
}

result_t JsonHash::AddChild(JsonNameRange name, IJsonValue*** slot) noexcept {
  if (slot == nullptr) return kErrInvalidArgument;
  // Every call appends a new pair, even when the key exists. FindChild and RemoveChild then reach
  // only the earliest pair with that key. Names longer than 0xFFFFFFF0 bytes are rejected before
  // the length is narrowed to 32 bits.
  const uint64_t n = static_cast<uint64_t>(name.end - name.begin);
  if (n > 0xFFFFFFF0u) return kErrInvalidArgument;
  try {
    *slot = Append(name.begin, static_cast<uint32_t>(n));
  } catch (...) {
    return kErrOutOfMemory;
  }
  return kOk;
}

result_t JsonHash::RemoveChild(JsonNameRange name) noexcept {
  // Only the earliest pair with the name is unlinked and destroyed.
  Pair* p = Find(name);
  if (p == nullptr) return kErrNotFound;
  (p->prev != nullptr ? p->prev->next : first_) = p->next;
  (p->next != nullptr ? p->next->prev : last_) = p->prev;
  if (p->value != nullptr) p->value->Destroy();
  delete p;
  return kOk;
}

result_t JsonHash::FindChild(JsonNameRange name, IJsonValue*** slot) noexcept {
  if (slot == nullptr) return kErrInvalidArgument;
  Pair* p = Find(name);
  *slot = p != nullptr ? &p->value : nullptr;
  return p != nullptr ? kOk : kErrNotFound;
}

result_t JsonHash::CountChildren(uint32_t* count, uint32_t kind) noexcept {
  if (count == nullptr) return kErrInvalidArgument;
  uint32_t n = 0;
  for (Pair* p = first_; p != nullptr; p = p->next) n += (IsNodeValue(p->value) == kind) ? 1u : 0u;
  *count = n;
  return kOk;
}

result_t JsonHash::GetChildAt(uint32_t index, uint32_t kind, string_t* name_buffer, JsonNameRange* name,
                              IJsonValue*** slot) noexcept {
  // Scans from the head on every call, with no cache. The name points into the pair's own key and
  // stays valid while the pair lives.
  if (name_buffer == nullptr || name == nullptr || slot == nullptr) return kErrInvalidArgument;
  uint32_t seen = 0;
  for (Pair* p = first_; p != nullptr; p = p->next) {
    if (IsNodeValue(p->value) != kind) continue;
    if (seen++ == index) {
      *name = JsonNameRange{p->key.data(), p->key.data() + p->key.size()};
      *slot = &p->value;
      return kOk;
    }
  }
  *name = JsonNameRange{nullptr, nullptr};
  *slot = nullptr;
  return kErrNotFound;
}

// --- Range input --------------------------------------------------------------

result_t JsonInputRange::GetChar(char* c) noexcept {
  // At the end of the range, GetChar and PeekChar give kErrInvalidState and leave *c unchanged.
  if (range_->current == range_->end) return kErrInvalidState;
  *c = *range_->current++;
  return kOk;
}

result_t JsonInputRange::PeekChar(char* c) noexcept {
  if (range_->current == range_->end) return kErrInvalidState;
  *c = *range_->current;
  return kOk;
}

result_t JsonInputRange::SkipChars(const char* set, uint32_t set_length) noexcept {
  // Stops at the first byte outside the set or at the end. Skipping never fails.
  const char* p = range_->current;
  const char* const end = range_->end;
  while (p != end && std::memchr(set, *p, set_length) != nullptr) ++p;
  range_->current = p;
  return kOk;
}

result_t JsonInputRange::ReadUntil(string_t* target, bool include_delimiter, bool allow_line_controls,
                                   const char* set, uint32_t set_length) noexcept {
  // Returns kOk when a delimiter is found and 1 when the range runs out first. In both cases the
  // bytes read are appended and consumed, so a caller can refill and call again.
  const ByteSet delimiters(set, set_length);
  const char* const start = range_->current;
  const char* const end = range_->end;
  const char* p = start;
  // After a backslash, a following '\\' or '"' is not taken as a delimiter. escape_ carries this
  // across calls, so a backslash at the end of one chunk still shields the first byte of the next.
  bool escape = escape_;
  result_t result = 1;
  for (; p != end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    // A control byte fails at once, before anything is appended or the position moves. Tab,
    // newline and carriage return are allowed only for bare tokens.
    if (c < 0x20 && !(allow_line_controls && (c == '\t' || c == '\n' || c == '\r'))) return kErrMediaError;
    if (escape && (c == '\\' || c == '"')) {
      escape = false;
      continue;
    }
    if (delimiters.Has(c)) {
      escape = false;
      result = kOk;
      break;
    }
    escape = c == '\\';
  }
  const char* stop = p;
  // With include_delimiter, the delimiter is consumed and appended. Without it, the delimiter
  // stays for the caller: a bare token leaves its ',' or ']' for the list parser.
  if (result == kOk && include_delimiter) ++stop;
  try {
    target->append(start, static_cast<uint32_t>(stop - start));
  } catch (...) {
    return kErrOutOfMemory;
  }
  escape_ = escape;
  range_->current = stop;
  return result;
}

result_t JsonInputRange::ExpectLiteral(const char* literal, uint32_t length) noexcept {
  // A mismatch, or too few bytes left, consumes nothing.
  if (static_cast<size_t>(range_->end - range_->current) < length ||
      std::memcmp(range_->current, literal, length) != 0) {
    return kErrNotFound;
  }
  range_->current += length;
  return kOk;
}

// --- Stream input -------------------------------------------------------------

result_t JsonInputIO::Fill() noexcept {
  // Reads from the stream only when the buffered range is empty. At the end of the stream it
  // returns 1 with an empty range. A reported size larger than the buffer is refused.
  if (range_.current != range_.end) return kOk;
  uint32_t read = 0;
  const result_t r = stream_->Read(reinterpret_cast<uint8_t*>(buffer_), sizeof(buffer_), &read);
  if (oxa::Failed(r)) return r;
  if (read > sizeof(buffer_)) return kErrUnexpected;
  range_.current = buffer_;
  range_.end = buffer_ + read;
  return read == 0 ? 1 : kOk;
}

result_t JsonInputIO::GetChar(char* c) noexcept {
  const result_t r = Fill();
  if (oxa::Failed(r)) return r;
  return reader_.GetChar(c);
}

result_t JsonInputIO::PeekChar(char* c) noexcept {
  const result_t r = Fill();
  if (oxa::Failed(r)) return r;
  return reader_.PeekChar(c);
}

result_t JsonInputIO::SkipChars(const char* set, uint32_t set_length) noexcept {
  for (;;) {
    const result_t r = Fill();
    // The end of the stream counts as success for skipping. The loop goes on only while every
    // buffered byte was in the set.
    if (r != kOk) return oxa::Failed(r) ? r : kOk;
    static_cast<void>(reader_.SkipChars(set, set_length));
    if (range_.current != range_.end) return kOk;
  }
}

result_t JsonInputIO::ReadUntil(string_t* target, bool include_delimiter, bool allow_line_controls,
                                const char* set, uint32_t set_length) noexcept {
  for (;;) {
    // Refills until a delimiter is found, so one token may span several buffers. The end of the
    // stream gives 1.
    const result_t f = Fill();
    if (oxa::Failed(f)) return f;
    if (f == 1) return 1;
    const result_t r = reader_.ReadUntil(target, include_delimiter, allow_line_controls, set, set_length);
    if (r != 1) return r;
  }
}

result_t JsonInputIO::ExpectLiteral(const char* literal, uint32_t length) noexcept {
  // Matches only against bytes already buffered. A mismatch and the end of the stream both give
  // kErrUnexpected.
  const result_t f = Fill();
  if (oxa::Failed(f)) return f;
  return reader_.ExpectLiteral(literal, length) == kOk ? kOk : kErrUnexpected;
}

// --- Output -------------------------------------------------------------------

template <>
uint32_t JsonOutput<string_t>::PutChars(const char* text, uint32_t count) noexcept {
  // Returns 0 on an allocation failure, and Put then marks the output failed.
  try {
    target_->append(text, count);
  } catch (...) {
    return 0;
  }
  return count;
}

template <>
uint32_t JsonOutput<string_t>::PutRepeated(uint32_t count, char c) noexcept {
  try {
    target_->append_fill(count, static_cast<unsigned char>(c));
  } catch (...) {
    return 0;
  }
  return count;
}

template <>
uint32_t JsonOutput<string_t>::PutWideChars(const char16_t* text, uint32_t count) noexcept {
  // Each UTF-16 unit is narrowed with wctob. Writing stops at the first unit with no single-byte
  // form, and the count written so far is returned.
  uint32_t n = 0;
  try {
    for (; n < count; ++n) {
      const int b = std::wctob(static_cast<wint_t>(text[n]));
      if (b == EOF) break;
      target_->push_back(static_cast<char>(b));
    }
  } catch (...) {
  }
  return n;
}

template <>
uint32_t JsonOutput<string_t>::PutRepeatedWide(uint32_t count, char16_t c) noexcept {
  // Writes one unit at a time, so the count stops at the first failure.
  uint32_t n = 0;
  while (n < count && PutWideChars(&c, 1) == 1) ++n;
  return n;
}

namespace {
// One narrow byte as one UTF-16 unit through the current locale; false
// when the byte does not convert alone.
bool NarrowToUnit(char c, char16_t* unit) noexcept {
  // NUL and ASCII convert directly without the locale. Any other byte must convert alone with a
  // fresh state: a byte that only starts a multibyte sequence makes mbrtowc return (size_t)-2,
  // which fails.
  if (c == '\0') {
    *unit = 0;
    return true;
  }
  if (static_cast<unsigned char>(c) < 0x80) {
    *unit = static_cast<unsigned char>(c);
    return true;
  }
  std::mbstate_t state{};
  wchar_t wc = 0;
  if (std::mbrtowc(&wc, &c, 1, &state) != 1 || static_cast<uint32_t>(wc) > 0xFFFF) return false;
  *unit = static_cast<char16_t>(wc);
  return true;
}
}  // namespace

template <>
uint32_t JsonOutput<u16string_t>::PutChars(const char* text, uint32_t count) noexcept {
  // Stops at the first byte that does not convert alone and returns the number of units appended.
  uint32_t n = 0;
  try {
    for (; n < count; ++n) {
      char16_t unit;
      if (!NarrowToUnit(text[n], &unit)) break;
      target_->push_back(unit);
    }
  } catch (...) {
  }
  return n;
}

template <>
uint32_t JsonOutput<u16string_t>::PutRepeated(uint32_t count, char c) noexcept {
  char16_t unit;
  // The byte is converted once, then repeated as a unit.
  if (!NarrowToUnit(c, &unit)) return 0;
  try {
    target_->append_fill(count, unit);
  } catch (...) {
    return 0;
  }
  return count;
}

template <>
uint32_t JsonOutput<u16string_t>::PutWideChars(const char16_t* text, uint32_t count) noexcept {
  try {
    target_->append(text, count);
  } catch (...) {
    return 0;
  }
  return count;
}

template <>
uint32_t JsonOutput<u16string_t>::PutRepeatedWide(uint32_t count, char16_t c) noexcept {
  try {
    target_->append_fill(count, c);
  } catch (...) {
    return 0;
  }
  return count;
}

// Explicit instantiations for the narrow and UTF-16 string targets.
template class JsonOutput<string_t>;
template class JsonOutput<u16string_t>;

// --- Writer -------------------------------------------------------------------

namespace {

inline void Put(IJsonOutput& out, char c) noexcept {
  // A short write marks the output failed instead of returning an error. The writer keeps going
  // and checks ok() once at the end.
  if (out.PutChar(c) != 1) out.SetFailed();
}
inline void Put(IJsonOutput& out, const char* text, uint32_t n) noexcept {
  if (n != 0 && out.PutChars(text, n) != n) out.SetFailed();
}
inline void PutSpaces(IJsonOutput& out, int32_t n) noexcept {
  if (n > 0 && out.PutRepeated(static_cast<uint32_t>(n), ' ') != static_cast<uint32_t>(n)) out.SetFailed();
}

// Writes a list or a hash; `Each` calls its visitor with each entry's
// (key or null, value) and stops when the visitor answers a failure.
template <class Walk>
result_t WriteContainer(IJsonOutput& out, bool new_line_first, int32_t indent, const JsonFormat& format,
                        char open, char close, Walk&& walk) noexcept {
  // There are three layouts. With valueIndent >= 0, the bracket may start on its own line and is
  // followed by a newline. With indentStep < 0, the output is compact with no spaces. Otherwise a
  // space follows the bracket.
  if (format.valueIndent >= 0) {
    if (new_line_first) {
      Put(out, '\n');
      PutSpaces(out, indent);
    }
    Put(out, open);
    Put(out, '\n');
  } else if (format.indentStep < 0) {
    Put(out, open);
  } else {
    const char text[2] = {open, ' '};
    Put(out, text, 2);
  }
  // In compact mode the indent never grows, so it stays 0 from the top down.
  const int32_t element_indent = format.indentStep < 0 ? indent : indent + format.indentStep;
  bool first = true;
  result_t result = kOk;
  // Called before each entry. Example, compact at the top: element_indent is 0 and indentStep is
  // negative, so entries are separated by ',' alone and a two-entry list comes out as "[1,2]".
  const auto before_entry = [&]() noexcept {
    if (first) {
      PutSpaces(out, element_indent);
      first = false;
      return;
    }
    Put(out, ',');
    if (element_indent != 0) {
      Put(out, '\n');
      PutSpaces(out, element_indent);
    } else if (format.indentStep >= 0) {
      Put(out, ' ');
    }
  };
  result = walk(before_entry, element_indent);
  // The closing bracket is written only when every entry was written.
  if (oxa::Succeeded(result)) {
    if (format.valueIndent >= 0) {
      Put(out, '\n');
      PutSpaces(out, indent);
      Put(out, close);
    } else if (format.indentStep < 0) {
      Put(out, close);
    } else {
      const char text[2] = {' ', close};
      Put(out, text, 2);
    }
  }
  if (oxa::Failed(result)) return result;
  // A failure from an entry wins. Otherwise a failed output is reported as kErrOutOfMemory.
  return out.ok() ? kOk : kErrOutOfMemory;
}

// The code point of a surrogate in the three-byte form the reader gives a
// lone "\uD800".."\uDFFF" escape (ED A0..BF 80..BF); 0 for anything else.
uint32_t EncodedSurrogate(const char* p, const char* end) noexcept {
  // Example: ED A0 80 gives 0xD000 | (0x20 << 6) | 0 = 0xD800, and ED BF BF gives 0xDFFF.
  if (end - p < 3) return 0;
  const auto b0 = static_cast<unsigned char>(p[0]), b1 = static_cast<unsigned char>(p[1]),
             b2 = static_cast<unsigned char>(p[2]);
  if (b0 != 0xED || b1 < 0xA0 || b1 > 0xBF || (b2 & 0xC0) != 0x80) return 0;
  return 0xD000u | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
}

}  // namespace

void WriteEscaped(IJsonOutput& out, const char* text, uint32_t length) noexcept {
  static const char kHex[] = "0123456789ABCDEF";
  const char* const end = text + length;
  // run marks where the current stretch of bytes that need no escape began. Such stretches go out
  // in one Put.
  uint32_t run = 0;
  for (uint32_t i = 0; i < length;) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char escape = 0;
    uint32_t code = c;
    uint32_t used = 1;
    switch (c) {
      case 0x08: escape = 'b'; break;
      case 0x09: escape = 't'; break;
      case 0x0A: escape = 'n'; break;
      case 0x0C: escape = 'f'; break;
      case 0x0D: escape = 'r'; break;
      case '"': escape = '"'; break;
      // '/' is written escaped, as "\/".
      case '/': escape = '/'; break;
      case '\\': escape = '\\'; break;
      default:
        if (c >= 0x80) {
          // A surrogate has no UTF-8 form: it goes out as its escape, so
          // that a pair read as two escapes is written as two escapes.
          code = EncodedSurrogate(text + i, end);
          // Bytes of 0x80 and above that are not an encoded surrogate pass through unchanged.
          if (code == 0) {
            ++i;
            continue;
          }
          used = 3;
        } else if (c >= 0x20) {
          ++i;
          continue;
        }
        break;
    }
    // The pending unescaped stretch is flushed before the escape, which keeps the bytes in order.
    Put(out, text + run, i - run);
    i += used;
    run = i;
    if (escape != 0) {
      const char seq[2] = {'\\', escape};
      Put(out, seq, 2);
    } else {
      const char seq[6] = {'\\', 'u', kHex[code >> 12], kHex[(code >> 8) & 15], kHex[(code >> 4) & 15],
                           kHex[code & 15]};
      Put(out, seq, 6);
    }
  }
  // Writes the tail after the last escape, or the whole text when nothing needed escaping.
  Put(out, text + run, length - run);
}

result_t JsonScalar::WriteTo(IJsonOutput& out, bool, int32_t, const JsonFormat&) noexcept {
  // Quoted text is escaped between quotes. Bare text, such as a number or literal, goes out
  // exactly as stored.
  if (quoted) {
    Put(out, '"');
    WriteEscaped(out, text.data(), text.size());
    Put(out, '"');
  } else {
    // Empty bare text would write no token at all, leaving a separator with nothing after it, so
    // it is refused.
    if (text.empty()) return kErrInvalidState;
    Put(out, text.data(), text.size());
  }
  return out.ok() ? kOk : kErrOutOfMemory;
}

result_t JsonList::WriteTo(IJsonOutput& out, bool new_line_first, int32_t indent, const JsonFormat& format) noexcept {
  return WriteContainer(out, new_line_first, indent, format, '[', ']',
                        [&](auto&& before_entry, int32_t element_indent) noexcept -> result_t {
                          // The loop stops as soon as the output has failed.
                          for (Entry* e = first_; e != nullptr && out.ok(); e = e->next) {
                            // The tree is linked nodes: fetch the next while this one is written.
                            if (e->next != nullptr) __builtin_prefetch(e->next);
                            if (e->value != nullptr) __builtin_prefetch(e->value);
                            before_entry();
                            // An absent value is written as null.
                            if (e->value != nullptr) {
                              const result_t r = e->value->WriteTo(out, false, element_indent, format);
                              if (oxa::Failed(r)) return r;
                            } else {
                              Put(out, "null", 4);
                            }
                          }
                          return kOk;
                        });
}

result_t JsonHash::WriteTo(IJsonOutput& out, bool new_line_first, int32_t indent, const JsonFormat& format) noexcept {
  return WriteContainer(out, new_line_first, indent, format, '{', '}',
                        [&](auto&& before_entry, int32_t element_indent) noexcept -> result_t {
                          // Values inside a hash are indented valueIndent further than their keys
                          // when valueIndent >= 0.
                          const int32_t value_indent =
                              format.valueIndent >= 0 ? element_indent + format.valueIndent : element_indent;
                          bool first = true;
                          for (Pair* p = first_; p != nullptr && out.ok(); p = p->next) {
                            if (p->next != nullptr) __builtin_prefetch(p->next);
                            if (p->value != nullptr) __builtin_prefetch(p->value);
                            before_entry();
                            Put(out, '"');
                            WriteEscaped(out, p->key.data(), p->key.size());
                            Put(out, '"');
                            // The separator is ':' or "=>". Each is padded with spaces except in
                            // compact mode.
                            if (format.arrow) {
                              format.indentStep < 0 ? Put(out, "=>", 2) : Put(out, " => ", 4);
                            } else {
                              format.indentStep < 0 ? Put(out, ':') : Put(out, ": ", 2);
                            }
                            if (p->value != nullptr) {
                              // Every value after the first is told to start on a new line. Only
                              // containers act on this, and only when valueIndent >= 0.
                              const result_t r = p->value->WriteTo(out, !first, value_indent, format);
                              if (oxa::Failed(r)) return r;
                            } else {
                              Put(out, "null", 4);
                            }
                            first = false;
                          }
                          return kOk;
                        });
}

namespace {

// Gathers the writer's many small pieces into blocks, so that the target
// sees a few large appends instead of one call per bracket and comma. The
// target receives the same characters in the same order; after it takes
// fewer than offered, nothing more is sent and the output is failed.
class BlockOutput final : public IJsonOutput {
 public:
  // Wraps the output given to WriteDocument and is drained by it once the tree is written.
  explicit BlockOutput(IJsonOutput& target) noexcept : target_(target) {}

  uint32_t PutChar(char c) noexcept override {
    // When the block is full it is drained first. A failed drain refuses the character.
    if (used_ == kBlock && !Drain()) return 0;
    block_[used_++] = c;
    return 1;
  }
  uint32_t PutChars(const char* text, uint32_t count) noexcept override {
    // Text that does not fit drains the block first. Text of a full block or more then bypasses
    // the block. Example: with 16000 bytes gathered, a 500-byte piece forces a drain and is then
    // copied into the emptied block.
    if (count > kBlock - used_) {
      if (!Drain()) return 0;
      if (count >= kBlock) return Pass(target_.PutChars(text, count), count);
    }
    std::memcpy(block_ + used_, text, count);
    used_ += count;
    return count;
  }
  // Fills in block-sized pieces, draining between them. A failed drain returns how many characters
  // were placed.
  uint32_t PutRepeated(uint32_t count, char c) noexcept override {
    uint32_t done = 0;
    while (done < count) {
      if (used_ == kBlock && !Drain()) return done;
      const uint32_t n = std::min(count - done, kBlock - used_);
      std::memset(block_ + used_, c, n);
      used_ += n;
      done += n;
    }
    return count;
  }
  uint32_t PutWideChar(char16_t c) noexcept override {
    // Wide writes always drain the block first, so narrow characters gathered earlier reach the
    // target before them.
    if (!Drain()) return 0;
    return Pass(target_.PutWideChar(c), 1);
  }
  uint32_t PutRepeatedWide(uint32_t count, char16_t c) noexcept override {
    if (!Drain()) return 0;
    return Pass(target_.PutRepeatedWide(count, c), count);
  }
  uint32_t PutWideChars(const char16_t* text, uint32_t count) noexcept override {
    if (!Drain()) return 0;
    return Pass(target_.PutWideChars(text, count), count);
  }
  // Failure is reported when either this wrapper or its target has failed.
  bool ok() const noexcept override { return ok_ && target_.ok(); }
  void SetFailed() noexcept override {
    ok_ = false;
    target_.SetFailed();
  }

  // Hands the gathered characters to the target.
  bool Drain() noexcept {
    // used_ is cleared before handing over, so a failed drain never resends the same bytes.
    if (used_ == 0) return ok_;
    const uint32_t n = used_;
    used_ = 0;
    return ok_ && Pass(target_.PutChars(block_, n), n) == n;
  }

 private:
  // Each block holds 16 KiB.
  static constexpr uint32_t kBlock = 16 * 1024;

  uint32_t Pass(uint32_t put, uint32_t asked) noexcept {
    // Any short write from the target fails this wrapper and the target.
    if (put != asked) SetFailed();
    return put;
  }

  IJsonOutput& target_;
  bool ok_ = true;
  uint32_t used_ = 0;
  char block_[kBlock];
};

}  // namespace

result_t WriteDocument(IJsonValue* root, IJsonOutput& output, const JsonFormat& format) noexcept {
  // The block is drained even when writing failed, so whatever was produced reaches the output.
  // The write's own failure is still reported first.
  if (root == nullptr) return kErrInvalidArgument;
  BlockOutput blocks(output);
  const result_t r = root->WriteTo(blocks, false, 0, format);
  const bool drained = blocks.Drain();
  if (oxa::Failed(r)) return r;
  return drained && output.ok() ? kOk : kErrOutOfMemory;
}

// --- Parser -------------------------------------------------------------------

namespace {

int HexValue(char c) noexcept {
  // Accepts both letter cases. -1 means the character is not a hex digit.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p; -1 when one is not a hex digit.
int32_t Hex4(const char* p) noexcept {
  // Reads exactly four bytes. The caller must have checked that they exist.
  int32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = HexValue(p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

uint32_t PutUtf8(uint32_t cp, char* out) noexcept {
  // Examples: 0xE9 gives C3 A9, and 0x1F600 gives F0 9F 98 80. A lone surrogate such as 0xD800
  // takes the three-byte branch and gives ED A0 80.
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Decodes target[from, size) in place. 0 when the closing quote was found
// (the target is cut there), 1 when the text ends without one, else a
// failure. `*next` receives where decoding stopped.
result_t DecodeQuoted(string_t* target, uint32_t from, uint32_t* next) noexcept {
  char* const data = target->data();
  const uint32_t size = target->size();
  uint32_t in = from;
  uint32_t out = from;
  // Fast path: nothing to decode up to the quote.
  while (in < size && data[in] != '"' && data[in] != '\\') ++in;
  // Bytes before the first quote or backslash are already in place.
  out = in;
  while (in < size) {
    const char c = data[in];
    // The first unescaped quote ends the string. Resizing drops it and anything after it.
    if (c == '"') {
      target->resize(out);
      *next = out;
      return kOk;
    }
    if (c != '\\') {
      data[out++] = c;
      ++in;
      continue;
    }
    if (in + 1 >= size) break;  // needs more text
    const char e = data[in + 1];
    if (e == '"' && in + 2 == size) return kErrMediaError;  // backslash right before the final quote
    switch (e) {
      case '"':
      case '/':
      case '\\': data[out++] = e; break;
      case 'b': data[out++] = '\x08'; break;
      case 'f': data[out++] = '\x0C'; break;
      case 'n': data[out++] = '\x0A'; break;
      case 'r': data[out++] = '\x0D'; break;
      case 't': data[out++] = '\x09'; break;
      case 'u': {
        // Four hex digits and at least the closing quote after them.
        if (size - in - 1 < 6) return kErrUnexpected;
        const int32_t unit = Hex4(data + in + 2);
        if (unit < 0) return kErrUnexpected;
        uint32_t cp = static_cast<uint32_t>(unit);
        // A high surrogate escape directly followed by a low one is one
        // code point; anything else keeps its own three-byte sequence.
        if (cp >= 0xD800 && cp <= 0xDBFF && size - in >= 13 && data[in + 6] == '\\' && data[in + 7] == 'u') {
          const int32_t low = Hex4(data + in + 8);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
            in += 6;
          }
        }
        out += PutUtf8(cp, data + out);
        in += 6;
        continue;
      }
      // Any other escape letter, such as "\x", fails.
      default: return kErrMediaError;
    }
    in += 2;
  }
  // Keep the undecoded tail for the next read.
  std::memmove(data + out, data + in, size - in);
  // The decoded prefix is followed by the undecoded tail, and *next marks where decoding resumes.
  target->resize(out + (size - in));
  *next = out;
  return 1;
}

template <class Input>
result_t ReadQuotedString(Input& in, string_t* target) {
  // The caller has already consumed the opening quote.
  target->clear();
  uint32_t decode_from = 0;
  static const char kQuote[] = "\"";
  for (;;) {
    // Reads through the next unescaped quote, including it, so DecodeQuoted can find the end.
    const result_t r = in.ReadUntil(target, true, false, kQuote, 1);
    if (oxa::Failed(r)) return r;
    // The input ended before a closing quote.
    if (r == 1) return kErrMediaError;
    uint32_t next = 0;
    const result_t d = DecodeQuoted(target, decode_from, &next);
    // On 1, more text is read and decoding resumes at next, so bytes already decoded are not
    // decoded twice.
    if (d != 1) return d;
    decode_from = next;
  }
}

template <class Input>
result_t ParseValueT(Input& in, IJsonValue** slot, uint32_t depth);

template <class Input>
result_t ParseList(Input& in, IJsonValue** slot, uint32_t depth) {
  // The list is stored in the slot before any child is parsed, so on failure the partial tree is
  // reachable and ParseTop can destroy it.
  JsonList* list = JsonList::Create();
  *slot = list;
  // Each nesting level adds 2 to the depth. The sum is kept in 16 bits, like the check in
  // ParseValueT.
  const uint32_t inner = static_cast<uint16_t>(depth + 2);
  if (inner == kJsonMaxDepth + 1) return kErrMediaError;
  for (;;) {
    result_t r = in.SkipChars(kBlanks, kBlankCount);
    if (oxa::Failed(r)) return r;
    char c;
    r = in.PeekChar(&c);
    if (oxa::Failed(r)) return r;
    // A ']' is only peeked, so an empty list, or a ']' right after a comma, appends no entry.
    if (c != ']') {
      IJsonValue** entry = list->Append();
      r = ParseValueT(in, entry, inner);
      if (oxa::Failed(r)) return r;
    }
    // ParseValueT has already skipped blanks after the entry, so the next character must be ',' or
    // ']'.
    r = in.GetChar(&c);
    if (oxa::Failed(r)) return r;
    if (c == ']') return kOk;
    if (c != ',') return kErrMediaError;
  }
}

template <class Input>
result_t ParseHash(Input& in, IJsonValue** slot, uint32_t depth, string_t* key) {
  JsonHash* hash = JsonHash::Create();
  *slot = hash;
  const uint32_t inner = static_cast<uint16_t>(depth + 2);
  if (inner == kJsonMaxDepth + 1) return kErrMediaError;
  for (;;) {
    result_t r = in.SkipChars(kBlanks, kBlankCount);
    if (oxa::Failed(r)) return r;
    char c;
    r = in.GetChar(&c);
    if (oxa::Failed(r)) return r;
    if (c == '}') return kOk;
    if (c != '"') return kErrMediaError;
    // The same key buffer is reused for every key of this hash. Append copies each key before the
    // next one is read.
    r = ReadQuotedString(in, key);
    if (oxa::Failed(r)) return r;
    r = in.SkipChars(kBlanks, kBlankCount);
    if (oxa::Failed(r)) return r;
    r = in.ExpectLiteral(":", 1);
    if (oxa::Failed(r)) return r;
    r = in.SkipChars(kBlanks, kBlankCount);
    if (oxa::Failed(r)) return r;
    // Appended even when the key already exists, so duplicate keys are kept in input order.
    IJsonValue** value = hash->Append(key->data(), key->size());
    r = ParseValueT(in, value, inner);
    if (oxa::Failed(r)) return r;
    r = in.GetChar(&c);
    if (oxa::Failed(r)) return r;
    if (c == '}') return kOk;
    if (c != ',') return kErrMediaError;
  }
}

template <class Input>
result_t ParseValueT(Input& in, IJsonValue** slot, uint32_t depth) {
  // A value at depth d is accepted only while d + 1 stays within kJsonMaxDepth.
  if (static_cast<uint16_t>(depth + 1) > kJsonMaxDepth) return kErrMediaError;
  result_t r = in.SkipChars(kBlanks, kBlankCount);
  char c = 0;
  if (oxa::Succeeded(r)) r = in.GetChar(&c);
  if (oxa::Succeeded(r)) {
    switch (c) {
      case '"': {
        JsonScalar* s = JsonScalar::Create();
        *slot = s;
        r = ReadQuotedString(in, &s->text);
        break;
      }
      case ',':
      case ':':
      case '=':
      case '>':
      case ']':
      // Punctuation that cannot start a value.
      case '}': r = kErrMediaError; break;
      case '[': r = ParseList(in, slot, depth); break;
      case '{': {
        string_t key;
        r = ParseHash(in, slot, depth, &key);
        break;
      }
      default: {
        string_t token;
        // The first character was already consumed, so it starts the token. The content is not
        // checked: "true", "12e3" or any other run up to a terminator is kept as written.
        token.push_back(c);
        r = in.ReadUntil(&token, false, true, kTokenEnd, kTokenEndCount);
        if (oxa::Failed(r)) break;
        // A token ended by the end of input (result 1) is still complete.
        r = kOk;
        // null leaves the slot untouched, so the entry stays absent and is written back as null.
        if (token.size() == 4 && std::memcmp(token.data(), "null", 4) == 0) break;
        JsonScalar* s = JsonScalar::Create();
        s->text = std::move(token);
        s->quoted = false;
        *slot = s;
        break;
      }
    }
  }
  // Blanks after the value are skipped even after a failure, but an earlier failure keeps
  // priority.
  const result_t skip = in.SkipChars(kBlanks, kBlankCount);
  if (oxa::Succeeded(r) && oxa::Failed(skip)) r = skip;
  return r;
}

template <class Input>
result_t ParseTop(Input& in, IJsonValue** root) noexcept {
  IJsonValue* value = nullptr;
  result_t r;
  try {
    r = ParseValueT(in, &value, 0);
  } catch (...) {
    r = oxa::CurrentExceptionToResultCode();
  }
  // The top value must be a list or a hash. A scalar or null document gives kErrUnexpected.
  if (oxa::Succeeded(r) && (value == nullptr || value->AsScalar() != nullptr)) r = kErrUnexpected;
  if (oxa::Failed(r)) {
    // On any failure the partial tree is destroyed, and *root is not written.
    DestroyValue(&value);
    return r;
  }
  *root = value;
  return kOk;
}

}  // namespace

result_t ParseValue(IJsonInput& input, IJsonValue** slot, uint32_t depth) noexcept {
  // Unlike ParseTop, a failure leaves whatever was already built in *slot, and the caller must
  // destroy it.
  if (slot == nullptr) return kErrInvalidArgument;
  try {
    return ParseValueT(input, slot, depth);
  } catch (...) {
    return oxa::CurrentExceptionToResultCode();
  }
}

result_t ParseDocument(oxa::IIO* stream, IJsonValue** root) noexcept {
  // *root is cleared first, so it is null on every failure after the argument checks. Parsing
  // stops after the top value and its trailing blanks. Bytes after that are not checked.
  if (stream == nullptr || root == nullptr) return kErrInvalidArgument;
  *root = nullptr;
  JsonInputIO in(stream);
  return ParseTop(in, root);
}

result_t ParseDocument(const char* data, uint32_t size, IJsonValue** root) noexcept {
  // An empty document may be given as a null pointer with size 0.
  if ((data == nullptr && size != 0) || root == nullptr) return kErrInvalidArgument;
  *root = nullptr;
  JsonByteRange range{data, data + size};
  JsonInputRange in(&range);
  IJsonValue* value = nullptr;
  const result_t r = ParseTop(in, &value);
  if (oxa::Failed(r)) return r;
  // Anything other than blanks after the top value makes the whole document fail, and the parsed
  // tree is destroyed.
  if (!in.AtEnd()) {
    value->Destroy();
    return kErrInvalidArgument;
  }
  *root = value;
  return kOk;
}

// --- Numbers ------------------------------------------------------------------

namespace {
// A single classic locale shared by the number helpers. A function-local static is built once even
// when first reached from several threads.
const std::locale& ClassicLocale() {
  static const std::locale classic = std::locale::classic();
  return classic;
}
// Constructed at start-up so the first use on any thread finds it ready.
[[maybe_unused]] const std::locale& g_classic_at_startup = ClassicLocale();
}  // namespace

bool ParseDouble(const char* text, double* value) {
  std::istringstream stream{std::string(text)};
  // The classic locale makes '.' the decimal point whatever the global locale is. Example: "2.5e3"
  // reads as 2500. text must end with a NUL.
  stream.imbue(ClassicLocale());
  double v = 0;
  stream >> v;
  // Fails when no number could be read, and *value is then unchanged.
  if (stream.fail()) return false;
  *value = v;
  return true;
}

string_t FormatDouble(double value) {
  std::ostringstream stream;
  stream.imbue(ClassicLocale());
  // Scientific notation with 16 digits after the point gives 17 significant digits, enough to read
  // back the same double. Example: 0.1 becomes "1.0000000000000001e-01".
  stream.setf(std::ios::scientific, std::ios::floatfield);
  stream.precision(16);
  stream << value;
  const std::string s = stream.str();
  return string_t(s.data(), static_cast<uint32_t>(s.size()));
}

}  // namespace services
