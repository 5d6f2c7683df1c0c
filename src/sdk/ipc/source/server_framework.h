// The server framework with connection limits of the caller's choice (tests).
#pragma once

#include <memory>
#include <string>

#include "connection_manager.h"
#include "zemsdk/ipc/framework.h"

namespace zemsdk {
namespace ipc {

std::unique_ptr<IIpcServerFramework> CreateIpcServerFramework(const std::string& socket_path,
                                                              ConnectionLimits limits);

}  // namespace ipc
}  // namespace zemsdk
