// The one QML table of the application: what QML may create, what it may
// not, and that both singletons are the application's own objects.
#include "qml_types.h"

#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <memory>

#include "fake_app_state.h"
#include "fakes/fake_sdk_manager.h"
#include "gui_application.h"
#include "journal_model.h"
#include "qt_test_support.h"
#include "vyl_vovuru/antivirus_manager.h"

namespace {

class QmlTable : public qt_test::QtWarningsTest {
 protected:
  static void SetUpTestSuite() { RegisterQmlTypes(); }

  // Errors of loading `body` after the imports, or "" when it loaded.
  QString Load(QQmlEngine& engine, const QByteArray& body, std::unique_ptr<QObject>* made = nullptr) {
    QQmlComponent component(&engine);
    component.setData("import QtQml 2.0\n"
                      "import AntivirusManager 1.0\n"
                      "import models.ScanModel 1.0\n"
                      "import models.UpdateModel 1.0\n"
                      "import models.ActionResultModel 1.0\n"
                      "import models.MainPageModel 1.0\n"
                      "import models.JournalModel 1.0\n"
                      "import models.TextFileModel 1.0\n"
                      "import models.WizardController 1.0\n" +
                          body,
                      QUrl(QStringLiteral("file:///table.qml")));
    QString errors;
    for (const QQmlError& error : component.errors()) errors += error.description() + '\n';
    if (errors.isEmpty() && made != nullptr) made->reset(component.create());
    return errors;
  }

  fakes::FakeAppState app_;
};

TEST_F(QmlTable, ModelsOnlyTheApplicationMakesAreRefused) {
  QQmlEngine engine;
  for (const char* model : {"ScanModel", "UpdateModel", "ActionResultModel", "MainPageModel"}) {
    const QString errors = Load(engine, QByteArray(model) + " {}\n");
    EXPECT_TRUE(errors.contains(QStringLiteral("Models should not be created from views. Sorry.")))
        << model << ": " << errors.toStdString();
  }
  std::unique_ptr<QObject> made;
  EXPECT_EQ(QString(), Load(engine, "QtObject { property var a: TextFileModel {}\n"
                                    "  property var b: WizardController {}\n"
                                    "  property var c: JournalFilterConfig {} }\n",
                            &made));
  EXPECT_NE(nullptr, made);
}

TEST_F(QmlTable, TheSingletonsAreTheApplicationsObjectsAndOutliveTheEngine) {
  auto sdk = std::make_shared<fakes::FakeSdkManager>();
  std::unique_ptr<AntivirusManager> manager(AntivirusManager::CreateInstance(sdk, nullptr));
  {
    QQmlEngine engine;
    std::unique_ptr<QObject> made;
    ASSERT_EQ(QString(), Load(engine, "QtObject { property QtObject manager: AntivirusManager\n"
                                      "  property QtObject filters: GlobalJournalFilterConfig }\n",
                              &made));
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(manager.get(), made->property("manager").value<QObject*>());
    EXPECT_EQ(CreateGlobalJournalFilterConfig().get(), made->property("filters").value<QObject*>());
    made.reset();
  }
  // The engine is gone and deleted neither.
  EXPECT_EQ(manager.get(), AntivirusManager::Instance());
  CreateGlobalJournalFilterConfig()->setFilterEventType3(false);
  EXPECT_FALSE(CreateGlobalJournalFilterConfig()->filterEventType3());
  CreateGlobalJournalFilterConfig()->setFilterEventType3(true);
}

// Leaving the foreground shows every event kind again, each flag that
// changes signalled once.
TEST_F(QmlTable, AnInactiveApplicationResetsTheJournalFilters) {
  JournalFilterConfig& config = *CreateGlobalJournalFilterConfig();
  config.setFilterEventType0(false);
  config.setFilterEventType7(false);
  config.setFilterEventType10(false);
  QSignalSpy zero(&config, &JournalFilterConfig::filterEventType0Changed);
  QSignalSpy one(&config, &JournalFilterConfig::filterEventType1Changed);
  QSignalSpy seven(&config, &JournalFilterConfig::filterEventType7Changed);
  QSignalSpy ten(&config, &JournalFilterConfig::filterEventType10Changed);
  OnApplicationStateChanged(Qt::ApplicationHidden);
  EXPECT_FALSE(config.filterEventType0());
  OnApplicationStateChanged(Qt::ApplicationInactive);
  for (int type = 0; type < 11; ++type) {
    EXPECT_TRUE(config.property(QByteArray("filterEventType") + QByteArray::number(type)).toBool()) << type;
  }
  EXPECT_EQ(1, zero.count());
  EXPECT_EQ(0, one.count());
  EXPECT_EQ(1, seven.count());
  EXPECT_EQ(1, ten.count());
}

}  // namespace
