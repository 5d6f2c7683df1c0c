// Whether the device is online at all, asked of ConnMan on the system bus.
#pragma once

namespace zemsdk {

// True when ConnMan's "State" is neither "offline" nor "idle". Throws
// std::runtime_error "Failed to call ConnMan command" when ConnMan cannot be
// asked, and "Failed to get network state from ConnMan" when its answer holds
// no string "State".
bool IsNetworkAvailable();

}  // namespace zemsdk
