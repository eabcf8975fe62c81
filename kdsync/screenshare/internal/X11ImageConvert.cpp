/*
 * Converts an XImage into tightly packed BGRA rows. toBgra() checks the layout first, then either
 * copies rows that isBgrx() recognises or assembles each pixel from its bytes and splits it with
 * one Channel per colour mask. Source rows advance by bytes_per_line, which may include padding,
 * while output rows are exactly width * 4 bytes.
 */
#include "X11ImageConvert.h"

#include <cstring>

namespace x11image {

namespace {

// Where a colour channel sits in a pixel value, and how to widen it to 8 bits.
struct Channel {
    int shift = 0;
    int bits = 0;

    // Counts the zero bits below the mask, then the ones in it: 0x7e0 gives shift 5 and bits 6. An
    // empty mask leaves bits at 0, and take() then returns 0.
    explicit Channel(unsigned long mask) {
        if (!mask)
            return;
        while (!(mask & 1)) {
            mask >>= 1;
            ++shift;
        }
        while (mask & 1) {
            mask >>= 1;
            ++bits;
        }
    }
    uint8_t take(uint32_t pixel) const {
        if (!bits)
            return 0;
        const uint32_t v = (pixel >> shift) & ((1u << bits) - 1);
        if (bits >= 8)
            return static_cast<uint8_t>(v >> (bits - 8));
        // Repeat the high bits into the low ones so that full intensity stays 255.
        uint32_t wide = v << (8 - bits);
        // With 5 bits, the value 16 becomes 128 and then 128 | 128 >> 5 = 132, while 31 becomes
        // 248 | 7 = 255. Narrower channels need more rounds to fill all eight bits.
        for (int have = bits; have < 8; have += bits)
            wide |= wide >> bits;
        return static_cast<uint8_t>(wide);
    }
};

}  // namespace

bool isBgrx(const XImage& image) {
    return image.format == ZPixmap && image.bits_per_pixel == 32 && image.byte_order == LSBFirst &&
           image.red_mask == 0xff0000 && image.green_mask == 0xff00 && image.blue_mask == 0xff &&
           image.data && image.bytes_per_line >= image.width * 4;
}

bool toBgra(const XImage& image, ScreenGrab& out) {
    const int bpp = image.bits_per_pixel;
    // Rejected before out is touched, so a false result from here leaves the caller's grab as it
    // was.
    if (image.format != ZPixmap || (bpp != 16 && bpp != 24 && bpp != 32) || !image.data || image.width <= 0 ||
        image.height <= 0 || image.bytes_per_line < image.width * (bpp / 8))
        return false;
    out.width = image.width;
    out.height = image.height;
    // Comes after the width and height are set; the loops below write height rows of width * 4
    // bytes without sizing out.bgra themselves.
    out.useOwnStorage();
    const bool lsb = image.byte_order == LSBFirst;
    const int bytes = bpp / 8;
    // The usual layout of a 32-bit visual on a little-endian server is BGRX already.
    if (isBgrx(image)) {
        for (int y = 0; y < image.height; ++y) {
            const auto* src =
                reinterpret_cast<const uint8_t*>(image.data) + static_cast<size_t>(y) * image.bytes_per_line;
            uint8_t* dst = out.bgra.data() + static_cast<size_t>(y) * image.width * 4;
            // One pass: each pixel copied with its padding byte set to opaque.
            for (int x = 0; x < image.width; ++x) {
                uint32_t pixel;
                std::memcpy(&pixel, src + x * 4, 4);
                pixel |= 0xff000000u;
                std::memcpy(dst + x * 4, &pixel, 4);
            }
        }
        return true;
    }
    const Channel red(image.red_mask);
    const Channel green(image.green_mask);
    const Channel blue(image.blue_mask);
    for (int y = 0; y < image.height; ++y) {
        const auto* src =
            reinterpret_cast<const uint8_t*>(image.data) + static_cast<size_t>(y) * image.bytes_per_line;
        uint8_t* dst = out.bgra.data() + static_cast<size_t>(y) * image.width * 4;
        for (int x = 0; x < image.width; ++x) {
            const uint8_t* p = src + x * bytes;
            uint32_t pixel = 0;
            for (int i = 0; i < bytes; ++i) {
                const uint32_t b = p[i];
                // Bytes F8 00 of a 16-bit pixel give 0xf800 in most-significant-first order and
                // 0x00f8 in the other, so the image's own byte order decides.
                pixel |= lsb ? b << (8 * i) : b << (8 * (bytes - 1 - i));
            }
            dst[x * 4 + 0] = blue.take(pixel);
            dst[x * 4 + 1] = green.take(pixel);
            dst[x * 4 + 2] = red.take(pixel);
            dst[x * 4 + 3] = 0xff;
        }
    }
    return true;
}

}  // namespace x11image
