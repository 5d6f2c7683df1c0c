// Support for tests that look into a Qt Quick scene and drive it as a user
// would (mouse clicks and key presses through the window). GUI thread.
#pragma once

#include <gtest/gtest.h>

#include <QColor>
#include <QElapsedTimer>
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
#include <vector>

namespace qt_test {

constexpr int kQuickWaitMs = 10000;

// `text` as it reads: without the zero-width marks the pages add to an
// address only to tell where its lines may break.
inline QString WithoutBreakMarks(QString text) {
  return text.remove(QChar(0x200b)).remove(QChar(0x2060));
}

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
  ASSERT_TRUE(QTest::qWaitFor([&] { return item->isEnabled() && item->isVisible(); }, kQuickWaitMs))
      << name;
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
  const bool shown =
      stack != nullptr &&
      QTest::qWaitFor(
          [&] {
            auto* top = stack->property("currentItem").value<QQuickItem*>();
            page = top != nullptr && top->objectName() == QLatin1String(name) ? top : nullptr;
            return page != nullptr && !stack->property("busy").toBool();
          },
          waitMs);
  EXPECT_TRUE(shown) << name;
  return page;
}

// Waits, at most `waitMs`, for `window` to render no frame for `quietMs` in
// a row, as a scene that no longer changes does. Empty once it is quiet;
// otherwise how many frames it rendered meanwhile (an animation that runs on
// while the screen stays as it is, at the cost of the CPU).
inline QString RendersOn(QQuickWindow* window, int quietMs = 1500, int waitMs = kQuickWaitMs) {
  QElapsedTimer waited, sinceFrame;
  waited.start();
  sinceFrame.start();
  int frames = 0;
  const QMetaObject::Connection counted = QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
    ++frames;
    sinceFrame.restart();
  });
  const bool quiet = QTest::qWaitFor([&] { return sinceFrame.elapsed() >= quietMs; }, waitMs);
  QObject::disconnect(counted);
  if (quiet) return QString();
  return QStringLiteral("%1 frames in %2 ms, none %3 ms long without one")
      .arg(frames)
      .arg(waited.elapsed())
      .arg(quietMs);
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

// Calls `visit(item, shown, visible, covered)` for every item at or below
// `root` that `image` (a grab of the window that holds `root`) shows: `shown`
// is its box cut to `visible`, the part of the image its clipping ancestors
// show, and `covered` whether an open popup lies over it. Hidden, transparent and disabled items
// are left out (a disabled control need not be read), and so is what lies below them.
inline void ForEachShownItem(
    QQuickItem* root, const QImage& image,
    const std::function<void(QQuickItem*, const QRect&, const QRect&, bool)>& visit) {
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
        visit(item, (box & clip).toAlignedRect() & image.rect(),
              clip.toAlignedRect() & image.rect(), covered);
        for (QQuickItem* child : item->childItems()) walk(child, opacity, clip, inPopup);
      };
  walk(root, 1.0, QRectF(image.rect()), false);
}

// The colour most pixels of `image` show inside `area` but outside `hole`.
inline QRgb MostCommonColour(const QImage& image, const QRect& area, const QRect& hole = QRect()) {
  QHash<QRgb, int> counts;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      if (!hole.contains(x, y)) ++counts[image.pixel(x, y) | 0xff000000u];
    }
  }
  QRgb most = 0;
  int count = -1;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
    if (it.value() > count) {
      count = it.value();
      most = it.key();
    }
  }
  return most;
}

// The strongest contrast a pixel of `image` inside `area` but outside `hole`
// gives against `background`.
inline double StrongestContrast(const QImage& image, const QRect& area, QRgb background,
                                const QRect& hole = QRect()) {
  double best = 1.0;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      if (!hole.contains(x, y)) best = std::max(best, Contrast(image.pixel(x, y), background));
    }
  }
  return best;
}

inline QRect SceneBox(QQuickItem* item) {
  return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toAlignedRect();
}

