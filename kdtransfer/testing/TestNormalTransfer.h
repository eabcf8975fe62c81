#pragma once

// Test support: the transfer object with service commands that a test chooses.

#include "kdtransfer/normalTransfer.h"

namespace kdtransfer {
namespace testing {

class TestNormalTransfer : public normalTransfer {
public:
    // The service commands (not owned); nullptr restores TervioAPI. Set before any call.
    void setApi(ITransferApi* api) { m_api = api; }

    ITransferApi* api() const override { return m_api ? m_api : normalTransfer::api(); }

private:
    ITransferApi* m_api = nullptr;
};

}  // namespace testing
}  // namespace kdtransfer
