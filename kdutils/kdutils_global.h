#pragma once

// Export macro of kdutils (built with hidden visibility; exported names are marked).
#define KDUTILS_EXPORT __attribute__((visibility("default")))
