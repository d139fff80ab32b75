#pragma once

// This process's memory as Linux's /proc/self/status tells it, for the benchmarks.
namespace ProcessMemory {

// The value of a field such as "VmHWM:" (the peak resident size) or "VmRSS:" (the resident size), in kB;
// -1 where the system does not tell it.
long long status_kib(const char* field);

// Starts a new peak from what is resident now.
void reset_peak();

// The minor page faults of this process so far (pages the system mapped in and zeroed); -1 where the
// system does not tell them.
long long minor_page_faults();

} // namespace ProcessMemory
