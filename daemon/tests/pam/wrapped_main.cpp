// The main of the test programs that run PAM through pam_wrapper.
#include "pam_wrapper_lock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    kelpdm::test::run_under_pam_wrapper(argv);
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
