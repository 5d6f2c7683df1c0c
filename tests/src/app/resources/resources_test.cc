/*
 * Loads the QML file at resource path ":/styles" as a singleton module named Styles, then builds a
 * small inline QML item whose properties bind to the singleton's journal style values. Each value
 * is read back through QObject properties and compared with fixed numbers and colours. The engine
 * comes from the view that SailfishApp::createView returns.
 */
#include <gtest/gtest.h>

#include <QColor>
#include <QFile>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <memory>

#include "qt_test_support.h"
#include "sailfishapp.h"

namespace {

using Resources = qt_test::QtWarningsTest;

TEST_F(Resources, StylesSingletonReadsTheTheme) {
  ASSERT_TRUE(QFile::exists(QStringLiteral(":/styles")));
  // Registration has to come before setData, which compiles the inline QML and resolves its
  // "import Styles 1.0".
  qmlRegisterSingletonType(QUrl(QStringLiteral("qrc:/styles")), "Styles", 1, 0, "Styles");
  std::unique_ptr<QQuickView> view(SailfishApp::createView());
  QQmlComponent component(view->engine());
  component.setData(
      "import QtQuick 2.0\n"
      "import Styles 1.0\n"
      "Item {\n"
      "  property real header: Styles.journalHeaderSize\n"
      "  property color headerColor: Styles.journalHeaderColor\n"
      "  property real detailsHeader: Styles.journalDetailsHeaderSize\n"
      "  property color detailsColor: Styles.journalDetailsHeaderColor\n"
      "  property real date: Styles.journalDetailsDateSize\n"
      "  property real afterDate: Styles.journalDetailsSpaceAfterDateSize\n"
      "  property real spacing: Styles.journalItemSpacing\n"
      "  property real subtitle: Styles.journalSubtitleItemSize\n"
      "}\n",
      QUrl(QStringLiteral("file:///styles_test.qml")));
  std::unique_ptr<QObject> item(component.create());
  // On failure create() returns null and errorString holds the QML errors, so the failure message
  // shows why.
  ASSERT_NE(item, nullptr) << component.errorString().toStdString();
  // The theme stand-in's values at phone scale.
  EXPECT_EQ(item->property("header").toReal(), 40.0);
  EXPECT_EQ(item->property("headerColor").value<QColor>(), QColor("#5aa9e0"));
  EXPECT_EQ(item->property("detailsHeader").toReal(), 40.0);
  EXPECT_EQ(item->property("detailsColor").value<QColor>(), QColor("#5aa9e0"));
  EXPECT_EQ(item->property("date").toReal(), 24.0);
  EXPECT_EQ(item->property("afterDate").toReal(), 80.0);
  // 26.4 has no exact binary form, so a derived value may differ in its last bits; it is compared
  // within 1e-9.
  EXPECT_NEAR(item->property("spacing").toReal(), 26.4, 1e-9);
  EXPECT_EQ(item->property("subtitle").toReal(), 80.0);
}

}  // namespace
