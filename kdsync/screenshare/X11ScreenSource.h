#pragma once

// The X11 screen: reads the root window of the display's default screen on a connection of its
// own, through shared memory (MIT-SHM) when the server offers it and with a plain image read
// otherwise; 16-, 24- and 32-bit visuals become BGRA. The pointer's position comes along.

#include <string>

#include "ScreenSource.h"

typedef struct _XDisplay Display;

class X11ScreenSource : public ScreenSource {
public:
    // |displayName| empty: $DISPLAY. |useShm| false: always the plain image read.
    explicit X11ScreenSource(const std::string& displayName = std::string(), bool useShm = true);
    ~X11ScreenSource() override;
    X11ScreenSource(const X11ScreenSource&) = delete;
    X11ScreenSource& operator=(const X11ScreenSource&) = delete;

    bool isOpen() const { return m_display != nullptr; }
    // Whether the grabs go through shared memory.
    bool usesShm() const { return m_shm != nullptr; }

    bool size(int& width, int& height) override;
    bool grab(ScreenGrab& out) override;

private:
    struct Shm;

    bool grabShm(int width, int height, ScreenGrab& out);
    bool grabPlain(int width, int height, ScreenGrab& out);
    void releaseShm();

    Display* m_display = nullptr;
    bool m_shmWanted = false;
    Shm* m_shm = nullptr;
};

// Sources that read $DISPLAY.
ScreenSourceFactory x11ScreenSourceFactory(const std::string& displayName = std::string());
