#include "journal_events.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTranslator>
#include <cerrno>
#include <string>

#include "app/journal/extended_info.h"
#include "fake_app_state.h"
#include "qt_test_support.h"
#include "test_paths.h"
#include "translation_ids.h"

namespace {

using zemsdk::journal::ByteVector;
using zemsdk::journal::Event;


// 100-ns ticks since 1601 of a UTC date.
uint64_t Ticks(const QDateTime& utc, uint64_t extraTicks = 0) {
  return fakes::kTicksTo1970 + static_cast<uint64_t>(utc.toMSecsSinceEpoch()) * 10000u + extraTicks;
}

ByteVector Bytes(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  return ByteVector(p, p + text.size());
}

Event MakeEvent(int type, bool success, ByteVector info, int initiator = 1) {
  Event event;
  event.type = static_cast<app::journal::event_type::Enum>(type);
  event.start = Ticks(QDateTime(QDate(2026, 12, 13), QTime(20, 0), Qt::UTC), 1234567);
  event.initiator = initiator;
  event.isSuccess = success;
  event.extendedInfo = std::move(info);
  return event;
}

template <typename T>
T* Details(const QtEvent& event) {
  return qobject_cast<T*>(event.extendedInfo().value<QObject*>());
}

using JournalEvents = qt_test::QtWarningsTest;

TEST_F(JournalEvents, DetailsFollowTheEventType) {
  app::journal::ScanReportEvent scan;
  app::journal::UpdateIndexEvent index;
  app::journal::UpdateResultEvent result;
  app::journal::DetectEvent detect;
  app::journal::StayOfflineEvent offline;
  const struct {
    int type;
    bool success;
    ByteVector info;
    const char* detailsClass;  // nullptr: no details
  } cases[] = {
      {0, true, {}, nullptr},
      {1, true, {}, nullptr},
      {2, true, app::journal::SerializeScanReportExtendedInfo(scan), "QtScanExtendedInfo"},
      {3, false, app::journal::SerializeScanReportExtendedInfo(scan), "QtScanExtendedInfo"},
      {4, true, app::journal::SerializeUpdateIndexExtendedInfo(index), "QtUpdateExtendedInfo"},
      {5, false, app::journal::SerializeUpdateResultExtendedInfo(result), "QtUpdateExtendedInfo"},
      {6, true, {}, nullptr},
      {7, true, {}, nullptr},
      {8, true, app::journal::SerializeDetectExtendedInfo(detect), "QtDetectExtendedInfo"},
      {9, false, {}, nullptr},
      {10, true, app::journal::SerializeStayOfflineExtendedInfo(offline), "QtExtendedStayOfflineInfo"},
      {11, true, app::journal::SerializeScanReportExtendedInfo(scan), nullptr},
  };
  for (const auto& c : cases) {
    const auto event = MakeQtEvent(MakeEvent(c.type, c.success, c.info));
    EXPECT_EQ(event->type(), c.type);
    EXPECT_EQ(event->success(), c.success);
    EXPECT_EQ(event->initiator(), 1);
    if (c.detailsClass == nullptr) {
      EXPECT_FALSE(event->extendedInfo().isValid()) << c.type;
    } else {
      QObject* details = event->extendedInfo().value<QObject*>();
      ASSERT_NE(details, nullptr) << c.type;
      EXPECT_STREQ(details->metaObject()->className(), c.detailsClass);
      // QML reads the details through the variant's own pointer type.
      EXPECT_EQ(QString::fromLatin1(event->extendedInfo().typeName()),
                QString::fromLatin1(c.detailsClass) + "*");
    }
  }
}

TEST_F(JournalEvents, StartIsTheStampTruncatedToMilliseconds) {
  const auto event = MakeQtEvent(MakeEvent(0, true, {}));
  EXPECT_EQ(event->start(), QDateTime(QDate(2026, 12, 13), QTime(20, 0, 0, 123), Qt::UTC));
  EXPECT_EQ(event->property("start").toDateTime().toMSecsSinceEpoch(),
            event->start().toMSecsSinceEpoch());
}

TEST_F(JournalEvents, ScanDetails) {
  app::journal::ScanReportEvent scan;
  scan.filesScanned = 4000000000u;
  scan.threatsFound = 3;
  scan.scanTimeTotal = (2ull * 3600 + 5 * 60 + 7) * 10000000ull;
  scan.deletedFiles = {"/home/user/a.apk", "/home/user/\xd0\xb4\xd0\xb0.bin"};
  scan.failureType = static_cast<app::journal::scan_event::failure_type::Enum>(2);
  scan.batteryLevel = 30;
  const auto event = MakeQtEvent(MakeEvent(3, false, app::journal::SerializeScanReportExtendedInfo(scan)));
  const auto* info = Details<QtScanExtendedInfo>(*event);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->property("filesScanned").toULongLong(), 4000000000ull);
  EXPECT_EQ(info->property("threatsFound").toULongLong(), 3u);
  EXPECT_EQ(info->property("scanTimeTotal").toString(), QStringLiteral("2:05:07"));
  EXPECT_EQ(info->property("deletedFiles").toStringList(),
            (QStringList{QStringLiteral("/home/user/a.apk"), QStringLiteral("/home/user/да.bin")}));
  EXPECT_EQ(info->property("failureType").toInt(), 2);
  EXPECT_EQ(info->property("batteryLevel").toInt(), 30);
}

