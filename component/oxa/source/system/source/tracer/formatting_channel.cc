/*
 * Builds a text head for each trace record from a pattern of literals, backslash escapes and
 * %-directives, then passes a copy of the record with that head as its prefix to a downstream
 * channel. The pattern and the channel sit under one reader/writer lock: Write and GetFormat take
 * the reader side, and SetFormat and SetChannel take the writer side. HeadWriter bounds the head
 * to kHeadBufferSize, and Clock converts the time stamp only when a directive needs it.
 */
#include "oxa/tracer/formatting_channel.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "guarded_channel.h"
#include "oxa/rtl/error_handling.h"
#include "oxa/system/datetime/posix/datetime.h"
#include "oxa/text/convert.h"
#include "oxa/tracer/trace_levels.h"

namespace oxa {
namespace tracer {
namespace {

// The host name after a round trip through UTF-16; "unknown" when it cannot
// be read or converted.
types::string_t HostName() {
  char name[65] = {};
  // One byte of the zeroed 65-byte buffer is held back, so the name stays terminated even when it
  // is truncated.
  if (gethostname(name, sizeof(name) - 1) != 0) return types::string_t("unknown");
  types::u16string_t wide;
  types::string_t narrow;
  if (Failed(text::AppendUtf8AsUtf16(name, name + std::strlen(name), wide, 0)) ||
      Failed(text::AppendUtf16AsUtf8(wide.data(), wide.data() + wide.size(), narrow, 0))) {
    return types::string_t("unknown");
  }
  return narrow;
}

class HeadWriter {
 public:
  explicit HeadWriter(char* head) : head_(head) {}

  uint32_t size() const { return size_; }

  // Literals are dropped once fewer than 3 bytes remain.
  void Put(char c) {
    if (Remaining() >= 3) head_[size_++] = c;
  }
  // Returns false when the field does not fit: formatting ends there.
  bool Field(const char* text, size_t n) {
    // n must be below what remains, so one byte is left for the closing '\0' that FormatHead
    // writes.
    if (n >= Remaining()) return false;
    if (n != 0) std::memcpy(head_ + size_, text, n);
    size_ += static_cast<uint32_t>(n);
    return true;
  }
  bool Field(const char* text) { return Field(text, std::strlen(text)); }
  template <class... A>
  bool Printf(const char* format, A... args) {
    char text[64];
    const int n = std::snprintf(text, sizeof(text), format, args...);
    return n >= 0 && Field(text, static_cast<size_t>(n));
  }

 private:
  uint32_t Remaining() const { return FormattingChannel::kHeadBufferSize - size_; }

  char* head_;
  uint32_t size_ = 0;
};

char Escape(char c, bool* known) {
  *known = true;
  switch (c) {
    case 'n': return '\n';
    case 't': return '\t';
    case 'r': return '\r';
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'v': return '\v';
    case '\\':
    case '\'':
    case '"':
    case '?': return c;
    // An unknown escape is flagged so that the caller keeps its backslash, e.g. \q stays \q.
    default: *known = false; return c;
  }
}

// The UTF-16 calendar fields of a record, computed on first use.
class Clock {
 public:
  explicit Clock(uint64_t time_stamp) : time_stamp_(time_stamp) {}

  const std::tm& Calendar() {
    // The calendar is converted once and reused, so a pattern with several time fields converts
    // once and a pattern with none never converts.
    if (!have_) {
      calendar_ = datetime::posix::TicksToCalendar(PosixTicks());
      have_ = true;
    }
    return calendar_;
  }
  int Milliseconds() const {
    // There are 10,000 ticks per millisecond. A time before the epoch gives a negative remainder,
    // which is shifted up, e.g. -5,000,000 ticks gives -500 and then 500.
    const int64_t ms = PosixTicks() / 10000 % 1000;
    return static_cast<int>(ms < 0 ? ms + 1000 : ms);
  }

 private:
  int64_t PosixTicks() const {
    // The unsigned subtraction followed by the cast turns a stamp before the epoch into a negative
    // tick count.
    return static_cast<int64_t>(time_stamp_ - static_cast<uint64_t>(datetime::kPosixEpochInUtcTicks));
  }

