#include "preferences_archive.h"

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/serialization/collection_size_type.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/unordered_map.hpp>
#include <boost/serialization/variant.hpp>
#include <boost/serialization/vector.hpp>

#include <charconv>
#include <istream>
#include <locale>
#include <string>
#include <vector>

namespace hux {
namespace {

// A text input archive that reads exactly what text_iarchive reads, with two
// differences: counts and string lengths are bounded by the input size, and
// non-finite floating-point values ("nan", "-inf", as the writer prints them)
// are accepted instead of failing the whole load.
class PreferencesIArchive : public boost::archive::text_iarchive_impl<PreferencesIArchive> {
  using Base = boost::archive::text_iarchive_impl<PreferencesIArchive>;
  friend class boost::archive::detail::interface_iarchive<PreferencesIArchive>;
  friend class boost::archive::detail::common_iarchive<PreferencesIArchive>;
  friend class boost::archive::basic_text_iarchive<PreferencesIArchive>;
  friend class boost::archive::load_access;

 public:
  PreferencesIArchive(std::istream& in, uint64_t input_size) : Base(in, 0), limit_(input_size) {
    init();
  }

 protected:
  using Base::load;

  void load(std::string& s) {
    std::size_t size = 0;
    *this->This() >> size;
    if (size > limit_) Fail();
    is.get();  // the space between length and bytes
    s.resize(size);
    if (size > 0) is.read(&s[0], static_cast<std::streamsize>(size));
    if (!is) Fail();
  }

  void load(float& value) { LoadFloating(value); }
  void load(double& value) { LoadFloating(value); }

  template <class T>
  void load_override(T& t) {
    Base::load_override(t);
  }

  void load_override(boost::serialization::collection_size_type& count) {
    Base::load_override(count);
    // Element counts beyond the input are damage that the element reads will
    // detect; a bucket count is only a hint. Either way, never allocate more.
    if (count > limit_) count = boost::serialization::collection_size_type(limit_);
  }

 private:
  [[noreturn]] static void Fail() {
    boost::serialization::throw_exception(
        boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error));
  }

  template <class T>
  void LoadFloating(T& value) {
    std::string token;
    if (!(is >> token) || token.empty()) Fail();
    const char* first = token.data();
    const char* last = first + token.size();
    if (*first == '+') ++first;
    const auto result = std::from_chars(first, last, value, std::chars_format::general);
    if (result.ec != std::errc() || result.ptr != last) Fail();
  }

  uint64_t limit_;
};

[[noreturn]] void FailFormat() {
  boost::serialization::throw_exception(
      boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error));
}

template <class T>
void LoadAlternative(PreferencesIArchive& archive, PreferenceValue& value) {
  T loaded{};
  archive >> boost::serialization::make_nvp("value", loaded);
  value = loaded;
  archive.reset_object_address(&boost::get<T>(value), &loaded);
}

// Found by argument-dependent lookup before Boost's variant loader, which
// refuses only indexes that are too large: a negative one would leave the
// value as it was (an int 0) without an error.
void load(PreferencesIArchive& archive, PreferenceValue& value, const unsigned int /*version*/) {
  int which = 0;
  archive >> boost::serialization::make_nvp("which", which);
  switch (which) {
    case 0: return LoadAlternative<int>(archive, value);
    case 1: return LoadAlternative<bool>(archive, value);
    case 2: return LoadAlternative<float>(archive, value);
    case 3: return LoadAlternative<double>(archive, value);
    case 4: return LoadAlternative<std::string>(archive, value);
    case 5: return LoadAlternative<unsigned long long>(archive, value);
    case 6: return LoadAlternative<long long>(archive, value);
    case 7: return LoadAlternative<std::vector<std::string>>(archive, value);
    default: FailFormat();
  }
}
static_assert(boost::mpl::size<PreferenceValue::types>::value == 8, "one case per alternative");

