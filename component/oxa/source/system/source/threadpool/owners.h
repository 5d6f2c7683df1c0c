// Creation of the owners that the thread manager makes for its clients.
#pragma once

#include "oxa/threadpool/thread_manager.h"
#include "oxa/threadpool/thread_pool2.h"
#include "threadpool/sync_object_factory.h"

namespace oxa {
namespace threadpool {

// A second-generation pool over `manager`, sharing its factory.
[[nodiscard]] result_t CreateThreadPool2(IServiceLocator* locator, IThreadManager* manager,
                                         SyncObjectFactory* factory,
                                         const ThreadPoolSettings* settings,
                                         IThreadPoolContext* context, IThreadPool2** out) noexcept;

// A provider over `manager` keeping `reserved` idle threads.
[[nodiscard]] result_t CreateThreadProvider(IServiceLocator* locator, IThreadManager* manager,
                                            SyncObjectFactory* factory, uint32_t reserved,
                                            uint32_t async, IThreadProvider** out) noexcept;

// Capacity for `maximum` workers and `queue` (0xFFFFFFFF: 0x1000000)
// queued tasks, or 0 when the combination is invalid.
uint32_t ValidatedCapacity(uint32_t minimum, uint32_t maximum, uint32_t queue) noexcept;

}  // namespace threadpool
}  // namespace oxa
