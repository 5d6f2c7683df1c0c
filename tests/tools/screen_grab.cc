// `vyl-screenshot FILE.png`: saves the whole X screen of $DISPLAY as a PNG.
// scripts/run.sh takes the GUI's main page with it after the demonstration.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vyl-screenshot FILE.png\n");
    return 2;
  }
  QGuiApplication application(argc, argv);
  QScreen* screen = QGuiApplication::primaryScreen();
  const QPixmap shot = screen != nullptr ? screen->grabWindow(0) : QPixmap();
  if (shot.isNull() || !shot.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "vyl-screenshot: the screen could not be saved to %s\n", argv[1]);
    return 1;
  }
  return 0;
}
