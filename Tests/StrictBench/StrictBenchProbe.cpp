// Tests that break the strict bench's rules on purpose, run by ListenerTest.cpp in a child
// process to show that the shared test main fails them. CTest does not run this program.
#include <gtest/gtest.h>

#include "Machine/Machine.h"
#include "StrictBench.h"

namespace {

TEST(Probe, UndeclaredFault) {
  vemu::Machine machine;
  machine.MmioRead(0xFA000, 2);  // the BIOS shadow: nobody gave it to this test
}

TEST(Probe, DeclaredFaultThatNeverComes) {
  strict::ExpectPlatformFault(vemu::FaultRule::kMemory, 0xFA000, "says it reads 0xFA000 and does not");
  vemu::Machine machine;
}

TEST(Probe, DeclaredFaultAtAnotherAddress) {
  strict::ExpectPlatformFault(vemu::FaultRule::kMemory, 0xFA040, "expects the register, reads the vendor ID");
  vemu::Machine machine;
  machine.MmioRead(0xFA000, 2);
}

TEST(Probe, DeclaredFault) {
  strict::ExpectPlatformFault(vemu::FaultRule::kMemory, 0xFA000, "reads the BIOS shadow on purpose");
  vemu::Machine machine;
  machine.MmioRead(0xFA000, 2);
}

TEST(Probe, FaultOfAMachineGoneBeforeTheTestEnds) {
  { vemu::Machine(vemu::MachineConfig{}).MmioRead(0, 4); }
}

TEST(Probe, NoFault) { vemu::Machine machine; }

}  // namespace
