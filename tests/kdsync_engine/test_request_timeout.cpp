/*
 * Checks that a ScopedRequestTimeout holds for the thread that created it, can be nested, and
 * gives way to the previous value at the end of its scope.
 */
#include <gtest/gtest.h>

#include <thread>

#include "kdtvsdk/TervioSdkSettings.h"

TEST(ScopedRequestTimeout, ShortensRequestsOfItsThreadOnly) {
    const int normal = tervioSdkSettings().transferTimeoutMs;
    EXPECT_EQ(ScopedRequestTimeout::current(), normal);
    {
        ScopedRequestTimeout probe(500);
        EXPECT_EQ(ScopedRequestTimeout::current(), 500);
        int other = 0;
        // Joined at once, so other is written before it is compared.
        std::thread([&]() { other = ScopedRequestTimeout::current(); }).join();
        EXPECT_EQ(other, normal);
        {
            ScopedRequestTimeout inner(200);
            EXPECT_EQ(ScopedRequestTimeout::current(), 200);
        }
        EXPECT_EQ(ScopedRequestTimeout::current(), 500);
    }
    EXPECT_EQ(ScopedRequestTimeout::current(), normal);
}