// Every text shown in `image` (a grab of the window that holds `root`) that
// is hard to read: its strongest pixel against the colour most of its box
// shows (the background) gives less than `minContrast`, or its font is
// smaller than `minPixels`. Texts an open popup covers are left out, and so
// is the contrast of a text that a scrolled area's top or bottom edge cuts
// (the part shown may hold none of its letters).
inline QStringList UnreadableTexts(QQuickItem* root, const QImage& image, double minContrast = 4.5,
                                   int minPixels = 22) {
  QStringList problems;
  ForEachShownItem(
      root, image, [&](QQuickItem* item, const QRect& shown, const QRect&, bool covered) {
        const QString text = item->property("text").toString().trimmed();
        const bool isText = item->inherits("QQuickText") || item->inherits("QQuickTextInput") ||
                            item->inherits("QQuickTextEdit");
        if (!isText || covered || text.isEmpty() || shown.width() < 4 || shown.height() < 4) return;
        const QString where = QStringLiteral("\"%1\"").arg(text.left(40));
        const QRect whole = SceneBox(item) & image.rect();
        const bool cut = shown.top() > whole.top() || shown.bottom() < whole.bottom();
        const QRgb background = MostCommonColour(image, shown);
        const double best = StrongestContrast(image, shown, background);
        if (!cut && best < minContrast) {
          problems << QStringLiteral("%1: contrast %2:1 on %3")
                          .arg(where)
                          .arg(best, 0, 'f', 2)
                          .arg(QColor(background).name());
        }
        const QFont font = item->property("font").value<QFont>();
        const int pixels = font.pixelSize() > 0 ? font.pixelSize() : QFontInfo(font).pixelSize();
        if (pixels < minPixels)
          problems << QStringLiteral("%1: font of %2 px").arg(where).arg(pixels);
      });
  return problems;
}

// Every part of a control shown in `image` that is hard to make out (the
// contrast asked of what is not text, `minContrast`):
// - the box or circle of a check box or radio button: the strongest pixel of
//   its outer two pixels against the colour around it;
// - an icon inside a control (a button's, a drop-down's arrow, a check mark):
//   its strongest pixel against the colour around its box;
// - a progress bar: its fill against its track, while it is partly filled.
// Parts an open popup covers or a clipping ancestor cuts are left out.
inline QStringList FaintControls(QQuickItem* root, const QImage& image, double minContrast = 3.0) {
  QStringList problems;
  const auto report = [&](QQuickItem* control, const char* part, double contrast, QRgb background) {
    if (contrast >= minContrast) return;
    const QString name = control->objectName().isEmpty()
                             ? QString::fromLatin1(control->metaObject()->className())
                             : control->objectName();
    problems << QStringLiteral("%1 \"%2\": %3 at %4:1 on %5")
                    .arg(name, control->property("text").toString().left(40), QLatin1String(part))
                    .arg(contrast, 0, 'f', 2)
                    .arg(QColor(background).name());
  };
  constexpr int kRing = 3;  // pixels around a part that show what it lies on
  ForEachShownItem(
      root, image, [&](QQuickItem* item, const QRect&, const QRect& visible, bool covered) {
        if (covered) return;
        const QRect box = SceneBox(item);
        const QRect around = box.adjusted(-kRing, -kRing, kRing, kRing);
        // A part is judged only when it and what surrounds it are shown whole.
        const auto whole = [&](const QRect& area) { return visible.contains(area); };
        auto* indicator =
            item->inherits("QQuickAbstractButton") && item->property("checkable").toBool()
                ? item->property("indicator").value<QQuickItem*>()
                : nullptr;
        if (indicator != nullptr && indicator->isVisible() && indicator->opacity() > 0.01) {
          const QRect mark = SceneBox(indicator);
          const QRect ring = mark.adjusted(-kRing, -kRing, kRing, kRing);
          if (whole(ring) && mark.width() > 8 && mark.height() > 8) {
            const QRgb background = MostCommonColour(image, ring, mark);
            report(item, "border",
                   StrongestContrast(image, mark, background, mark.adjusted(2, 2, -2, -2)),
                   background);
          }
        }
        const bool isIcon = item->inherits("QQuickIconImage") || item->inherits("QQuickColorImage");
        if (isIcon && box.width() >= 4 && box.height() >= 4 && whole(around)) {
          QQuickItem* control = item;
          while (control->parentItem() != nullptr && !control->inherits("QQuickControl"))
            control = control->parentItem();
          const QRgb background = MostCommonColour(image, around, box);
          report(control, "icon", StrongestContrast(image, box, background), background);
        }
        if (item->inherits("QQuickProgressBar") && !item->property("indeterminate").toBool()) {
          const double position = item->property("position").toDouble();
          auto* fill = item->property("contentItem").value<QQuickItem*>();
          auto* track = item->property("background").value<QQuickItem*>();
          if (fill == nullptr || track == nullptr || position < 0.05 || position > 0.95) return;
          const QRect fillBox = SceneBox(fill);
          const QRect trackBox = SceneBox(track);
          const int end = fillBox.left() + static_cast<int>(position * fillBox.width());
          const QRect filled =
              QRect(QPoint(fillBox.left(), fillBox.top()), QPoint(end - 3, fillBox.bottom())) &
              visible;
          const QRect left =
              QRect(QPoint(end + 3, trackBox.top()), QPoint(trackBox.right(), trackBox.bottom())) &
              visible;
          if (filled.isEmpty() || left.isEmpty()) return;
          const QRgb trackColour = MostCommonColour(image, left);
          report(item, "fill", Contrast(MostCommonColour(image, filled), trackColour), trackColour);
        }
      });
  return problems;
}

