/*
 * Maps ShellType values to and from their names through the index-ordered kShellTexts table and
 * ranks shell types by weight. A custom action is parsed as an identifier followed by a parameter
 * set handled by ParamSetTextParser.
 */
#include "varno/base/parsers.h"

namespace VARNO {
namespace {

const char* const kShellTexts[] = {"none", "xdif", "bdif", "xjz", "xjzu"};

}  // namespace

bool CompareShells(ShellType::Enum a, ShellType::Enum b) {
  // Indexed by enum value, with a lower weight ranking first: values 1, 2 and 3 come first in that
  // order and 0 comes last, while value 4 has weight 0 and is rejected.
  static const int kWeights[] = {5, 1, 2, 3, 0};
  if (a > 4 || b > 4) throw std::runtime_error("Unexpected shell value");
  if (kWeights[a] == 0 || kWeights[b] == 0) throw std::runtime_error("Unsupported shell value");
  return kWeights[a] < kWeights[b];
}

namespace Parsing {

bool ShellParser::parse(const NoCaseString& text, ShellType::Enum& value) const {
  // The loop index is the enum value, so kShellTexts must stay in enum order.
  for (int i = 0; i < 5; ++i) {
    if (text == kShellTexts[i]) {
      value = static_cast<ShellType::Enum>(i);
      return true;
    }
  }
  return false;
}

void ShellParser::toText(const ShellType::Enum& value, NoCaseString& text) const {
  // Values outside the table append nothing.
  if (value <= 4) text += kShellTexts[value];
}

bool CustomActionParser::parse(const NoCaseString& text, CustomAction& value) const {
  size_t pos = 0;
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
  // After optional leading whitespace the name must start with a letter and continue with letters,
  // digits or underscores; everything after it goes to the parameter parser unchanged.
  if (pos == text.size() || !std::isalpha(static_cast<unsigned char>(text[pos]))) return false;
  const size_t start = pos;
  while (pos < text.size() && (std::isalnum(static_cast<unsigned char>(text[pos])) || text[pos] == '_')) ++pos;
  value.name = text.substr(start, pos - start);
  return ParamSetTextParser().parse(text.substr(pos), value.params);
}

void CustomActionParser::toText(const CustomAction& value, NoCaseString& text) const {
  text += value.name;
  text += ' ';
  ParamSetTextParser().toText(value.params, text);
}

}  // namespace Parsing
}  // namespace VARNO
