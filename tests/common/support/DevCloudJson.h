#pragma once

#include <gtest/gtest.h>

#include <json/json.h>
#include <string>

#include "devcloud/Envelope.h"

namespace kdtest {

// Parses a JSON object with devcloud's reader (replies, fault and control documents); a failed
// parse fails the current test and yields null. Header only: the suites that use it link
// devcloud_core themselves.
inline Json::Value parseJson(const std::string& text) {
    Json::Value v;
    std::string err;
    EXPECT_TRUE(devcloud::parseJsonObject(text, v, err)) << err << ": " << text;
    return v;
}

}  // namespace kdtest
