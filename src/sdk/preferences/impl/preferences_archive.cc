#include "preferences/preferences_archive.h"

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/collection_size_type.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/unordered_map.hpp>
#include <boost/serialization/variant.hpp>
#include <boost/serialization/vector.hpp>

#include <charconv>
#include <locale>
#include <string>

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

void WritePreferencesArchive(std::ostream& out, const PreferenceValueMap& values) {
  out.imbue(std::locale::classic());
  // The archive's destructor writes to the stream; it must not throw there.
  // Stream failures surface as archive_exception instead.
  out.exceptions(std::ios_base::goodbit);
  {
    boost::archive::text_oarchive archive(out);
    archive << values;
  }  // the archive's destructor writes the final newline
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
}

}  // namespace hux
