// The transport's deadlines as a process sets them at run time.

#include <chrono>

#include <binder/ProcessState.h>
#include <gtest/gtest.h>

#include "../platform/binder/rpc/Limits.h"
#include "TestProcess.h"

using android::ProcessState;
using android::rpc::Limits;
using std::chrono::milliseconds;

namespace {

// Each case follows the one before: a value that means "no particular deadline" must put the
// default back, not leave the last value nor give a deadline that drops every client at once.
TEST(TransportLimits, CallbackTimeoutSetAtRunTimeKeepsToItsRangeAndZeroMeansTheDefault) {
    if (volume::test::overKernelDriver()) GTEST_SKIP() << "the socket transport's deadline";
    const milliseconds initial = Limits::callbackTimeout();
    const milliseconds hour = std::chrono::hours(1);
    const struct {
        milliseconds set;
        milliseconds expected;
    } cases[] = {
            {milliseconds(250), milliseconds(250)},
            {milliseconds(0), initial},
            {milliseconds(1), milliseconds(1)},
            {milliseconds(-5), initial},
            {hour * 3, hour},
            {hour, hour},
    };
    for (const auto& c : cases) {
        ProcessState::self()->setCallbackTimeout(c.set);
        EXPECT_EQ(Limits::callbackTimeout().count(), c.expected.count()) << c.set.count() << " ms";
    }
    ProcessState::self()->setCallbackTimeout(initial);
}

}  // namespace
