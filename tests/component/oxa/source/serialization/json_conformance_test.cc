// The parser and writer against the JSON conformance suite and random
// documents, with Python's json module as the reference.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fakes/shell_command.h"
#include "fakes/temp_dir.h"
#include "oxa/serialization/json_grammar.h"
#include "test_paths.h"

namespace {

using services::IJsonValue;
using oxa::types::string_t;

// The reference script is found under the source tree given by VYL_SOURCE_DIR.
const std::string kScript = std::string(VYL_SOURCE_DIR) + "/tests/component/oxa/source/serialization/json_reference.py";

using fakes::TempDir;

// Skips every name starting with '.' and sorts the rest, so files are visited in a stable order. A
// directory that cannot be opened gives an empty list.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Reads the whole file as bytes. A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Any value at the top (the suite has scalar documents), with the whole
// text consumed.
[[nodiscard]] oxa::result_t ParseAny(const std::string& text, IJsonValue** value) {
  // After a successful parse, any text left over fails with kErrInvalidArgument, so two values in
  // a row are refused.
  services::JsonByteRange range{text.data(), text.data() + text.size()};
  services::JsonInputRange in(&range);
  const oxa::result_t r = services::ParseValue(in, value, 0);
  if (oxa::Failed(r)) return r;
  return in.AtEnd() ? oxa::kOk : oxa::kErrInvalidArgument;
}

std::string WriteAny(IJsonValue* value, const services::JsonFormat& format) {
  // A null value pointer is written as the literal null.
  if (value == nullptr) return "null";
  string_t text;
  services::JsonOutput<string_t> out(&text);
  EXPECT_EQ(oxa::kOk, value->WriteTo(out, false, 0, format));
  return std::string(text.data(), text.size());
}

// Parse, write in both layouts, parse the writing again: both layouts of
// the second tree equal those of the first. Returns the compact text.
std::string RoundTrip(const std::string& name, const std::string& text) {
  // If the first parse fails, nothing is written and an empty string is returned.
  SCOPED_TRACE(name);
  IJsonValue* value = nullptr;
  const oxa::result_t r = ParseAny(text, &value);
  EXPECT_EQ(oxa::kOk, r);
  std::string compact;
  if (oxa::Succeeded(r)) {
    compact = WriteAny(value, services::kJsonCompactFormat);
    const std::string pretty = WriteAny(value, services::kJsonDefaultFormat);
    IJsonValue* again = nullptr;
    EXPECT_EQ(oxa::kOk, ParseAny(pretty, &again));
    EXPECT_EQ(compact, WriteAny(again, services::kJsonCompactFormat));
    // Both trees are destroyed whether or not each step succeeded.
    services::DestroyValue(&again);
  }
  services::DestroyValue(&value);
  return compact;
}

// The script path is single-quoted here. Callers quote their own arguments, and the shell's exit
// status is returned.
int RunReference(const std::string& args) {
  const std::string command = "python3 '" + kScript + "' " + args;
  return fakes::RunShell(command, false).status;
}

// n_ files the parser accepts, each by a documented leniency.
const std::map<std::string, const char*>& AcceptedInvalid() {
  // Tokens are not checked: any run of bytes up to a blank, bracket, brace,
  // comma or quote is a bare scalar (numbers of any form, words, stray
  // bytes, a byte order mark, a form feed or NUL where a value starts), and
  // the value grammar takes a bare scalar at the top as well.
  static const char* const kBareToken = "bare token";
  static const char* const kTrailingComma = "comma before the closing bracket or brace";
  // Quoted bytes are kept as they come, not validated as UTF-8.
  static const char* const kRawBytesAndTrailingComma = "raw bytes in a key, then a trailing comma";
  // Keyed by the suite's file name. The reason text is printed if a listed file is refused.
  static const std::map<std::string, const char*> accepted = {
      {"n_array_a_invalid_utf8.json", kBareToken},
      {"n_array_extra_comma.json", kTrailingComma},
      {"n_array_invalid_utf8.json", kBareToken},
      {"n_array_items_separated_by_semicolon.json", kBareToken},
      {"n_array_just_minus.json", kBareToken},
      {"n_array_number_and_comma.json", kTrailingComma},
      {"n_array_star_inside.json", kBareToken},
      {"n_incomplete_false.json", kBareToken},
      {"n_incomplete_null.json", kBareToken},
      {"n_incomplete_true.json", kBareToken},
      {"n_number_++.json", kBareToken},
      {"n_number_+1.json", kBareToken},
      {"n_number_+Inf.json", kBareToken},
      {"n_number_-01.json", kBareToken},
      {"n_number_-1.0..json", kBareToken},
      {"n_number_-2..json", kBareToken},
      {"n_number_-NaN.json", kBareToken},
      {"n_number_.-1.json", kBareToken},
      {"n_number_.2e-3.json", kBareToken},
      {"n_number_0.1.2.json", kBareToken},
      {"n_number_0.3e+.json", kBareToken},
      {"n_number_0.3e.json", kBareToken},
      {"n_number_0.e1.json", kBareToken},
      {"n_number_0_capital_E+.json", kBareToken},
      {"n_number_0_capital_E.json", kBareToken},
      {"n_number_0e+.json", kBareToken},
      {"n_number_0e.json", kBareToken},
      {"n_number_1.0e+.json", kBareToken},
      {"n_number_1.0e-.json", kBareToken},
      {"n_number_1.0e.json", kBareToken},
      {"n_number_1eE2.json", kBareToken},
      {"n_number_2.e+3.json", kBareToken},
      {"n_number_2.e-3.json", kBareToken},
      {"n_number_2.e3.json", kBareToken},
      {"n_number_9.e+.json", kBareToken},
      {"n_number_Inf.json", kBareToken},
      {"n_number_NaN.json", kBareToken},
      {"n_number_U+FF11_fullwidth_digit_one.json", kBareToken},
      {"n_number_expression.json", kBareToken},
      {"n_number_hex_1_digit.json", kBareToken},
      {"n_number_hex_2_digits.json", kBareToken},
      {"n_number_infinity.json", kBareToken},
      {"n_number_invalid+-.json", kBareToken},
      {"n_number_invalid-negative-real.json", kBareToken},
      {"n_number_invalid-utf-8-in-bigger-int.json", kBareToken},
      {"n_number_invalid-utf-8-in-exponent.json", kBareToken},
      {"n_number_invalid-utf-8-in-int.json", kBareToken},
      {"n_number_minus_infinity.json", kBareToken},
      {"n_number_minus_sign_with_trailing_garbage.json", kBareToken},
      {"n_number_neg_int_starting_with_zero.json", kBareToken},
      {"n_number_neg_real_without_int_part.json", kBareToken},
      {"n_number_neg_with_garbage_at_end.json", kBareToken},
      {"n_number_real_garbage_after_e.json", kBareToken},
      {"n_number_real_with_invalid_utf8_after_e.json", kBareToken},
      {"n_number_real_without_fractional_part.json", kBareToken},
      {"n_number_starting_with_dot.json", kBareToken},
      {"n_number_with_alpha.json", kBareToken},
      {"n_number_with_alpha_char.json", kBareToken},
      {"n_number_with_leading_zero.json", kBareToken},
      {"n_object_bad_value.json", kBareToken},
      {"n_object_lone_continuation_byte_in_key_and_trailing_comma.json", kRawBytesAndTrailingComma},
      {"n_object_trailing_comma.json", kTrailingComma},
      {"n_string_accentuated_char_no_quotes.json", kBareToken},
      {"n_string_no_quotes_with_bad_escape.json", kBareToken},
      {"n_string_single_string_no_double_quotes.json", kBareToken},
      {"n_structure_U+2060_word_joined.json", kBareToken},
      {"n_structure_UTF8_BOM_no_data.json", kBareToken},
      {"n_structure_angle_bracket_..json", kBareToken},
      {"n_structure_angle_bracket_null.json", kBareToken},
      {"n_structure_ascii-unicode-identifier.json", kBareToken},
      {"n_structure_capitalized_True.json", kBareToken},
      {"n_structure_lone-invalid-utf-8.json", kBareToken},
      {"n_structure_null-byte-outside-string.json", kBareToken},
      {"n_structure_number_with_trailing_garbage.json", kBareToken},
      {"n_structure_single_eacute.json", kBareToken},
      {"n_structure_single_star.json", kBareToken},
      {"n_structure_unicode-identifier.json", kBareToken},
      {"n_structure_whitespace_U+2060_word_joiner.json", kBareToken},
      {"n_structure_whitespace_formfeed.json", kBareToken},
  };
  return accepted;
}

// The codes a refused document may return. Any other code fails the invalid-document test.
const std::set<oxa::result_t> kParseCodes = {oxa::kErrMediaError, oxa::kErrUnexpected, oxa::kErrNotFound,
                                             oxa::kErrInvalidState, oxa::kErrInvalidArgument};

class JsonConformance : public ::testing::Test {
 protected:
  // The suite is looked for next to the source tree, and the tests are skipped when it is missing.
  // A temporary directory is required for the compact output.
  void SetUp() override {
    dir_ = std::string(VYL_SOURCE_DIR) + "/../shared/conformance/json/test_parsing";
    struct stat st {};
    if (::stat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      GTEST_SKIP() << "JSON conformance suite not found at " << dir_;
    }
    ASSERT_FALSE(tmp_.path().empty());
  }
  std::string dir_;
  TempDir tmp_;
};

// Each y_ document is written compact under its own name into the temporary directory, and the
// script compares those files with the originals. The count check keeps an emptied suite from
// passing.
TEST_F(JsonConformance, ValidDocumentsRoundTripToWhatPythonReads) {
  size_t count = 0;
  for (const std::string& name : ListDir(dir_)) {
    if (name.compare(0, 2, "y_") != 0) continue;
    WriteFile(tmp_.path() + "/" + name, RoundTrip(name, ReadFile(dir_ + "/" + name)));
    ++count;
  }
  EXPECT_GT(count, 90u);
  EXPECT_EQ(0, RunReference("compare '" + dir_ + "' '" + tmp_.path() + "' y_"));
}

TEST_F(JsonConformance, InvalidDocumentsAreRefusedUnlessALeniencyAcceptsThem) {
  const auto& accepted = AcceptedInvalid();
  for (const std::string& name : ListDir(dir_)) {
    if (name.compare(0, 2, "n_") != 0) continue;
    SCOPED_TRACE(name);
    IJsonValue* value = nullptr;
    // The value is destroyed before the result is checked, whatever the result.
    const oxa::result_t r = ParseAny(ReadFile(dir_ + "/" + name), &value);
    services::DestroyValue(&value);
    const auto it = accepted.find(name);
    if (it != accepted.end()) {
      EXPECT_EQ(oxa::kOk, r) << "listed as accepted: " << it->second;
    } else {
      EXPECT_EQ(1u, kParseCodes.count(r)) << std::hex << "0x" << static_cast<uint32_t>(r);
    }
  }
}

// Results are not checked here. Parsing, and writing when parsing succeeds, must simply return.
TEST_F(JsonConformance, ImplementationDefinedDocumentsNeitherCrashNorHang) {
  for (const std::string& name : ListDir(dir_)) {
    if (name.compare(0, 2, "i_") != 0) continue;
    IJsonValue* value = nullptr;
    if (oxa::Succeeded(ParseAny(ReadFile(dir_ + "/" + name), &value))) {
      static_cast<void>(WriteAny(value, services::kJsonDefaultFormat));
    }
    services::DestroyValue(&value);
  }
}

TEST(JsonRandomDocuments, SurviveParseWriteParse) {
  TempDir in, out;
  ASSERT_FALSE(in.path().empty());
  // The script writes 200 documents from a fixed seed, so the set is the same on every run.
  ASSERT_EQ(0, RunReference("generate '" + in.path() + "' 200 20261212"));
  const std::vector<std::string> names = ListDir(in.path());
  ASSERT_EQ(200u, names.size());
  for (const std::string& name : names) {
    const std::string text = ReadFile(in.path() + "/" + name);
    IJsonValue* root = nullptr;
    // Each document must also pass ParseDocument before the round trip with ParseAny, and the tree
    // it builds is destroyed at once.
    ASSERT_EQ(oxa::kOk, services::ParseDocument(text.data(), static_cast<uint32_t>(text.size()), &root)) << name;
    root->Destroy();
    WriteFile(out.path() + "/" + name, RoundTrip(name, text));
  }
  // The doc argument passed to the compare command matches the generated documents' names, as y_
  // does for the suite.
  EXPECT_EQ(0, RunReference("compare '" + in.path() + "' '" + out.path() + "' doc"));
}

}  // namespace
