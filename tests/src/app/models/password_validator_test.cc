/*
 * Checks PasswordValidator against the fakes held in FakeAppState. It covers the digest format,
 * compared with openssl's output, and the four text rules as the text is typed, replaced or
 * deleted. It also covers confirmation, storing the digest, and a brute-force lock-out that counts
 * failures, survives restarts and reboots and runs a countdown. Each test sets the fake password
 * store and clock before building a validator, then reads back what the validator wrote there.
 * Instead of waiting for the real timer, tests advance the fake clock and call
 * OnBruteForceTimerTick by name.
 */
#include "password_validator.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <memory>
#include <string>

#include "fake_app_state.h"
#include "qt_test_support.h"

namespace {

// Status text shown during a lock-out; tests append the remaining time as MM:SS, so "10:00"
// appears right after locking.
const QString kLockText = QStringLiteral("password_validator_status_text_lockdown");

// The digest as openssl computes it.
QString OpensslDigest(const QString& password) {
  // The password goes in as positional argument $1, so the shell never parses it. printf %s adds
  // no newline, so openssl hashes exactly the argument bytes; base64's trailing newline is removed
  // by trimmed().
  QProcess shell;
  shell.start(QStringLiteral("sh"),
              {QStringLiteral("-c"),
               QStringLiteral("printf %s \"$1\" | openssl dgst -sha256 -binary | base64"),
               QStringLiteral("sh"), password});
  // On timeout the marker text can never equal a 44-character digest, so the comparison fails
  // rather than the test hanging.
  if (!shell.waitForFinished(30000)) return QStringLiteral("<openssl did not finish>");
  return QString::fromUtf8(shell.readAllStandardOutput()).trimmed();
}

class PasswordValidatorTest : public qt_test::QtWarningsTest {
 protected:
  // Types `text` one character at a time, as the page does.
  static void Type(PasswordValidator& validator, const QString& text) {
    // Validates every prefix from length 1 up to the whole text; an empty text triggers no
    // validate call at all.
    for (int i = 1; i <= text.size(); ++i) validator.validate(text.left(i));
  }
  // Renders the checks in a fixed order, L for length, C for mixed case, D for digit and S for
  // symbol, with '-' for each unmet one; for example "Aaa!aaaa" gives "LC-S".
  static std::string Flags(const PasswordValidator& v) {
    std::string flags;
    flags += v.isLengthEnough() ? 'L' : '-';
    flags += v.hasVariousCapitalization() ? 'C' : '-';
    flags += v.hasDigits() ? 'D' : '-';
    flags += v.hasSpecSymbols() ? 'S' : '-';
    return flags;
  }
  // Makes kMaxAttempts wrong entries, each of which must be refused, and then requires that the
  // lock-out is active.
  void FailUntilLocked(PasswordValidator& validator) {
    for (int i = 0; i < PasswordValidator::kMaxAttempts; ++i) {
      ASSERT_FALSE(validator.isPasswordCorrect(QStringLiteral("wrong")));
    }
    ASSERT_TRUE(validator.isBruteForceLockdownActive());
  }

