#include "SyntheticScreenSource.h"

ScreenSourceFactory SyntheticScreen::factory() {
    std::shared_ptr<SyntheticScreen> self = shared_from_this();
    return
        [self]() -> std::unique_ptr<ScreenSource> { return std::make_unique<SyntheticScreenSource>(self); };
}

bool SyntheticScreenSource::size(int& width, int& height) {
    width = m_screen->m_width;
    height = m_screen->m_height;
    return width > 0 && height > 0;
}

bool SyntheticScreenSource::grab(ScreenGrab& out) {
    const int n = m_screen->m_grabs++;
    const int failFrom = m_screen->m_failFrom;
    if (failFrom >= 0 && n >= failFrom)
        return false;
    if (!size(out.width, out.height))
        return false;
    out.useOwnStorage();
    // Diagonal bands that move by 4 pixels a frame, and a square that crosses the screen.
    const int shift = m_frame * 4;
    const int square = (m_frame * 8) % (out.width > 32 ? out.width - 32 : 1);
    for (int y = 0; y < out.height; ++y) {
        uint8_t* row = out.bgra.data() + static_cast<size_t>(y) * out.width * 4;
        for (int x = 0; x < out.width; ++x) {
            const int band = ((x + y + shift) / 16) % 4;
            const bool inSquare = x >= square && x < square + 32 && y >= 16 && y < 48;
            row[x * 4 + 0] = inSquare ? 0x20 : static_cast<uint8_t>(band * 60);
            row[x * 4 + 1] = inSquare ? 0x20 : static_cast<uint8_t>(255 - band * 60);
            row[x * 4 + 2] = inSquare ? 0xe0 : static_cast<uint8_t>((x * 255) / out.width);
            row[x * 4 + 3] = 0xff;
        }
    }
    out.pointerOnScreen = true;
    out.pointerX = (m_frame * 5) % out.width;
    out.pointerY = out.height / 2;
    ++m_frame;
    return true;
}
