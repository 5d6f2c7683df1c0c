// Journal events as read-only QObjects for QML: MakeQtEvent turns an event
// received from the service into a QtEvent and parses its extended
// information into the detail object its type calls for.
//
// Created and used on the GUI thread. A QtEvent owns its detail object.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "zemsdk/journal/event.h"

// The enumerations QML names event types and initiators by.
class Journal : public QObject {
  Q_OBJECT
 public:
  enum Type {
    ApplicationStarted = 0,
    JournalStarted = 1,
    OnDemandScan = 2,
    ScheduledScan = 3,
    OnDemandUpdate = 4,
    ScheduledUpdate = 5,
    JournalStopped = 6,
    ApplicationStopped = 7,
    ThreatDetected = 8,
    UnsuccessfulPreviousServiceLaunch = 9,
    ExtendedStayOffline = 10,
  };
  Q_ENUM(Type)
  enum Initiator { OS = 0, User = 1, Schedule = 2 };
  Q_ENUM(Initiator)

  using QObject::QObject;
};

// Journal time stamps are 100-ns ticks since 1601-01-01 UTC; this many lie
// before 1970-01-01.
constexpr uint64_t kJournalTicksTo1970 = 116444736000000000ull;
constexpr uint64_t kJournalTicksPerMs = 10000;

// A journal time stamp (100-ns ticks since 1601-01-01 UTC) as a UTC date,
// truncated to milliseconds; invalid for a stamp before 1970, which no event
// of this system carries (placeholders hold 0).
QDateTime JournalTimeToDateTime(uint64_t ticks);

class QtScanExtendedInfo : public QObject {
  Q_OBJECT
  Q_PROPERTY(qulonglong filesScanned MEMBER filesScanned CONSTANT)
  Q_PROPERTY(qulonglong threatsFound MEMBER threatsFound CONSTANT)
  Q_PROPERTY(QString scanTimeTotal MEMBER scanTimeTotal CONSTANT)
  Q_PROPERTY(QStringList deletedFiles MEMBER deletedFiles CONSTANT)
  Q_PROPERTY(int failureType MEMBER failureType CONSTANT)
  Q_PROPERTY(int batteryLevel MEMBER batteryLevel CONSTANT)
  Q_PROPERTY(QStringList keptFiles MEMBER keptFiles CONSTANT)
  Q_PROPERTY(int threatsKept MEMBER threatsKept CONSTANT)
  Q_PROPERTY(bool countsKnown MEMBER countsKnown CONSTANT)
  Q_PROPERTY(int deletedFilesLeftOut MEMBER deletedFilesLeftOut CONSTANT)
  Q_PROPERTY(int keptFilesLeftOut MEMBER keptFilesLeftOut CONSTANT)
 public:
  qulonglong filesScanned = 0;
  qulonglong threatsFound = 0;
  QString scanTimeTotal;
  QStringList deletedFiles;
  int failureType = 0;
  int batteryLevel = 0;
  // Detected files the scan left on the device.
  QStringList keptFiles;
  // How many: the kept files, or for a record that does not list them (of
  // an older version) the threats found beyond those deleted by a scan that
  // did not succeed.
  int threatsKept = 0;
  // False for a scan cut short before it recorded any progress.
  bool countsKnown = true;
  // Files of each list that a record too large for one message left out
  // (the journal keeps them); the counts above include them.
  int deletedFilesLeftOut = 0;
  int keptFilesLeftOut = 0;
};

class QtUpdateExtendedInfo : public QObject {
  Q_OBJECT
  Q_PROPERTY(int sourceType MEMBER sourceType CONSTANT)
  Q_PROPERTY(QString sourceUrl MEMBER sourceUrl CONSTANT)
  Q_PROPERTY(QDateTime indexTimestamp MEMBER indexTimestamp CONSTANT)
  Q_PROPERTY(int failureType MEMBER failureType CONSTANT)
 public:
  int sourceType = 0;
  QString sourceUrl;
  QDateTime indexTimestamp;
  int failureType = 0;
};

