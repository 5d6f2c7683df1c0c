/*
 * Turns the exception currently in flight into a result code and can also trace its text.
 * TraceExceptionChain rethrows the current exception_ptr, and TranslateOne maps the caught class
 * to a code and text. It then follows any std::nested_exception to the next link, joining the
 * links with "; " in a single Record that is sent to the tracer when it goes out of scope. The
 * code that is kept is the first nonzero one in the chain. The locator entry points look up an
 * ITracer and release it afterwards, and GetExceptionDisplayText builds the same per-exception
 * text for framework exceptions joined by ';'.
 */
#include "oxa/rtl/error_handling.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <cwchar>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "oxa/format/trace_stream.h"
#include "oxa/rtl/exception.h"

namespace oxa {
namespace {

using detail::TraceMessage;
using detail::TraceStream;

constexpr char kConversionError[] = "<Exception display text conversion error>";

// One trace record at the error level, composed with the trace text stream
// in a buffer the tracer owns and sent when the record goes. Without a
// tracer, or when it gives no buffer, nothing is traced; a buffer the
// tracer cannot grow drops the text, as the stream does.
class Record {
 public:
  // stream_ is built from Open's result, so message_ and tracing_ must be declared before it and
  // initialized first.
  explicit Record(ITracer* tracer) noexcept
      : message_{nullptr, tracer}, stream_(Open(&message_), TraceStream::kInitialCapacity) {}
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  ~Record() {
    // A destructor cannot report: a record the tracer refuses is lost.
    if (tracing_) static_cast<void>(stream_.Flush());
  }

  bool tracing() const noexcept { return tracing_; }
  void Append(const char* text, size_t n) noexcept {
    // The length is capped to fit the stream's 32-bit size argument.
    if (tracing_) stream_.Write(text, static_cast<uint32_t>(std::min<size_t>(n, 0x7FFFFFFF)));
  }
  void Append(const char* text) noexcept { Append(text, std::strlen(text)); }

 private:
  TraceMessage* Open(TraceMessage* message) noexcept {
    ITracer* tracer = message->tracer;
    if (tracer != nullptr &&
        (tracer->AllocMessage(kTraceLevelError, &message->buffer, TraceStream::kInitialCapacity) != kOk ||
         message->buffer == nullptr)) {
      message->buffer = nullptr;
    }
    tracing_ = message->buffer != nullptr;
    return message;
  }

  TraceMessage message_;
  // Its default is applied before stream_'s initializer calls Open. If it were declared after
  // stream_, it would overwrite the flag Open sets.
  bool tracing_ = false;
  TraceStream stream_;
};

void AppendAscii(exception_string_t& out, const char* text) {
  if (text == nullptr) text = "(null)";
  // Each byte is widened on its own with no decoding, and a null text prints as "(null)".
  for (; *text != '\0'; ++text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text)));
}

// UTF-16 to the locale's multibyte encoding, one code point at a time.
bool ToMultibyte(const exception_string_t& text, std::string& out) {
  std::mbstate_t state{};
  char bytes[MB_LEN_MAX];
  const char16_t* p = text.data();
  const char16_t* end = p + text.size();
  while (p < end) {
    uint32_t cp = *p++;
    // A high surrogate followed by a low one is joined into one code point; any other unit is
    // passed to wcrtomb as it is.
    if (cp >= 0xD800 && cp <= 0xDBFF && p < end && *p >= 0xDC00 && *p <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*p++ - 0xDC00);
    }
    const size_t n = std::wcrtomb(bytes, static_cast<wchar_t>(cp), &state);
    // A code point the locale cannot encode fails the whole text, and the caller writes
    // kConversionError instead.
    if (n == static_cast<size_t>(-1)) return false;
    out.append(bytes, n);
  }
  return true;
}

// The display text of one framework exception (without its inner chain):
// what(), " - ", the description, ". At ", file, "(", line, ") ".
void AppendDisplayText(const Exception& e, exception_string_t& out) {
  AppendAscii(out, e.what());
  out.append(u" - ", 3);
  exception_string_t description;
  e.GetDescription(description);
  out.append(description);
  out.append(u". At ", 5);
  AppendAscii(out, e.file());
  out.push_back(u'(');
  AppendAscii(out, std::to_string(e.line()).c_str());
  out.append(u") ", 2);
}

void WriteFrameworkException(Record& record, const Exception& e) {
  if (!record.tracing()) return;
  // Follows inner() links, separating them with ';'; each link falls back to kConversionError on
  // its own.
  for (const Exception* current = &e; current != nullptr; current = current->inner()) {
    if (current != &e) record.Append(";");
    std::string bytes;
    try {
      exception_string_t text;
      AppendDisplayText(*current, text);
      if (!ToMultibyte(text, bytes)) bytes = kConversionError;
    } catch (...) {
      bytes = kConversionError;
    }
    record.Append(bytes.data(), bytes.size());
  }
}

void WriteWhat(Record& record, const std::exception& e) {
  const char* what = e.what();
  record.Append(what != nullptr ? what : "(null)");
}

std::exception_ptr NestedOf(const std::exception& e) noexcept {
  const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
  return nested != nullptr ? nested->nested_ptr() : nullptr;
}

