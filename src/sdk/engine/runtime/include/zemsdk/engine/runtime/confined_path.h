// Resolving a relative path beneath a trusted folder without ever following a
// symbolic link or a ".." below it: every folder on the way is opened with
// O_NOFOLLOW beneath the one before, so a name cannot leave the folder even
// when the tree changes meanwhile. The result is a descriptor of the last
// folder and the final name, for the *at() calls. Not shared between threads.
#pragma once

#include <cstddef>

#include "zemsdk/engine/result_codes.h"

namespace zemsdk {
namespace engine {

class ResolvedPath {
 public:
  ResolvedPath() = default;
  ~ResolvedPath();
  ResolvedPath(const ResolvedPath&) = delete;
  ResolvedPath& operator=(const ResolvedPath&) = delete;

  // Descriptor of the folder that holds the final name (AT_FDCWD when unset).
  int folder() const;
  // The final name: a component of the resolved path, or "." for the folder itself.
  const char* leaf() const { return leaf_; }

  // `relative` beneath `root` (the root itself may be reached through links:
  // it is trusted). Refuses an absolute name, "." or ".." components and any
  // folder on the way that is a link or no folder with kZemInvalidArgument; other
  // failures are mapped system errors.
  [[nodiscard]] ZemResult Resolve(const char* root, const char* relative);
  // An unconfined path: the current folder and the path as given.
  void SetPlain(const char* path);

 private:
  void Reset();
  int fd_ = -1;
  bool plain_ = true;
  const char* leaf_ = nullptr;
};

// True when the component [name, name + length) is "." or "..".
bool IsDotComponent(const char* name, size_t length);

}  // namespace engine
}  // namespace zemsdk
