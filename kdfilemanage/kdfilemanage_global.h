#pragma once

// Export macro of kdfilemanage (built with hidden visibility; exported names are marked).
#define KDFILEMANAGE_EXPORT __attribute__((visibility("default")))
