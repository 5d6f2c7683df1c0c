/*
 * Implements the SDK environment, the layered extra environment and the token expansion both use.
 * EnvironmentBase supplies the shared IEnvironment entry point, rejects null text, turns
 * exceptions into traced results and calls the derived class's Expand through the template
 * parameter. Environment builds its table from the project configuration when Construct runs.
 * ExtraEnvironment holds its own table and a base environment, and hands its output to that base.
 * Construct must come first: before it, Environment expands with an empty table and
 * ExtraEnvironment answers kErrNotInitialized.
 */
#include "zemsdk/locator/environment.h"

#include <optional>

#include "oxa/exceptions.h"
#include "oxa/object/factory.h"
#include "oxa/object/service_strategy.h"
#include "oxa/rtl/error_handling.h"
#include "oxa/text/convert.h"
#include "zemsdk/project_config.h"

namespace zemsdk {

namespace {

using VariableTable = std::map<std::u16string, std::u16string>;

// Converts multibyte text to UTF-16; a failed conversion throws, and Environment::Construct's
// catch turns it into a traced result.
std::u16string FromLocale(const oxa::types::string_t& text) {
  oxa::types::u16string_t wide;
  OXA_CHECK_RESULT(
      oxa::text::AppendMultibyteAsUtf16(text.data(), text.data() + text.size(), wide, 0));
  return std::u16string(wide.data(), wide.size());
}

[[nodiscard]] oxa::result_t Assign(const std::u16string& text, oxa::types::u16string_t* out) {
  if (out == nullptr) return oxa::kErrInvalidArgument;
  out->assign(text.data(), static_cast<uint32_t>(text.size()));
  return oxa::kOk;
}

// What both environments share: the framework services, the construct
// face and the table.
template <class Derived>
class EnvironmentBase : public oxa::ObjectRootEx<oxa::AllocatorTracerLocatorStrategy>,
                        public oxa::object::Ifaces<oxa::IEnvironment, IEnvironmentConstruct> {
 public:
  explicit EnvironmentBase(oxa::IServiceLocator* locator) : ObjectRootEx(locator) {}

  // Any exception from Expand, such as a failed allocation, comes back as a traced result rather
  // than leaving this noexcept method.
  [[nodiscard]] oxa::result_t ExpandEnvironmentVars(
      const char16_t* text, oxa::types::u16string_t* out) noexcept override {
    try {
      if (text == nullptr) return oxa::kErrInvalidArgument;
      return static_cast<Derived*>(this)->Expand(text, out);
    } catch (...) {
      return oxa::TraceCurrentException(GetServiceLocator(), "Environment::ExpandEnvironmentVars");
    }
  }

 protected:
  ~EnvironmentBase() = default;
  // Stays empty until a Construct succeeds.
  std::optional<VariableTable> table_;
};

class Environment : public EnvironmentBase<Environment> {
 public:
  using EnvironmentBase::EnvironmentBase;

  [[nodiscard]] oxa::result_t Construct(const EnvironmentSettings* settings) noexcept override {
    try {
      oxa::intrusive_ptr<IProjectConfig> config;
      // The project configuration must already be registered in the locator; if it is missing, the
      // failure throws and is caught below.
      OXA_CHECK_RESULT(GetServiceLocator()->GetInterface(IProjectConfig::kIid, 0, config.Ref()));
      const std::u16string root = FromLocale(config->GetDataRoot());
      VariableTable table{{u"%Data%", root + u"/d"},
                          {u"%DataRoot%", root},
                          {u"%PCID%", FromLocale(config->GetInstallationId())},
                          {u"%ProductVersion%", FromLocale(config->GetProductVersion())}};
      // emplace keeps the built-in values: the settings cannot replace them.
      if (settings != nullptr) {
        for (const auto& entry : settings->variables) table.emplace(entry);
      }
      // The table is stored only after it is fully built, so a Construct that throws leaves table_
      // as it was.
      table_ = std::move(table);
      return oxa::kOk;
    } catch (...) {
      return oxa::TraceCurrentException(GetServiceLocator(), "Environment::Construct");
    }
  }

