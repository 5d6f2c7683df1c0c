// Support for tests that look into a Qt Quick scene and drive it as a user
// would (mouse clicks and key presses through the window). GUI thread.
#pragma once

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickView>
#include <QString>
#include <QTest>

namespace qt_test {

constexpr int kQuickWaitMs = 10000;

// The first item named `name` at or below `root` (depth first); null when none.
inline QQuickItem* FindItem(QQuickItem* root, const QString& name) {
  if (root == nullptr) return nullptr;
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems()) {
    if (QQuickItem* found = FindItem(child, name)) return found;
  }
  return nullptr;
}

// Clicks the middle of the item `name` of `page` once it is enabled and visible.
inline void Click(QQuickView* view, QQuickItem* page, const char* name) {
  QQuickItem* item = FindItem(page, QLatin1String(name));
  ASSERT_NE(item, nullptr) << name;
  ASSERT_TRUE(QTest::qWaitFor([&] { return item->isEnabled() && item->isVisible(); }, kQuickWaitMs)) << name;
  const QPointF centre(item->width() / 2, item->height() / 2);
  QTest::mouseClick(view, Qt::LeftButton, {}, item->mapToScene(centre).toPoint());
}

// Clicks the field `field` of `page`, then types `text` into it key by key.
inline void Type(QQuickView* view, QQuickItem* page, const char* field, const char* text) {
  Click(view, page, field);
  for (const char* c = text; *c != '\0'; ++c) QTest::keyClick(view, *c);
}

// The page named `name` on top of the view's "pageStack" once its transition
// has ended; null (and a failure) when it does not come.
inline QQuickItem* WaitForPage(QQuickView* view, const char* name, int waitMs = kQuickWaitMs) {
  QQuickItem* stack = FindItem(view->rootObject(), QStringLiteral("pageStack"));
  QQuickItem* page = nullptr;
  const bool shown = stack != nullptr && QTest::qWaitFor(
                                             [&] {
                                               auto* top = stack->property("currentItem").value<QQuickItem*>();
                                               page = top != nullptr && top->objectName() == QLatin1String(name)
                                                          ? top
                                                          : nullptr;
                                               return page != nullptr && !stack->property("busy").toBool();
                                             },
                                             waitMs);
  EXPECT_TRUE(shown) << name;
  return page;
}

}  // namespace qt_test
