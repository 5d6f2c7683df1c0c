/*
 * Renders an exception as display text: file and line, message, named properties, then the call
 * stack. Each stack address is shown as module!offset when it falls inside a known module.
 * PropertyName keeps names in a fixed 32-byte buffer, and FindProperty finds a value by name.
 */
#include "oxa/rtl/exception.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "oxa/types/string.h"

namespace oxa {
namespace {

void AppendFormat(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Output longer than 63 characters is cut at 63. A negative or zero count from vsnprintf appends
// nothing.
void AppendFormat(std::string& out, const char* format, ...) {
  char buffer[64];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (n > 0) out.append(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof(buffer) - 1));
}

// Data that is null but has a nonzero type code only prints its type id, so no value is ever read
// through a null pointer.
void AppendValue(std::string& out, const any_t& value) {
  const void* p = value.data();
  const uint32_t code = value.type_code();
  if (p == nullptr && code != 0) {
    AppendFormat(out, "<typeid=%" PRIu32 ">", code);
    return;
  }
  switch (code) {
    case detail::kKindString8: {
      const auto* s = static_cast<const types::basic_string_t<char>*>(p);
      out.append(s->data(), s->size());
      return;
    }
    case detail::kKindInt32: {
      int32_t v;
      // memcpy reads the value without assuming p's alignment.
      std::memcpy(&v, p, sizeof(v));
      AppendFormat(out, "%" PRId32, v);
      return;
    }
    case detail::kKindUInt32: {
      uint32_t v;
      std::memcpy(&v, p, sizeof(v));
      AppendFormat(out, "%" PRIu32, v);
      return;
    }
    case detail::kKindInt64: {
      int64_t v;
      std::memcpy(&v, p, sizeof(v));
      AppendFormat(out, "%" PRId64, v);
      return;
    }
    case detail::kKindUInt64: {
      uint64_t v;
      std::memcpy(&v, p, sizeof(v));
      AppendFormat(out, "%" PRIu64, v);
      return;
    }
    default:
      AppendFormat(out, "<typeid=%" PRIu32 ">", code);
  }
}

}  // namespace

// Names longer than 31 bytes are cut to 31. The last byte holds the count of unused bytes: "port"
// stores 27, and a 31-byte name stores 0, which also ends the string.
exception::PropertyName::PropertyName(std::string_view name) noexcept {
  const size_t n = std::min<size_t>(name.size(), 31);
  std::memset(buffer_, 0, sizeof(buffer_));
  std::memcpy(buffer_, name.data(), n);
  buffer_[31] = static_cast<char>(31 - n);
}

// Returns the first property with that name, or null when there is none or no data.
const any_t* exception::FindProperty(std::string_view name) const noexcept {
  if (!data_) return nullptr;
  for (const Property& p : data_->properties) {
    if (p.name.view() == name) return &p.value;
  }
  return nullptr;
}

// Without data, the text is just "file(line): Unknown exception.".
std::string exception::DisplayText() const {
  std::string out;
  out += file_ != nullptr ? file_ : "(null)";
  AppendFormat(out, "(%" PRId32 ")", line_);
  out += ": ";
  out += data_ ? data_->message : std::string("Unknown exception");
  out += '.';
  if (!data_) return out;
  if (!data_->properties.empty()) {
    out += " Properties:\n";
    bool first = true;
    for (const Property& p : data_->properties) {
      if (!first) out += '\n';
      first = false;
      out.append(p.name.view().data(), p.name.view().size());
      out += '=';
      AppendValue(out, p.value);
    }
    out += '\n';
  } else {
    out += ' ';
  }
  out += "Call stack:\n";
  const std::vector<Module>& modules = data_->modules;
  for (size_t i = 0; i < data_->call_stack.size(); ++i) {
    const uint64_t address = data_->call_stack[i];
    AppendFormat(out, "%2zu# ", i);
    // The last module whose base is not above the address.
    auto it = std::upper_bound(modules.begin(), modules.end(), address,
                               [](uint64_t a, const Module& m) { return a < m.base; });
    // upper_bound needs modules sorted by base. Example: base 0x1000 and size 0x500 give
    // "name!234" for 0x1234, but the raw "1600" for 0x1600.
    if (it != modules.begin() && address - (it - 1)->base < (it - 1)->size) {
      --it;
      out += it->name;
      AppendFormat(out, "!%" PRIx64, address - it->base);
    } else {
      AppendFormat(out, "%" PRIx64, address);
    }
    out += '\n';
  }
  return out;
}

}  // namespace oxa
