// The main page: MainPageController turns the SDK manager's notifications
// into what MainPageModel offers QML (state name, progress models, the last
// results) and keeps a one-place action queue, so that a scan asked for during
// an update (or an update during a scan) starts once the service is idle.
//
// The controller owns its model; the model owns its progress and result
// models. GUI thread only; notifications arrive as queued calls.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>

#include "action_models.h"
#include "service/core/sdk_manager.h"
#include "status_issues.h"
#include "zemsdk/journal/event.h"

class MainPageModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString state READ state NOTIFY StateChanged)
  Q_PROPERTY(QString appVersion READ appVersion CONSTANT)
  Q_PROPERTY(bool isAdminRightsGranted READ isAdminRightsGranted)
  Q_PROPERTY(ScanModel* scanModel READ scanModel NOTIFY ScanModelChanged)
  Q_PROPERTY(UpdateModel* updateModel READ updateModel NOTIFY UpdateModelChanged)
  Q_PROPERTY(ApplicationStatusModel* applicationStatusModel READ applicationStatusModel
                 NOTIFY ApplicationStatusModelChanged)
  // Text of the most important active status issue, read again whenever the
  // state is published (the status model itself does not notify); empty
  // unless the state is "Idle_Warning".
  Q_PROPERTY(QString topIssue READ topIssue NOTIFY TopIssueChanged)
  Q_PROPERTY(bool isActionQueued READ isActionQueued NOTIFY IsActionQueuedChanged)
  Q_PROPERTY(QString status READ status NOTIFY StatusChanged)
  Q_PROPERTY(QString actionInfo READ actionInfo NOTIFY ActionInfoChanged)
  Q_PROPERTY(QtEvent* extendedInfo READ extendedInfo NOTIFY ExtendedInfoChanged)
  // What the page shows of the bases: the last update result, if any.
  Q_PROPERTY(QString updateStatus READ updateStatus NOTIFY StatusChanged)
  Q_PROPERTY(QString updateInfo READ updateInfo NOTIFY ActionInfoChanged)
  // Release time of the installed bases, as the last update that named them
  // (succeeded or failed) reported; invalid when unknown.
  Q_PROPERTY(QDateTime basesDate READ basesDate NOTIFY StatusChanged)
  // The protection line at the top of the page and whether it warns: what
  // the idle service and the last scan say together ("No problems found"
  // only after a whole scan that left no detected file). A running scan or
  // update keeps what was shown before it; empty until the service was
  // first seen idle.
  Q_PROPERTY(QString verdict READ verdict NOTIFY VerdictChanged)
  Q_PROPERTY(bool verdictWarns READ verdictWarns NOTIFY VerdictChanged)

 public:
  explicit MainPageModel(QObject* parent = nullptr);
  ~MainPageModel() override;

  QString state() const { return state_; }
  QString appVersion() const;
  bool isAdminRightsGranted() const;
  ScanModel* scanModel() const { return scanModel_; }
  UpdateModel* updateModel() const { return updateModel_; }
  ApplicationStatusModel* applicationStatusModel() const { return statusModel_; }
  bool isActionQueued() const { return actionQueued_; }
  QString topIssue() const { return topIssue_; }
  QString status() const;
  QString actionInfo() const;
  QtEvent* extendedInfo() const;
  QString updateStatus() const;
  QString updateInfo() const;
  QDateTime basesDate() const;
  QString verdict() const { return verdict_; }
  bool verdictWarns() const { return verdictWarns_; }
  ScanResultModel* lastScanResult() const { return lastScanResult_.get(); }
  UpdateResultModel* lastUpdateResult() const { return lastUpdateResult_.get(); }

  // Notifies only when the text differs; with "Idle_Warning" the top issue
  // is read again, and it notifies when that changed.
  void SetState(const QString& state);
  // Replaces the progress model of that kind by a new one at 0.
  void ResetScanModel();
  void ResetUpdateModel();
  void SetIsActionQueued(bool queued);
  // Take ownership; replace the previous result of that kind.
  void SetScanResult(std::unique_ptr<ScanResultModel> result);
  void SetUpdateResult(std::unique_ptr<UpdateResultModel> result);
  // Asks the journal for the last scan and the last update event; the
  // answers replace the results shown unless a result arrives live first.
  void RequestLastResults();

 Q_SIGNALS:
  void StateChanged();
  void TopIssueChanged();
  void ScannedFileChanged();
  void ScanModelChanged();
  void UpdateModelChanged();
  void LastActionResultModelChanged();
  void ApplicationStatusModelChanged();
  void IsActionQueuedChanged();
  void StatusChanged();
  void ActionInfoChanged();
  void ExtendedInfoChanged();
  void VerdictChanged();

 private Q_SLOTS:
  void OnLastEventFetched(zemsdk::journal::Event event);

 private:
  void EmitResultChanged();
  // Recomputes the verdict from the state and the last scan result.
  void UpdateVerdict();

  QString state_;
  QString topIssue_;
  ScanModel* scanModel_ = nullptr;
  UpdateModel* updateModel_ = nullptr;
  bool actionQueued_ = false;
  ApplicationStatusModel* statusModel_;
  std::unique_ptr<UpdateResultModel> lastUpdateResult_;
  std::unique_ptr<ScanResultModel> lastScanResult_;
  QDateTime basesDate_;
  QString verdict_;
  bool verdictWarns_ = false;
  // A journal answer asked for by RequestLastResults may replace the result
  // of its kind; a live result or the answer itself clears it.
  bool scanFromJournal_ = false;
  bool updateFromJournal_ = false;
};

class MainPageController : public QObject {
  Q_OBJECT
  Q_PROPERTY(MainPageModel* model READ model NOTIFY ModelChanged)
  Q_PROPERTY(QObject* parent READ parent WRITE setParent)

 public:
  enum QueuedAction { None = 0, Scan = 1, Update = 2 };
  static constexpr int kStatusTimerMs = 3000;

  explicit MainPageController(QObject* parent = nullptr);
  ~MainPageController() override;

  MainPageModel* model() const { return model_; }

 Q_SIGNALS:
  void ModelChanged();

 public Q_SLOTS:
  void StartScan(int initiator);
  void StartScan() { StartScan(service::AppTaskInfo::User); }
  void StopScan();
  void StartUpdate(int initiator);
  void StartUpdate() { StartUpdate(service::AppTaskInfo::User); }
  void StopUpdate();
  void OnSdkInited();
  void OnAntivirusManagerStateChanged(int32_t state);
  void OnScanProgressChanged(uint32_t progress);
  void OnUpdateProgressChanged(uint32_t progress);
  void OnScanFinished(service::ISdkManager::ScanReport report);
  void OnUpdateFinished(service::ISdkManager::UpdateReport report);
  void OnScanDelayed(int task, int reason, int level);

 private Q_SLOTS:
  void OnStatusUpdateTimerTick();
  // Back after a lost connection: the service may have ended tasks meanwhile
  // (or been killed in one), so the last results are read again.
  void OnServiceAvailabilityChanged();

 private:
  void PublishState();
  // Starts `action` (Scan or Update), or queues it while the other runs.
  void Start(int action, int initiator);
  void RunQueuedAction();

  MainPageModel* model_;
  int queuedAction_ = None;
  int queuedInitiator_ = service::AppTaskInfo::User;
  // The user stopped the scan that runs; cleared when a scan starts.
  bool scanStopRequested_ = false;
  QTimer statusTimer_;
};

// The state name the main page shows for an SDK state; `current` for a state
// it does not know.
QString MainPageStateName(int32_t sdkState, const QString& current);
