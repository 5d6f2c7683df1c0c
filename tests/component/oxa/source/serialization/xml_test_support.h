// Helpers for tests of the XML storage and the storages built on it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "fakes/shell_command.h"
#include "oxa/object/factory.h"
#include "oxa/serialization/module.h"
#include "oxa/serialization/xml_storage.h"
#include "oxa/text/convert.h"

namespace oxa_test {

// A fresh mkdtemp folder, removed with its contents at the end.
class XmlTempDir {
 public:
  // mkdtemp fills in the trailing XXXXXX of the writable array in place. If it fails, path_ stays
  // empty, so the destructor removes nothing and operator/ yields paths like "/name".
  XmlTempDir() {
    char templ[] = "/tmp/oxa_xml_XXXXXX";
    if (const char* p = mkdtemp(templ)) path_ = p;
  }
  // Only a folder that was actually created is removed, recursively, through the shell with the
  // path single-quoted.
  ~XmlTempDir() {
    if (!path_.empty()) fakes::RunShell("rm -rf '" + path_ + "'", false);
  }
  const std::string& path() const { return path_; }
  // For example, with path "/tmp/oxa_xml_ab12CD", dir / "a.xml" gives "/tmp/oxa_xml_ab12CD/a.xml".
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

template <class I>
oxa::intrusive_ptr<I> MakeSerializationObject(oxa::clsid_t clsid, oxa::IServiceLocator* locator = nullptr) {
  oxa::intrusive_ptr<oxa::IObjectFactory> factory;
  EXPECT_EQ(oxa::serialization::GetObjectFactory(locator, clsid, factory.Ref()), oxa::kOk);
  oxa::intrusive_ptr<I> object;
  if (factory) {
    EXPECT_EQ(factory->CreateInstance(locator, I::kIid, object.Ref()), oxa::kOk);
  }
  return object;
}

inline oxa::intrusive_ptr<oxa::IXmlStorageFactory> XmlFactory() {
  return MakeSerializationObject<oxa::IXmlStorageFactory>(oxa::serialization::kClsidXmlStorageFactory);
}

inline oxa::intrusive_ptr<oxa::IXmlStorageFactory2> XmlFactory2() {
  return MakeSerializationObject<oxa::IXmlStorageFactory2>(oxa::serialization::kClsidXmlStorageFactory2);
}

// Any conversion error is only recorded as a test failure; whatever was appended is still
// returned.
inline std::u16string U16(const std::string& utf8) {
  oxa::types::u16string_t wide;
  EXPECT_EQ(oxa::text::AppendUtf8AsUtf16(utf8.data(), utf8.data() + utf8.size(), wide, 0), oxa::kOk);
  return std::u16string(wide.data(), wide.size());
}

// Reverse of U16, with the same handling of conversion errors.
inline std::string Utf8(const oxa::types::u16string_t& wide) {
  oxa::types::string_t narrow;
  EXPECT_EQ(oxa::text::AppendUtf16AsUtf8(wide.data(), wide.data() + wide.size(), narrow, 0), oxa::kOk);
  return std::string(narrow.data(), narrow.size());
}

// Copies the whole file as raw bytes; a file that cannot be opened yields an empty string.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  // The temporary stream truncates any existing file and is flushed and closed at the end of the
  // statement.
  std::ofstream(path, std::ios::binary) << text;
}

// xmllint's verdict on a file: true when it is well-formed.
inline bool WellFormed(const std::string& path) {
  // Standard error is discarded. Any nonzero shell status counts as not well-formed, including
  // when xmllint itself cannot run.
  return fakes::RunShell("xmllint --noout '" + path + "' 2>/dev/null", false).status == 0;
}

// Two-call pattern: the null buffer asks only for the size, then the second call fills the buffer
// and the string is cut to the size it reports.
inline std::string NodeName(oxa::IStorage* storage) {
  uint32_t size = 0;
  if (storage->GetName(nullptr, &size) != oxa::kOk) return "<error>";
  std::string name(size, '\0');
  EXPECT_EQ(storage->GetName(name.data(), &size), oxa::kOk);
  name.resize(size);
  return name;
}

// Unlike NodeName, the result is trimmed at the first NUL rather than to the returned size, so a
// terminator counted in size is dropped.
inline std::string ChildName(oxa::IStorage* storage, uint32_t index) {
  uint32_t size = 0;
  if (storage->GetNodeName(index, nullptr, &size) != oxa::kOk) return "<error>";
  std::string name(size, '\0');
  EXPECT_EQ(storage->GetNodeName(index, name.data(), &size), oxa::kOk);
  name.resize(std::strlen(name.c_str()));
  return name;
}

// Same two-call and NUL-trimming scheme as ChildName, for value names.
inline std::string ValueName(oxa::IStorage* storage, uint32_t index) {
  uint32_t size = 0;
  if (storage->GetValueName(index, nullptr, &size) != oxa::kOk) return "<error>";
  std::string name(size, '\0');
  EXPECT_EQ(storage->GetValueName(index, name.data(), &size), oxa::kOk);
  name.resize(std::strlen(name.c_str()));
  return name;
}

// The value of `name` read as text (a UTF-16 cell).
inline std::string ReadText(oxa::IStorage* storage, const char* name, oxa::result_t* result = nullptr) {
  // A failed read is folded into the text as "<code>" so tests can compare plain strings. result,
  // if given, receives the raw code.
  oxa::PropertyValue cell;
  const oxa::result_t r = storage->ReadValue(name, &cell, nullptr);
  if (result != nullptr) *result = r;
  if (r != oxa::kOk) return "<" + std::to_string(static_cast<uint32_t>(r)) + ">";
  return Utf8(cell.string16());
}

// The text is converted to UTF-16 and wrapped in a string cell. nodiscard forces callers to look
// at the write result.
[[nodiscard]] inline oxa::result_t WriteText(oxa::IStorage* storage, const char* name,
                                             const std::string& text) {
  const std::u16string wide = U16(text);
  const oxa::PropertyValue cell(oxa::types::u16string_t(wide.data(), static_cast<uint32_t>(wide.size())));
  return storage->WriteValue(name, &cell, nullptr);
}

}  // namespace oxa_test
