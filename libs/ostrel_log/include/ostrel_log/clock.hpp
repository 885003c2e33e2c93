#pragma once
// The one time base: seconds since the clock was first read.

namespace ostrel_log::clock {

// Seconds since the first reading, from the monotonic clock; or the time
// source's milliseconds / 1000 while one is installed.
double now();

// A stand-in for the monotonic clock (tests, replays): returns milliseconds.
using TimeSource = double (*)();

// Installs the time source; nullptr goes back to the monotonic clock.
void set_time_source(TimeSource source);

}  // namespace ostrel_log::clock
