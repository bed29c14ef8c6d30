// A test-only seam for failures that real files cannot cause on demand. The
// fault-injection test binary is linked with -Wl,--wrap for the calls below
// (see tests/CMakeLists.txt), so the staging library's references to them
// land in syscall_faults.cpp. Disarmed, every wrapper passes straight through.
// The shipped fota-stage is linked without any of this.
//
// The symbols wrapped are the ones the staging objects reference (nm -u):
// with _FILE_OFFSET_BITS=64, glibc turns lseek and pread into lseek64 and
// pread64; on 32-bit ARM the write-out call goes through syscall(2), of which
// only that system call is counted; posix_fadvise is posix_fadvise64 on both.
// Every test checks that each scripted step
// was reached, so a call that slips past the seam fails the test instead of
// passing it silently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace faults {

// sync_range: the write-out calls of the copy, sync_file_range(2) or, on
// 32-bit ARM, the raw arm_sync_file_range system call. fadvise: the drops
// from the page cache, posix_fadvise(3), which returns its error. fstat:
// fstat(2), fstat64 with 64-bit file offsets.
enum class call { lseek, read, pread, write, fsync, sync_range, fadvise, fstat };

// What the `nth` call (counted from 1 while armed) of one kind does instead
// of its normal job: move only `cut` bytes (the call is made for real with the
// count lowered), or, when `cut` is negative, fail with -1 and errno `err`.
// With `name`, only calls on a descriptor of a file of that name (the last
// component of its path, "fota" for the staging directory) are counted.
struct step {
  call which;
  int nth;
  int64_t cut;
  int err;
  const char* name = nullptr;
};

inline step fail(call which, int nth, int err) { return {which, nth, -1, err}; }
inline step cut_short(call which, int nth, int64_t bytes) { return {which, nth, bytes, 0}; }
inline step fail_on(call which, const char* name, int nth, int err) {
  return {which, nth, -1, err, name};
}

// Arms the plan that the environment variable FOTA_FAULT_PLAN gives, when it
// is set, for a whole program: steps separated by ';', each
// "CALL NAME NTH ERRNO" (NAME "*" for any file), e.g. "fsync fota_zImage 1 5".
// When the program ends without reaching every step, it says so on standard
// error: "fault plan not reached".
void arm_from_environment();

// Starts counting calls and heap use, and follows `plan`.
void arm(const std::vector<step>& plan);
// Stops all interference; the counters keep their values until the next arm.
void disarm();

// Calls of one kind made while armed.
int calls(call which);
// Bytes that the preads made while armed returned, in total.
uint64_t bytes_preaded();
// Whether the plan's every step was reached; whether any one was.
bool plan_reached();
bool any_step_reached();

// The descriptor number that the next open(2) will get.
int lowest_free_fd();

// Heap use through malloc, calloc and realloc while armed.
struct heap_use {
  size_t largest_request = 0;
  size_t peak_live_bytes = 0;
};
heap_use heap();

}  // namespace faults
