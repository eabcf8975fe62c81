#pragma once

// Test support: a transfer assistant whose chunk requests and retry back-off a test chooses.

#include "kdtransfer/TransferAssistant.h"

namespace kdtransfer {
namespace testing {

class TestTransferAssistant : public TransferAssistant {
public:
    // The chunk requests of the transfers started from now on (not owned; it must outlive the
    // assistant); nullptr restores TervioAPI.
    void setChunkApi(IChunkApi* api) { m_api = api; }
    // The first back-off before a chunk is tried again (attempt n waits base * 2^(n-1) ms).
    void setRetryBackoffMs(int baseMs) { m_backoffBaseMs = baseMs; }

protected:
    IChunkApi& chunkApi() override { return m_api ? *m_api : TransferAssistant::chunkApi(); }
    int retryBackoffBaseMs() const override { return m_backoffBaseMs; }

private:
    IChunkApi* m_api = nullptr;
    int m_backoffBaseMs = 500;
};

}  // namespace testing
}  // namespace kdtransfer
