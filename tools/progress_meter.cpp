#include "progress_meter.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace {

// Nanoseconds between two progress lines: a few updates a second.
constexpr int64_t kProgressInterval = 250'000'000;

int64_t monotonic_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

void draw_progress(progress_meter* meter, uint64_t done, int64_t now_ns) {
  double seconds = static_cast<double>(now_ns - meter->started_ns) / 1e9;
  double rate = seconds > 0 ? static_cast<double>(done) / seconds / (1 << 20) : 0;
  std::fprintf(stderr, "\r%*" PRIu64 " of %" PRIu64 " bytes (%3d%%), %8.1f MiB/s",
               meter->total_digits, done, meter->total, static_cast<int>(done * 100 / meter->total),
               rate);
  meter->shown_ns = now_ns;
}

}  // namespace

void start_progress(progress_meter* meter, uint64_t total) {
  *meter = {};
  meter->on_terminal = isatty(STDERR_FILENO) == 1;
  meter->total = total;
  meter->total_digits = std::snprintf(nullptr, 0, "%" PRIu64, total);
  meter->started_ns = monotonic_ns();
}

void report_progress(uint64_t segment_done, void* context) {
  auto* meter = static_cast<progress_meter*>(context);
  int64_t now = monotonic_ns();
  if (now - meter->shown_ns < kProgressInterval) return;
  draw_progress(meter, meter->before + segment_done, now);
}

void finish_progress(progress_meter* meter) {
  if (!meter->on_terminal || meter->total == 0) return;
  draw_progress(meter, meter->before, monotonic_ns());
  std::fputc('\n', stderr);
}
