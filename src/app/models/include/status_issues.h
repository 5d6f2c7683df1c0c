// Degraded conditions the user should fix (first full scan missing, damaged or
// old bases, a delayed scheduled scan). Each issue asks the service whether
// it is active; the process-wide registry ranks the active ones by priority.
//
// GUI thread only. Issues keep no state: every question goes to the service.
#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <vector>

namespace status {

class IIssue {
 public:
  virtual ~IIssue() = default;
  virtual QString GetText() const = 0;
  virtual bool IsActive() const = 0;
  virtual int GetPriority() const = 0;
};

class LastScanDelayed : public IIssue {
 public:
  QString GetText() const override;
  bool IsActive() const override;
  int GetPriority() const override { return 1; }
};

class FirstScanRequired : public IIssue {
 public:
  QString GetText() const override;
  bool IsActive() const override;
  int GetPriority() const override { return 3; }
};

class BasesWereCorrupted : public IIssue {
 public:
  QString GetText() const override;
  bool IsActive() const override;
  int GetPriority() const override { return 2; }
};

class BasesTooOld : public IIssue {
 public:
  QString GetText() const override;
  bool IsActive() const override;
  int GetPriority() const override { return 1; }
};

// An ordered list of owned issues.
class IssueRegistry {
 public:
  // Fills the registry: last scan delayed, first scan required, bases
  // corrupted, bases too old.
  void CreateIssues();
  // True at the first active issue in registry order; asks no further.
  bool HasActiveIssues() const;
  // The active issues, higher priority first; equal priorities keep registry
  // order. Asks every issue once.
  std::vector<const IIssue*> GetActiveIssues() const;
  // Text of the first of GetActiveIssues, or empty.
  QString GetTopIssueText() const;

 private:
  std::vector<std::unique_ptr<IIssue>> issues_;
};

// Builds a registry with its four issues and installs it in place of the
// previous one (deleted).
void CreateIssueRegistry();
// The installed registry, or nullptr before CreateIssueRegistry.
IssueRegistry* GetIssueRegistry();

}  // namespace status

// The main page's status line: the text of the most important active issue.
class ApplicationStatusModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString status READ status)
 public:
  using QObject::QObject;
  // Recomputed on every read; empty without an installed registry.
  QString status() const;
};
