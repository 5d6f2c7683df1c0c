// What the main page shows while a scan or an update runs and after it ends:
// the progress of the running action, and the last result of each kind as a
// status line and a details text built from its journal event.
//
// The models are owned by the main page's model and offered to QML as types
// it may read but not create. GUI thread only.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>

#include "journal_events.h"

// Progress in percent of the running scan; values above 100 read as 100.
class ScanModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(uint32_t progress READ progress NOTIFY ProgressChanged)
 public:
  using QObject::QObject;
  uint32_t progress() const { return progress_; }

 public Q_SLOTS:
  // Notifies only when the value changes.
  void SetProgress(uint32_t progress);

 Q_SIGNALS:
  void ProgressChanged();

 private:
  uint32_t progress_ = 0;
};

// Progress in percent of the running update; values above 100 read as 100.
class UpdateModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(uint progress READ progress NOTIFY ProgressChanged)
 public:
  using QObject::QObject;
  uint progress() const { return progress_; }

 public Q_SLOTS:
  void SetProgress(uint progress);

 Q_SIGNALS:
  void ProgressChanged();

 private:
  uint32_t progress_ = 0;
};

// The last result of an action; immutable once built. Owns its event.
class ActionResultModel : public QObject {
  Q_OBJECT
 public:
  enum Status { Success = 0, Stopped = 1, Warning = 2, Failed = 3 };

  ~ActionResultModel() override;

  int status() const { return status_; }
  QDateTime time() const { return time_; }

 public Q_SLOTS:
  // The status line, in the catalogue's texts.
  virtual QString GetStatusText() const = 0;
  // The details: the result's local date and time, and what it did.
  virtual QString GetActionInfo() const = 0;
  virtual QtEvent* GetEvent() const { return event_.get(); }

 protected:
  ActionResultModel(std::unique_ptr<QtEvent> event, QDateTime time, int status, QObject* parent);

  // The result's local time in the catalogue's date pattern; empty when the
  // event had no time.
  QString DateLine() const;

  int status_;
  QDateTime time_;
  std::unique_ptr<QtEvent> event_;
};

class ScanResultModel : public ActionResultModel {
  Q_OBJECT
 public:
  // Takes the counts, the start and the outcome (a scan stopped part way
  // reads as Stopped) from the event's scan details; without them keeps
  // `status`, `now` and zero counts.
  ScanResultModel(std::unique_ptr<QtEvent> event, QDateTime now, int status = Success,
                  QObject* parent = nullptr);

  int filesScanned() const { return filesScanned_; }
  int threatsFound() const { return threatsFound_; }
  int deletedFilesCount() const { return deletedFilesCount_; }
  // Detected files the scan left on the device.
  int threatsKept() const { return threatsKept_; }
  // Cut short by the service's end (status Stopped), not by the user.
  bool interrupted() const { return interrupted_; }

  QString GetStatusText() const override;
  QString GetActionInfo() const override;

 private:
  int filesScanned_ = 0;
  int threatsFound_ = 0;
  int deletedFilesCount_ = 0;
  int threatsKept_ = 0;
  bool interrupted_ = false;
  bool countsKnown_ = true;
};

class UpdateResultModel : public ActionResultModel {
  Q_OBJECT
 public:
  UpdateResultModel(std::unique_ptr<QtEvent> event, QDateTime now, QObject* parent = nullptr);

  // The result of a finished update's event: its start, success or failed;
  // one the service's end cut short reads as interrupted (status Stopped).
  static std::unique_ptr<UpdateResultModel> FromEvent(std::unique_ptr<QtEvent> event, QDateTime now);

  QString GetStatusText() const override;
  // Gains the warning line while a status issue is active.
  QString GetActionInfo() const override;

 private:
  bool interrupted_ = false;
};

// The locale numbers and dates of the results are written in.
QLocale ResultLocale();
