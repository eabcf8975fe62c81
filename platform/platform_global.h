#pragma once

// Export macro of the platform layer. It is a shared library so that process-wide state
// (log set-up, injected clocks) exists once for all libraries of the process.
#define KDPLATFORM_EXPORT __attribute__((visibility("default")))