// A scan over a day long shows its full hours, not the hours modulo 24.
TEST_F(JournalEvents, LongScansShowTheirFullHours) {
  app::journal::ScanReportEvent scan;
  scan.scanTimeTotal = (25ull * 3600 + 3) * 10000000ull;
  const auto event = MakeQtEvent(MakeEvent(2, true, app::journal::SerializeScanReportExtendedInfo(scan)));
  ASSERT_NE(Details<QtScanExtendedInfo>(*event), nullptr);
  EXPECT_EQ(Details<QtScanExtendedInfo>(*event)->scanTimeTotal, QStringLiteral("25:00:03"));
}

TEST_F(JournalEvents, UpdateDetailsFromTheIndexOrTheResult) {
  app::journal::UpdateIndexEvent index;
  index.sourceType = static_cast<app::journal::update_event::source_type::Enum>(1);
  index.sourceUrl = "https://mirror.example/bases";
  const QDateTime bases(QDate(2026, 12, 1), QTime(3, 4, 5), Qt::UTC);
  index.indexTimestamp = Ticks(bases);
  const auto ok = MakeQtEvent(MakeEvent(4, true, app::journal::SerializeUpdateIndexExtendedInfo(index)));
  const auto* okInfo = Details<QtUpdateExtendedInfo>(*ok);
  ASSERT_NE(okInfo, nullptr);
  EXPECT_EQ(okInfo->sourceType, 1);
  EXPECT_EQ(okInfo->sourceUrl, QStringLiteral("https://mirror.example/bases"));
  EXPECT_EQ(okInfo->indexTimestamp, bases);
  EXPECT_EQ(okInfo->failureType, -1);

  for (int failure : {0, 1}) {
    app::journal::UpdateResultEvent result;
    result.failureType = static_cast<app::journal::update_event::failure_type::Enum>(failure);
    const auto failed =
        MakeQtEvent(MakeEvent(5, false, app::journal::SerializeUpdateResultExtendedInfo(result)));
    const auto* info = Details<QtUpdateExtendedInfo>(*failed);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->property("failureType").toInt(), failure);
    EXPECT_FALSE(info->property("indexTimestamp").toDateTime().isValid());
  }
}

