#pragma once

// Turns an X image of a 16-, 24- or 32-bit true-colour visual into top-down BGRA.

#include <X11/Xlib.h>

#include "kdsync/screenshare/ScreenSource.h"

namespace x11image {

// Fills out.width, out.height and out.bgra from |image| (ZPixmap, 16, 24 or 32 bits per pixel,
// either byte order, masks of the visual); false for any other layout.
bool toBgra(const XImage& image, ScreenGrab& out);
// Whether |image| is BGRA already (32 bits, little-endian, red in the third byte), so that its
// memory can be read as it is.
bool isBgrx(const XImage& image);

}  // namespace x11image
