#pragma once

// A transfer assistant that tries a failed chunk again after 1 ms instead of the product's
// back-off, for tests that provoke failures on purpose.

#include <memory>

#include "kdtransfer/testing/TestTransferAssistant.h"

namespace kdtest {

inline std::unique_ptr<TransferAssistant> fastRetryAssistant() {
    auto assistant = std::make_unique<kdtransfer::testing::TestTransferAssistant>();
    assistant->setRetryBackoffMs(1);
    return assistant;
}

}  // namespace kdtest
