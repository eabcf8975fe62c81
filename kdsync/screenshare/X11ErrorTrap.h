#pragma once

// Catches the X errors of a few Xlib calls instead of letting Xlib's default handler end the
// process: while a trap is alive, errors on its display are recorded, not fatal. One trap at a
// time in the process (Xlib's handler is process-wide); others wait.

#include <X11/Xlib.h>

class X11ErrorTrap {
public:
    explicit X11ErrorTrap(Display* display);
    ~X11ErrorTrap();
    X11ErrorTrap(const X11ErrorTrap&) = delete;
    X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

    // Waits for the server's answers to everything sent so far, then returns the first error code
    // seen on the display since the trap was set (0: none).
    int sync();

private:
    Display* m_display;
    int (*m_previous)(Display*, XErrorEvent*);
};
