// Creating a QML object from text in tests of QML-facing models.
#pragma once

#include <QQmlComponent>
#include <QQmlEngine>
#include <QString>
#include <memory>

namespace fakes {

// The object `qml` describes, owned by the caller; null when the text does
// not compile or create, with the engine's errors in `errors`.
inline std::unique_ptr<QObject> CreateQmlObject(QQmlEngine& engine, const QByteArray& qml, QString* errors) {
  QQmlComponent component(&engine);
  component.setData(qml, QUrl(QStringLiteral("file:///test.qml")));
  std::unique_ptr<QObject> object(component.isReady() ? component.create() : nullptr);
  if (!object) *errors = component.errorString();
  return object;
}

}  // namespace fakes
