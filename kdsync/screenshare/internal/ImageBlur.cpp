/*
 * Blurs a picture with a separable Gaussian: gaussian() builds one integer kernel and runs pass()
 * along the rows, then along the columns of that result. Two passes cost 2 * (2r + 1) samples per
 * pixel where a square kernel would need (2r + 1) squared. The weights are 16-bit fixed point.
 */
#include "ImageBlur.h"

#include <cmath>
#include <vector>

namespace imageblur {

namespace {

// One pass along rows (|horizontal|) or columns of an ARGB32 picture.
void pass(const QImage& in, QImage& out, const std::vector<int>& kernel, bool horizontal) {
    const int radius = static_cast<int>(kernel.size() / 2);
    const int w = in.width();
    const int h = in.height();
    for (int y = 0; y < h; ++y) {
        auto* dst = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < w; ++x) {
            // The largest sum is 255 * 65536 = 16711680, which fits an int. Adding 32768 before
            // the shift rounds to the nearest value.
            int sum[4] = {0, 0, 0, 0};
            for (int k = -radius; k <= radius; ++k) {
                // Samples beyond an edge use the edge pixel, so the weights still add up to one
                // there.
                const int sx = horizontal ? qBound(0, x + k, w - 1) : x;
                const int sy = horizontal ? y : qBound(0, y + k, h - 1);
                const QRgb p = reinterpret_cast<const QRgb*>(in.constScanLine(sy))[sx];
                const int weight = kernel[static_cast<size_t>(k + radius)];
                sum[0] += qAlpha(p) * weight;
                sum[1] += qRed(p) * weight;
                sum[2] += qGreen(p) * weight;
                sum[3] += qBlue(p) * weight;
            }
            // Weights sum to 1 << 16.
            dst[x] = qRgba((sum[1] + 32768) >> 16, (sum[2] + 32768) >> 16, (sum[3] + 32768) >> 16,
                           (sum[0] + 32768) >> 16);
        }
    }
}

}  // namespace

QImage gaussian(const QImage& image, int radius) {
    if (image.isNull() || radius <= 0)
        return image;
    const double sigma = radius / 2.0;
    std::vector<double> weights(static_cast<size_t>(2 * radius + 1));
    double total = 0;
    for (int k = -radius; k <= radius; ++k) {
        // For radius 1, sigma is 0.5 and the weights are 0.135, 1, 0.135; scaled by their total
        // they become 6980, 51576, 6980.
        weights[static_cast<size_t>(k + radius)] = std::exp(-(k * k) / (2 * sigma * sigma));
        total += weights[static_cast<size_t>(k + radius)];
    }
    std::vector<int> kernel(weights.size());
    int sum = 0;
    for (size_t i = 0; i < weights.size(); ++i) {
        kernel[i] = static_cast<int>(std::lround(weights[i] / total * 65536));
        sum += kernel[i];
    }
    kernel[static_cast<size_t>(radius)] += 65536 - sum;  // exact unity, so flat areas stay flat
    // Premultiplied, so that the colour of transparent pixels does not bleed into their
    // neighbours.
    const QImage source = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QImage across(source.size(), source.format());
    QImage result(source.size(), source.format());
    pass(source, across, kernel, true);
    pass(across, result, kernel, false);
    return result;
}

}  // namespace imageblur
