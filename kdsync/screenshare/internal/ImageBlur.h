#pragma once

// A Gaussian blur of a picture (two passes, one per direction), for the dialog's background.

#include <QImage>

namespace imageblur {

// |image| blurred with a Gaussian of |radius| pixels (sigma = radius / 2); edges repeat the border.
QImage gaussian(const QImage& image, int radius);

}  // namespace imageblur
