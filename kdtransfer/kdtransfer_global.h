#pragma once

// Export macro of kdtransfer (built with hidden visibility; exported names are marked).
#define KDTRANSFER_EXPORT __attribute__((visibility("default")))
