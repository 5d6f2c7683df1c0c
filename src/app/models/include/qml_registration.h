// How the application's C++ types are offered to QML: every type has version
// 1.0 under its own URI; models that only the application may create refuse
// QML with one reason text.
#pragma once

#include <QString>
#include <QtQml>

inline const char kUncreatableModelReason[] = "Models should not be created from views. Sorry.";

// Registers `T` as a type QML may use but not create.
template <typename T>
int RegisterUncreatableModel(const char* uri, const char* qmlName) {
  return qmlRegisterUncreatableType<T>(uri, 1, 0, qmlName, QString::fromLatin1(kUncreatableModelReason));
}
