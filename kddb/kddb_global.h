#pragma once

// Export macro of kddb (built with hidden visibility; exported names are marked).
#define KDDB_EXPORT __attribute__((visibility("default")))