// How well the edge of `box` reads against what lies around it: for each
// point along its top and bottom edges from `fromX` on (and its sides), the
// strongest contrast of its outer two pixels against the colour most of the
// ring around `box` shows; the median of these. A faint line that a few
// bright pixels cross (a caret, an anti-aliased corner) stays faint.
inline double EdgeContrast(const QImage& image, const QRect& box, int fromX,
                           QRgb* around = nullptr) {
  constexpr int kRing = 3;
  const QRgb background =
      MostCommonColour(image, box.adjusted(-kRing, -kRing, kRing, kRing) & image.rect(), box);
  if (around != nullptr) *around = background;
  std::vector<double> along;
  const auto strongest = [&](const QRect& strip) {
    return StrongestContrast(image, strip & image.rect(), background);
  };
  for (int x = std::max(fromX, box.left()); x <= box.right(); ++x) {
    along.push_back(strongest(QRect(x, box.top(), 1, 2)));
    along.push_back(strongest(QRect(x, box.bottom() - 1, 1, 2)));
  }
  for (int y = box.top() + 2; y <= box.bottom() - 2; ++y) {
    if (fromX <= box.left()) along.push_back(strongest(QRect(box.left(), y, 2, 1)));
    along.push_back(strongest(QRect(box.right() - 1, y, 2, 1)));
  }
  if (along.empty()) return 21.0;
  std::nth_element(along.begin(), along.begin() + along.size() / 2, along.end());
  return along[along.size() / 2];
}