class QtDetectExtendedInfo : public QObject {
  Q_OBJECT
  Q_PROPERTY(QDateTime detectTimestamp MEMBER detectTimestamp CONSTANT)
  Q_PROPERTY(bool isArchive MEMBER isArchive CONSTANT)
  Q_PROPERTY(QString fileName MEMBER fileName CONSTANT)
  Q_PROPERTY(uint32_t scanEvent MEMBER scanEvent CONSTANT)
  Q_PROPERTY(uint32_t avResult MEMBER avResult CONSTANT)
  Q_PROPERTY(QString objectName MEMBER objectName CONSTANT)
  Q_PROPERTY(size_t fileSize MEMBER fileSize CONSTANT)
  Q_PROPERTY(int errorCode MEMBER errorCode CONSTANT)
  Q_PROPERTY(QString detectCategories MEMBER detectCategories CONSTANT)
  Q_PROPERTY(int detectRecId MEMBER detectRecId CONSTANT)
  Q_PROPERTY(QString threatName MEMBER threatName CONSTANT)
  Q_PROPERTY(int detectVerdictType MEMBER detectVerdictType CONSTANT)
  Q_PROPERTY(int detectVerdictDanger MEMBER detectVerdictDanger CONSTANT)
  Q_PROPERTY(QString linkTarget MEMBER linkTarget CONSTANT)
  Q_PROPERTY(QString errorText READ errorText CONSTANT)
 public:
  QDateTime detectTimestamp;
  bool isArchive = false;
  QString fileName;
  uint32_t scanEvent = 0;
  uint32_t avResult = 0;
  QString objectName;
  size_t fileSize = 0;
  int errorCode = 0;
  QString detectCategories;
  int detectRecId = 0;
  QString threatName;
  int detectVerdictType = 0;
  int detectVerdictDanger = 0;
  // A removed link's target, kept on the device; empty otherwise.
  QString linkTarget;
  // errorCode in words (DeletionErrorText), in the catalogue of the time it
  // is read; empty for 0.
  QString errorText() const;
};

// Why a file could not be deleted, from the errno value the deletion failed
// with: the common ones in words, any other as "system error N".
QString DeletionErrorText(int errorCode);

class QtExtendedStayOfflineInfo : public QObject {
  Q_OBJECT
  Q_PROPERTY(QDateTime lastSuccessfulUpdate MEMBER lastSuccessfulUpdate CONSTANT)
 public:
  QDateTime lastSuccessfulUpdate;
};

// One journal event. `start` is invalid for a placeholder's zero time stamp;
// `startText` is the start in the catalogue's date pattern, or the "no date"
// text then.
class QtEvent : public QObject {
  Q_OBJECT
  Q_PROPERTY(int type READ type CONSTANT)
  Q_PROPERTY(QDateTime start READ start CONSTANT)
  Q_PROPERTY(QString startText READ startText CONSTANT)
  Q_PROPERTY(int initiator READ initiator CONSTANT)
  Q_PROPERTY(bool success READ success CONSTANT)
  Q_PROPERTY(QVariant extendedInfo READ extendedInfo CONSTANT)
 public:
  QtEvent(int type, QDateTime start, int initiator, bool success,
          std::unique_ptr<QObject> details);
  ~QtEvent() override;

  int type() const { return type_; }
  QDateTime start() const { return start_; }
  QString startText() const;
  int initiator() const { return initiator_; }
  bool success() const { return success_; }
  QVariant extendedInfo() const { return extendedInfo_; }

 private:
  int type_;
  QDateTime start_;
  int initiator_;
  bool success_;
  std::unique_ptr<QObject> details_;
  QVariant extendedInfo_;
};

// A new QtEvent for `event`, owned by the caller. Extended information that
// cannot be read (damaged, or of another record kind) leaves `extendedInfo`
// invalid and is reported as a warning; nothing throws to the caller.
std::unique_ptr<QtEvent> MakeQtEvent(const zemsdk::journal::Event& event);

// A new detail object for `event` alone, owned by the caller; null for a
// type without details or extended information that cannot be read (as in
// MakeQtEvent).
std::unique_ptr<QObject> MakeEventDetails(const zemsdk::journal::Event& event);
// A detail object as a pointer of its own class, so QML sees its properties.
QVariant EventDetailsVariant(QObject* details);
