// Texts of the application by number: the models build their texts from
// small integer ids, each naming a key of the translation catalogue. Keys
// without a translation come back unchanged (qtTrId), so the application
// still shows something when no catalogue is installed.
//
// Functions are reentrant; the catalogue itself is installed on the
// application object (GUI thread).
#pragma once

#include <QLocale>
#include <QString>

class QTranslator;

// Highest id of the table; ids 0..kLastTextId except 7 name a key.
constexpr int kLastTextId = 73;

// The key of `id`, or nullptr when the table has no entry for it.
const char* TextKey(int id);

// The translation of the key of `id`.
// Throws std::runtime_error("String resourse with %d id not found!") for an
// id without entry (the text keeps its placeholder).
QString GetString(int id);

// Loads the catalogue for `locale` from `directory` ("vyl_<language>.qm",
// falling back to the English one) and installs it on the application object.
// Returns the installed translator (owned by the application object), or
// nullptr when no catalogue could be read.
// REQUIRES: a QCoreApplication exists.
QTranslator* InstallTranslationCatalogue(const QLocale& locale, const QString& directory);
