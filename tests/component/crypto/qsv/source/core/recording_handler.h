// A result handler that records every call as a line of text and answers
// with programmable values, for the tracker and verification tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "crypto/qsv_core/result_handler.h"

namespace qsvtest {

// Give the core &rec.handler. Self casts that pointer back to the whole object, which relies on
// handler staying the first member, so that its address is the object's address.
struct RecordingHandler {
  // Every handler shares the one static table; each entry records its call and then answers.
  QSV_ResultHandler handler{&kTable};
  std::vector<std::string> calls;
  // Entry name -> return value; 0 unless set (the want-more queries go on).
  std::map<std::string, int32_t> answers{{"WantMoreSigners", 1}, {"WantMoreSignatures", 1}};

  static RecordingHandler* Self(QSV_ResultHandler* h) {
    return reinterpret_cast<RecordingHandler*>(h);
  }
  // Records either "name" or "name(detail)", then returns the programmed answer for that name, or
  // 0 when none is set. Lookups use the bare name, never the detail.
  [[nodiscard]] int32_t Note(const std::string& name, const std::string& detail = "") {
    calls.push_back(detail.empty() ? name : name + "(" + detail + ")");
    auto it = answers.find(name);
    return it == answers.end() ? 0 : it->second;
  }
  // The last call, or a test failure (not a crash) when there was none.
  static std::string Last(const std::vector<std::string>& calls) {
    if (calls.empty()) {
      ADD_FAILURE() << "no handler call was recorded";
      return "";
    }
    return calls.back();
  }
  std::string Last() const { return Last(calls); }
  // Formats flags as lowercase hex without a prefix: 0x1a gives "1a", and 0 gives "0".
  static std::string Flags(uint32_t f) {
    char text[16];
    std::snprintf(text, sizeof(text), "%x", f);
    return text;
  }

  static const QSV_ResultHandlerTable kTable;
};

// Aggregate initialisation is positional, so these lambdas must follow the field order of
// QSV_ResultHandlerTable. An entry that is out of place would be recorded under the wrong name, or
// would fail to compile when the signatures differ.
inline const QSV_ResultHandlerTable RecordingHandler::kTable = {
    [](QSV_ResultHandler* h, const QSV_RootRecord*, uint32_t n, QSV_RevocationChecker*) {
      return Self(h)->Note("VerifierCreated", std::to_string(n));
    },
    [](QSV_ResultHandler* h, const QSV_RevocationEntry*, uint32_t n) {
      return Self(h)->Note("RevocationSetLoaded", std::to_string(n));
    },
    [](QSV_ResultHandler* h, uint64_t s, uint64_t t, uint64_t total, uint32_t, uint32_t,
       const uint8_t*, const uint8_t*, const uint8_t*, uint32_t) {
      // Only the three 64-bit counts are kept, as "s,t,total"; the digest pointers and the other
      // arguments are ignored.
      return Self(h)->Note("ContentDigests", std::to_string(s) + "," + std::to_string(t) + "," +
                                                 std::to_string(total));
    },
    [](QSV_ResultHandler* h, const QSV_CatalogSigner*, uint32_t f) {
      return Self(h)->Note("CatalogEntry", Flags(f));
    },
    [](QSV_ResultHandler* h, const QSV_SignerInfo*) { return Self(h)->Note("SignerBegin"); },
    [](QSV_ResultHandler* h, const QSV_Certificate*, const QSV_Certificate*) {
      return Self(h)->Note("ChainIssuerMismatch");
    },
    [](QSV_ResultHandler* h, const QSV_List*) { return Self(h)->Note("SignerChainBuilt"); },
    [](QSV_ResultHandler* h, const QSV_List*) { return Self(h)->Note("SignerChainIncomplete"); },
    [](QSV_ResultHandler* h, const QSV_List*) { return Self(h)->Note("CounterSignerChainBuilt"); },
    [](QSV_ResultHandler* h, const QSV_List*) {
      return Self(h)->Note("CounterSignerChainIncomplete");
    },
    [](QSV_ResultHandler* h, const QSV_List*, uint32_t f) {
      return Self(h)->Note("SignerChainValidated", Flags(f));
    },
    [](QSV_ResultHandler* h, const QSV_List*, uint32_t f) {
      return Self(h)->Note("CounterSignerChainValidated", Flags(f));
    },
    [](QSV_ResultHandler* h, const QSV_SignerInfo*, uint64_t, uint32_t a, uint32_t b, uint32_t c) {
      // The three flag words are recorded in hex: flags 1, 0 and 0xff give "SignerEnd(1,0,ff)".
      return Self(h)->Note("SignerEnd", Flags(a) + "," + Flags(b) + "," + Flags(c));
    },
    [](QSV_ResultHandler* h) { return Self(h)->Note("WantMoreSigners"); },
    [](QSV_ResultHandler* h, const QSV_SignedData*) { return Self(h)->Note("SignatureBegin"); },
    [](QSV_ResultHandler* h, const QSV_SignedData*, uint32_t f) {
      return Self(h)->Note("SignatureEnd", Flags(f));
    },
    [](QSV_ResultHandler* h) { return Self(h)->Note("WantMoreSignatures"); },
    [](QSV_ResultHandler* h, uint32_t f) { return Self(h)->Note("EmbeddedStatus", Flags(f)); },
    [](QSV_ResultHandler* h, uint32_t v) {
      // The verdict is recorded in decimal, while the flag entries above are recorded in hex.
      return Self(h)->Note("FinalVerdict", std::to_string(v));
    },
    [](QSV_ResultHandler* h) { return Self(h)->Note("DatabaseCheckBegin"); },
    [](QSV_ResultHandler* h, const QSV_RevocationDb*) { return Self(h)->Note("DatabaseLoaded"); },
    [](QSV_ResultHandler* h, uint32_t k) {
      return Self(h)->Note("ContentKind", std::to_string(k));
    },
    [](QSV_ResultHandler* h, const char* text, const uint8_t*, uint32_t, int32_t index,
       int32_t code) {
      // The text is copied into a std::string, so this entry needs a non-null text.
      return Self(h)->Note(
          "Message", std::string(text) + "," + std::to_string(index) + "," + std::to_string(code));
    },
    [](QSV_ResultHandler* h, uint32_t index, const uint8_t*, uint32_t) {
      return Self(h)->Note("BadRoot", std::to_string(index));
    },
    [](QSV_ResultHandler* h, const uint8_t*, uint32_t n, uint32_t, uint32_t, const uint8_t*,
       const uint8_t*) { return Self(h)->Note("ExtraData", std::to_string(n)); },
    [](QSV_ResultHandler* h, const QSV_LoadedCatalog*, uint32_t i) {
      return Self(h)->Note("CatalogLoaded", std::to_string(i));
    },
    [](QSV_ResultHandler* h, uint32_t f) { return Self(h)->Note("VerifyUnmatched", Flags(f)); },
};

}  // namespace qsvtest
