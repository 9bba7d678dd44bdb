#include <gtest/gtest.h>

// The suites start binder thread pools; a death test that forks a process with other threads
// holding locks can hang, so every suite runs its death tests in the re-executing style.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
