#pragma once

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/analyze/UploadTaskDesc.h"

// Builds the upload task of each description of the upload analysis.
class KDSYNC_EXPORT UpTaskFactory : public UploadTaskFactory {
public:
    std::unique_ptr<ITask> create(const UploadTaskDesc& desc) override;
};
