#pragma once

// The task objects behind the download analysis: one task per description.

#include <memory>

#include "kdsync/kdsync_global.h"
#include "kdsync/sync/analyze/DownloadTaskDesc.h"

class KDSYNC_EXPORT DownTaskFactory : public DownloadTaskFactory {
public:
    std::unique_ptr<ITask> create(const DownloadTaskDesc& desc) override;
};
