// Filter objects: immutable leaves (string, wildcard pattern, number, number
// range, negation) and mutable "or"/"and"/"hr" sequences, all created through
// one factory. Every filter renders itself as text and as a 16-byte content
// digest. All are framework objects (counted references).
//
// Thread-safety: leaves and finished sequences may be read (matched, printed,
// hashed, enumerated) from several threads at once; the first digest is
// published atomically and enumerators are handed out atomically. Changing a sequence (Add, Replace) must not overlap any other
// use of it.
#pragma once

#include <cstdint>
#include <vector>

#include "oxa/object.h"
#include "oxa/types/string.h"

namespace updater {
namespace filtering {

using oxa::types::u16string_t;

// Filter type codes; 5 to 8 double as the expression language's operators.
enum FilterType : uint32_t {
  kFilterString = 1,
  kFilterRange = 2,
  kFilterRegexp = 3,
  kFilterNumber = 4,
  kFilterOr = 5,
  kFilterAnd = 6,
  kFilterHr = 7,
  kFilterNegate = 8,
};

// Inclusive bounds; the bound of an unbounded end is 0 and ignored.
struct Range {
  bool lowUnbounded = false;
  int32_t low = 0;
  bool highUnbounded = false;
  int32_t high = 0;
  friend bool operator==(const Range& a, const Range& b) {
    return a.lowUnbounded == b.lowUnbounded && a.low == b.low &&
           a.highUnbounded == b.highUnbounded && a.high == b.high;
  }
};

class IFilter : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x5093614Bu;
  virtual void GetType(uint32_t& type) = 0;
  [[nodiscard]] virtual oxa::result_t ToString(u16string_t& text) = 0;
  // `digest` receives the 16 digest bytes.
  [[nodiscard]] virtual oxa::result_t GetHash(std::vector<uint8_t>& digest) = 0;

 protected:
  ~IFilter() = default;
};

class IFilterString : public IFilter {
 public:
  static constexpr oxa::iid_t kIid = 0x9B967337u;
  [[nodiscard]] virtual oxa::result_t GetValue(u16string_t& value) = 0;
  // Read-only view of the stored text, valid while the filter lives.
  virtual void GetView(const char16_t*& begin, const char16_t*& end) = 0;

 protected:
  ~IFilterString() = default;
};

class IFilterRegexp : public IFilter {
 public:
  static constexpr oxa::iid_t kIid = 0xFCDC7079u;
  [[nodiscard]] virtual oxa::result_t GetValue(u16string_t& pattern) = 0;
  // 0 when the text matches the wildcard pattern, kErrNotFound otherwise.
  [[nodiscard]] virtual oxa::result_t MatchText(const char16_t* text, uint32_t length) = 0;

 protected:
  ~IFilterRegexp() = default;
};

class IFilterRange : public IFilter {
 public:
  static constexpr oxa::iid_t kIid = 0xBB11D78Eu;
  [[nodiscard]] virtual oxa::result_t GetValue(Range& value) = 0;

 protected:
  ~IFilterRange() = default;
};

class IFilterNumber : public IFilter {
 public:
  static constexpr oxa::iid_t kIid = 0x93B8DECAu;
  [[nodiscard]] virtual oxa::result_t GetValue(int32_t& value) = 0;

 protected:
  ~IFilterNumber() = default;
};

class IFilterNegate : public IFilter {
 public:
  static constexpr oxa::iid_t kIid = 0x4EA9B1A2u;
  // `inner` receives a new reference.
  [[nodiscard]] virtual oxa::result_t GetValue(IFilter** inner) = 0;

 protected:
  ~IFilterNegate() = default;
};

class IFilterEnum : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x9A8BF769u;
  // 0 with the next child (new reference), 1 when the children are exhausted.
  [[nodiscard]] virtual oxa::result_t Next(IFilter** child) = 0;
  virtual void Reset() = 0;
  virtual void GetCount(uint32_t& count) = 0;

 protected:
  ~IFilterEnum() = default;
};

class IFilterVisitor {
 public:
  virtual oxa::result_t Visit(IFilter* child) = 0;

 protected:
  ~IFilterVisitor() = default;
};

class ISequence : public IFilter {
 public:
  static constexpr oxa::iid_t kIid = 0x7F061F05u;
  [[nodiscard]] virtual oxa::result_t Add(IFilter* child) = 0;
  // Puts `replacement` in place of every child that is `old`.
  [[nodiscard]] virtual oxa::result_t Replace(IFilter* old, IFilter* replacement) = 0;
  // The enumerator does not keep the sequence alive.
  [[nodiscard]] virtual oxa::result_t GetEnumerator(IFilterEnum** enumerator) = 0;
  // Stops at, and returns, the first non-zero result of the visitor.
  [[nodiscard]] virtual oxa::result_t ForEach(IFilterVisitor& visitor) = 0;
  // Read-only view of the children (no references taken), valid while the
  // sequence lives and is not changed.
  virtual void GetView(IFilter* const*& children, uint32_t& count) = 0;
  virtual void SetFlag(uint8_t flag) = 0;
  virtual uint8_t GetFlag() = 0;

 protected:
  ~ISequence() = default;
};

class IFilterFactory : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x7911BD06u;
  // `type` must be 5, 6 or 7.
  [[nodiscard]] virtual oxa::result_t CreateFilterObject(const uint32_t& type, ISequence** out) = 0;
  [[nodiscard]] virtual oxa::result_t CreateFilterObject(const u16string_t& text, IFilterString** out) = 0;
  [[nodiscard]] virtual oxa::result_t CreateFilterObject(const u16string_t& pattern, IFilterRegexp** out) = 0;
  // Not supported: always kErrNotImplemented.
  [[nodiscard]] virtual oxa::result_t CreateFilterObject(const u16string_t& text, IFilter** out) = 0;
  [[nodiscard]] virtual oxa::result_t CreateFilterObject(int32_t value, IFilterNumber** out) = 0;
  [[nodiscard]] virtual oxa::result_t CreateFilterObject(const Range& range, IFilterRange** out) = 0;
  [[nodiscard]] virtual oxa::result_t CreateFilterObject(IFilter* inner, IFilterNegate** out) = 0;

 protected:
  ~IFilterFactory() = default;
};

// A new factory, one reference for the caller.
[[nodiscard]] oxa::result_t CreateFilterFactory(IFilterFactory** out) noexcept;

// Wildcard match on UTF-16 units: "*" any run, "?" one unit, case-sensitive.
bool WildcardMatch(const char16_t* pattern, uint32_t patternLength, const char16_t* text,
                   uint32_t textLength) noexcept;

}  // namespace filtering
}  // namespace updater
