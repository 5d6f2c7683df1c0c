// The administrator password's set-up and entry pages. Set-up checks the
// rules live as the user types (8 to 32 characters, upper and lower case, a
// digit, one of "!@#$%^&*()_+-=", nothing else) and stores the digest of a
// confirmed password. Entry compares with the stored digest and locks input
// for 10 minutes after 10 failures. Nothing is kept here between runs: the
// digest, the failure count and the lock-out start times live in the
// service's settings (gui::IPasswordStore).
//
// GUI thread only.
#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <cstdint>

// SHA-256 of the UTF-8 bytes of `text`, standard Base64 (44 characters).
QString PasswordDigest(const QString& text);

// Whether `text` as a whole meets every rule of a new password.
bool MeetsPasswordRules(const QString& text);

class PasswordValidator : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isLengthEnough READ isLengthEnough NOTIFY LengthCheckUpdated)
  Q_PROPERTY(bool hasVariousCapitalization READ hasVariousCapitalization NOTIFY CapitalizationCheckUpdated)
  Q_PROPERTY(bool hasDigits READ hasDigits NOTIFY DigitsCheckUpdated)
  Q_PROPERTY(bool hasSpecSymbols READ hasSpecSymbols NOTIFY SpecSymbolsCheckUpdated)
  Q_PROPERTY(bool arePasswordsEqual READ arePasswordsEqual NOTIFY EqualityCheckUpdated)
  Q_PROPERTY(bool arePasswordsPartiallyEqual READ arePasswordsPartiallyEqual NOTIFY EqualityCheckUpdated)
  Q_PROPERTY(QString statusText READ statusText NOTIFY StatusTextUpdated)
  Q_PROPERTY(bool canEnterPassword READ canEnterPassword NOTIFY LockdownStatusUpdated)
  Q_PROPERTY(bool canFinishPasswordSetup READ canFinishPasswordSetup NOTIFY CanFinishPasswordSetupUpdated)
 public:
  enum Target { NoTarget = -1, TargetSettings = 0, TargetJournal = 1 };
  Q_ENUM(Target)

  static constexpr int kMinLength = 8;
  static constexpr int kMaxLength = 32;
  // The countdown shows whole seconds, and every tick asks the service.
  static constexpr int kTickIntervalMs = 1000;
  static constexpr int32_t kMaxAttempts = 10;
  static constexpr int64_t kLockoutDurationMs = 600000;

  // Restores a lock-out kept by the service (also across a reboot) and, when
  // one is active, starts the countdown.
  // REQUIRES: the password port is installed.
  PasswordValidator();
  ~PasswordValidator() override;

  // Checks a new password as typed. While the text only grows, satisfied
  // character checks stay satisfied (the length is checked on every edit);
  // a shorter text is checked afresh.
  Q_INVOKABLE void validate(const QString& text);
  Q_INVOKABLE void confirm(const QString& text);
  // Stores the digest when every rule holds for the text and the
  // confirmation matches.
  Q_INVOKABLE bool finishPasswordSetup();
  // False during a lock-out (not counted). A wrong or empty text counts a
  // failure; the tenth starts the lock-out. A match grants administrator
  // rights and clears the counters.
  Q_INVOKABLE bool isPasswordCorrect(const QString& text);
  Q_INVOKABLE bool isBruteForceLockdownActive();

  bool isLengthEnough() const { return lengthOk_; }
  bool hasVariousCapitalization() const { return mixedCase_; }
  bool hasDigits() const { return digitOk_; }
  bool hasSpecSymbols() const { return symbolOk_ && !badCharacter_; }
  bool arePasswordsEqual() const { return equal_; }
  bool arePasswordsPartiallyEqual() const { return partiallyEqual_; }
  // During a lock-out: the lock-out text and the time left as "mm:ss".
  QString statusText();
  // False while the service is away: the password cannot be checked then.
  bool canEnterPassword();
  bool canFinishPasswordSetup() const { return canFinish_; }

 Q_SIGNALS:
  void LengthCheckUpdated();
  void CapitalizationCheckUpdated();
  void DigitsCheckUpdated();
  void SpecSymbolsCheckUpdated();
  void EqualityCheckUpdated();
  void StatusTextUpdated();
  void LockdownStatusUpdated();
  void CanFinishPasswordSetupUpdated();

 private Q_SLOTS:
  void OnBruteForceTimerTick();
  // Back from an outage, the stored lock-out is read again.
  void OnServiceAvailabilityChanged();

 private:
  void CheckCharacters(bool full);
  void UpdateEquality();
  void CountFailedAttempt();
  int64_t RemainingLockoutMs();
  void RestoreLockout();

  QSet<QChar> specialSymbols_;
  bool lengthOk_ = false;
  bool mixedCase_ = false;
  bool digitOk_ = false;
  bool symbolOk_ = false;
  bool badCharacter_ = false;
  bool equal_ = true;
  bool partiallyEqual_ = true;
  bool canFinish_ = false;
  QString password_;
  QString confirmation_;
  QTimer lockoutTimer_;
};
