#pragma once

#include <memory>
#include <stdexcept>
#include <string>

namespace gui {

// The installed port a model call needs; a call before the application
// installed it is a wiring fault, reported with the port's group and name.
template <typename T>
T& RequirePort(const std::shared_ptr<T>& port, const char* group, const char* name) {
  if (!port) throw std::logic_error(std::string(group) + " port not installed: " + name);
  return *port;
}

}  // namespace gui
