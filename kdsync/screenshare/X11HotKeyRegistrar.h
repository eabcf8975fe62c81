#pragma once

// Hot keys on X11: a key grab on the root window of a connection of our own (with the variants for
// Caps Lock and Num Lock), read through a socket notifier in the thread that owns the registrar.
// A refused grab (another client holds the combination) is reported, never fatal. Not available
// under Wayland, where X clients get no global keys.

#include <QSocketNotifier>

#include <map>
#include <memory>
#include <string>

#include "HotKeyRegistrar.h"

typedef struct _XDisplay Display;

class X11HotKeyRegistrar : public HotKeyRegistrar {
    Q_OBJECT
public:
    // |displayName| empty: $DISPLAY.
    explicit X11HotKeyRegistrar(const std::string& displayName = std::string(), QObject* parent = nullptr);
    ~X11HotKeyRegistrar() override;

    bool isOpen() const { return m_display != nullptr; }

    bool registerHotKey(int id, unsigned modifiers, unsigned virtualKey, QString* error) override;
    void unregisterHotKey(int id) override;

private:
    struct Grab {
        int keycode = 0;
        unsigned modifiers = 0;  // X modifier mask
    };
    void readEvents();
    void ungrab(const Grab& grab);

    Display* m_display = nullptr;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::map<int, Grab> m_grabs;
};

// The hot keys of the session's X display ($DISPLAY); null when there is none (no X server, or a
// Wayland session without one), and then no hot key works.
std::shared_ptr<HotKeyRegistrar> x11HotKeyRegistrar();