  [[nodiscard]] oxa::result_t Expand(const char16_t* text, oxa::types::u16string_t* out) {
    // Before Construct nothing matches this empty table, so the text comes back unchanged.
    static const VariableTable kEmpty;
    return Assign(ExpandVariables(text, table_ ? *table_ : kEmpty), out);
  }

 protected:
  ~Environment() = default;
};

class ExtraEnvironment : public EnvironmentBase<ExtraEnvironment> {
 public:
  using EnvironmentBase::EnvironmentBase;

  [[nodiscard]] oxa::result_t Construct(const EnvironmentSettings* settings) noexcept override {
    if (settings == nullptr) return oxa::kErrInvalidArgument;
    try {
      table_ = settings->variables;
      // settings->base may be null; Expand then answers kErrNotInitialized.
      base_.reset(settings->base);
      return oxa::kOk;
    } catch (...) {
      return oxa::TraceCurrentException(GetServiceLocator(), "ExtraEnvironment::Construct");
    }
  }

  // Own variables first; the base expands what they produce.
  [[nodiscard]] oxa::result_t Expand(const char16_t* text, oxa::types::u16string_t* out) {
    if (!table_ || !base_) return oxa::kErrNotInitialized;
    const std::u16string own = ExpandVariables(text, *table_);
    return base_->ExpandEnvironmentVars(own.c_str(), out);
  }

 protected:
  ~ExtraEnvironment() = default;

 private:
  oxa::intrusive_ptr<oxa::IEnvironment> base_;
};

}  // namespace

// Scans left to right for pairs of percent signs. Example: "a%Data%b" with %Data% mapped to "/r/d"
// gives open=1 and close=6; the token is replaced, giving "a/r/db", and i becomes 1+4=5. No
// further '%' is found, so the loop ends.
std::u16string ExpandVariables(const std::u16string& text, const VariableTable& variables) {
  std::u16string result = text;
  size_t i = 0;
  for (;;) {
    const size_t open = result.find(u'%', i);
    if (open == std::u16string::npos) break;
    const size_t close = result.find(u'%', open + 1);
    if (close == std::u16string::npos) break;
    auto it = variables.find(result.substr(open, close - open + 1));
    if (it == variables.end()) {
      // An unknown token is left as it is, and the search resumes after its closing sign.
      i = close + 1;
      continue;
    }
    result.replace(open, close - open + 1, it->second);
    // Resuming after the inserted value keeps any '%' inside that value from being read as a
    // token.
    i = open + it->second.size();  // values are not expanded again
  }
  return result;
}

oxa::result_t GetEnvironmentObjectFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                          oxa::IObjectFactory** out) noexcept {
  if (out == nullptr) return oxa::kErrInvalidArgument;
  *out = nullptr;
  if (clsid != kEnvironmentClassId) return oxa::kErrNotImplemented;
  // Each instance is created through the locator-aware factory; Construct is applied separately,
  // for example by the holder's constructor caller.
  return oxa::GenericObjectFactory<Environment, oxa::LocatorObjectFactory>::Make(locator, out);
}

oxa::result_t CreateExtraEnvironment(oxa::IServiceLocator* locator,
                                     const EnvironmentSettings& settings,
                                     oxa::IEnvironment** out) noexcept {
  if (out == nullptr) return oxa::kErrInvalidArgument;
  *out = nullptr;
  oxa::intrusive_ptr<IEnvironmentConstruct> construct;
  oxa::result_t r = oxa::LocatorObjectFactory::CreateInstance<ExtraEnvironment>(
      locator, IEnvironmentConstruct::kIid, construct.Ref());
  if (oxa::Failed(r)) return r;
  // If Construct fails, the object is not returned; it goes away when `construct` releases it.
  r = construct->Construct(&settings);
  if (oxa::Failed(r)) return r;
  return construct->QueryInterface(oxa::IEnvironment::kIid, reinterpret_cast<void**>(out));
}

}  // namespace zemsdk