// Every boundary that marks a control apart from the page and is hard to make
// out in `image` (under `minContrast`):
// - the shape of a filled button, drop-down or spin box (its fill or its
//   edge, whichever reads better) against the page around it;
// - a text field's edge against the page around it;
// - a progress bar's track where it is not filled, against the page;
// - a scroll bar's handle against what lies around it, while it is shown.
// Parts an open popup covers or a clipping ancestor cuts are left out.
inline QStringList FaintBoundaries(QQuickItem* root, const QImage& image,
                                   double minContrast = 3.0) {
  QStringList problems;
  const auto report = [&](QQuickItem* control, const char* part, double contrast, QRgb background) {
    if (contrast >= minContrast) return;
    const QString name = control->objectName().isEmpty()
                             ? QString::fromLatin1(control->metaObject()->className())
                             : control->objectName();
    problems << QStringLiteral("%1: %2 at %3:1 on %4")
                    .arg(name, QLatin1String(part))
                    .arg(contrast, 0, 'f', 2)
                    .arg(QColor(background).name());
  };
  constexpr int kRing = 3;
  ForEachShownItem(
      root, image, [&](QQuickItem* item, const QRect&, const QRect& visible, bool covered) {
        if (covered) return;
        const auto whole = [&](const QRect& area) {
          return visible.contains(area.adjusted(-kRing, -kRing, kRing, kRing));
        };
        QRgb background = 0;
        if (item->inherits("QQuickButton") || item->inherits("QQuickComboBox") ||
            item->inherits("QQuickSpinBox")) {
          // What the control draws of itself: a flat button's bare text is
          // not judged here.
          auto* shape = item->property("background").value<QQuickItem*>();
          if (shape == nullptr || !shape->isVisible() || !whole(SceneBox(shape))) return;
          auto* edge = shape->property("border").value<QObject*>();
          const bool edged = edge != nullptr && edge->property("width").toDouble() > 0;
          if (shape->property("color").value<QColor>().alpha() == 0 && !edged) return;
          const QRect box = SceneBox(shape);
          report(item, "shape", EdgeContrast(image, box, box.left(), &background), background);
        } else if (item->inherits("QQuickTextField")) {
          auto* edge = item->property("background").value<QQuickItem*>();
          if (edge == nullptr || !edge->isVisible() || !whole(SceneBox(edge))) return;
          const QRect box = SceneBox(edge);
          const double contrast = EdgeContrast(image, box, box.left(), &background);
          report(item, "edge", contrast, background);
        } else if (item->inherits("QQuickProgressBar") &&
                   !item->property("indeterminate").toBool()) {
          auto* track = item->property("background").value<QQuickItem*>();
          auto* fill = item->property("contentItem").value<QQuickItem*>();
          if (track == nullptr || fill == nullptr || !whole(SceneBox(track))) return;
          const QRect fillBox = SceneBox(fill);
          const double position = item->property("position").toDouble();
          const int end = fillBox.left() + static_cast<int>(position * fillBox.width()) + 3;
          if (end >= SceneBox(track).right() - 4) return;  // (nearly) all filled
          const double contrast = EdgeContrast(image, SceneBox(track), end, &background);
          report(item, "track", contrast, background);
        } else if (item->inherits("QQuickScrollBar")) {
          auto* handle = item->property("contentItem").value<QQuickItem*>();
          if (handle == nullptr || handle->opacity() < 0.01 || !whole(SceneBox(handle))) return;
          const QRect box = SceneBox(handle);
          background = MostCommonColour(
              image, box.adjusted(-kRing, -kRing, kRing, kRing) & image.rect(), box);
          // The middle of the handle: its rounded ends blend into the page.
          const QRect middle =
              box.adjusted(box.width() / 4, box.height() / 4, -box.width() / 4, -box.height() / 4);
          report(item, "handle", Contrast(MostCommonColour(image, middle), background), background);
        }
      });
  return problems;
}

// Every text in a scrolled area that the area's edge cuts or hides where
// nothing shows that the area scrolls that way (no scroll bar or indicator
// whose handle shows): a reader takes the cut for the page's end. A scroll
// bar lies in its area or beside it, among its area's siblings.
inline QStringList UnmarkedScrolledTexts(QQuickItem* root) {
  QStringList problems;
  const auto marked = [](QQuickItem* flickable, Qt::Orientation orientation) {
    QList<QQuickItem*> near = flickable->childItems();
    if (flickable->parentItem() != nullptr) near += flickable->parentItem()->childItems();
    for (QQuickItem* child : near) {
      if (!child->inherits("QQuickScrollBar") && !child->inherits("QQuickScrollIndicator"))
        continue;
      auto* handle = child->property("contentItem").value<QQuickItem*>();
      if (child->property("orientation").toInt() == orientation && child->isVisible() &&
          child->opacity() > 0.01 && child->property("size").toDouble() < 1.0 &&
          handle != nullptr && handle->isVisible() && handle->opacity() > 0.01)
        return true;
    }
    return false;
  };
  std::function<void(QQuickItem*, QQuickItem*)> walk = [&](QQuickItem* item,
                                                           QQuickItem* flickable) {
    if (!item->isVisible() || item->opacity() < 0.01) return;
    const bool isText = item->inherits("QQuickText") || item->inherits("QQuickTextEdit");
    const QString text = item->property("text").toString().trimmed();
    if (isText && flickable != nullptr && !text.isEmpty() && item->width() > 0 &&
        item->height() > 0) {
      const QRectF box =
          item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).adjusted(1, 1, -1, -1);
      const QRectF view =
          flickable->mapRectToScene(QRectF(0, 0, flickable->width(), flickable->height()));
      const QString where = QStringLiteral("\"%1\"").arg(text.left(40));
      if ((box.top() < view.top() || box.bottom() > view.bottom()) &&
          !marked(flickable, Qt::Vertical))
        problems << where + QStringLiteral(": cut above or below, and nothing shows it scrolls");
      if ((box.left() < view.left() || box.right() > view.right()) &&
          !marked(flickable, Qt::Horizontal))
        problems << where + QStringLiteral(": cut at a side, and nothing shows it scrolls");
    }
    QQuickItem* inner = item->inherits("QQuickFlickable") ? item : flickable;
    for (QQuickItem* child : item->childItems()) walk(child, inner);
  };
  walk(root, nullptr);
  return problems;
}

