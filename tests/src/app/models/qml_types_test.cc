#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <memory>

#include "app/journal/extended_info.h"
#include "qml_types.h"
#include "fake_app_state.h"
#include "journal_model.h"
#include "password_validator.h"
#include "qml_registration.h"
#include "qt_test_support.h"

// Outside the anonymous namespace: its meta-object functions are used only
// through the vtable.
class ModelOnlyTheApplicationMakes : public QObject {
  Q_OBJECT
};

namespace {

class QmlTypes : public qt_test::QtWarningsTest {
 protected:
  static void SetUpTestSuite() {
    RegisterQmlTypes();
    RegisterUncreatableModel<ModelOnlyTheApplicationMakes>("models.Forbidden", "Forbidden");
  }
  std::unique_ptr<QObject> Create(const QByteArray& qml, QString* errors = nullptr) {
    QQmlComponent component(&engine_);
    component.setData(qml, QUrl(QStringLiteral("file:///test.qml")));
    if (errors != nullptr) {
      for (const QQmlError& error : component.errors()) *errors += error.toString() + '\n';
    }
    if (!component.isReady()) return nullptr;
    return std::unique_ptr<QObject>(component.create());
  }

  fakes::FakeAppState app_;
  QQmlEngine engine_;
};

TEST_F(QmlTypes, JournalTypesAndTheSharedConfiguration) {
  QString errors;
  auto root = Create(
      "import QtQml 2.0\n"
      "import models.JournalModel 1.0\n"
      "QtObject {\n"
      "  property JournalFilteredProxyModel proxy: JournalFilteredProxyModel {\n"
      "    restrictToOndemand: true\n"
      "    filterEventType10: GlobalJournalFilterConfig.filterEventType10\n"
      "  }\n"
      "  property JournalModel model: JournalModel {}\n"
      "  property JournalFilterConfig config: JournalFilterConfig { filterEventType3: true }\n"
      "  property QtObject shared: GlobalJournalFilterConfig\n"
      "  property int scheduledUpdate: Journal.ScheduledUpdate\n"
      "  property int user: Journal.User\n"
      "}\n",
      &errors);
  ASSERT_NE(root, nullptr) << errors.toStdString();
  auto* proxy = root->property("proxy").value<JournalFilterProxyModel*>();
  ASSERT_NE(proxy, nullptr);
  EXPECT_TRUE(proxy->restrictToOndemand());
  EXPECT_TRUE(proxy->filterEventType10());
  EXPECT_EQ(app_.journal->fetches.size(), 2u);  // a pass each: the proxy's model and the bare model
  EXPECT_TRUE(root->property("config").value<JournalFilterConfig*>()->filterEventType3());
  EXPECT_EQ(root->property("scheduledUpdate").toInt(), 5);
  EXPECT_EQ(root->property("user").toInt(), 1);

  // QML sees the application's own shared configuration and never owns it.
  QObject* shared = root->property("shared").value<QObject*>();
  EXPECT_EQ(shared, CreateGlobalJournalFilterConfig().get());
  EXPECT_EQ(QQmlEngine::objectOwnership(shared), QQmlEngine::CppOwnership);
}

TEST_F(QmlTypes, AnEventsDetailsAreReadableFromQml) {
  app::journal::ScanReportEvent scan;
  scan.filesScanned = 1234;
  zemsdk::journal::Event event;
  event.type = static_cast<app::journal::event_type::Enum>(2);
  event.extendedInfo = app::journal::SerializeScanReportExtendedInfo(scan);
  const auto qtEvent = MakeQtEvent(event);
  engine_.rootContext()->setContextProperty(QStringLiteral("journalEvent"), qtEvent.get());
  auto root = Create(
      "import QtQml 2.0\n"
      "QtObject { property real files: journalEvent.extendedInfo.filesScanned }\n");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->property("files").toInt(), 1234);
}

TEST_F(QmlTypes, PasswordValidatorIsCreatable) {
  auto root = Create(
      "import QtQml 2.0\n"
      "import models.PasswordValidator 1.0\n"
      "PasswordValidator { property int target: PasswordValidator.TargetJournal }\n");
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(root->property("canEnterPassword").toBool());
  EXPECT_EQ(root->property("target").toInt(), 1);
}

TEST_F(QmlTypes, ModelsOnlyTheApplicationMakesRefuseQml) {
  QString errors;
  auto root = Create(
      "import QtQml 2.0\n"
      "import models.Forbidden 1.0\n"
      "QtObject { property QtObject model: Forbidden {} }\n",
      &errors);
  EXPECT_EQ(root, nullptr);
  EXPECT_TRUE(errors.contains("Models should not be created from views. Sorry.")) << errors.toStdString();
}

}  // namespace

#include "qml_types_test.moc"
