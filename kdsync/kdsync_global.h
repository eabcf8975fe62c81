#pragma once

// Export macro of kdsync (built with hidden visibility; exported names are marked).
#define KDSYNC_EXPORT __attribute__((visibility("default")))
