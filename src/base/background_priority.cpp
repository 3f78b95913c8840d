/*
 * Hands the change for the calling thread to the platform layer.
 */
#include "base/background_priority.h"

#include "platform/process.h"

namespace orlenta::base {

void LowerThisThreadPriority(int steps) { platform::LowerThisThreadPriority(steps); }

}  // namespace orlenta::base