// Rows as the release before masking stored them, password and all: the
// details never show it, whichever way the update ended.
TEST_F(JournalEvents, AnUpdateSourcesPasswordInAnOlderRowIsShownMasked) {
  const struct {
    int type;
    bool success;
    const char* row;
    const char* shown;
  } cases[] = {
      {4, true,
       "{\n    \"unique_id\": \"1870853719\",\n    \"sourceType\": \"1\",\n    \"sourceUrl\": "
       "\"http://user:s3cret-pw@mirror.example:8080/auth/\",\n    \"indexTimestamp\": "
       "\"134000000000000000\"\n}\n",
       "http://user:****@mirror.example:8080/auth/"},
      {5, false,
       "{\n    \"unique_id\": \"369652900\",\n    \"sourceType\": \"1\",\n    \"sourceUrl\": "
       "\"ftp://a%40b:p:w@ftp.example/\",\n    \"failureType\": \"0\",\n    \"updateResult\": "
       "\"4294967290\"\n}\n",
       "ftp://a%40b:****@ftp.example/"},
      // Nothing to mask: shown as stored.
      {5, false,
       "{\n    \"unique_id\": \"369652900\",\n    \"sourceType\": \"1\",\n    \"sourceUrl\": "
       "\"https://user@mirror.example/\",\n    \"failureType\": \"1\",\n    \"updateResult\": "
       "\"4294967290\"\n}\n",
       "https://user@mirror.example/"},
  };
  for (const auto& c : cases) {
    const auto event = MakeQtEvent(MakeEvent(c.type, c.success, Bytes(c.row)));
    const auto* info = Details<QtUpdateExtendedInfo>(*event);
    ASSERT_NE(info, nullptr) << c.row;
    EXPECT_EQ(info->property("sourceUrl").toString().toStdString(), c.shown);
    EXPECT_FALSE(info->property("sourceUrl").toString().contains("s3cret"));
  }
}

TEST_F(JournalEvents, DetectionAndStayOfflineDetails) {
  app::journal::DetectEvent detect;
  const QDateTime when(QDate(2026, 11, 2), QTime(10, 11, 12), Qt::UTC);
  detect.detectTimestamp = Ticks(when);
  detect.isArchive = true;
  detect.fileName = "/sdcard/\xd1\x84.zip";
  detect.zemScanEvent = 7;
  detect.zemResult = 0x80000001u;
  detect.objectName = "inner/eicar.com";
  detect.fileSize = 68;
  detect.errorCode = -5;
  detect.detectCategories = "test";
  detect.detectRecId = 42;
  detect.detectVirusName = "EICAR-Test-File";
  detect.detectVerdictType = 2;
  detect.detectVerdictDanger = 3;
  const auto threat = MakeQtEvent(MakeEvent(8, true, app::journal::SerializeDetectExtendedInfo(detect)));
  const auto* info = Details<QtDetectExtendedInfo>(*threat);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->property("detectTimestamp").toDateTime(), when);
  EXPECT_TRUE(info->property("isArchive").toBool());
  EXPECT_EQ(info->property("fileName").toString(), QStringLiteral("/sdcard/ф.zip"));
  EXPECT_EQ(info->property("scanEvent").toUInt(), 7u);
  EXPECT_EQ(info->property("avResult").toUInt(), 0x80000001u);
  EXPECT_EQ(info->property("objectName").toString(), QStringLiteral("inner/eicar.com"));
  EXPECT_EQ(info->property("fileSize").toULongLong(), 68u);
  EXPECT_EQ(info->property("errorCode").toInt(), -5);
  EXPECT_EQ(info->property("detectCategories").toString(), QStringLiteral("test"));
  EXPECT_EQ(info->property("detectRecId").toInt(), 42);
  EXPECT_EQ(info->property("threatName").toString(), QStringLiteral("EICAR-Test-File"));
  EXPECT_EQ(info->property("detectVerdictType").toInt(), 2);
  EXPECT_EQ(info->property("detectVerdictDanger").toInt(), 3);

  app::journal::StayOfflineEvent offline;
  offline.lastSuccessfulUpdate = Ticks(when);
  const auto reminder =
      MakeQtEvent(MakeEvent(10, true, app::journal::SerializeStayOfflineExtendedInfo(offline)));
  ASSERT_NE(Details<QtExtendedStayOfflineInfo>(*reminder), nullptr);
  EXPECT_EQ(Details<QtExtendedStayOfflineInfo>(*reminder)->lastSuccessfulUpdate, when);
}

