// Running a test program with every address below 2 GB taken, so that the
// memory manager's heaps and large blocks, and with them the reader's records
// and buffers, lie at or above 0x80000000 (the C++ heap keeps serving from
// what it held before, below). A 32-bit program
// linked large-address-aware gets such addresses on a 64-bit system once its
// lower 2 GB fill up; this makes them the rule instead of the late exception.
//
// The switch is the environment variable QUARRY_TEST_HIGH_ADDRESSES (any
// value but empty or "0"), read by every test program's main(): the suites
// run once without it and, where CTest registers them a second time, with it.
#pragma once

#include <cstdint>

namespace test {

constexpr uintptr_t kHighAddressStart = 0x80000000u;

bool HighAddressesWanted();
// Reserves every free region below kHighAddressStart for the rest of the
// process (what another mapping already holds stays as it is). Returns the
// bytes reserved.
uint64_t TakeLowAddressSpace();
// Registers a global test environment that fails the run unless a new small
// block, a new large block and a new reservation all lie at or above
// kHighAddressStart.
void ExpectHighAddresses(uint64_t reservedBytes);

}  // namespace test
