#include "password_validator.h"

#include <QCryptographicHash>
#include <QtQml>
#include <algorithm>
#include <cstring>

#include "app_state_ports.h"

namespace {

constexpr char kSpecialSymbols[] = "!@#$%^&*()_+-=";

bool IsUpper(QChar c) {
  const ushort u = c.unicode();
  return (u >= 'A' && u <= 'Z') || (u > 127 && c.category() == QChar::Letter_Uppercase);
}

bool IsLower(QChar c) {
  const ushort u = c.unicode();
  return (u >= 'a' && u <= 'z') || (u > 127 && c.category() == QChar::Letter_Lowercase);
}

bool IsDigit(QChar c) {
  const ushort u = c.unicode();
  return (u >= '0' && u <= '9') || (u > 127 && c.category() == QChar::Number_DecimalDigit);
}

bool IsAsciiLetterOrDigit(QChar c) {
  const ushort u = c.unicode();
  return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9');
}

// A letter or number of another script; white space and the two non-ASCII
// break characters never are.
bool IsOtherScriptLetterOrNumber(QChar c) {
  const ushort u = c.unicode();
  return u > 127 && u != 0x85 && u != 0xA0 && !c.isSpace() && c.isLetterOrNumber();
}

bool IsSpecialSymbol(QChar c) {
  const ushort u = c.unicode();
  return u != 0 && u < 128 && std::strchr(kSpecialSymbols, static_cast<char>(u)) != nullptr;
}

// Letters and digits of any script, and the special symbols; white space
// never.
bool IsAllowedCharacter(QChar c, bool special) {
  return special || IsAsciiLetterOrDigit(c) || IsOtherScriptLetterOrNumber(c);
}

bool LengthAllowed(const QString& text) {
  return text.size() >= PasswordValidator::kMinLength &&
         text.size() <= PasswordValidator::kMaxLength;
}

}  // namespace

bool MeetsPasswordRules(const QString& text) {
  if (!LengthAllowed(text)) return false;
  bool upper = false;
  bool lower = false;
  bool digit = false;
  bool symbol = false;
  for (const QChar c : text) {
    upper = upper || IsUpper(c);
    lower = lower || IsLower(c);
    digit = digit || IsDigit(c);
    const bool special = IsSpecialSymbol(c);
    if (!IsAllowedCharacter(c, special)) return false;
    symbol = symbol || special;
  }
  return upper && lower && digit && symbol;
}

QString PasswordDigest(const QString& text) {
  return QString::fromLatin1(
      QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toBase64());
}

PasswordValidator::PasswordValidator() : QObject(nullptr) {
  for (const char* s = kSpecialSymbols; *s != '\0'; ++s) specialSymbols_.insert(QChar::fromLatin1(*s));
  connect(&lockoutTimer_, &QTimer::timeout, this, &PasswordValidator::OnBruteForceTimerTick);
  connect(&gui::Availability(), &gui::ServiceAvailability::availableChanged, this,
          &PasswordValidator::OnServiceAvailabilityChanged);
  RestoreLockout();
  if (isBruteForceLockdownActive()) lockoutTimer_.start(kTickIntervalMs);
}

PasswordValidator::~PasswordValidator() = default;

void PasswordValidator::validate(const QString& text) {
  // Checks met so far carry over only while the text grows by typing on. A
  // text that does not begin with the last one (a deletion, or a selection
  // pasted over or a word replaced by the keyboard, even at the same or a
  // greater length) is checked afresh.
  const bool full = !text.startsWith(password_);
  password_ = text;
  if (full) {
    lengthOk_ = mixedCase_ = digitOk_ = symbolOk_ = badCharacter_ = false;
    if (text.isEmpty()) {
      Q_EMIT LengthCheckUpdated();
      Q_EMIT DigitsCheckUpdated();
      Q_EMIT CapitalizationCheckUpdated();
      Q_EMIT SpecSymbolsCheckUpdated();
    }
  }
  // Unlike the other checks, typing on can break the length rule (past the
  // longest length), so it is evaluated on every edit.
  const bool lengthOk = LengthAllowed(text);
  if (full || lengthOk != lengthOk_) {
    lengthOk_ = lengthOk;
    Q_EMIT LengthCheckUpdated();
  }
  CheckCharacters(full);
  UpdateEquality();
}

// Walks the text from its end. A check already satisfied is not evaluated
// again; a full check writes and signals unsatisfied results too.
void PasswordValidator::CheckCharacters(bool full) {
  bool upperSeen = false;
  bool lowerSeen = false;
  for (int i = password_.size() - 1; i >= 0; --i) {
    const QChar c = password_.at(i);
    if (!mixedCase_) {
      upperSeen = upperSeen || IsUpper(c);
      lowerSeen = lowerSeen || IsLower(c);
      if (upperSeen && lowerSeen) {
        mixedCase_ = true;
        Q_EMIT CapitalizationCheckUpdated();
      } else if (full) {
        Q_EMIT CapitalizationCheckUpdated();
      }
    }
    if (!digitOk_) {
      if (IsDigit(c)) {
        digitOk_ = true;
        Q_EMIT DigitsCheckUpdated();
      } else if (full) {
        Q_EMIT DigitsCheckUpdated();
      }
    }
    if (!badCharacter_) {
      const bool special = specialSymbols_.contains(c);
      if (!IsAllowedCharacter(c, special)) badCharacter_ = true;
      if (!symbolOk_) symbolOk_ = special;
      Q_EMIT SpecSymbolsCheckUpdated();
    }
  }
}

