#include "X11HotKeyRegistrar.h"

#include <QString>

// Xlib's macros come after Qt's headers.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "X11ErrorTrap.h"

namespace {

// The key symbol of a key of the hot-key table; NoSymbol for anything else (key 0 included).
KeySym keysymOf(unsigned vk) {
    if (vk >= 0x70 && vk <= 0x7B)
        return XK_F1 + (vk - 0x70);
    if (vk >= 0x30 && vk <= 0x39)
        return XK_0 + (vk - 0x30);
    if (vk >= 0x41 && vk <= 0x5A)
        return XK_a + (vk - 0x41);
    switch (vk) {
        case 0x24:
            return XK_Home;
        case 0x23:
            return XK_End;
        case 0x21:
            return XK_Prior;
        case 0x22:
            return XK_Next;
        case 0x25:
            return XK_Left;
        case 0x27:
            return XK_Right;
        case 0x26:
            return XK_Up;
        case 0x28:
            return XK_Down;
        case 0x2D:
            return XK_Insert;
        case 0x20:
            return XK_space;
        default:
            return NoSymbol;
    }
}

unsigned xModifiers(unsigned modifiers) {
    unsigned m = 0;
    if (modifiers & 2)
        m |= ControlMask;
    if (modifiers & 1)
        m |= Mod1Mask;
    if (modifiers & 4)
        m |= ShiftMask;
    if (modifiers & 8)
        m |= Mod4Mask;
    return m;
}

// The same combination with Caps Lock and Num Lock on or off.
const unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

}  // namespace

X11HotKeyRegistrar::X11HotKeyRegistrar(const std::string& displayName, QObject* parent)
    : HotKeyRegistrar(parent) {
    m_display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (!m_display)
        return;
    m_notifier = std::make_unique<QSocketNotifier>(ConnectionNumber(m_display), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &X11HotKeyRegistrar::readEvents);
}

X11HotKeyRegistrar::~X11HotKeyRegistrar() {
    m_notifier.reset();
    if (m_display) {
        for (const auto& g : m_grabs)
            ungrab(g.second);
        XCloseDisplay(m_display);
    }
}

bool X11HotKeyRegistrar::registerHotKey(int id, unsigned modifiers, unsigned virtualKey, QString* error) {
    auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    if (!m_display)
        return fail(QStringLiteral("no X display"));
    unregisterHotKey(id);
    const KeySym sym = keysymOf(virtualKey);
    if (sym == NoSymbol)
        return fail(QStringLiteral("no key"));
    const KeyCode code = XKeysymToKeycode(m_display, sym);
    if (!code)
        return fail(QStringLiteral("the key is not on this keyboard"));
    Grab grab;
    grab.keycode = code;
    grab.modifiers = xModifiers(modifiers);
    int result = 0;
    {
        X11ErrorTrap trap(m_display);
        for (unsigned variant : kLockVariants)
            XGrabKey(m_display, code, grab.modifiers | variant, DefaultRootWindow(m_display), False,
                     GrabModeAsync, GrabModeAsync);
        result = trap.sync();
    }
    if (result != 0) {
        ungrab(grab);
        return fail(result == BadAccess ? QStringLiteral("another program holds the key combination")
                                        : QStringLiteral("the key combination cannot be grabbed"));
    }
    m_grabs[id] = grab;
    return true;
}

void X11HotKeyRegistrar::ungrab(const Grab& grab) {
    X11ErrorTrap trap(m_display);
    for (unsigned variant : kLockVariants)
        XUngrabKey(m_display, grab.keycode, grab.modifiers | variant, DefaultRootWindow(m_display));
    trap.sync();
}

void X11HotKeyRegistrar::unregisterHotKey(int id) {
    auto it = m_grabs.find(id);
    if (it == m_grabs.end() || !m_display)
        return;
    ungrab(it->second);
    m_grabs.erase(it);
}

std::shared_ptr<HotKeyRegistrar> x11HotKeyRegistrar() {
    auto registrar = std::make_shared<X11HotKeyRegistrar>();
    if (!registrar->isOpen())
        return nullptr;
    return registrar;
}

void X11HotKeyRegistrar::readEvents() {
    while (XPending(m_display)) {
        XEvent event;
        XNextEvent(m_display, &event);
        if (event.type != KeyPress)
            continue;
        const unsigned state = event.xkey.state & ~(LockMask | Mod2Mask);
        for (const auto& g : m_grabs) {
            if (g.second.keycode == static_cast<int>(event.xkey.keycode) && g.second.modifiers == state)
                emit hotKeyPressed(g.first);
        }
    }
}
