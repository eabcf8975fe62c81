#include "X11ErrorTrap.h"

#include <mutex>

namespace {

std::recursive_mutex g_trapMutex;
Display* g_trappedDisplay = nullptr;
int g_firstError = 0;
int (*g_outerHandler)(Display*, XErrorEvent*) = nullptr;

int recordError(Display* display, XErrorEvent* event) {
    if (display == g_trappedDisplay) {
        if (!g_firstError)
            g_firstError = event->error_code;
        return 0;
    }
    return g_outerHandler ? g_outerHandler(display, event) : 0;
}

}  // namespace

X11ErrorTrap::X11ErrorTrap(Display* display) : m_display(display) {
    g_trapMutex.lock();
    XSync(m_display, False);
    g_trappedDisplay = m_display;
    g_firstError = 0;
    m_previous = XSetErrorHandler(recordError);
    g_outerHandler = m_previous;
}

X11ErrorTrap::~X11ErrorTrap() {
    XSync(m_display, False);
    XSetErrorHandler(m_previous);
    g_trappedDisplay = nullptr;
    g_outerHandler = nullptr;
    g_trapMutex.unlock();
}

int X11ErrorTrap::sync() {
    XSync(m_display, False);
    return g_firstError;
}
