// Linked into every test program: each test meets the host-linked driver as loaded, whatever
// ran before it in the same process (a whole binary run by hand, a filter, a shuffle), as it
// does under ctest, where each test has a process of its own. Tests that call the driver's
// services without building a platform rely on it as much as those that boot one (building
// a platform resets the driver too). A listener registered before main, so any test main
// runs it.
#include <gtest/gtest.h>

#include "Platform/Host/DriverState.h"

namespace {

class FreshModule : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { vemu::ResetDriverState(); }
};

const bool gRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshModule);
  return true;
}();

}  // namespace
