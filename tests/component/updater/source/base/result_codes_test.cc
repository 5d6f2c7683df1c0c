/*
 * Checks the updater's result-code helpers against fixed expectations: the text of each listed
 * code, the success, network and file-access classifiers, the errno-to-result mapping, the
 * network-source test on source type and URL, and RequireOrThrow's exception. The loops scan
 * integers well beyond the listed codes, so a code that wrongly gains a text or a class is caught
 * as well.
 */
#include "varno/base/result_codes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>

namespace VARNO {
namespace {

TEST(ResultCodes, EveryTextOfTheTables) {
  struct Row {
    int code;
    const char* text;
  };
  // Gaps such as 5, 52 or 106 are left out on purpose here, because the second loop expects every
  // unlisted code to read "Unknown"; a new text in the tables needs a row here.
  const Row rows[] = {
      {0, "Success"}, {1, "Failed to create folder"}, {2, "Not enough permissions"},
      {3, "No such file or directory"}, {4, "Insufficient disk space"},
      {6, "File does not exist on update source"},
      {9, "No source contains valid update files or source list is not configured"},
      {10, "All files are up-to-date"}, {11, "Not all components are updated"},
      {12, "Component installation is rejected by product"}, {14, "Black list check failed"},
      {15, "Incorrect product configuration"}, {17, "Invalid file signature"}, {18, "File operation failure"},
      {19, "Operation canceled"}, {21, "Files to perform rollback operation absent or damaged"},
      {22, "Index file damaged. File is not valid XML structure or does not exist"},
      {27, "Updater logic error"}, {28, "Download error"}, {29, "Connection has been closed by remote host"},
      {30, "Network operation timeout expired"}, {31, "Failed to authorize on FTP server"},
      {32, "Failed to authorize on proxy server"}, {33, "Failed to resolve source DNS name"},
      {34, "Failed to connect to Administration Server"},
      {35, "Retranslation successful and update is not requested"},
      {36, "Neither update nor retranslation is requested"},
      {37, "Update successful, but retranslation failed"}, {38, "Connection to source can not be established"},
      {39, "Application aborted update after downloaded bases check"},
      {40, "Authorization on update source failed"}, {41, "Failed to establish connection to proxy server"},
      {42, "Proxy server DNS name resolution error"},
      {43, "Connection to Administration Server failed. Invalid Herdmaster Transport identifier: either receiver "
           "was deleted or connect was already called for this receiver"},
      {44, "Connection to failed, Administration Server is busy and can not handle requests now"},
      {45, "Connection failed. Physical connection to Administration Server error"},
      {46, "Connection to Herdmaster network agent physical error"},
      {47, "Connection to Master Administration Server physical error"},
      {48, "Connection to Administration Server failed, unknown error"},
      {49, "Failed to receive file from Administration Server, invalid arguments for transport"},
      {50, "Failed to receive file, Herdmaster transport file receive error"},
      {51, "Failed to receive file, unknown Herdmaster transport receive operation error"},
      {53, "Bases are not consistent after update"}, {54, "TLS error"},
      {55, "Index on update source is older than the installed one"},
      {56, "Index on update source is dated more than a day ahead of this device's clock"},
      {100, "Update source is selected"}, {101, "Administration Server source is selected"},
      {102, "Proxy server is selected"}, {103, "Download file started"}, {104, "File downloaded"},
      {105, "New file installed"}, {107, "File updated"}, {108, "File rolled back"}, {110, "Task started event"},
      {112, "Started installation files for update"}, {113, "Started installation files for retranslation"},
      {114, "Started coping files for rollback"}, {116, "DNS name resolved"}, {117, "Component is not updated"},
      {118, "Generate list of files to download"}, {119, "Component is not retranslated"},
      {120, "Connecting to host"},
  };
  std::set<int> known;
  for (const Row& r : rows) {
    EXPECT_STREQ(ResultCodeText(r.code), r.text) << r.code;
    known.insert(r.code);
  }
  // Negatives and the space above the last listed code, 120, must all fall back to "Unknown".
  for (int code = -5; code <= 130; ++code) {
    if (!known.count(code)) {
      EXPECT_STREQ(ResultCodeText(code), "Unknown") << code;
    }
  }
}

TEST(ResultCodes, Classifiers) {
  // isSuccess is not simply code == 0: 10, 11, 12, 35 and 37 also count as success, even though
  // some of their texts read as failures.
  const std::set<int> success{0, 10, 11, 12, 35, 37};
  // TLS error 54 and the Administration Server codes 43 to 51 count as network errors, while 31,
  // the FTP authorization failure, and 39 do not.
  const std::set<int> network{28, 29, 30, 32, 33, 34, 38, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 54};
  for (int code = -100; code <= 200; ++code) {
    EXPECT_EQ(isSuccess(code), success.count(code) == 1) << code;
    EXPECT_EQ(isNetworkError(code), network.count(code) == 1) << code;
    EXPECT_EQ(isFileAccessError(code), code == 2 || code == 3 || code == 6) << code;
  }
}

TEST(ResultCodes, ErrnoMapping) {
  // The permission-like values EPERM, EACCES and EROFS all become 2, "Not enough permissions";
  // ENOENT becomes 3 and ENOSPC becomes 4.
  EXPECT_EQ(ErrnoToResult(EPERM), 2);
  EXPECT_EQ(ErrnoToResult(ENOENT), 3);
  EXPECT_EQ(ErrnoToResult(EACCES), 2);
  EXPECT_EQ(ErrnoToResult(ENOSPC), 4);
  EXPECT_EQ(ErrnoToResult(EROFS), 2);
  // Every other value falls back to 18, "File operation failure", including 0, negatives and
  // numbers far outside the errno range.
  for (int e : {0, -1, EIO, EEXIST, EISDIR, 31, ENOTEMPTY, 100000}) EXPECT_EQ(ErrnoToResult(e), 18) << e;
  // The expected text is strerror's message followed by the number in parentheses; the literal "
  // (2)" relies on ENOENT being 2, as on Linux.
  EXPECT_EQ(SystemErrorText(ENOENT).str(), std::string(std::strerror(ENOENT)) + " (2)");
}

TEST(ResultCodes, NetworkSourceUrlAndRequire) {
  // With source type 2 or 4 the answer is true even for an empty or backslash URL, while type 1
  // with "/" gives false.
  EXPECT_TRUE(IsNetworkSourceUrl(2, NoCaseString("")));
  EXPECT_TRUE(IsNetworkSourceUrl(4, NoCaseString("\\")));
  EXPECT_FALSE(IsNetworkSourceUrl(1, NoCaseString("/")));
  // For type 0 the URL's scheme decides: an uppercase HTTP scheme is still recognised, and a plain
  // path is not.
  EXPECT_TRUE(IsNetworkSourceUrl(0, NoCaseString("HTTP://host/")));
  EXPECT_TRUE(IsNetworkSourceUrl(3, NoCaseString("ftp://host/")));
  EXPECT_FALSE(IsNetworkSourceUrl(0, NoCaseString("/mnt/share")));
  EXPECT_NO_THROW(RequireOrThrow(true, "x"));
  // FAIL() is reached only if RequireOrThrow(false, ...) returns; the catch then checks that the
  // message arrives unchanged.
  try {
    RequireOrThrow(false, "bad index");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "bad index");
  }
}

}  // namespace
}  // namespace VARNO