  uint64_t time_stamp_;
  std::tm calendar_{};
  bool have_ = false;
};

}  // namespace

FormattingChannel::FormattingChannel() : pattern_(kDefaultPattern) { OXA_CHECK_RESULT(lock_.Init()); }

uint32_t FormattingChannel::FormatHead(const char* pattern, const TraceRecord& record, char* head) noexcept {
  HeadWriter out(head);
  Clock clock(record.time_stamp);
  try {
    for (const char* p = pattern; p != nullptr && *p != '\0'; ++p) {
      if (*p == '\\') {
        // A trailing backslash is written as itself.
        if (p[1] == '\0') {
          out.Put('\\');
          break;
        }
        bool known = false;
        const char c = Escape(*++p, &known);
        if (!known) out.Put('\\');
        out.Put(c);
        continue;
      }
      if (*p != '%') {
        out.Put(*p);
        continue;
      }
      const char directive = p[1];
      // A trailing '%' is written as itself.
      if (directive == '\0') {
        out.Put('%');
        break;
      }
      ++p;
      bool fits = true;
      switch (directive) {
        case '%': fits = out.Field("%", 1); break;
        case 'C':
          // %C copies the record's extra bytes and writes nothing when they are empty.
          if (!record.extra.empty()) fits = out.Field(record.extra.begin, record.extra.size());
          break;
        case 'D': fits = out.Printf("%" PRIu64, record.context_value); break;
        case 'H': fits = out.Printf("%02d", clock.Calendar().tm_hour); break;
        case 'I': fits = out.Printf("%" PRId64, record.thread_id); break;
        case 'M': fits = out.Printf("%02d", clock.Calendar().tm_min); break;
        case 'N': {
          // The host name is looked up again for each %N.
          const types::string_t host = HostName();
          fits = out.Field(host.data(), host.size());
          break;
        }
        case 'P': fits = out.Printf("%" PRId32, record.process_id); break;
        case 'S': fits = out.Printf("%02d", clock.Calendar().tm_sec); break;
        case 'X': {
          const std::tm& t = clock.Calendar();
          fits = out.Printf("%02d:%02d:%02d.%03d", t.tm_hour, t.tm_min, t.tm_sec, clock.Milliseconds());
          break;
        }
        case 'Y': fits = out.Printf("%04d", clock.Calendar().tm_year + 1900); break;
        case 'd': fits = out.Printf("%02d", clock.Calendar().tm_mday); break;
        case 'i': fits = out.Printf("%03d", clock.Milliseconds()); break;
        case 'm': fits = out.Printf("%02d", clock.Calendar().tm_mon + 1); break;
        case 'p': fits = out.Field(GetTraceLevelName(record.level)); break;
        default:
          // An unknown directive is copied as it stands, e.g. %q gives %q, subject to Put's space
          // rule.
          out.Put('%');
          out.Put(directive);
          break;
      }
      if (!fits) break;  // "Not enough space": keep the head written so far
    }
  } catch (...) {
    // A time that cannot be converted or no memory for the host name: the
    // head ends where it got to.
  }
  // The head is always terminated, and its size is at most kHeadBufferSize - 1; e.g. the pattern
  // "%H:%M " at 13:05 gives "13:05 " and returns 6.
  head[out.size()] = '\0';
  return out.size();
}

result_t FormattingChannel::Write(const TraceRecord& record) noexcept {
  try {
    // The reader lock stays held during the forward, so SetChannel cannot swap the channel in the
    // middle of a write.
    ReadLockGuard guard(lock_);
    // With no downstream channel the record is dropped and kFalse is returned.
    if (!channel_) return kFalse;
    char head[kHeadBufferSize];
    const uint32_t n = FormatHead(pattern_.c_str(), record, head);
    // The copy's prefix is replaced by the head, which lives on this stack frame and is valid only
    // until Write returns.
    TraceRecord copy = record;
    copy.prefix = {head, head + n};
    return channel_->Write(copy);
  } catch (...) {
    return CurrentExceptionToResultCode();
  }
}

result_t FormattingChannel::GetFormat(types::string_t& out) noexcept {
  try {
    ReadLockGuard guard(lock_);
    out = pattern_;
  } catch (const std::bad_alloc&) {
    return kErrOutOfMemory;
  } catch (...) {
    return CurrentExceptionToResultCode();
  }
  return kOk;
}

result_t FormattingChannel::SetFormat(const char* pattern) noexcept {
  if (pattern == nullptr) return kErrInvalidArgument;
  try {
    // Copying before taking the lock keeps allocation outside it. Because the guard is released
    // before copy is destroyed, the old pattern is also freed outside the lock.
    types::string_t copy(pattern);
    WriteLockGuard guard(lock_);
    pattern_.swap(copy);
  } catch (const std::bad_alloc&) {
    return kErrOutOfMemory;
  } catch (...) {
    return CurrentExceptionToResultCode();
  }
  return kOk;
}

result_t FormattingChannel::GetChannel(IChannel** out) noexcept {
  if (out == nullptr) return kErrInvalidArgument;
  return GetGuardedChannel(lock_, channel_, out);
}

result_t FormattingChannel::SetChannel(IChannel* channel) noexcept {
  return SetGuardedChannel(lock_, channel_, channel);
}

}  // namespace tracer
}  // namespace oxa
