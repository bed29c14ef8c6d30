// The progress line that the host tool shows on a terminal while it reads
// or copies segments: bytes done, the total and the rate, redrawn in place a
// few times a second. Off the terminal it shows nothing.
#pragma once

#include <cstdint>

struct progress_meter {
  bool on_terminal;  // standard error is a terminal
  uint64_t total;    // bytes of every segment to go through
  uint64_t before;   // bytes already done, behind the current segment
  int64_t started_ns;
  int64_t shown_ns;  // when the line was last drawn; 0: never
  int total_digits;
};

// Starts the meter for `total` bytes.
void start_progress(progress_meter* meter, uint64_t total);

// A copy_progress report: `segment_done` bytes of the current segment done
// (behind meter->before), `context` the meter.
void report_progress(uint64_t segment_done, void* context);

// On a terminal, draws the bytes done (`before`) and ends the line.
void finish_progress(progress_meter* meter);