  // Shared fake state: tests read the stored digest, attempts, resets, adminRights and the two
  // lock start times from it.
  fakes::FakeAppState app_;
};

TEST_F(PasswordValidatorTest, DigestIsBase64OfSha256OfUtf8) {
  const QString passwords[] = {QStringLiteral("Passw0rd!"), QStringLiteral("a"),
                               QStringLiteral("пароль-Ж1"), QStringLiteral("Äß1!xyzW  tail"),
                               QStringLiteral("!@#$%^&*()_+-=0123456789abcdefXYZ")};
  for (const QString& password : passwords) {
    const QString digest = PasswordDigest(password);
    // A SHA-256 digest is 32 bytes, and base64 of 32 bytes is ceil(32/3)*4 = 44 characters.
    EXPECT_EQ(digest.size(), 44);
    // The non-ASCII cases show that the text is hashed as UTF-8.
    EXPECT_EQ(digest, OpensslDigest(password)) << password.toStdString();
  }
}

TEST_F(PasswordValidatorTest, RulesAsTheTextIsTyped) {
  const struct {
    QString typed;
    std::string flags;  // Length, Case, Digit, Symbol
  } cases[] = {
      {QStringLiteral("Aa1!aaaa"), "LCDS"},
      {QStringLiteral("Aa1!aaa"), "-CDS"},                       // too short
      {QStringLiteral("aa1!aaaa"), "L-DS"},                      // no capital
      {QStringLiteral("AA1!AAAA"), "L-DS"},                      // no small letter
      {QStringLiteral("Aaa!aaaa"), "LC-S"},                      // no digit
      {QStringLiteral("Aa1aaaaa"), "LCD-"},                      // no symbol
      {QStringLiteral("Aa1!aa.a"), "LCD-"},                      // a full stop is not allowed
      {QStringLiteral("Aa1! aaa"), "LCD-"},                      // nor white space
      {QString::fromUtf8("Aa1!aa\xc2\xa0" "a"), "LCD-"},         // nor a no-break space
      {QString::fromUtf8("\xc3\x84\xc3\x9f" "1!xxxx"), "LCDS"},  // A with diaeresis, sharp s
      {QString::fromUtf8("\xd0\x96\xd0\xb6\xd9\xa3=\xd0\xb6\xd0\xb6\xd0\xb6\xd0\xb6"), "LCDS"},
      {QStringLiteral("Aa1!") + QString(28, 'a'), "LCDS"},      // 32
  };
  for (const auto& c : cases) {
    PasswordValidator validator;
    Type(validator, c.typed);
    EXPECT_EQ(Flags(validator), c.flags) << c.typed.toStdString();
    // Confirming with the same text makes the two entries equal, so whether setup can finish
    // depends only on the four flags.
    validator.confirm(c.typed);
    EXPECT_EQ(validator.canFinishPasswordSetup(), c.flags == "LCDS") << c.typed.toStdString();
  }
}

TEST_F(PasswordValidatorTest, GrowingTextKeepsChecksDeletionReevaluates) {
  PasswordValidator validator;
  Type(validator, QStringLiteral("Aa1!aa.a"));
  // A text that only grows keeps a failed symbol check, even though a valid '!' is appended after
  // the bad full stop.
  validator.validate(QStringLiteral("Aa1!aa.a!"));
  EXPECT_FALSE(validator.hasSpecSymbols());  // the full stop stays bad while typing on
  validator.validate(QStringLiteral("Aa1!aa."));
  EXPECT_FALSE(validator.hasSpecSymbols());
  validator.validate(QStringLiteral("Aa1!aa"));
  // Deleting the full stop re-evaluates the text, so the symbol check is met again; at 6
  // characters the length check is not.
  EXPECT_TRUE(validator.hasSpecSymbols());
  EXPECT_FALSE(validator.isLengthEnough());

  // Deleting back below the longest length meets the rule again.
  const QString long34 = QStringLiteral("Aa1!") + QString(30, 'b');
  Type(validator, long34);
  EXPECT_FALSE(validator.isLengthEnough());
  QSignalSpy length(&validator, &PasswordValidator::LengthCheckUpdated);
  validator.validate(long34.left(33));
  EXPECT_FALSE(validator.isLengthEnough());
  validator.validate(long34.left(32));
  EXPECT_TRUE(validator.isLengthEnough());
  // One emission per validate call, including the 33-character call where the value stays false.
  EXPECT_EQ(length.count(), 2);

  QSignalSpy digits(&validator, &PasswordValidator::DigitsCheckUpdated);
  // An empty text clears every flag; only at least one digit-check emission is required, not an
  // exact count.
  validator.validate(QString());
  EXPECT_EQ(Flags(validator), "----");
  EXPECT_GE(digits.count(), 1);
}

// Typed key by key past 32 characters, the length rule stops being met at
// the 33rd and such a text is never stored, however it was reached.
TEST_F(PasswordValidatorTest, TheLengthRuleHoldsOnEveryKeyAndForTheStoredText) {
  // 4 + 36 = 40 characters.
  const QString forty = QStringLiteral("Aa1!") + QString(36, 'c');
  PasswordValidator validator;
  for (int i = 1; i <= forty.size(); ++i) {
    validator.validate(forty.left(i));
    // The length rule holds only from 8 to 32 characters inclusive.
    EXPECT_EQ(validator.isLengthEnough(), i >= 8 && i <= 32) << i;
  }
  validator.confirm(forty);
  EXPECT_FALSE(validator.canFinishPasswordSetup());
  EXPECT_FALSE(validator.finishPasswordSetup());
  // A rejected setup leaves the store untouched.
  EXPECT_TRUE(app_.password->digest.empty());

  // Back to 32 by deleting: now it may be stored.
  validator.validate(forty.left(32));
  validator.confirm(forty.left(32));
  EXPECT_TRUE(validator.finishPasswordSetup());
  // After deleting back to 32 characters, the stored digest is PasswordDigest of exactly the
  // confirmed text.
  EXPECT_EQ(QString::fromStdString(app_.password->digest), PasswordDigest(forty.left(32)));

  const struct {
    QString text;
    bool meets;
  } rules[] = {
      {QStringLiteral("Aa1!aaaa"), true},
      {forty.left(32), true},
      {forty.left(33), false},
      {QStringLiteral("Aa1!aaa"), false},
      {QStringLiteral("Aa1!aa.a"), false},
      {QStringLiteral("aa1!aaaa"), false},
      {QStringLiteral("AA1!AAAA"), false},
      {QStringLiteral("Aaa!aaaa"), false},
      {QStringLiteral("Aa1aaaaa"), false},
      {QString::fromUtf8("\xc3\x84\xc3\x9f"
                         "1!xxxx"),
       true},
  };
  // MeetsPasswordRules judges a whole text at once, with no typing history, and must agree with
  // the per-key checks above.
  for (const auto& r : rules)
    EXPECT_EQ(MeetsPasswordRules(r.text), r.meets) << r.text.toStdString();
}

// A text replaced at the same or a greater length (a pasted selection, a word
// the keyboard replaced) keeps nothing of the checks the old text met.
TEST_F(PasswordValidatorTest, ReplacedTextIsCheckedAfresh) {
  const struct {
    QString replacement;
    std::string flags;
  } cases[] = {
      {QStringLiteral("aaaaaaaa"), "L---"},     // same length
      {QStringLiteral("bbbbbbbbbb"), "L---"},   // longer
      {QStringLiteral("Aa1!aa.aa"), "LCD-"},    // longer, with a bad character
      {QStringLiteral("Bb2@bbbb"), "LCDS"},     // same length, all met again
  };
  for (const auto& c : cases) {
    PasswordValidator validator;
    Type(validator, QStringLiteral("Aa1!aaaa"));
    ASSERT_EQ(Flags(validator), "LCDS");
    // The replacement arrives as a single validate call; its flags must match a fresh check, not
    // what the old text had met.
    validator.validate(c.replacement);
    EXPECT_EQ(Flags(validator), c.flags) << c.replacement.toStdString();
    validator.confirm(c.replacement);
    EXPECT_EQ(validator.canFinishPasswordSetup(), c.flags == "LCDS")
        << c.replacement.toStdString();
  }
}

TEST_F(PasswordValidatorTest, ConfirmationAndFinishing) {
  PasswordValidator validator;
  // With nothing typed or confirmed, both equality checks start out as met.
  EXPECT_TRUE(validator.arePasswordsEqual());
  EXPECT_TRUE(validator.arePasswordsPartiallyEqual());
  Type(validator, QStringLiteral("Secret1!x"));
  // Without a confirmation, setup cannot finish even though all four rules are met.
  EXPECT_FALSE(validator.canFinishPasswordSetup());
  EXPECT_FALSE(validator.finishPasswordSetup());
  EXPECT_TRUE(app_.password->digest.empty());

  QSignalSpy equality(&validator, &PasswordValidator::EqualityCheckUpdated);
  validator.confirm(QStringLiteral("Secr"));
  EXPECT_FALSE(validator.arePasswordsEqual());
  // "Secr" is a prefix of the password, so it is partially equal.
  EXPECT_TRUE(validator.arePasswordsPartiallyEqual());
  validator.confirm(QStringLiteral("Secx"));
  EXPECT_FALSE(validator.arePasswordsPartiallyEqual());
  validator.confirm(QStringLiteral("Secret1!xy"));
  // A confirmation longer than the password is not partially equal, even though it starts with it.
  EXPECT_FALSE(validator.arePasswordsPartiallyEqual());
  validator.confirm(QStringLiteral("Secret1!x"));
  EXPECT_TRUE(validator.arePasswordsEqual());
  EXPECT_TRUE(validator.canFinishPasswordSetup());
  // Exactly one equality emission per confirm call, four in all.
  EXPECT_EQ(equality.count(), 4);

  EXPECT_TRUE(validator.finishPasswordSetup());
  EXPECT_EQ(QString::fromStdString(app_.password->digest), OpensslDigest(QStringLiteral("Secret1!x")));
  EXPECT_TRUE(validator.isPasswordCorrect(QStringLiteral("Secret1!x")));
  // A correct entry grants admin rights in the store.
  EXPECT_TRUE(app_.password->adminRights);
  EXPECT_FALSE(validator.isPasswordCorrect(QStringLiteral("secret1!x")));  // case matters
}

TEST_F(PasswordValidatorTest, TenFailuresLockEntryForTenMinutes) {
  app_.password->digest = PasswordDigest(QStringLiteral("Right1!x")).toStdString();
  PasswordValidator validator;
  // Before any failure, the status text is the plain ok text.
  EXPECT_EQ(validator.statusText(), QStringLiteral("password_validator_status_text_ok"));
  QSignalSpy lockdown(&validator, &PasswordValidator::LockdownStatusUpdated);
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(validator.isPasswordCorrect(QStringLiteral("wrong")));
  EXPECT_TRUE(validator.canEnterPassword());
  EXPECT_EQ(lockdown.count(), 0);
  // The tenth failure locks, and it is an empty entry.
  EXPECT_FALSE(validator.isPasswordCorrect(QString()));  // an empty entry counts too
  EXPECT_EQ(app_.password->attempts, 10);
  EXPECT_EQ(lockdown.count(), 1);
  EXPECT_FALSE(validator.canEnterPassword());
  // The lock start is recorded on both the boot clock and the wall clock, which the restart test
  // relies on.
  EXPECT_EQ(app_.password->bootStart, app_.clock->boot);
  EXPECT_EQ(app_.password->wallStart, app_.clock->wall);
  EXPECT_EQ(validator.statusText(), kLockText + "10:00");

  // The countdown ticks on the GUI thread, once a second: each tick asks
  // the service, so a faster one only costs.
  QSignalSpy status(&validator, &PasswordValidator::StatusTextUpdated);
  EXPECT_TRUE(status.wait(5000));
  QElapsedTimer between;
  between.start();
  // Measures the gap between two consecutive status updates, which must be at least 900 ms.
  EXPECT_TRUE(status.wait(5000));
  EXPECT_GE(between.elapsed(), 900);

  app_.clock->Advance(61'000);
  // 600 s minus 61 s leaves 539 s, shown as 08:59.
  EXPECT_EQ(validator.statusText(), kLockText + "08:59");
  // During a lock-out even the right password is refused, is not counted as an attempt and grants
  // nothing.
  EXPECT_FALSE(validator.isPasswordCorrect(QStringLiteral("Right1!x")));  // refused, not counted
  EXPECT_EQ(app_.password->attempts, 10);
  EXPECT_FALSE(app_.password->adminRights);

  app_.clock->Advance(538'999);
  // 61,000 + 538,999 = 599,999 ms, so 1 ms remains and the display rounds it down to 00:00.
  EXPECT_EQ(validator.statusText(), kLockText + "00:00");
  ASSERT_TRUE(QMetaObject::invokeMethod(&validator, "OnBruteForceTimerTick"));
  // 1 ms short of the period, a tick keeps the lock-out and does not reset the store.
  EXPECT_FALSE(validator.canEnterPassword());
  EXPECT_EQ(lockdown.count(), 1);
  EXPECT_EQ(app_.password->resets, 0);

  app_.clock->Advance(1);
  // At exactly 600,000 ms the tick ends the lock-out, emits once and resets the store once.
  ASSERT_TRUE(QMetaObject::invokeMethod(&validator, "OnBruteForceTimerTick"));
  EXPECT_EQ(lockdown.count(), 2);
  EXPECT_EQ(app_.password->resets, 1);
  EXPECT_TRUE(validator.canEnterPassword());
  status.clear();
  // No status update arrives within 300 ms once the countdown has stopped.
  EXPECT_FALSE(status.wait(300));  // the countdown stopped
  EXPECT_TRUE(validator.isPasswordCorrect(QStringLiteral("Right1!x")));
  EXPECT_TRUE(app_.password->adminRights);
}

// The service away during a lock-out: its empty answers (no failures, no
// start) neither end the lock-out nor count an entry; entry waits for the
// service, and once it is back the stored lock-out goes on.
TEST_F(PasswordValidatorTest, TheServiceAwayNeitherEndsALockOutNorCountsEntries) {
  app_.password->digest = PasswordDigest(QStringLiteral("Right1!x")).toStdString();
  PasswordValidator validator;
  FailUntilLocked(validator);
  // Snapshot of the locked store, restored below to stand for the service coming back.
  const fakes::FakePasswordStore stored = *app_.password;
  QSignalSpy lockdown(&validator, &PasswordValidator::LockdownStatusUpdated);

  app_.availability->SetAvailable(false);
  // Loss of the service is reported through a lockdown-status emission.
  ASSERT_TRUE(lockdown.wait(5000));
  *app_.password = fakes::FakePasswordStore();  // what an absent service answers
  EXPECT_FALSE(validator.canEnterPassword());
  ASSERT_TRUE(QMetaObject::invokeMethod(&validator, "OnBruteForceTimerTick"));
  EXPECT_EQ(app_.password->resets, 0);
  EXPECT_FALSE(validator.isPasswordCorrect(QStringLiteral("wrong")));
  // A wrong entry made while the service is away is neither recorded nor counted.
  EXPECT_EQ(app_.password->attempts, 0);
  EXPECT_FALSE(validator.canEnterPassword());

  *app_.password = stored;
  // One minute passes while the service is away; the stored lock start still counts it.
  app_.clock->Advance(60'000);
  lockdown.clear();
  app_.availability->SetAvailable(true);
  ASSERT_TRUE(lockdown.wait(5000));
  EXPECT_FALSE(validator.canEnterPassword());
  // 600 s minus 60 s leaves 540 s, shown as 09:00.
  EXPECT_EQ(validator.statusText(), kLockText + "09:00");
  app_.clock->Advance(540'000);
  ASSERT_TRUE(QMetaObject::invokeMethod(&validator, "OnBruteForceTimerTick"));
  EXPECT_TRUE(validator.canEnterPassword());
  EXPECT_TRUE(validator.isPasswordCorrect(QStringLiteral("Right1!x")));
}

TEST_F(PasswordValidatorTest, ALockOutSurvivesRestartsAndReboots) {
  const struct {
    const char* name;
    // A negative bootAfter stands for a reboot: the boot clock has restarted below its value at
    // the lock start.
    int64_t bootAfter;      // boot clock at the restart, relative to the lock start
    int64_t wallAfter;      // wall clock at the restart, relative to the lock start
    const char* remaining;  // nullptr: no lock-out any more
  } cases[] = {
      {"GUI restart", 240'000, 240'000, "06:00"},
      {"GUI restart after the period", 600'000, 600'000, nullptr},
      {"reboot", -5'000'000 + 20'000, 240'000, "06:00"},
      {"reboot after the period", -5'000'000 + 20'000, 700'000, nullptr},
      {"reboot with the wall clock set far back", -5'000'000 + 20'000, -864'000'000, "10:00"},
  };
  for (const auto& c : cases) {
    app_.password->ResetBruteForceProtection();
    // Zeroing resets makes the expected count of 1 refer only to the current case.
    app_.password->resets = 0;
    *app_.clock = fakes::FakeClock();
    {
      PasswordValidator first;
      FailUntilLocked(first);
    }
    const int64_t bootStart = app_.clock->boot;
    const uint64_t wallStart = app_.clock->wall;
    app_.clock->boot = bootStart + c.bootAfter;
    // The offset is applied in signed arithmetic so that negative wall-clock offsets work.
    app_.clock->wall = static_cast<uint64_t>(static_cast<int64_t>(wallStart) + c.wallAfter);
    PasswordValidator second;
    if (c.remaining == nullptr) {
      EXPECT_TRUE(second.canEnterPassword()) << c.name;
      EXPECT_EQ(app_.password->resets, 1) << c.name;
      EXPECT_EQ(app_.password->attempts, 0) << c.name;
    } else {
      EXPECT_FALSE(second.canEnterPassword()) << c.name;
      EXPECT_EQ(second.statusText(), kLockText + c.remaining) << c.name;
    }
  }
}

TEST_F(PasswordValidatorTest, TargetsForQml) {
  // Target is exposed to QML through Qt's meta-object system; NoTarget maps to -1, and the real
  // targets start at 0.
  const QMetaEnum target = QMetaEnum::fromType<PasswordValidator::Target>();
  EXPECT_EQ(target.keyToValue("NoTarget"), -1);
  EXPECT_EQ(target.keyToValue("TargetSettings"), 0);
  EXPECT_EQ(target.keyToValue("TargetJournal"), 1);
}

}  // namespace
