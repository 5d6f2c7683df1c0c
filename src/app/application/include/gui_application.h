// The GUI role of the executable: connects to the running service, takes the
// service's UI lock, prepares what QML uses, shows the main QML file and runs
// the event loop. Runs on the main thread, which becomes the GUI thread.
#pragma once

#include <Qt>

class QQuickView;

// Returns the event loop's exit code. Throws before any window exists when
// the service cannot be reached ("failed connect to service"), another GUI
// holds the UI lock ("failed to lock file"), or the main QML file does not
// load; oxa::CheckResultFailedException when no service locator can be made.
// REQUIRES: argc and argv outlive the call (the application object keeps them).
int RunGuiApplication(int& argc, char** argv);

// Shows `view`, its main QML file loaded, at the size its root item asks
// (720x1280) but no larger than its screen's free area: on a smaller screen
// (540x960) the pages lay out at the screen's size, not off its edges (the
// offscreen platform, whose fixed screen nobody sees, keeps the pages' size).
void ShowWithinTheScreen(QQuickView& view);

// The application's state handler: leaving the foreground resets the journal
// filters to show everything; coming back clears the administrator rights
// the password gate granted. GUI thread.
void OnApplicationStateChanged(Qt::ApplicationState state);
