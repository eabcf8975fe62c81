/*
 * Pins three error codes to their numbers, so renumbering one fails here.
 */
#include <gtest/gtest.h>

#include "kdutils/kdErrorCode.h"

TEST(KdErrorCode, NamedCodesKeepTheirValues) {
    EXPECT_EQ(KD_NETWORK_ERR_OF_OTHER_REASON, -43);
    EXPECT_EQ(KD_API_PARSE_ERROR, -70);
    EXPECT_EQ(KD_API_UNKNOWN_SERVER_ERROR, -9999);
}
