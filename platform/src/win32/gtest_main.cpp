// Test runner main for the Windows build: starts Winsock first, as the programs' own main does,
// because no socket call works before it.
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/net.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!platform::net_startup()) {
        std::fprintf(stderr, "WSAStartup failed\n");
        return 1;
    }
    const int rc = RUN_ALL_TESTS();
    platform::net_cleanup();
    return rc;
}
