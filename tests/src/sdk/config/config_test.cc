// The signed configuration reader against files signed by openssl.
#include "zemsdk/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <fstream>

#include "fakes/shell_command.h"
#include "fakes/temp_dir.h"
#include "test_paths.h"

namespace {

// SetUpTestSuite hands this generator the key below, so every fixture file the tests read is
// signed with that key. Both paths must resolve under VYL_SOURCE_DIR.
const std::string kGenerator = VYL_SOURCE_DIR "/tests/fixtures/sdk_config/make_signed_config.py";
const std::string kKey = VYL_SOURCE_DIR
    "/tests/fixtures/publisher_development_keys/config_signing_development_private_key.pem";

// A JSON string literal of `text`.
std::string JsonString(const std::string& text) {
  // A quote or backslash gets a backslash in front, and a line feed becomes the two characters \n.
  // Every other byte is copied as is, so a"b followed by a line feed turns into "a\"b\n" with the
  // surrounding quotes.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    // The continue stops the raw line feed from also being copied after its escaped form.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// ValuesAndTheirTypes reads back each of these edge cases. They include nested objects reached
// with "##", numbers and booleans both as literals and as strings, and values beyond int32. There
// are also hex and fractional text, null, empty containers, a duplicated "k" and an array mixing a
// number with an object.
const char kValues[] = R"({
  "scan": {"paths": ["/a", "/b"], "deep": {"level": "3", "name": "x"}},
  "on": true, "off": "false", "True": "True",
  "n": 7, "neg": "-7", "plus": "+7", "blank": " 7",
  "big": 99999999999, "small": -99999999999,
  "hex": "0x10", "x7": "7x", "frac": 1.0, "null": null, "empty": "",
  "none": [], "hollow": {}, "k": 1, "k": 2,
  "mixed": [1, {"o": 2}]
})";
// Every layout fixture below signs this one short document. The wrap settings of 64 and 76 break
// its signed text across lines.
const char kShort[] = R"({"p": "v", "padding": "to make the text long enough for wrapping"})";

// Every file of the suite: name, document, the generator's settings (JSON
// members) and whether the reader accepts it.
struct Fixture {
  // Base name of the generated file inside the suite's temporary directory. The tests also find
  // the file through Path() with this name.
  const char* name;
  const char* json;
  // JSON members spliced verbatim into the manifest entry, without braces. An empty string adds
  // nothing.
  const char* settings;
  // FileLayoutsTheReaderAcceptsOrRefuses checks this against CreateConfig, and only for fixtures
  // that use kShort.
  bool loads;
};
// Each entry becomes one manifest object. "not_json" gets a valid signature over broken JSON, so
// it fails in the parser rather than in the signature check.
const Fixture kFixtures[] = {
    {"values", kValues, "", true},
    {"plain", kShort, "", true},
    {"final_newline", kShort, R"("final_newline": true)", true},  // tolerated
    {"nul_split", kShort, R"("nul_every": 5)", true},             // NUL bytes are dropped
    {"nul_each", kShort, R"("nul_every": 1, "final_newline": true)", true},
    {"wrapped", kShort, R"("wrap": 64)", false},  // a line break inside the text
    {"wrapped_newline", kShort, R"("wrap": 76, "final_newline": true)", false},
    {"tamper_brace", kShort, R"("tamper": 0)", false},  // the "{" itself
    {"tamper_blank", kShort, R"("tamper": 5)", false},  // a blank inside the document
    {"tamper_value", kShort, R"("tamper": 10)", false},
    {"no_signature", kShort, R"("signature": "")", false},
    {"not_a_signature", kShort, R"("signature": "AAAA")", false},
    {"not_json", "{\"a\": ", "", false},
};

