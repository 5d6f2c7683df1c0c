// Support for tests that look into a Qt Quick scene and drive it as a user
// would (mouse clicks and key presses through the window). GUI thread.
#pragma once

#include <gtest/gtest.h>

#include <QColor>
#include <QFont>
#include <QFontInfo>
#include <QHash>
#include <QImage>
#include <QList>
#include <QQuickItem>
#include <QQuickView>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <functional>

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

// Relative luminance of a colour (sRGB, as the contrast guidelines define it).
inline double Luminance(QRgb rgb) {
  auto channel = [](int value) {
    const double c = value / 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(qRed(rgb)) + 0.7152 * channel(qGreen(rgb)) + 0.0722 * channel(qBlue(rgb));
}

inline double Contrast(QRgb a, QRgb b) {
  const double la = Luminance(a);
  const double lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Every text shown in `image` (a grab of the window that holds `root`) that
// is hard to read: its strongest pixel against the colour most of its box
// shows (the background) gives less than `minContrast`, or its font is
// smaller than `minPixels`. Hidden, transparent and disabled items are left
// out (a disabled control need not be read), and so are texts an open popup
// covers; boxes are cut to what clipping ancestors show.
inline QStringList UnreadableTexts(QQuickItem* root, const QImage& image, double minContrast = 4.5,
                                   int minPixels = 22) {
  QList<QRectF> popups;
  std::function<void(QQuickItem*)> findPopups = [&](QQuickItem* item) {
    if (!item->isVisible()) return;
    if (item->inherits("QQuickPopupItem")) {
      popups << item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
      return;
    }
    for (QQuickItem* child : item->childItems()) findPopups(child);
  };
  findPopups(root);
  QStringList problems;
  std::function<void(QQuickItem*, double, QRectF, bool)> walk =
      [&](QQuickItem* item, double opacity, QRectF clip, bool inPopup) {
        if (!item->isVisible() || !item->isEnabled()) return;
        opacity *= item->opacity();
        if (opacity < 0.01) return;
        inPopup = inPopup || item->inherits("QQuickPopupItem");
        const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        const bool covered =
            !inPopup && std::any_of(popups.cbegin(), popups.cend(),
                                    [&](const QRectF& p) { return p.intersects(box); });
        if (item->clip()) clip &= box;
        const QString text = item->property("text").toString().trimmed();
        const bool isText = item->inherits("QQuickText") || item->inherits("QQuickTextInput") ||
                            item->inherits("QQuickTextEdit");
        const QRect shown = (box & clip).toAlignedRect() & image.rect();
        if (isText && !covered && !text.isEmpty() && shown.width() >= 4 && shown.height() >= 4) {
          const QString where = QStringLiteral("\"%1\"").arg(text.left(40));
          QHash<QRgb, int> counts;
          for (int y = shown.top(); y <= shown.bottom(); ++y) {
            for (int x = shown.left(); x <= shown.right(); ++x)
              ++counts[image.pixel(x, y) | 0xff000000u];
          }
          QRgb background = 0;
          int most = -1;
          for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
            if (it.value() > most) {
              most = it.value();
              background = it.key();
            }
          }
          double best = 1.0;
          for (auto it = counts.cbegin(); it != counts.cend(); ++it)
            best = std::max(best, Contrast(it.key(), background));
          if (best < minContrast) {
            problems << QStringLiteral("%1: contrast %2:1 on %3")
                            .arg(where)
                            .arg(best, 0, 'f', 2)
                            .arg(QColor(background).name());
          }
          const QFont font = item->property("font").value<QFont>();
          const int pixels = font.pixelSize() > 0 ? font.pixelSize() : QFontInfo(font).pixelSize();
          if (pixels < minPixels)
            problems << QStringLiteral("%1: font of %2 px").arg(where).arg(pixels);
        }
        for (QQuickItem* child : item->childItems()) walk(child, opacity, clip, inPopup);
      };
  walk(root, 1.0, QRectF(image.rect()), false);
  return problems;
}

}  // namespace qt_test
