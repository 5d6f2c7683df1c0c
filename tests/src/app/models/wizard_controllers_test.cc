#include "wizard_controllers.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QResource>
#include <QSignalSpy>
#include <memory>
#include <vector>

#include "fake_app_state.h"
#include "qml_types.h"
#include "qml_object.h"
#include "qt_test_support.h"
#include "test_paths.h"

namespace {

const char kDataDir[] = "/opt/vyl-test-data";

class WizardTest : public qt_test::QtWarningsTest {
 protected:
  void SetUp() override {
    QtWarningsTest::SetUp();
    qputenv("SAILFISHAPP_DATA_DIR", kDataDir);
  }
  void TearDown() override {
    qunsetenv("SAILFISHAPP_DATA_DIR");
    QtWarningsTest::TearDown();
  }
  static QString Page(const char* path) { return QStringLiteral("file://") + kDataDir + path; }

  fakes::FakeAppState app_;
};

TEST_F(WizardTest, FirstRunGoesThroughEveryStepInOrder) {
  fakes::FakeWizardCommands& service = *app_.wizard;
  WizardController wizard;
  AgreementsController agreements;

  EXPECT_EQ(wizard.getNextPagePath(), Page("/qml/pages/wizard/Welcome.qml"));
  EXPECT_EQ(service.commands, (std::vector<int>{33, 31}));
  // Asked again before accepting: still the agreement.
  EXPECT_EQ(wizard.getNextPagePath(), Page("/qml/pages/wizard/Welcome.qml"));

  agreements.acceptCurrentEula();
  EXPECT_TRUE(service.eulaAccepted);
  service.commands.clear();
  EXPECT_EQ(wizard.getNextPagePath(), Page("/qml/pages/wizard/AboutPassword.qml"));
  EXPECT_EQ(service.commands, (std::vector<int>{33, 31, 20}));
  // A restart without a password set comes back to the password step.
  EXPECT_EQ(WizardController().getNextPagePath(), Page("/qml/pages/wizard/AboutPassword.qml"));
  EXPECT_FALSE(service.wizardCompleted);

  service.passwordSet = true;
  service.commands.clear();
  EXPECT_EQ(wizard.getNextPagePath(), Page("/qml/pages/wizard/WizardFinished.qml"));
  EXPECT_EQ(service.commands, (std::vector<int>{33, 31, 20, 32}));
  EXPECT_TRUE(service.wizardCompleted);

  service.commands.clear();
  EXPECT_EQ(wizard.getNextPagePath(), Page("/qml/pages/MainPage.qml"));
  EXPECT_EQ(service.commands, (std::vector<int>{33}));
}

TEST_F(WizardTest, UninstallIsSentButNeverOffered) {
  fakes::FakeWizardCommands& service = *app_.wizard;
  UninstallController controller;
  for (bool done : {false, true}) {
    service.eulaAccepted = service.passwordSet = service.wizardCompleted = done;
    EXPECT_FALSE(controller.canUninstall());
  }
  EXPECT_TRUE(service.commands.empty());
  controller.uninstallSelf();
  EXPECT_EQ(service.commands, (std::vector<int>{38}));
  EXPECT_EQ(service.uninstalls, 1);
}

using TextFileModelTest = qt_test::QtWarningsTest;

QString SourceText(const char* name) {
  QFile file(QStringLiteral(VYL_SOURCE_DIR "/src/app/resources/texts/") + name);
  if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("<missing source>");
  return QString::fromUtf8(file.readAll());
}

TEST_F(TextFileModelTest, ReadsTheCompressedTexts) {
  struct Case {
    const char* path;
    const char* source;
  };
  const Case cases[] = {
      {"qrc:/eula.html", "eula.html"},
      {"/3rd_party_code.txt", "3rd_party_code.txt"},
      {"qrc:///3rd%5Fparty_code.txt", "3rd_party_code.txt"},  // decoded before lookup
  };
  for (const Case& c : cases) {
    TextFileModel model;
    QSignalSpy pathChanged(&model, &TextFileModel::PathChanged);
    QSignalSpy textChanged(&model, &TextFileModel::TextChanged);
    model.setPath(QString::fromLatin1(c.path));
    EXPECT_EQ(model.path(), QString::fromLatin1(c.path));
    EXPECT_EQ(model.text(), SourceText(c.source)) << c.path;
    EXPECT_EQ(textChanged.count(), 1);
    EXPECT_EQ(pathChanged.count(), 0);
  }
  for (const char* name : {":/eula.html", ":/3rd_party_code.txt"}) {
    EXPECT_EQ(QResource(QString::fromLatin1(name)).compressionAlgorithm(), QResource::ZlibCompression) << name;
  }
}

TEST_F(TextFileModelTest, AMissingResourceKeepsThePreviousText) {
  TextFileModel model;
  model.setPath(QStringLiteral("qrc:/eula.html"));
  const QString eula = model.text();
  ASSERT_FALSE(eula.isEmpty());
  QSignalSpy textChanged(&model, &TextFileModel::TextChanged);
  for (const char* path : {"qrc:/no-such-text.html", "file:///etc/hostname", "/etc/passwd", "", "qrc:/qml"}) {
    model.setPath(QString::fromLatin1(path));
    EXPECT_EQ(model.text(), eula) << path;  // only the resource tree is read
  }
  EXPECT_EQ(textChanged.count(), 5);
}

// The notices name every library the product links.
TEST_F(TextFileModelTest, NoticesNameTheLinkedLibraries) {
  TextFileModel model;
  model.setPath(QStringLiteral("qrc:/3rd_party_code.txt"));
  const char* libraries[] = {"Qt 5", "Qt Quick Controls 2", "OpenSSL", "SQLite", "Boost", "zlib", "minizip",
                             "TinyXML", "LZMA SDK", "libcurl", "D-Bus", "GLib"};
  for (const char* library : libraries) {
    EXPECT_TRUE(model.text().contains(QString::fromLatin1(library))) << library;
  }
  for (const char* licence : {"GNU LESSER GENERAL PUBLIC LICENSE", "Apache License", "Boost Software License",
                              "Academic Free License"}) {
    EXPECT_TRUE(model.text().contains(QString::fromLatin1(licence), Qt::CaseInsensitive)) << licence;
  }
}

TEST_F(WizardTest, QmlCreatesTheControllers) {
  RegisterQmlTypes();
  QQmlEngine engine;
  QString errors;
  std::unique_ptr<QObject> root = fakes::CreateQmlObject(engine,
      "import QtQml 2.0\n"
      "import models.WizardController 1.0\n"
      "import models.AgreementsController 1.0\n"
      "import models.UninstallController 1.0\n"
      "import models.TextFileModel 1.0\n"
      "QtObject {\n"
      "  property WizardController wizard: WizardController {}\n"
      "  property AgreementsController agreements: AgreementsController {}\n"
      "  property UninstallController uninstall: UninstallController {}\n"
      "  property TextFileModel eula: TextFileModel { path: 'qrc:/eula.html' }\n"
      "  property string first: wizard.getNextPagePath()\n"
      "  property bool offered: uninstall.canUninstall()\n"
      "  property int eulaLength: eula.text.length\n"
      "  function accept() { agreements.acceptCurrentEula(); return wizard.getNextPagePath() }\n"
      "}\n",
      &errors);
  ASSERT_NE(root, nullptr) << errors.toStdString();
  EXPECT_EQ(root->property("first").toString(), Page("/qml/pages/wizard/Welcome.qml"));
  EXPECT_FALSE(root->property("offered").toBool());
  EXPECT_EQ(root->property("eulaLength").toInt(), SourceText("eula.html").size());
  QVariant next;
  ASSERT_TRUE(QMetaObject::invokeMethod(root.get(), "accept", Q_RETURN_ARG(QVariant, next)));
  EXPECT_EQ(next.toString(), Page("/qml/pages/wizard/AboutPassword.qml"));
}

}  // namespace