class ConfigTest : public ::testing::Test {
 protected:
  // All files with one run of the generator.
  static void SetUpTestSuite() {
    // The directory is created with new because it must outlive the individual tests.
    // TearDownTestSuite deletes it.
    dir_ = new fakes::TempDir();
    // Builds one array such as [{"out": "<dir>/values", "json": "{...}"}, ...] so a single --batch
    // run writes every fixture.
    std::string manifest = "[";
    for (const Fixture& f : kFixtures) {
      // A size above 1 means an entry already follows the opening bracket, so a comma is needed
      // first.
      if (manifest.size() > 1) manifest += ",";
      manifest += "{\"out\": " + JsonString(Path(f.name)) + ", \"json\": " + JsonString(f.json);
      if (*f.settings != '\0') manifest += std::string(", ") + f.settings;
      manifest += "}";
    }
    // The temporary stream is flushed and closed at the end of this statement, before the
    // generator reads the manifest.
    std::ofstream(*dir_ / "manifest.json") << manifest << "]";
    fakes::ShellOutput("python3 " + kGenerator + " --key " + kKey + " --batch " +
                       (*dir_ / "manifest.json"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    // Resetting the pointer keeps Path() from reaching a deleted directory if the suite is set up
    // again.
    dir_ = nullptr;
  }
  // Path() dereferences dir_, so it is valid only between SetUpTestSuite and TearDownTestSuite.
  static std::string Path(const std::string& name) { return *dir_ / name; }
  // The message of CreateConfig's exception, or "" when it loads.
  static std::string Failure(const std::string& path) {
    try {
      // The returned config is discarded; only whether construction throws matters.
      zemsdk::CreateConfig(path);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  static fakes::TempDir* dir_;
};

fakes::TempDir* ConfigTest::dir_ = nullptr;

TEST_F(ConfigTest, ValuesAndTheirTypes) {
  std::unique_ptr<zemsdk::IConfig> config = zemsdk::CreateConfig(Path("values"));
  // Get yields something that dereferences to a std::any, and an array comes back as a
  // ConfigStringList.
  EXPECT_EQ(std::any_cast<zemsdk::ConfigStringList>(*config->Get("scan##paths")),
            (zemsdk::ConfigStringList{"/a", "/b"}));
  // The string "3" is read as the integer 3, so numeric strings convert.
  EXPECT_EQ(config->GetInt("scan##deep##level"), 3);
  EXPECT_EQ(config->GetString("scan##deep##name"), "x");
  EXPECT_EQ(config->GetBool("on"), true);
  // The string "false" reads as a bool, while "True" in the next line stays a string.
  EXPECT_EQ(config->GetBool("off"), false);
  EXPECT_EQ(config->GetString("True"), "True");
  // A leading "+" or blank is accepted. 99999999999 and -99999999999 clamp to the int32 limits
  // instead of failing. Of the two "k" members the first value, 1, is kept.
  const std::pair<const char*, int32_t> ints[] = {
      {"n", 7},           {"neg", -7},          {"plus", 7}, {"blank", 7},
      {"big", INT32_MAX}, {"small", INT32_MIN}, {"k", 1}};
  for (const auto& [key, value] : ints) EXPECT_EQ(config->GetInt(key), value) << key;
  // The number 1.0 keeps its text "1.0", null reads as "null", and an empty array or object reads
  // as "".
  const std::pair<const char*, const char*> strings[] = {
      {"hex", "0x10"}, {"x7", "7x"}, {"frac", "1.0"}, {"null", "null"},
      {"empty", ""},   {"none", ""}, {"hollow", ""}};
  for (const auto& [key, value] : strings) EXPECT_EQ(config->GetString(key), value) << key;
  // Inside an array the number becomes "1" and the object, which has no value of its own, becomes
  // "".
  EXPECT_EQ(std::any_cast<zemsdk::ConfigStringList>(*config->Get("mixed")),
            (zemsdk::ConfigStringList{"1", ""}));
  // Absent keys, and whole composite keys only.
  EXPECT_FALSE(config->Get("scan").has_value());
  // A key naming an object rather than a leaf is absent.
  EXPECT_FALSE(config->GetInt("scan##deep").has_value());
  // Lookup is case sensitive.
  EXPECT_FALSE(config->GetInt("SCAN##deep##level").has_value());
  // Present with another type: the container's bad cast.
  EXPECT_THROW(config->GetInt("x7"), std::bad_any_cast);
  EXPECT_THROW(config->GetString("on"), std::bad_any_cast);
}

TEST_F(ConfigTest, FileLayoutsTheReaderAcceptsOrRefuses) {
  for (const Fixture& f : kFixtures) {
    // Only layout fixtures share the kShort pointer, so this pointer comparison skips "values" and
    // "not_json".
    if (f.json != kShort) continue;
    // Every refused layout gives the same message.
    EXPECT_EQ(Failure(Path(f.name)), f.loads ? "" : "Signature check failed") << f.name;
  }
  // Two final line breaks are one too many.
  const std::string twice = Path("final_newline");
  // Appends a second line break to the file that was accepted with one.
  std::ofstream(twice, std::ios::app) << "\n";
  EXPECT_EQ(Failure(twice), "Signature check failed");
  // Padding left out or the URL-safe alphabet: not the standard Base64.
  const std::string path = Path("plain");
  std::string text;
  // getline stops at the first line break, so the variants rewrite only that first line.
  std::getline(std::ifstream(path), text);
  std::vector<std::string> variants;
  // Cutting at the first "=" drops all padding characters.
  if (text.find('=') != std::string::npos) variants.push_back(text.substr(0, text.find('=')));
  // If the text contains neither "=" nor "+" or "/", variants stays empty and the loop checks
  // nothing.
  if (text.find_first_of("+/") != std::string::npos) {
    std::string url = text;
    for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
    variants.push_back(url);
  }
  for (const std::string& variant : variants) {
    // Each variant overwrites "plain" in place; no other test in this suite reads it afterwards.
    std::ofstream(path, std::ios::trunc) << variant;
    EXPECT_EQ(Failure(path), "Signature check failed") << variant;
  }
}

TEST_F(ConfigTest, FileFailuresNameThePath) {
  const std::string missing = Path("missing");
  // A missing file and a zero-length file give the same message.
  EXPECT_EQ(Failure(missing), "Empty file: " + missing);
  const std::string empty = Path("empty");
  std::ofstream(empty).flush();
  EXPECT_EQ(Failure(empty), "Empty file: " + empty);
  const std::string folder = Path("folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // A folder has a size but no bytes to read.
  if (Failure(folder).rfind("Empty file: ", 0) != 0) {
    EXPECT_EQ(Failure(folder), "failed to read file: " + folder + ", errno=21");
  }
  // A huge sparse file is refused by its size, before any buffer of that size exists.
  const std::string huge = Path("huge");
  std::ofstream(huge) << "x";
  // truncate makes the file 2^40 bytes long without writing data, so no disk space is used.
  ASSERT_EQ(truncate(huge.c_str(), off_t{1} << 40), 0);
  EXPECT_EQ(Failure(huge), "File too large: " + huge);
  // Root is not stopped by mode 0, so the check runs only for other users.
  if (geteuid() != 0) {
    const std::string locked = Path("locked");
    // Copies a valid signed file so that only the permissions can make it fail.
    std::ofstream(locked) << std::ifstream(Path("values")).rdbuf();
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    EXPECT_EQ(Failure(locked), "failed to open file: " + locked + ", errno=13");
  }
}

TEST_F(ConfigTest, ASignedDocumentThatIsNoJsonFailsInTheReader) {
  // The signature check passed, and the parser's own exception reaches the caller.
  EXPECT_THROW(zemsdk::CreateConfig(Path("not_json")), boost::property_tree::json_parser_error);
}

}  // namespace
