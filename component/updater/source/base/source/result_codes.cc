/*
 * Gives text and classification for updater result codes: kTexts pairs codes with messages, and
 * bitmasks sort codes into success and network groups. errno values and source URLs are mapped or
 * tested against the same code space.
 */
#include "varno/base/result_codes.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace VARNO {
namespace {

struct CodeText {
  UpdateResult code;
  const char* text;
};

constexpr CodeText kTexts[] = {
    {0, "Success"},
    {1, "Failed to create folder"},
    {2, "Not enough permissions"},
    {3, "No such file or directory"},
    {4, "Insufficient disk space"},
    {6, "File does not exist on update source"},
    {9, "No source contains valid update files or source list is not configured"},
    {10, "All files are up-to-date"},
    {11, "Not all components are updated"},
    {12, "Component installation is rejected by product"},
    {14, "Black list check failed"},
    {15, "Incorrect product configuration"},
    {17, "Invalid file signature"},
    {18, "File operation failure"},
    {19, "Operation canceled"},
    {21, "Files to perform rollback operation absent or damaged"},
    {22, "Index file damaged. File is not valid XML structure or does not exist"},
    {27, "Updater logic error"},
    {28, "Download error"},
    {29, "Connection has been closed by remote host"},
    {30, "Network operation timeout expired"},
    {31, "Failed to authorize on FTP server"},
    {32, "Failed to authorize on proxy server"},
    {33, "Failed to resolve source DNS name"},
    {34, "Failed to connect to Administration Server"},
    {35, "Retranslation successful and update is not requested"},
    {36, "Neither update nor retranslation is requested"},
    {37, "Update successful, but retranslation failed"},
    {38, "Connection to source can not be established"},
    {39, "Application aborted update after downloaded bases check"},
    {40, "Authorization on update source failed"},
    {41, "Failed to establish connection to proxy server"},
    {42, "Proxy server DNS name resolution error"},
    {43, "Connection to Administration Server failed. Invalid Herdmaster Transport identifier: either receiver was "
         "deleted or connect was already called for this receiver"},
    {44, "Connection to failed, Administration Server is busy and can not handle requests now"},
    {45, "Connection failed. Physical connection to Administration Server error"},
    {46, "Connection to Herdmaster network agent physical error"},
    {47, "Connection to Master Administration Server physical error"},
    {48, "Connection to Administration Server failed, unknown error"},
    {49, "Failed to receive file from Administration Server, invalid arguments for transport"},
    {50, "Failed to receive file, Herdmaster transport file receive error"},
    {51, "Failed to receive file, unknown Herdmaster transport receive operation error"},
    {53, "Bases are not consistent after update"},
    {54, "TLS error"},
    {55, "Index on update source is older than the installed one"},
    {56, "Index on update source is dated more than a day ahead of this device's clock"},
    {100, "Update source is selected"},
    {101, "Administration Server source is selected"},
    {102, "Proxy server is selected"},
    {103, "Download file started"},
    {104, "File downloaded"},
    {105, "New file installed"},
    {107, "File updated"},
    {108, "File rolled back"},
    {110, "Task started event"},
    {112, "Started installation files for update"},
    {113, "Started installation files for retranslation"},
    {114, "Started coping files for rollback"},
    {116, "DNS name resolved"},
    {117, "Component is not updated"},
    {118, "Generate list of files to download"},
    {119, "Component is not retranslated"},
    {120, "Connecting to host"},
};

// errno 1..30 onto result codes.
constexpr unsigned char kErrnoResults[30] = {
    2, 3, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 2, 18, 18,
    18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 4, 18, 2,
};

}  // namespace

const char* ResultCodeText(UpdateResult code) noexcept {
  // Linear search; codes absent from the table, such as 5 or 7, read as "Unknown".
  for (const CodeText& entry : kTexts) {
    if (entry.code == code) return entry.text;
  }
  return "Unknown";
}

bool isSuccess(UpdateResult code) noexcept {
  if (code == 0) return true;
  if (code < 10 || code > 37) return false;
  // Bit k of the mask stands for code 10 + k; bits 0–2, 25 and 27 are set, so 10, 11, 12, 35 and
  // 37 count as success besides 0.
  return ((0x0A000007u >> (code - 10)) & 1u) != 0;
}

bool isNetworkError(UpdateResult code) noexcept {
  if (code < 28 || code > 54) return false;
  // Bit k stands for code 28 + k; the set bits give 28–30, 32–34, 38, 40–51 and 54, so for
  // instance 31 is not a network error.
  return ((0x04FFF477u >> (code - 28)) & 1u) != 0;
}

bool isFileAccessError(UpdateResult code) noexcept { return code == 2 || code == 3 || code == 6; }

UpdateResult ErrnoToResult(int error) noexcept {
  // Values outside 1..30, zero and negatives included, fall back to kUpdFileOperationFailure;
  // inside the range, errno e reads entry e - 1.
  if (error < 1 || error > 30) return kUpdFileOperationFailure;
  return kErrnoResults[error - 1];
}

bool IsNetworkSourceUrl(int32_t source_type, const NoCaseString& url) noexcept {
  if (source_type >= 2 && source_type <= 4 && (url.empty() || url == "/" || url == "\\")) return true;
  return url.find("http://") != NoCaseString::npos || url.find("ftp://") != NoCaseString::npos;
}

NoCaseString SystemErrorText(int error) {
  char buffer[256];
  // The GNU strerror_r answers its text, which may not be the buffer.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  // The result is the system text followed by the number in parentheses.
  return NoCaseString(std::string(text) + " (" + std::to_string(error) + ")");
}

}  // namespace VARNO