// Every text item at or below `root` that is shown but cannot be read whole:
// elided (`truncated`); lying partly outside the window where no Flickable
// around it can scroll it in; or cut by the edge of an item around it that
// clips (below its Flickable, if any). What a text paints is judged, as far
// as it reaches: a line wider than its item (which does not wrap it) runs on
// past the item's edge.
inline QStringList CutOffTexts(QQuickItem* root) {
  QStringList problems;
  const QRectF window(QPointF(0, 0), QSizeF(root->window()->width(), root->window()->height()));
  const auto nameOf = [](QQuickItem* item) {
    return item->objectName().isEmpty() ? QString::fromLatin1(item->metaObject()->className())
                                        : item->objectName();
  };
  // `clippers`: the items around `item` below `flickable` that clip.
  std::function<void(QQuickItem*, QQuickItem*, QList<QQuickItem*>)> walk =
      [&](QQuickItem* item, QQuickItem* flickable, QList<QQuickItem*> clippers) {
        if (!item->isVisible() || item->opacity() < 0.01) return;
        const bool isText = item->inherits("QQuickText") || item->inherits("QQuickTextEdit");
        const QString text = item->property("text").toString().trimmed();
        if (isText && !text.isEmpty() && item->width() > 0 && item->height() > 0) {
          const QString where = QStringLiteral("\"%1\"").arg(text.left(40));
          if (item->property("truncated").toBool()) problems << where + QStringLiteral(": elided");
          // The item and what it paints beyond it.
          const QRectF local =
              QRectF(0, 0, item->width(), item->height()).united(item->boundingRect());
          const QRectF box = item->mapRectToScene(local);
          for (QQuickItem* clipper : clippers) {
            const QRectF area =
                clipper->mapRectToScene(QRectF(0, 0, clipper->width(), clipper->height()));
            if (!area.contains(box.adjusted(1, 1, -1, -1)))
              problems << where + QStringLiteral(": cut by the edge of ") + nameOf(clipper) +
                              QStringLiteral(", which clips it");
          }
          if (flickable == nullptr) {
            if (!window.contains(box.adjusted(1, 1, -1, -1)))
              problems << where + QStringLiteral(": runs off the window, which cannot scroll");
          } else {
            // Within what the Flickable can scroll to, and the Flickable on the window.
            auto* content = flickable->property("contentItem").value<QQuickItem*>();
            const QRectF inContent = item->mapRectToItem(content, local);
            const QRectF reach(
                flickable->property("originX").toDouble(),
                flickable->property("originY").toDouble(),
                std::max(flickable->property("contentWidth").toDouble(), flickable->width()),
                std::max(flickable->property("contentHeight").toDouble(), flickable->height()));
            const QRectF view =
                flickable->mapRectToScene(QRectF(0, 0, flickable->width(), flickable->height()));
            // A list's content height is an estimate from the delegates made so
            // far; it scrolls to any of its rows, so only its width is judged.
            const bool list = flickable->inherits("QQuickItemView");
            const QRectF judged = inContent.adjusted(1, 1, -1, -1);
            if (list ? judged.left() < reach.left() || judged.right() > reach.right()
                     : !reach.contains(judged))
              problems << where + QStringLiteral(": beyond what its list or page scrolls to");
            if (!window.contains(view.adjusted(1, 1, -1, -1)))
              problems << where + QStringLiteral(": in a scrolled area that runs off the window");
          }
        }
        QQuickItem* inner = flickable;
        if (item->inherits("QQuickFlickable")) {
          // What it clips is judged by how far it scrolls.
          inner = item;
          clippers.clear();
        } else if (item->clip()) {
          clippers << item;
        }
        for (QQuickItem* child : item->childItems()) walk(child, inner, clippers);
      };
  walk(root, nullptr, {});
  return problems;
}

}  // namespace qt_test
