/*
 * Maps numeric text ids to translation keys through a fixed table and installs the translation
 * catalogue. TextKey bounds-checks the id and returns the table entry. GetString turns a missing
 * entry into an exception and otherwise looks the key up with qtTrId. InstallTranslationCatalogue
 * needs a live application object, and texts come back translated only once it has succeeded.
 */
#include "translation_ids.h"

#include <QCoreApplication>
#include <QTranslator>
#include <array>
#include <stdexcept>

namespace {

// Index = id; id 7 has no entry.
constexpr std::array<const char*, kLastTextId + 1> kKeys = {
    "Vyl for Vovuru",
    "settings_title",
    "settings_scan_schedule_subtitle",
    "settings_scan_schedule",
    "settings_bases_update_subtitle",
    "settings_bases_update_source",
    "settings_bases_update_schedule",
    nullptr,
    "main_screen_success",
    "main_screen_status_text_initialization",
    "main_screen_status_scan_finished",
    "main_screen_status_scan_failed",
    "main_screen_status_scan_warning",
    "main_screen_status_scan_stopped",
    "main_screen_status_scan_in_progress",
    "main_screen_status_no_threats_found",
    "main_screen_status_threats_deleted",
    "main_screen_status_details_files_checked_count",
    "main_screen_status_details_files_checked_and_deleted_count",
    "main_screen_status_details_date_and_time_of_scan",
    "main_screen_status_details",
    "main_screen_status_update_finished",
    "main_screen_status_update_failed",
    "main_screen_status_update_warning",
    "main_screen_status_update_stopped",
    "main_screen_status_update_bases_updated",
    "main_screen_status_update_bases_update_failed",
    "main_screen_scan_button_text_idle",
    "main_screen_update_button_text_idle",
    "main_screen_event_log_button",
    "main_screen_settings_button",
    "main_screen_update_button_text_in_progress",
    "main_screen_scan_button_text_in_progress",
    "journal_title",
    "journal_subtitle",
    "journal_sourted_by",
    "settings_auth_continue",
    "settings_auth_go_back",
    "settings_auth_info_text",
    "settings_auth_password_field_label",
    "settings_scan_schedule_header",
    "update_schedule_header",
    "update_source_header",
    "settings_custom_update_source_confirm",
    "settings_custom_update_source_go_back",
    "settings_custom_update_source_description",
    "settings_custom_update_source_example",
    "settings_custom_update_source_hint_valid_input",
    "settings_custom_update_source_hint_invalid_input",
    "wizard_about_password_continue",
    "wizard_about_password_title",
    "wizard_about_password_part_1",
    "wizard_about_password_part_2",
    "wizard_about_password_part_3",
    "wizard_eula_accept",
    "wizard_eula_go_back",
    "wizard_password_title",
    "wizard_password_info",
    "wizard_password_hint",
    "wizard_password_at_least_8",
    "wizard_password_upper_case_and_lower_case",
    "wizard_password_digits",
    "wizard_password_symbols",
    "wizard_password_reapeat_password",
    "wizard_password_passwords_dont_match",
    "wizard_welcome_cancel",
    "wizard_welcome_continue",
    "wizard_welcome_title",
    "wizard_welcome_subtitle",
    "wizard_finished_title",
    "wizard_finished_subtitle",
    "settings_update_source_quorvanta",
    "settings_update_source_custom",
    "application_version",
};

}  // namespace

const char* TextKey(int id) {
  // Negative ids and ids past the table give nullptr, the same answer as the table's empty slot,
  // so callers need only one check: TextKey(74) and TextKey(7) both return nullptr.
  if (id < 0 || id > kLastTextId) return nullptr;
  return kKeys[static_cast<size_t>(id)];
}

QString GetString(int id) {
  const char* key = TextKey(id);
  // Out-of-range ids and id 7 both end here.
  if (key == nullptr) throw std::runtime_error("String resourse with %d id not found!");
  return qtTrId(key);
}

QTranslator* InstallTranslationCatalogue(const QLocale& locale, const QString& directory) {
  // The translator is parented to the application so it is freed with it; the failure path deletes
  // it directly.
  auto* translator = new QTranslator(QCoreApplication::instance());
  // The locale-specific files are tried first, e.g. for fr_FR the names vyl_fr_FR then vyl_fr in
  // `directory` as QTranslator searches them. The English catalogue is tried only after that.
  if (!translator->load(locale, QStringLiteral("vyl"), QStringLiteral("_"), directory) &&
      !translator->load(QStringLiteral("vyl_en"), directory)) {
    delete translator;
    return nullptr;
  }
  // Installation happens only after a load succeeded, so the application never holds a translator
  // with nothing loaded.
  QCoreApplication::installTranslator(translator);
  return translator;
}
