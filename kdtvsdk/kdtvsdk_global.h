#pragma once

// Export macro of kdtvsdk (built with hidden visibility; exported names are marked).
#define KDTVSDK_EXPORT __attribute__((visibility("default")))
