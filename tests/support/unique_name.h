// Names for temporary files of a test that no parallel run shares.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace nerio2_test {

// The running test's name and two random numbers: builds of other configurations may run the
// same tests at the same time.
inline std::string unique_suffix() {
    std::random_device rd;
    return std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
           std::to_string(rd()) + std::to_string(rd());
}

}  // namespace nerio2_test
