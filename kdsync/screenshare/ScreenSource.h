#pragma once

// What the capture-and-encode worker reads the desktop through: the primary screen's size and one
// picture of it at a time, as top-down 32-bit BGRA, with the pointer's position.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct ScreenGrab {
    int width = 0;
    int height = 0;
    // The first row of the picture and the bytes from one row to the next: either |bgra| or the
    // source's own memory, valid (and writable) until the next grab. The fourth byte of a pixel
    // may be anything.
    uint8_t* pixels = nullptr;
    int stride = 0;
    std::vector<uint8_t> bgra;  // storage of a source that copies: rows top-down, no padding

    // Points |pixels| at |bgra| (width * height * 4 bytes).
    void useOwnStorage() {
        bgra.resize(static_cast<size_t>(width) * height * 4);
        pixels = bgra.data();
        stride = width * 4;
    }
    bool pointerOnScreen = false;
    int pointerX = 0;
    int pointerY = 0;
};

class ScreenSource {
public:
    virtual ~ScreenSource() = default;
    // The current size of the screen; false when it cannot be read.
    virtual bool size(int& width, int& height) = 0;
    // One picture of the whole screen at its current size; false when the screen cannot be read.
    virtual bool grab(ScreenGrab& out) = 0;
};

// Makes the source of one stream, on the worker's thread; null when no screen can be read.
using ScreenSourceFactory = std::function<std::unique_ptr<ScreenSource>()>;
