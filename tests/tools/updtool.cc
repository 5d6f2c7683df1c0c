// updtool: the update engine's foundations on the command line, for checks
// against outside references.
//   updtool md5 FILE...          digest and path per line, like md5sum
//   updtool casefold HEX...      the full case folding of each code point
//   updtool canon [PATH...]      canonical folder form ("!" when refused);
//                                paths from stdin, one a line, without arguments
//   updtool date2sec TEXT...     seconds since 1970 of engine date texts
//   updtool xmlwalk FILE...      element, attribute, text and end events
//   updtool index|identity|fileid  see updtool_index.inc
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "varno/base/case_folding.h"
#include "varno/base/md5.h"
#include "varno/base/nocase_string.h"
#include "varno/base/paths.h"
#include "varno/base/xml_reader.h"

namespace {

using VARNO::NoCaseString;

std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Strip(const std::string& text) {
  const char* blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

void FlushText(std::string& text) {
  const std::string t = Strip(text);
  if (!t.empty()) std::cout << "T " << Escape(t) << "\n";
  text.clear();
}

void Walk(LAX::Reader& reader, const LAX::Element& element, int depth) {
  if (depth > 200) throw std::runtime_error("too deep");
  std::cout << "S " << std::string(element.name, element.nameLength) << "\n";
  LAX::Attributes attributes;
  reader.readAttributes(element, attributes);
  for (const auto& a : attributes) std::cout << "A " << Escape(a.first.str()) << "=" << Escape(a.second.str()) << "\n";
  if (reader.hasContent(element)) {
    std::string text;
    for (;;) {
      LAX::Element child;
      const int r = reader.readElement(child, LAX::kReadStopAtText);
      if (r == 0) {
        FlushText(text);
        Walk(reader, child, depth + 1);
      } else if (r == LAX::kNodeText) {
        const char* start = reader.position();
        reader.skipNode(LAX::kNodeText);
        NoCaseString decoded;
        LAX::DecodeEntities(start, static_cast<size_t>(reader.position() - start), decoded);
        text += decoded.str();
      } else if (r == LAX::kNodeCData) {
        const char* start = reader.position() + 9;
        reader.skipNode(LAX::kNodeCData);
        text.append(start, reader.position() - 3);
      } else {
        FlushText(text);
        const int end = reader.endElement(element);
        if (end != 0) throw LAX::XmlException(end);
        break;
      }
    }
  }
  std::cout << "E " << std::string(element.name, element.nameLength) << "\n";
}

int XmlWalk(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << path << ": cannot read\n";
    return 1;
  }
  const std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::cout << "== " << path << "\n";
  try {
    LAX::Reader reader(doc.data(), doc.size());
    LAX::Element root;
    reader.readElement(root, LAX::kReadRequired);
    Walk(reader, root, 0);
  } catch (const std::exception& e) {
    std::cout << "error " << e.what() << "\n";
  }
  return 0;
}

std::string Canon(const std::string& path) {
  NoCaseString p(path.c_str());
  return VARNO::CanonizeFolderPath(p) ? p.str() : std::string("!");
}

}  // namespace

#ifdef UPDTOOL_WITH_INDEX
#include "updtool_index.inc"
#include "updtool_filter.inc"
#endif
#ifdef UPDTOOL_WITH_HTTP
#include "updtool_http.inc"
#endif
#ifdef UPDTOOL_WITH_RUN
#include "updtool_compare.inc"
#include "updtool_update.inc"
#endif

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: updtool md5|casefold|canon|date2sec|xmlwalk ARGS...\n";
    return 2;
  }
  const std::string command = argv[1];
  int status = 0;
  if (command == "md5") {
    for (int i = 2; i < argc; ++i) {
      std::vector<uint8_t> digest;
      if (!VARNO::CalculateFileMd5(NoCaseString(argv[i]), digest)) {
        std::cerr << argv[i] << ": cannot read\n";
        status = 1;
        continue;
      }
      for (uint8_t b : digest) std::printf("%02x", b);
      std::printf("  %s\n", argv[i]);
    }
  } else if (command == "casefold") {
    for (int i = 2; i < argc; ++i) {
      uint32_t out[3];
      const int first = VARNO::LookupCaseFolding(static_cast<uint32_t>(std::stoul(argv[i], nullptr, 16)), out);
      for (int k = first; k < 3; ++k) std::printf(k == first ? "%04X" : " %04X", out[k]);
      std::printf("\n");
    }
  } else if (command == "canon") {
    if (argc == 2) {
      std::string line;
      while (std::getline(std::cin, line)) std::cout << Canon(line) << "\n";
    }
    for (int i = 2; i < argc; ++i) std::cout << Canon(argv[i]) << "\n";
  } else if (command == "date2sec") {
    for (int i = 2; i < argc; ++i) std::cout << VARNO::DateTextToSeconds(NoCaseString(argv[i])) << "\n";
  } else if (command == "xmlwalk") {
    for (int i = 2; i < argc; ++i) status |= XmlWalk(argv[i]);
#ifdef UPDTOOL_WITH_INDEX
  } else if (command == "index") {
    status = IndexDump(argc, argv);
  } else if (command == "identity") {
    status = Identity(argc, argv);
  } else if (command == "fileid") {
    status = FileId(argc, argv);
  } else if (command == "filter") {
    status = FilterCommand(argc, argv);
#endif
#ifdef UPDTOOL_WITH_RUN
  } else if (command == "compare") {
    status = Compare(argc, argv);
  } else if (command == "update") {
    status = Update(argc, argv);
#endif
#ifdef UPDTOOL_WITH_HTTP
  } else if (command == "fetch") {
    status = Fetch(argc, argv);
#endif
  } else {
    std::cerr << "unknown command " << command << "\n";
    return 2;
  }
  return status;
}
