#pragma once

// The standard arrow pointer, drawn into a grab at the pointer's position (its tip is the hot spot).

#include <cstdint>

namespace arrowcursor {

constexpr int kWidth = 12;
constexpr int kHeight = 19;
constexpr int kHotX = 0;
constexpr int kHotY = 0;

// Draws the arrow into the top-down BGRA picture |bgra| (|width| x |height|, |stride| bytes a row)
// with its hot spot at (x, y); the parts outside the picture are left out.
void draw(uint8_t* bgra, int width, int height, int stride, int x, int y);

}  // namespace arrowcursor