// A failed deletion's errno in words, any other one by its number; a removed
// link's details name the file that stays.
TEST_F(JournalEvents, DeletionErrorsInWordsAndTheKeptTarget) {
  QTranslator* catalogue =
      InstallTranslationCatalogue(QLocale(QLocale::English), QStringLiteral(APP_CATALOGUE_DIR));
  ASSERT_NE(catalogue, nullptr);
  const struct {
    int error;
    const char* text;
  } cases[] = {
      {EROFS, "the storage is read-only"},
      {EACCES, "permission denied"},
      {EPERM, "permission denied"},
      {EBUSY, "the file is in use"},
      {ETXTBSY, "the file is a program that is running"},
      {ENOENT, "the file was no longer there"},
      {ENOSPC, "the storage is full"},
      {EIO, "the storage could not be read or written (input/output error)"},
      {ENAMETOOLONG, "the file's name is too long"},
      {EXDEV, "system error 18"},
      {-5, "system error -5"},
  };
  for (const auto& c : cases) {
    app::journal::DetectEvent detect;
    detect.zemScanEvent = 7;
    detect.zemResult = 3;
    detect.errorCode = c.error;
    const auto threat =
        MakeQtEvent(MakeEvent(8, false, app::journal::SerializeDetectExtendedInfo(detect)));
    ASSERT_NE(Details<QtDetectExtendedInfo>(*threat), nullptr);
    EXPECT_EQ(Details<QtDetectExtendedInfo>(*threat)->property("errorText").toString(),
              QString::fromUtf8(c.text))
        << c.error;
  }
  app::journal::DetectEvent link;
  link.zemScanEvent = 7;
  link.zemResult = 1;
  link.linkTarget = "/media/sdcard/\xd1\x84.exe";
  const auto removed =
      MakeQtEvent(MakeEvent(8, true, app::journal::SerializeDetectExtendedInfo(link)));
  EXPECT_EQ(Details<QtDetectExtendedInfo>(*removed)->property("linkTarget").toString(),
            QStringLiteral("/media/sdcard/ф.exe"));
  EXPECT_TRUE(Details<QtDetectExtendedInfo>(*removed)->property("errorText").toString().isEmpty());
  QCoreApplication::removeTranslator(catalogue);
  delete catalogue;
}

// Damaged or mismatched documents still give an event, without details.
TEST_F(JournalEvents, UnreadableDetailsGiveARowWithoutThrowing) {
  const struct {
    int type;
    ByteVector info;
  } cases[] = {
      {2, Bytes("{ not json")},
      {3, Bytes("\xff\xfe\x00garbage")},
      {8, app::journal::SerializeScanReportExtendedInfo({})},  // another record kind
      {4, Bytes("{\"unique_id\": \"1870067543\", \"sourceType\": \"x\"}")},
      {10, Bytes("[]")},
  };
  for (const auto& c : cases) {
    std::unique_ptr<QtEvent> event;
    EXPECT_NO_THROW(event = MakeQtEvent(MakeEvent(c.type, true, c.info)));
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->type(), c.type);
    EXPECT_FALSE(event->extendedInfo().isValid()) << c.type;
    const QStringList warnings = qt_test::TakeWarnings();
    ASSERT_EQ(warnings.size(), 1) << c.type;
    EXPECT_TRUE(warnings.front().contains("unreadable extended information")) << warnings.front().toStdString();
  }
}

TEST_F(JournalEvents, APlaceholderShowsNoDate) {
  QTranslator* catalogue =
      InstallTranslationCatalogue(QLocale(QLocale::English), QStringLiteral(APP_CATALOGUE_DIR));
  ASSERT_NE(catalogue, nullptr);
  const auto event = MakeQtEvent(Event{});
  EXPECT_EQ(event->type(), 0);
  EXPECT_EQ(event->initiator(), 0);
  EXPECT_FALSE(event->success());
  EXPECT_FALSE(event->start().isValid());
  EXPECT_EQ(event->property("startText").toString(), QStringLiteral("no date"));
  EXPECT_FALSE(event->extendedInfo().isValid());
  // A real start is shown with the catalogue's date pattern, in local time.
  const auto dated = MakeQtEvent(MakeEvent(0, true, {}));
  EXPECT_EQ(dated->startText(), dated->start().toLocalTime().toString(QStringLiteral("dd.MM.yyyy hh:mm")));
  QCoreApplication::removeTranslator(catalogue);
  delete catalogue;
}

}  // namespace
