#include "zemsdk/qsv_roots_folder.h"

#include <mutex>

namespace zemsdk {
namespace {

std::mutex g_rootsFolderMutex;
const void* g_rootsOwner = nullptr;  // guarded by g_rootsFolderMutex

// Kept for the life of the process so a late reader never sees it freed.
std::string& RootsFolder() {
  static std::string* folder = new std::string();
  return *folder;
}

}  // namespace

std::string GetQsvRootsFolder() {
  std::lock_guard<std::mutex> lock(g_rootsFolderMutex);
  return RootsFolder();
}

void SetQsvRootsFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_rootsFolderMutex);
  RootsFolder() = folder;
}

namespace qsv {

void ClaimQsvRootsFolder(const void* owner) {
  std::lock_guard<std::mutex> lock(g_rootsFolderMutex);
  g_rootsOwner = owner;
}

void FreeQsvRootsFolder(const void* owner) {
  std::lock_guard<std::mutex> lock(g_rootsFolderMutex);
  if (owner != g_rootsOwner) return;
  g_rootsOwner = nullptr;
  RootsFolder() = std::string();
}

}  // namespace qsv
}  // namespace zemsdk