// Writes the archive in the layout of archive library version 17: one space
// between tokens, class information (tracking 0, version 0) before the first
// map, pair, variant and string list, no object ids, floats and doubles in
// scientific notation with 9 and 17 significant digits.
class ArchiveWriter {
 public:
  explicit ArchiveWriter(std::ostream& out) : out_(out) {}

  void Map(const PreferenceValueMap& values) {
    String("serialization::archive");
    Number(17);
    ClassInformation();
    Number(values.size());
    Number(values.bucket_count());
    Number(0);  // item version
    bool firstPair = true;
    for (const auto& entry : values) {
      if (firstPair) ClassInformation();
      firstPair = false;
      String(entry.first);
      Value(entry.second);
    }
  }

 private:
  void Separate() {
    if (!first_) out_.put(' ');
    first_ = false;
  }
  void ClassInformation() {
    Number(0);  // tracking
    Number(0);  // class version
  }
  template <class T>
  void Number(T value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    Separate();
    out_.write(text, result.ptr - text);
  }
  template <class T>
  void Scientific(T value, int digitsAfterPoint) {
    char text[48];
    const auto result =
        std::to_chars(text, text + sizeof text, value, std::chars_format::scientific, digitsAfterPoint);
    Separate();
    out_.write(text, result.ptr - text);
  }
  void String(const std::string& text) {
    Number(text.size());
    out_.put(' ');
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  void Value(const PreferenceValue& value) {
    if (!wroteVariant_) ClassInformation();
    wroteVariant_ = true;
    Number(value.which());
    switch (value.which()) {
      case 0: return Number(boost::get<int>(value));
      case 1: return Number(boost::get<bool>(value) ? 1 : 0);
      case 2: return Scientific(boost::get<float>(value), 8);
      case 3: return Scientific(boost::get<double>(value), 16);
      case 4: return String(boost::get<std::string>(value));
      case 5: return Number(boost::get<unsigned long long>(value));
      case 6: return Number(boost::get<long long>(value));
      default: {
        const auto& list = boost::get<std::vector<std::string>>(value);
        if (!wroteList_) ClassInformation();
        wroteList_ = true;
        Number(list.size());
        Number(0);  // item version
        for (const std::string& item : list) String(item);
      }
    }
  }

  std::ostream& out_;
  bool first_ = true;
  bool wroteVariant_ = false;
  bool wroteList_ = false;
};

}  // namespace
}  // namespace hux

// The archive is ours, so its implementation is compiled here.
#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_text_iarchive.ipp>
#include <boost/archive/impl/text_iarchive_impl.ipp>

namespace boost {
namespace archive {
template class detail::archive_serializer_map<hux::PreferencesIArchive>;
template class basic_text_iarchive<hux::PreferencesIArchive>;
template class text_iarchive_impl<hux::PreferencesIArchive>;
}  // namespace archive
}  // namespace boost

namespace hux {

void WritePreferencesArchive(std::ostream& out, const PreferenceValueMap& values,
                             ArchiveEnd end) {
  out.exceptions(std::ios_base::goodbit);
  ArchiveWriter(out).Map(values);
  if (end == ArchiveEnd::kNewline) out.put('\n');
  if (!out) {
    boost::serialization::throw_exception(boost::archive::archive_exception(
        boost::archive::archive_exception::output_stream_error));
  }
}

void ReadPreferencesArchive(std::istream& in, PreferenceValueMap& values, uint64_t input_size) {
  in.imbue(std::locale::classic());
  // The archive's destructor syncs the stream, also while an exception
  // unwinds; it must not throw there. Errors surface as archive_exception.
  in.exceptions(std::ios_base::goodbit);
  PreferencesIArchive archive(in, input_size);
  archive >> values;
  // The map is the whole archive: only its final newline may follow.
  int next = in.get();
  if (next == '\n') next = in.get();
  if (next != std::char_traits<char>::eof()) FailFormat();
}

}  // namespace hux
