// Points where a test build's run can be held, so that the programs' own
// tests act on a run at a chosen point (an interrupt late in the sweep, a
// kill while the copy is written) whatever the machine's speed. Builds
// without tests compile every hold to nothing.
//
// PAIRMEND_TEST_HOLD lists the holds, separated by ';', each as
// "<point> <count> <marker>": the first time the run reaches `point` with
// a count of at least <count> (the bytes behind it, or the saves), it
// creates the file <marker> and waits for as long as that file exists.
// The test removes the marker to let the run go on, or ends the run
// meanwhile. Each hold holds once.
#pragma once

#include <cstdint>

namespace pairmend {

enum class HoldPoint {
  read,   // the first read for the CRC-32, after each piece: the bytes read
  sweep,  // the confirmation, at each chunk boundary that every batch passed: its position
  save,   // the saver's thread, before each write it is due to make: the writes so far + 1
  copy,   // pairmend-apply's copy, before each piece it hands to the write: the bytes handed so far
  check,  // the copy's read back, before each piece it reads: the bytes read so far
};

#ifdef PAIRMEND_TEST_HOLDS
void hold_at(HoldPoint point, uint64_t count);
#else
inline void hold_at(HoldPoint, uint64_t) {}
#endif

}  // namespace pairmend
