// Arms the syscall seam for the whole program from FOTA_FAULT_PLAN, for the
// build of fota-stage that the tests run with faults injected.

#include "syscall_faults.h"

namespace {

// Runs before main: the seam's tables need no dynamic initialisation.
[[maybe_unused]] const bool armed_from_environment = (faults::arm_from_environment(), true);

}  // namespace
