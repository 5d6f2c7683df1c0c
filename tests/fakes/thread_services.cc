#include "fakes/framework_services.h"

namespace fakes {

// The thread manager (class id 0x88130F32) and the thread pool (0x1B494082)
// join the framework services here once they exist.
void RegisterThreadServices(TestServiceLocator* /*locator*/) {}

}  // namespace fakes