[[nodiscard]] result_t CodeOfStructured(const exception& e) noexcept {
  const any_t* value = e.FindProperty("oxa.result");
  if (value == nullptr || value->type_code() != detail::kKindInt32 || value->data() == nullptr ||
      value->description().value_size < sizeof(int32_t)) {
    return kErrExceptionHasNoResultCode;
  }
  int32_t code;
  std::memcpy(&code, value->data(), sizeof(code));
  // A stored code that is not negative is reported as kErrExceptionWithSuccessfulResultCode, so a
  // success code never comes back from a failure path.
  return code < 0 ? code : kErrExceptionWithSuccessfulResultCode;
}

// The code of a standard exception, by the first of its classes that has one.
[[nodiscard]] result_t CodeOfStandard(const std::exception& e) noexcept {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return kErrOutOfMemory;
  if (dynamic_cast<const std::bad_cast*>(&e) != nullptr) return kErrBadCast;
  if (dynamic_cast<const std::length_error*>(&e) != nullptr) return kErrInvalidSize;
  if (dynamic_cast<const std::out_of_range*>(&e) != nullptr) return kErrOutOfRange;
  if (dynamic_cast<const std::invalid_argument*>(&e) != nullptr) return kErrInvalidArgument;
  return kErrExceptionHasNoResultCode;
}

// Translates the exception held by `current`, writes its text, and returns
// its code; `next` receives a nested exception, if any.
[[nodiscard]] result_t TranslateOne(const std::exception_ptr& current, Record& record,
                                    std::exception_ptr& next) noexcept {
  // next is cleared first, so an exception with no nested part ends the chain.
  next = nullptr;
  try {
    // Handlers are tried in order, so a class caught by an earlier handler never reaches the later
    // ones.
    std::rethrow_exception(current);
  } catch (const exception& e) {
    if (record.tracing()) {
      try {
        const std::string text = e.DisplayText();
        record.Append(text.data(), text.size());
      } catch (...) {
        record.Append(kConversionError);
      }
    }
    // Any nested exception becomes the next link, whichever handler caught this one.
    next = NestedOf(e);
    return CodeOfStructured(e);
  } catch (const ResultCodeException& e) {
    WriteFrameworkException(record, e);
    next = NestedOf(e);
    return e.code() < 0 ? e.code() : kErrExceptionWithSuccessfulResultCode;
  } catch (const Exception& e) {
    WriteFrameworkException(record, e);
    next = NestedOf(e);
    return kErrExceptionHasNoResultCode;
  } catch (const std::exception& e) {
    WriteWhat(record, e);
    next = NestedOf(e);
    return CodeOfStandard(e);
  } catch (...) {
    record.Append("unknown exception");
    // An exception of unknown type cannot be inspected, so the chain ends here.
    return kErrUnknownException;
  }
}

ITracer* TracerOf(IServiceLocator* locator) noexcept {
  if (locator == nullptr) return nullptr;
  void* tracer = nullptr;
  // The interface filled in by GetInterface holds a reference, which the caller releases.
  if (Failed(locator->GetInterface(ITracer::kIid, 0, &tracer))) return nullptr;
  return static_cast<ITracer*>(tracer);
}

}  // namespace

result_t TraceExceptionChain(ITracer* tracer, const char* message) noexcept {
  std::exception_ptr current = std::current_exception();
  if (!current) return kErrNoCurrentException;
  result_t result = 0;
  {
    Record record(tracer);
    if (message != nullptr) record.Append(message);
    bool first = true;
    while (current) {
      if (!first) record.Append("; ");
      first = false;
      std::exception_ptr next;
      const result_t code = TranslateOne(current, record, next);
      // Only the first nonzero code is kept; inner links add their text but do not change the
      // result.
      if (result == 0) result = code;
      // Without a tracer only the outermost exception is translated, because inner links would add
      // nothing but text.
      if (!record.tracing()) break;
      current = next;
    }
  }
  return result != 0 ? result : kErrNoCurrentException;
}

result_t TraceCurrentException(IServiceLocator* locator, const char* message) noexcept {
  ITracer* tracer = TracerOf(locator);
  const result_t result = TraceExceptionChain(tracer, message);
  if (tracer != nullptr) tracer->Release();
  return result;
}

// With no tracer this is just the outermost exception's code.
result_t GetCurrentExceptionResult() noexcept { return TraceExceptionChain(nullptr, nullptr); }

result_t CurrentExceptionToResultCode() noexcept {
  const std::exception_ptr current = std::current_exception();
  // rethrow_exception with a null pointer would terminate the program.
  if (!current) return kErrNoCurrentException;  // rethrowing nothing would terminate
  try {
    std::rethrow_exception(current);
  } catch (const ResultCodeException& e) {
    // The code is returned as it is, without the negative-code check used by TranslateOne.
    return e.code();
  } catch (const std::bad_alloc&) {
    return kErrOutOfMemory;
  } catch (...) {
    return kErrUnspecifiedError;
  }
}

result_t CurrentExceptionToResultCodeViaLocator(IServiceLocator* locator) noexcept {
  ITracer* tracer = TracerOf(locator);
  if (tracer != nullptr) tracer->Release();
  return CurrentExceptionToResultCode();
}

namespace detail {

void GetExceptionDisplayText(const Exception& e, exception_string_t& out) {
  // The text is built apart with out's allocator and swapped in only at the end, so a throw leaves
  // out as it was.
  exception_string_t text(out.get_allocator());
  for (const Exception* current = &e; current != nullptr; current = current->inner()) {
    if (current != &e) text.push_back(u';');
    AppendDisplayText(*current, text);
  }
  out.swap(text);
}

}  // namespace detail
}  // namespace oxa
