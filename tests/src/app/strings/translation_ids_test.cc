/*
 * Checks the numeric text-id table against the translation catalogue. The catalogue's .ts source
 * is parsed directly with QXmlStreamReader into a key-to-text map. Each id's key and GetString
 * result are then compared with that map while an English QTranslator from
 * InstallTranslationCatalogue is installed. The fixture installs that translator in SetUp and
 * removes it in TearDown, so translated texts resolve only inside TranslationIds tests. The
 * TranslationIdsWithoutCatalogue tests run with no translator and check the fallbacks: the key
 * comes back as text, ids without a key throw runtime_error, and a missing catalogue folder gives
 * nullptr.
 */
#include "translation_ids.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QTranslator>
#include <QXmlStreamReader>
#include <stdexcept>

#include "qt_test_support.h"
#include "test_paths.h"

namespace {

// A <translation> element's text; of one with plural forms, the first
// (singular) form, the one qtTrId gives without a number.
QString ReadTranslation(QXmlStreamReader& xml) {
  QString text;
  bool numerus = false;
  while (!xml.atEnd()) {
    xml.readNext();
    // Stops at this element's end tag, leaving the reader just past it so the caller's loop
    // resumes with the next element.
    if (xml.isEndElement() && xml.name() == QLatin1String("translation")) break;
    if (xml.isStartElement() && xml.name() == QLatin1String("numerusform")) {
      const QString form = xml.readElementText();
      // Only the first numerusform is kept; later forms set nothing because numerus is already
      // true.
      if (!numerus) text = form;
      numerus = true;
    } else if (xml.isCharacters() && !numerus) {
      text += xml.text();
    }
  }
  return text;
}

// The catalogue's source file read directly: id -> translation.
QHash<QString, QString> ReadCatalogueSource() {
  QHash<QString, QString> texts;
  QFile file(QStringLiteral(APP_CATALOGUE_TS));
  // An unreadable file yields an empty map, which the tests reject through isEmpty or contains
  // checks.
  if (!file.open(QIODevice::ReadOnly)) return texts;
  QXmlStreamReader xml(&file);
  QString id;
  while (!xml.atEnd()) {
    xml.readNext();
    if (!xml.isStartElement()) continue;
    // Each translation is stored under the id of the most recent message start tag, so the order
    // of start tags decides the pairing.
    if (xml.name() == QLatin1String("message")) id = xml.attributes().value("id").toString();
    if (xml.name() == QLatin1String("translation")) texts.insert(id, ReadTranslation(xml));
  }
  // A parse error is a non-fatal failure; the partly filled map is still returned.
  EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
  return texts;
}

class TranslationIds : public qt_test::QtWarningsTest {
 protected:
  void SetUp() override {
    QtWarningsTest::SetUp();
    translator_ = InstallTranslationCatalogue(QLocale(QLocale::English), QStringLiteral(APP_CATALOGUE_DIR));
    // A fatal failure here skips the test body, while TearDown still runs.
    ASSERT_NE(translator_, nullptr);
  }
  void TearDown() override {
    // The translator is taken out of the application before deletion, undoing SetUp's install so
    // later tests run without it.
    QCoreApplication::removeTranslator(translator_);
    delete translator_;
    QtWarningsTest::TearDown();
  }
  QTranslator* translator_ = nullptr;
};

TEST_F(TranslationIds, EveryIdGivesTheCataloguesText) {
  const QHash<QString, QString> catalogue = ReadCatalogueSource();
  ASSERT_FALSE(catalogue.isEmpty());
  int checked = 0;
  // Ids run from 0 through kLastTextId inclusive; id 7 alone has no key, and a final count of 73
  // means every other id had a key present in the catalogue.
  for (int id = 0; id <= kLastTextId; ++id) {
    const char* key = TextKey(id);
    if (id == 7) {
      EXPECT_EQ(key, nullptr);
      continue;
    }
    ASSERT_NE(key, nullptr) << id;
    ASSERT_TRUE(catalogue.contains(key)) << key;
    // For plural entries the catalogue value is the singular form, so GetString must match that
    // form exactly.
    EXPECT_EQ(GetString(id), catalogue.value(key)) << key;
    ++checked;
  }
  EXPECT_EQ(checked, 73);
}

TEST_F(TranslationIds, SpotChecksOfTheTable) {
  const struct {
    int id;
    const char* key;
  } cases[] = {{0, "Vyl for Vovuru"},
               {8, "main_screen_success"},
               {19, "main_screen_status_details_date_and_time_of_scan"},
               {35, "journal_sourted_by"},
               {63, "wizard_password_reapeat_password"},
               {71, "settings_update_source_quorvanta"},
               {73, "application_version"}};
  // TextKey returns the table's raw key, so keys are compared with the spelling they have there.
  for (const auto& c : cases) EXPECT_STREQ(TextKey(c.id), c.key) << c.id;
}

TEST_F(TranslationIds, PlaceholdersAndTheDatePatternAreFilled) {
  // Texts 17, 18 and 73 carry QString::arg placeholders filled in order, while text 19 is a
  // QDateTime format pattern; the date case shows that the pattern gives day.month.year
  // hours:minutes and drops the seconds (9).
  EXPECT_EQ(GetString(17).arg(QStringLiteral("12")), QStringLiteral("Files checked: 12"));
  EXPECT_EQ(GetString(18).arg(QStringLiteral("120"), QStringLiteral("3")),
            QStringLiteral("Files checked: 120, deleted: 3"));
  EXPECT_EQ(GetString(73).arg(QStringLiteral("1.3.0.33")), QStringLiteral("Version 1.3.0.33"));
  const QDateTime when(QDate(2026, 12, 3), QTime(7, 5, 9), Qt::UTC);
  EXPECT_EQ(when.toString(GetString(19)), QStringLiteral("03.12.2026 07:05"));
}

// Texts the models look up by key rather than by id are in the catalogue too.
TEST_F(TranslationIds, KeysLookedUpDirectlyHaveTexts) {
  const QHash<QString, QString> catalogue = ReadCatalogueSource();
  const char* keys[] = {"last_scan_delayed_issue",
                        "first_scan_required_issue",
                        "bases_corrupted_issue",
                        "bases_too_old_issue",
                        "main_screen_warning_status_details_update_finished",
                        "password_validator_status_text_lockdown",
                        "password_validator_status_text_ok",
                        "journal_event_no_date"};
  for (const char* key : keys) {
    ASSERT_TRUE(catalogue.contains(key)) << key;
    EXPECT_EQ(qtTrId(key), catalogue.value(key)) << key;
    // qtTrId returns the key itself when no translation exists, so this separates a real text from
    // that fallback.
    EXPECT_NE(qtTrId(key), QString::fromLatin1(key)) << key;
  }
  EXPECT_EQ(qtTrId("journal_event_no_date"), QStringLiteral("no date"));
}

TEST(TranslationIdsWithoutCatalogue, KeysComeBackAndUnknownIdsThrow) {
  // With no translator installed GetString falls back to the key; id 0's key is itself readable
  // text.
  EXPECT_EQ(GetString(0), QStringLiteral("Vyl for Vovuru"));
  EXPECT_EQ(GetString(10), QStringLiteral("main_screen_status_scan_finished"));
  // 7 has no key, 74 lies just past the table and -1 is below it; each must throw
  // std::runtime_error, and the message is compared literally, "%d" included.
  for (int id : {7, 74, -1}) {
    try {
      GetString(id);
      ADD_FAILURE() << id << " did not throw";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "String resourse with %d id not found!");
    }
  }
}

TEST(TranslationIdsWithoutCatalogue, AMissingCatalogueIsReported) {
  // A folder holding no catalogue gives nullptr rather than an empty translator.
  EXPECT_EQ(InstallTranslationCatalogue(QLocale(QLocale::English), QStringLiteral("/nonexistent")),
            nullptr);
}

}  // namespace
