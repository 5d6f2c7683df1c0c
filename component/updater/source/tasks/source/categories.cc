/*
 * Wraps a legacy provider of updatable categories and answers category queries from it. The
 * constructor gets a tracer and the provider from the service locator, rejects categories with an
 * unsupported store type, traces the list and keeps it. After that, the query methods map names to
 * categories, components to categories, and categories to folder paths. All name comparisons fold
 * ASCII letters only. Every query returns kErrNotFound while hasCategories_ is false, and Guarded
 * turns exceptions into result codes so the noexcept methods never throw.
 */
#include "updater/tasks/categories.h"

#include <string>

#include "oxa/exceptions.h"
#include "result_check.h"
#include "trace_text.h"
#include "updater/tasks/record_descriptors.h"
#include "varno/index/file_info.h"

namespace updater {
namespace {

using oxa::types::u16string_t;

// Only A–Z are lowered, so matching is case-insensitive for ASCII alone; for example u'Q' becomes
// u'q', while a non-ASCII letter such as U+00C4 is returned unchanged.
char16_t FoldAscii(char16_t c) noexcept { return c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c; }
char FoldAscii(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Each byte one unit: category and component names are 8-bit texts.
u16string_t Widen(const oxa::types::string_t& text, bool lower) {
  u16string_t out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Going through unsigned char keeps bytes 0x80–0xFF as units U+0080–U+00FF instead of
    // sign-extending them; for example byte 0xE9 becomes U+00E9.
    const char16_t unit = static_cast<unsigned char>(text[i]);
    // When lower is true, "Base" becomes "base"; GetCategories passes false to keep the stored
    // case.
    out.push_back(lower ? FoldAscii(unit) : unit);
  }
  return out;
}

bool Matches(const oxa::types::string_t& narrow, const u16string_t& wide) noexcept {
  // Lengths are compared first because units are compared one to one, so two empty names match.
  if (narrow.size() != wide.size()) return false;
  for (size_t i = 0; i < narrow.size(); ++i) {
    const char16_t unit = static_cast<unsigned char>(narrow[i]);
    if (FoldAscii(unit) != FoldAscii(wide[i])) return false;
  }
  return true;
}

using detail::Check;

// f must return oxa::result_t; any exception it throws becomes the code from
// CurrentExceptionToResultCode.
template <class F>
oxa::result_t Guarded(F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    return oxa::CurrentExceptionToResultCode();
  }
}

}  // namespace

