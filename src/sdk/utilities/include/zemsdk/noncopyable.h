// Base of SDK classes that are neither copied nor moved (interfaces whose
// implementations share process-wide state).
#pragma once

namespace zemsdk {

class noncopyable {
 protected:
  noncopyable() = default;
  ~noncopyable() = default;

 public:
  noncopyable(const noncopyable&) = delete;
  noncopyable& operator=(const noncopyable&) = delete;
};

}  // namespace zemsdk
