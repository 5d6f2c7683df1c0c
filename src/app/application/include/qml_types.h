// What QML sees of the application's C++ side: the meta-types of the signals
// that cross from the notification threads to the GUI thread, and every QML
// type and singleton, each version 1.0 under its own URI. Start-up and the
// page tests register through this one table.
#pragma once

class QJSEngine;
class QQmlEngine;
class QObject;

// Registers the meta-types, then the QML types in the application's order.
// Runs once per process; later calls do nothing. GUI thread.
void RegisterQmlTypes();

// QML singleton provider of "AntivirusManager": the one instance, owned by
// the application (the engine never deletes it); null before start-up made it.
QObject* CreateAntivirusManagerSingleton(QQmlEngine* engine, QJSEngine* scriptEngine);
