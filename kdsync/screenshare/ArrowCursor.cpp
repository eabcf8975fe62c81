/*
 * Paints a fixed arrow pointer straight into a frame of four-byte BGRA pixels, one shape character
 * per pixel, without scaling or blending.
 */
#include "ArrowCursor.h"

namespace arrowcursor {

namespace {

// 'X' outline (black), '.' fill (white), ' ' transparent.
const char* const kShape[kHeight] = {
    "X           ",  //
    "XX          ",  //
    "X.X         ",  //
    "X..X        ",  //
    "X...X       ",  //
    "X....X      ",  //
    "X.....X     ",  //
    "X......X    ",  //
    "X.......X   ",  //
    "X........X  ",  //
    "X.........X ",  //
    "X......XXXXX",  //
    "X...X..X    ",  //
    "X..XX..X    ",  //
    "X.X  X..X   ",  //
    "XX   X..X   ",  //
    "X     X..X  ",  //
    "      X..X  ",  //
    "       XX   ",  //
};

}  // namespace

// |x| and |y| place the hot spot, not the corner, and may lie outside the frame: each row and
// column is clipped separately. |stride| is in bytes.
void draw(uint8_t* bgra, int width, int height, int stride, int x, int y) {
    const int left = x - kHotX;
    const int top = y - kHotY;
    for (int row = 0; row < kHeight; ++row) {
        const int py = top + row;
        if (py < 0 || py >= height)
            continue;
        for (int col = 0; col < kWidth; ++col) {
            const int px = left + col;
            const char c = kShape[row][col];
            if (px < 0 || px >= width || c == ' ')
                continue;
            // The row offset is computed in 64 bits so that it can't overflow an int in a large
            // frame.
            uint8_t* p = bgra + static_cast<int64_t>(py) * stride + px * 4;
            const uint8_t v = c == '.' ? 0xff : 0x00;
            p[0] = v;
            p[1] = v;
            p[2] = v;
            p[3] = 0xff;
        }
    }
}

}  // namespace arrowcursor
