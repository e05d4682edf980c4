#include <gtest/gtest.h>

#include <clocale>

#include "platform/net.h"

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "C");
    // One socket library start for the whole run, so tests need not pair their own.
    sg::net::startup();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