bool CategoryNameEquals(const char16_t* a, size_t aLength, const char16_t* b,
                        size_t bLength) noexcept {
  // Zero lengths compare equal without reading either buffer.
  if (aLength != bLength) return false;
  for (size_t i = 0; i < aLength; ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

LegacyUpdateableCategoriesProviderAdapter::LegacyUpdateableCategoriesProviderAdapter(
    oxa::IServiceLocator* locator, uint32_t serviceId) {
  if (locator == nullptr) throw oxa::SystemException(__FILE__, __LINE__, oxa::kErrInvalidArgument);
  oxa::result_t r = locator->GetInterface(oxa::ITracer::kIid, 0, tracer_.Ref());
  // A missing tracer always aborts construction, because tracing is needed below.
  if (oxa::Failed(r) || !tracer_) {
    throw oxa::GetInterfaceException(oxa::ITracer::kIid, __FILE__, __LINE__,
                                     oxa::Failed(r) ? r : oxa::kErrInterfaceNotSupported);
  }
  oxa::intrusive_ptr<ILegacyUpdateableCategoriesProvider> provider;
  r = locator->GetInterface(ILegacyUpdateableCategoriesProvider::kIid, serviceId, provider.Ref());
  if (oxa::Failed(r) || !provider) {
    // A missing provider with serviceId 0 leaves an empty adapter with hasCategories_ false; with
    // a nonzero serviceId the failure code is passed to Check instead.
    if (serviceId != 0) Check(oxa::Failed(r) ? r : oxa::kErrInterfaceNotSupported);
    return;
  }
  oxa::types::vector_t<UpdatableCategory> categories;
  Check(provider->GetCategories(&categories));
  // A category with a store type other than default, folder or data storage stops construction
  // after its record is traced, so a built adapter never holds such a category.
  for (const UpdatableCategory& category : categories) {
    if (category.storeType != kStoreTypeDefault && category.storeType != kStoreTypeFolder &&
        category.storeType != kStoreTypeDataStorage) {
      detail::TraceRecord(locator, tracer_.get(), oxa::kTraceLevelError,
                          "Unsupported category info", &category,
                          FindTaskRecordDescriptor(UpdatableCategory::kTypeId));
      throw oxa::SystemException(__FILE__, __LINE__, oxa::kErrNotSupported);
    }
  }
  CategoriesForTracing traced;
  traced.categoriesInfo = categories;
  detail::TraceRecord(locator, tracer_.get(), oxa::kTraceLevelInfo, "Categories info", &traced,
                      FindTaskRecordDescriptor(CategoriesForTracing::kTypeId));
  // The flag is set only after every category has passed validation and been traced.
  categories_.swap(categories);
  hasCategories_ = true;
}

const UpdatableCategory* LegacyUpdateableCategoriesProviderAdapter::Find(
    const u16string_t& name) const noexcept {
  // This is a linear scan in which the first match wins, so a later name that differs only in
  // ASCII case is never found.
  for (const UpdatableCategory& category : categories_) {
    if (Matches(category.name, name)) return &category;
  }
  return nullptr;
}

oxa::result_t LegacyUpdateableCategoriesProviderAdapter::GetCategories(
    oxa::types::vector_t<u16string_t>* out) noexcept {
  return Guarded([&] {
    // A missing category list is reported before a null out.
    if (!hasCategories_) return oxa::kErrNotFound;
    if (out == nullptr) return oxa::kErrInvalidArgument;
    oxa::types::vector_t<u16string_t> names;
    for (const UpdatableCategory& category : categories_)
      names.push_back(Widen(category.name, false));
    out->swap(names);
    return oxa::kOk;
  });
}

oxa::result_t LegacyUpdateableCategoriesProviderAdapter::GetCategoryForComponent(
    const u16string_t& component, u16string_t* out) noexcept {
  return Guarded([&] {
    if (!hasCategories_) return oxa::kErrNotFound;
    if (out == nullptr) return oxa::kErrInvalidArgument;
    // The first category that lists the component wins.
    for (const UpdatableCategory& category : categories_) {
      for (const oxa::types::string_t& member : category.components) {
        if (Matches(member, component)) {
          *out = Widen(category.name, false);
          return oxa::kOk;
        }
      }
    }
    *out = component;
    return oxa::kOk;
  });
}

oxa::result_t LegacyUpdateableCategoriesProviderAdapter::GetStoragePathForCategory(
    const u16string_t& category, u16string_t* out) noexcept {
  return Guarded([&] {
    if (!hasCategories_) return oxa::kErrNotFound;
    if (out == nullptr) return oxa::kErrInvalidArgument;
    const UpdatableCategory* found = Find(category);
    // Only folder categories have a path; default and data-storage categories give kErrNotFound
    // just as unknown names do.
    if (found == nullptr || found->storeType != kStoreTypeFolder) return oxa::kErrNotFound;
    *out = found->storePath;
    return oxa::kOk;
  });
}

oxa::result_t CreateLegacyCategoriesAdapter(
    oxa::IServiceLocator* locator, uint32_t serviceId,
    oxa::intrusive_ptr<oxa::Object<LegacyUpdateableCategoriesProviderAdapter>>& out) noexcept {
  // out is cleared first, so if the constructor throws, the caller gets a null pointer with the
  // error code.
  out.reset();
  return Guarded([&] {
    out = oxa::MakeObject<LegacyUpdateableCategoriesProviderAdapter>(locator, serviceId);
    return oxa::kOk;
  });
}

void ExpandCategoriesToComponents(const LegacyUpdateableCategoriesProviderAdapter& adapter,
                                  oxa::types::vector_t<u16string_t>& names) {
  // Without categories, names is left untouched.
  if (!adapter.hasCategories()) return;
  oxa::types::vector_t<u16string_t> expanded;
  for (const u16string_t& name : names) {
    const UpdatableCategory* category = nullptr;
    for (const UpdatableCategory& candidate : adapter.categories()) {
      if (Matches(candidate.name, name)) {
        category = &candidate;
        break;
      }
    }
    // A name that is not a category stays as it is.
    if (category == nullptr) {
      expanded.push_back(name);
      continue;
    }
    // A category name is replaced by its components in lower case; for example {"Bases","x"},
    // where category "bases" lists "AV" and "KDB", becomes {"av","kdb","x"}. A category with no
    // components drops out.
    for (const oxa::types::string_t& component : category->components) {
      expanded.push_back(Widen(component, true));
    }
  }
  names.swap(expanded);
}

uint32_t CustomAttributeId(const char* name, size_t length) noexcept {
  // The CRC starts at 0 and takes one case-folded byte at a time, so "Name" and "NAME" give the
  // same id, and an empty name gives 0.
  uint32_t crc = 0;
  for (size_t i = 0; i < length; ++i) {
    const char c = FoldAscii(name[i]);
    crc = VARNO::Crc32Update(crc, &c, 1);
  }
  return crc;
}

}  // namespace updater
