// Text parsers for the small languages inside index attributes: shell lists
// ("xdif;bdif"), custom actions ("copy dest='a;b' mode=x") and parameter
// sets. Every parser both parses a text into a value and writes a value back
// as text. Lists are parsed by SimpleListParser, which combines a list
// grammar (the base) with the parser of one element.
//
// Parsers answer false instead of throwing (only CompareShells throws, and
// out-of-memory). Stateless after construction; thread-safe for const use.
#pragma once

#include <cctype>
#include <cstdint>
#include <map>
#include <stdexcept>

#include "varno/base/nocase_string.h"

namespace VARNO {

namespace ShellType {
// The form in which a source offers a file.
enum Enum : uint8_t { None = 0, Xdif = 1, Bdif = 2, Xjz = 3, Xjzu = 4 };
}  // namespace ShellType

// Parameter name to value; names compared without regard to case.
using ParamSet = std::map<NoCaseString, NoCaseString, NoCaseLess>;

struct CustomAction {
  NoCaseString name;
  ParamSet params;
};

// Order of shells when lists are merged: xdif, bdif, xjz, none. Throws
// std::runtime_error "Unexpected shell value" for a value above 4 and
// "Unsupported shell value" for xjzu.
bool CompareShells(ShellType::Enum a, ShellType::Enum b);

namespace Parsing {

template <class T>
class Parser {
 public:
  using value_type = T;
  virtual ~Parser() = default;
  virtual bool parse(const NoCaseString& text, T& value) const = 0;
  // Appends the value's text.
  virtual void toText(const T& value, NoCaseString& text) const = 0;
};

// The grammar of a list of pieces separated by one character; with `quotes`
// a separator between single quotes does not split (the quotes stay part of
// the piece).
template <class List>
class SeparatedListParser : public Parser<List> {
 public:
  SeparatedListParser(char separator, bool quotes) : separator_(separator), quotes_(quotes) {}

  // An empty text is false; a trailing separator is accepted. A piece the
  // element parser refuses ends the parse with false, the elements before it
  // staying in `list`.
  template <class ElementParser>
  bool parseWith(const NoCaseString& text, List& list, const ElementParser& element) const {
    if (text.empty()) return false;
    size_t pos = 0;
    for (;;) {
      if (pos == text.size()) return true;
      size_t end = pos;
      bool quoted = false;
      while (end < text.size() && (quoted || text[end] != separator_)) {
        if (quotes_ && text[end] == '\'') quoted = !quoted;
        ++end;
      }
      if (quoted) return false;
      typename List::value_type item{};
      if (!element.parse(text.substr(pos, end - pos), item)) return false;
      list.push_back(std::move(item));
      if (end == text.size()) return true;
      pos = end + 1;
    }
  }

  template <class ElementParser>
  void toTextWith(const List& list, NoCaseString& text, const ElementParser& element) const {
    bool first = true;
    for (const auto& item : list) {
      if (!first) text += separator_;
      first = false;
      element.toText(item, text);
    }
  }

 private:
  char separator_;
  bool quotes_;
};

template <class List>
class SemicolonSeparatedListParser : public SeparatedListParser<List> {
 public:
  explicit SemicolonSeparatedListParser(bool quotes = true) : SeparatedListParser<List>(';', quotes) {}
};

// A list grammar (Base) over an element parser.
template <class Base, class ElementParser>
class SimpleListParser : public Base {
 public:
  template <class... Args>
  explicit SimpleListParser(Args&&... args) : Base(std::forward<Args>(args)...) {}
  using Value = typename Base::value_type;
  bool parse(const NoCaseString& text, Value& value) const override { return Base::parseWith(text, value, element_); }
  void toText(const Value& value, NoCaseString& text) const override { Base::toTextWith(value, text, element_); }

 private:
  ElementParser element_;
};

// A string as it is.
class ParserStub : public Parser<NoCaseString> {
 public:
  bool parse(const NoCaseString& text, NoCaseString& value) const override {
    value = text;
    return true;
  }
  void toText(const NoCaseString& value, NoCaseString& text) const override { text += value; }
};

// The grammar of a parameter set: name[=value] pairs separated by white
// space, a value either up to the next white space or between single quotes.
// A later occurrence of a name wins. True only when the whole text was read.
class ParamSetParser : public Parser<ParamSet> {
 public:
  bool parse(const NoCaseString& text, ParamSet& set) const override { return parseWith(text, set, ParserStub()); }
  void toText(const ParamSet& set, NoCaseString& text) const override { toTextWith(set, text, ParserStub()); }

  template <class ElementParser>
  bool parseWith(const NoCaseString& text, ParamSet& set, const ElementParser& element) const {
    size_t pos = 0;
    const size_t n = text.size();
    auto space = [&](size_t i) { return std::isspace(static_cast<unsigned char>(text[i])) != 0; };
    for (;;) {
      while (pos < n && space(pos)) ++pos;
      if (pos == n || !std::isalpha(static_cast<unsigned char>(text[pos]))) break;
      const size_t name_start = pos;
      while (pos < n && (std::isalnum(static_cast<unsigned char>(text[pos])) || text[pos] == '_')) ++pos;
      const NoCaseString name = text.substr(name_start, pos - name_start);
      while (pos < n && space(pos)) ++pos;
      NoCaseString raw;
      if (pos < n && text[pos] == '=') {
        ++pos;
        while (pos < n && space(pos)) ++pos;
        if (pos < n && text[pos] == '\'') {
          const size_t close = text.str().find('\'', pos + 1);
          if (close == std::string::npos) return false;
          raw = text.substr(pos + 1, close - pos - 1);
          pos = close + 1;
        } else {
          const size_t start = pos;
          while (pos < n && !space(pos)) ++pos;
          raw = text.substr(start, pos - start);
        }
      }
      NoCaseString value;
      if (!element.parse(raw, value)) return false;
      set[name] = std::move(value);
    }
    return pos == n;
  }

  template <class ElementParser>
  void toTextWith(const ParamSet& set, NoCaseString& text, const ElementParser& element) const {
    bool first = true;
    for (const auto& entry : set) {
      if (!first) text += ' ';
      first = false;
      text += entry.first;
      text += "='";
      element.toText(entry.second, text);
      text += '\'';
    }
  }
};

class ShellParser : public Parser<ShellType::Enum> {
 public:
  bool parse(const NoCaseString& text, ShellType::Enum& value) const override;
  void toText(const ShellType::Enum& value, NoCaseString& text) const override;
};

class CustomActionParser : public Parser<CustomAction> {
 public:
  bool parse(const NoCaseString& text, CustomAction& value) const override;
  void toText(const CustomAction& value, NoCaseString& text) const override;
};

}  // namespace Parsing

// The parsers the index readers use.
template <class List>
using ShellListParser = Parsing::SimpleListParser<Parsing::SemicolonSeparatedListParser<List>, Parsing::ShellParser>;
template <class List>
using CustomActionListParser =
    Parsing::SimpleListParser<Parsing::SemicolonSeparatedListParser<List>, Parsing::CustomActionParser>;
using ParamSetTextParser = Parsing::SimpleListParser<Parsing::ParamSetParser, Parsing::ParserStub>;

}  // namespace VARNO
