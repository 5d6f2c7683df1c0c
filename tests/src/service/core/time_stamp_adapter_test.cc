// The heartbeat file's reader on files it must not trust, and the journal
// reader callback adapter's interface answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>

#include "fakes/temp_dir.h"
#include "journal_reader_callback_adapter.h"
#include "service/core/time_stamp.h"

namespace {

using service::TimeStamp;

TEST(TimeStampTest, ReadKeepsTheCallersValueUnlessFourBytesAreThere) {
  fakes::TempDir dir;
  const std::string path = dir.path() + "/.timestamp";
  int32_t value = 77;
  TimeStamp::Read(path, value);  // missing
  EXPECT_EQ(77, value);
  { std::ofstream(path, std::ios::binary) << "abc"; }  // short
  TimeStamp::Read(path, value);
  EXPECT_EQ(77, value);
  ASSERT_EQ(0, ::chmod(path.c_str(), 0666));
  const time_t before = ::time(nullptr);
  TimeStamp::Write(path);  // replaces the short file, and narrows its mode
  TimeStamp::Read(path, value);
  EXPECT_GE(value, before);
  EXPECT_LE(value, ::time(nullptr));
  struct stat st {};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(4, st.st_size);
  EXPECT_EQ(0600u, st.st_mode & 07777);
  // A link in its place is neither read nor written through.
  const std::string link = dir.path() + "/link";
  ASSERT_EQ(0, ::symlink(path.c_str(), link.c_str()));
  int32_t through = 5;
  TimeStamp::Read(link, through);
  EXPECT_EQ(5, through);
}

TEST(JournalReaderCallbackAdapterTest, AnswersItsInterfaceAndRefusesEmptySlots) {
  using zemsdk::journal::IJournalReaderCallback;
  const auto adapter = oxa::MakeObject<zemsdk::journal::JournalReaderCallbackAdapter>();
  void* out = nullptr;
  EXPECT_EQ(oxa::kOk, adapter->QueryInterface(IJournalReaderCallback::kIid, &out));
  EXPECT_EQ(static_cast<IJournalReaderCallback*>(adapter.get()), out);
  adapter->Release();
  EXPECT_EQ(oxa::kOk, adapter->QueryInterface(0, &out));
  adapter->Release();
  EXPECT_EQ(oxa::kErrInterfaceNotSupported, adapter->QueryInterface(0x12345678u, &out));
  uint64_t rows = 0;
  adapter->onRowsCount = [&](uint64_t n) { rows = n; };
  adapter->OnRowsCount(9);
  EXPECT_EQ(9u, rows);
  EXPECT_THROW(adapter->OnLastEvent(zemsdk::journal::Event()), std::bad_function_call);
  EXPECT_THROW(adapter->OnEventsFetched({}, 0), std::bad_function_call);
}

}  // namespace
