// Class ids of the system module (answered by oxa::system::GetObjectFactory).
#pragma once

#include "oxa/object.h"

namespace oxa {
namespace system {

// Each id here is one that GetObjectFactory answers with a new factory counted for the caller; an
// id not listed leaves the factory null and returns kErrNotImplemented, so ids must stay distinct
// to reach different classes.
constexpr clsid_t kClsidThreadPool = 0x1B494082u;
constexpr clsid_t kClsidMemoryCacheManager = 0x81AC2EDFu;
constexpr clsid_t kClsidTimerWithOwnThreadPool = 0x002849BCu;
constexpr clsid_t kClsidTimerWithServiceLocatorThreadPool = 0x0BD71EB0u;
constexpr clsid_t kClsidTracer = 0x16FAFD30u;
constexpr clsid_t kClsidFormattingChannel = 0x3D3C6B28u;
constexpr clsid_t kClsidConsoleChannel = 0x45D26B24u;
// Selects ThreadSharedContextProvider, which creates one thread-local key per slot on the first
// AcquireContext, counts later users, and deletes it on the last ReleaseContext.
constexpr clsid_t kClsidThreadSharedContextProvider = 0x4887D3F5u;
constexpr clsid_t kClsidAllocatorFactory = 0x50346620u;
constexpr clsid_t kClsidFileChannelFactory = 0x50BCFEFBu;
constexpr clsid_t kClsidSchedulerDescriptorRegistry = 0x525425F5u;
constexpr clsid_t kClsidPSFactoryRegistry = 0x59E90960u;
constexpr clsid_t kClsidThreadManager = 0x88130F32u;
constexpr clsid_t kClsidDemultiplexorChannel = 0x9EC3658Au;
constexpr clsid_t kClsidScheduler = 0xA762E747u;
constexpr clsid_t kClsidFileChannelExFactory = 0xB493890Bu;
constexpr clsid_t kClsidRotateFileChannelFactory = 0xC916B7E2u;
constexpr clsid_t kClsidOxaServicesDescriptorRegistry = 0xCA52FE06u;
constexpr clsid_t kClsidSyncFactory = 0xCFC85774u;
constexpr clsid_t kClsidMemoryChannel = 0xD175B2A3u;
constexpr clsid_t kClsidMetaInfoRegistry = 0xD7F83506u;
constexpr clsid_t kClsidSystemLogChannel = 0xE7E1F030u;
constexpr clsid_t kClsidThreadManagerDescriptorRegistry = 0xE8A0F48Bu;

}  // namespace system
}  // namespace oxa
