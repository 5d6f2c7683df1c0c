/*
 * Keeps the process-wide registries of applier creators, categories and components, and checks
 * update folders. All three maps live in one function-local static, filled with the product's
 * registrations on first access. Add files a registration by whether it names a category; because
 * emplace is used, the first entry for a key wins.
 */
#include <utility>

#include "zemsdk/update_appliers/appliers.h"

namespace zemsdk {
namespace update_appliers {
namespace {

struct Registries {
  ApplierRegistry appliers;
  CategoryRegistry categories;
  CategoryRegistry components;

  // The product's own registrations are made here, on first use, so that
  // no start-up order or linker choice can leave a run without them.
  Registries() {
    Add(AvBasesRegistration());
    Add(UpdaterRegistration());
    Add(QsvCrlRegistration());
  }

  void Add(const ApplierRegistration& registration) {
    const ApplierEntry entry{registration.creator, registration.dataKind};
    if (!registration.category.empty()) {
      appliers.emplace(registration.category, entry);
      categories.emplace(registration.category, registration);
      for (const std::string& component : registration.components) {
        components.emplace(component, registration);
      }
    } else if (!registration.components.empty()) {
      // The product's three registrations set no category, so they take this branch and leave the
      // category and component registries empty.
      appliers.emplace(registration.components.front(), entry);
    }
  }
};

Registries& TheRegistries() {
  // Initialisation of a function-local static is thread-safe in C++11, but later Add calls through
  // RegisterApplier are not synchronised.
  static Registries registries;
  return registries;
}

}  // namespace

const ApplierRegistry& GetApplierRegistry() { return TheRegistries().appliers; }
const CategoryRegistry& GetCategoryRegistry() { return TheRegistries().categories; }
const CategoryRegistry& GetComponentRegistry() { return TheRegistries().components; }

bool IsConfinedFolder(const std::string& folder) noexcept {
  if (folder.empty() || folder.front() != '/' || folder.find('\0') != std::string::npos) {
    return false;
  }
  size_t start = 1;
  // Using `<=` also checks the segment after the last slash. For "/a/..", start moves to 3, end is
  // 5 and the length is 2, so it is rejected. For "/a/", the last segment has length 0 and is
  // accepted, as is the empty segment in "/a//b".
  while (start <= folder.size()) {
    size_t end = folder.find('/', start);
    if (end == std::string::npos) end = folder.size();
    const size_t length = end - start;
    if ((length == 1 && folder[start] == '.') ||
        (length == 2 && folder[start] == '.' && folder[start + 1] == '.')) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

void RegisterApplier(const ApplierRegistration& registration) { TheRegistries().Add(registration); }

}  // namespace update_appliers
}  // namespace zemsdk
