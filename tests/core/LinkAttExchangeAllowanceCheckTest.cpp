// The link's allowance per ATT exchange among the kit's options: both ends of
// its range are taken, a value past either end is refused, naming the setting.

#include <chrono>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/OptionsCheck.h"

namespace veltrana {
namespace {

using std::chrono::milliseconds;

TEST(LinkAttExchangeAllowanceCheck, TakesOneMillisecondToFourSecondsAndRefusesTheRest) {
  EXPECT_EQ(VeltranaOptions{}.linkAttExchangeAllowance, milliseconds(150));
  struct Case {
    milliseconds allowance;
    bool accepted;
  };
  for (const Case& c :
       {Case{milliseconds(-1), false}, Case{milliseconds(0), false}, Case{milliseconds(1), true},
        Case{milliseconds(4000), true}, Case{milliseconds(4001), false}}) {
    SCOPED_TRACE(c.allowance.count());
    VeltranaOptions options;
    options.linkAttExchangeAllowance = c.allowance;
    if (c.accepted) {
      EXPECT_NO_THROW(checkOptions(options));
      continue;
    }
    try {
      checkOptions(options);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_THAT(error.what(), ::testing::HasSubstr("linkAttExchangeAllowance"));
    }
  }
}

}  // namespace
}  // namespace veltrana
