/*
 * Translates updater source settings into core source descriptions, and maps source type numbers
 * between the settings numbering and the core numbering.
 */
#include "updater/tasks/settings.h"

#include <array>

#include "text_forms.h"

namespace updater {
namespace {

// Indexed by settings type; types outside the table map to 0. Settings types 3 and 6 both map to
// core type 5.
constexpr std::array<uint32_t, 8> kSettingsToCore = {1, 6, 2, 5, 0, 7, 5, 3};
constexpr uint32_t kLastSourceType = 6;

}  // namespace

uint32_t SettingsSourceTypeToCore(uint32_t type) noexcept {
  return type < kSettingsToCore.size() ? kSettingsToCore[type] : 0;
}

// An empty diff URL falls back to "diffs/". The final argument is true only for settings type 6.
VARNO::Source SourceToCore(const UpdaterSettings::Source& source) {
  const VARNO::NoCaseString diffs =
      source.diffUrl.empty() ? VARNO::NoCaseString("diffs/") : detail::ToCoreText(source.diffUrl);
  return VARNO::Source(detail::ToCoreText(source.url), SettingsSourceTypeToCore(source.type),
                       source.flags, diffs, source.type == kLastSourceType);
}

// This is not an inverse of kSettingsToCore. Core type 5 always gives 3, so settings type 6 is
// never produced, and core type 0 or any unknown code also falls to 3.
uint32_t CoreSourceTypeToSettingsKind(uint32_t coreType) noexcept {
  switch (coreType) {
    case 1:
      return 0;
    case 2:
      return 2;
    case 3:
    case 4:
      return 7;
    case 5:
      return 3;
    case 6:
      return 1;
    case 7:
      return 5;
    default:
      return 3;
  }
}

}  // namespace updater
