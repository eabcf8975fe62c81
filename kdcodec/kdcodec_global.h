#pragma once

// Export macro of kdcodec (built with hidden visibility; exported names are marked).
#define KDCODEC_EXPORT __attribute__((visibility("default")))