void PasswordValidator::confirm(const QString& text) {
  confirmation_ = text;
  UpdateEquality();
}

void PasswordValidator::UpdateEquality() {
  const bool same = password_ == confirmation_;
  canFinish_ = same && lengthOk_ && digitOk_ && symbolOk_ && !badCharacter_ && mixedCase_;
  equal_ = same || confirmation_.isEmpty();
  partiallyEqual_ = confirmation_.isEmpty() || (confirmation_.size() <= password_.size() &&
                                                password_.startsWith(confirmation_));
  Q_EMIT EqualityCheckUpdated();
  Q_EMIT CanFinishPasswordSetupUpdated();
}

bool PasswordValidator::finishPasswordSetup() {
  // The rules hold for the very text stored, whatever edits led to it.
  if (!canFinish_ || !gui::Availability().available() || !MeetsPasswordRules(password_)) {
    return false;
  }
  gui::PasswordStore().SetPassword(PasswordDigest(password_).toStdString());
  return true;
}

bool PasswordValidator::isPasswordCorrect(const QString& text) {
  // Without the service nothing can be compared, and nothing is counted.
  if (!gui::Availability().available() || isBruteForceLockdownActive()) return false;
  if (text.isEmpty()) {
    CountFailedAttempt();
    return false;
  }
  gui::IPasswordStore& store = gui::PasswordStore();
  const std::string stored = store.GetPasswordHash();
  if (stored != PasswordDigest(text).toStdString()) {
    CountFailedAttempt();
    return false;
  }
  store.SetAdminRightsGranted(true);
  store.ResetBruteForceProtection();
  return true;
}

void PasswordValidator::CountFailedAttempt() {
  gui::IPasswordStore& store = gui::PasswordStore();
  const int32_t attempts = store.GetPasswordValidationFailedAttempts() + 1;
  store.SetPasswordValidationFailedAttempts(attempts);
  if (attempts < kMaxAttempts) return;
  store.SetBruteForceMonotonic(gui::Clock().BootMs());
  store.SetBruteForceProtectionStartDate(gui::Clock().WallMs());
  lockoutTimer_.start(kTickIntervalMs);
  Q_EMIT LockdownStatusUpdated();
  Q_EMIT StatusTextUpdated();
}

int64_t PasswordValidator::RemainingLockoutMs() {
  const auto start = static_cast<int64_t>(gui::PasswordStore().GetBruteForceMonotonic());
  const int64_t remaining = start + kLockoutDurationMs - gui::Clock().BootMs();
  return std::max<int64_t>(remaining, 0);
}

bool PasswordValidator::isBruteForceLockdownActive() {
  return RemainingLockoutMs() > 0 &&
         gui::PasswordStore().GetPasswordValidationFailedAttempts() >= kMaxAttempts;
}

QString PasswordValidator::statusText() {
  if (!isBruteForceLockdownActive()) return qtTrId("password_validator_status_text_ok");
  const int64_t remaining = RemainingLockoutMs();
  const int64_t minutes = remaining / 60000;
  const int64_t seconds = remaining / 1000 % 60;
  return qtTrId("password_validator_status_text_lockdown") +
         QStringLiteral("%1:%2")
             .arg(static_cast<qlonglong>(minutes), 2, 10, QLatin1Char('0'))
             .arg(static_cast<qlonglong>(seconds), 2, 10, QLatin1Char('0'));
}

bool PasswordValidator::canEnterPassword() {
  return gui::Availability().available() && !isBruteForceLockdownActive();
}

void PasswordValidator::OnBruteForceTimerTick() {
  // The empty answers of an absent service are no end of the lock-out.
  if (!gui::Availability().available()) return;
  Q_EMIT StatusTextUpdated();
  if (isBruteForceLockdownActive()) return;
  gui::PasswordStore().ResetBruteForceProtection();
  Q_EMIT LockdownStatusUpdated();
  lockoutTimer_.stop();
}

void PasswordValidator::OnServiceAvailabilityChanged() {
  if (gui::Availability().available()) {
    RestoreLockout();
    if (isBruteForceLockdownActive() && !lockoutTimer_.isActive())
      lockoutTimer_.start(kTickIntervalMs);
  }
  Q_EMIT LockdownStatusUpdated();
  Q_EMIT StatusTextUpdated();
}

// The boot clock restarts at boot: a stored boot-clock start later than now
// means the device was restarted during the lock-out, so the time left is
// taken from the wall clock, never more than a full period.
void PasswordValidator::RestoreLockout() {
  gui::IPasswordStore& store = gui::PasswordStore();
  const auto start = static_cast<int64_t>(store.GetBruteForceMonotonic());
  if (start == 0) return;
  const int64_t bootNow = gui::Clock().BootMs();
  if (bootNow < start) {
    const auto end = static_cast<int64_t>(store.GetBruteForceProtectionStartDate()) + kLockoutDurationMs;
    const auto wallNow = static_cast<int64_t>(gui::Clock().WallMs());
    if (wallNow >= end) {
      store.ResetBruteForceProtection();
    } else {
      const int64_t left = std::min(end - wallNow, kLockoutDurationMs);
      store.SetBruteForceMonotonic(bootNow - (kLockoutDurationMs - left));
    }
  } else if (bootNow >= start + kLockoutDurationMs) {
    store.ResetBruteForceProtection();
  }
}
