// The X11 screen source on a private Xvfb screen, the conversion of X images and the arrow.

#include <gtest/gtest.h>

#include <QThread>

#include <cstdlib>
#include <memory>

#include "LiveStream.h"
#include "Xvfb.h"
#include "common/support/DevCloud.h"
#include "kdsync/screenshare/ArrowCursor.h"
#include "kdsync/screenshare/X11ScreenSource.h"
#include "kdsync/screenshare/kdMediaShowThread.h"

// Xlib's macros (Status, Bool, None) clash with Qt's names: its headers come last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "kdsync/screenshare/internal/X11ImageConvert.h"

namespace {

// Channels in the byte order of a grabbed pixel. The fourth byte is left out, so comparisons
// through near() ignore it.
struct Bgra {
    int b, g, r;
};

// Rows are stepped by stride and not by width * 4, because a grab may have padding after each row.
// There is no bounds check: x and y must lie inside the grab.
Bgra pixelAt(const ScreenGrab& g, int x, int y) {
    const uint8_t* p = g.pixels + static_cast<size_t>(y) * g.stride + x * 4;
    return Bgra{p[0], p[1], p[2]};
}

// The tolerance applies to each channel on its own; 0 asks for an exact match.
bool near(const Bgra& a, const Bgra& b, int tolerance) {
    return std::abs(a.b - b.b) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.r - b.r) <= tolerance;
}

// The pixel value of a colour in a true-colour visual.
unsigned long pixelFor(const Visual* v, int r, int g, int b) {
    // Finds the lowest set bit of the mask and the length of the run above it, then keeps that
    // many top bits of the 8-bit value. For mask 0x07e0 and value 40: shift 5, bits 6, 40 >> 2 =
    // 10, and 10 << 5 = 0x140. The mask must be nonzero and its run at most 8 bits long.
    auto place = [](unsigned long mask, int value) {
        int shift = 0;
        while (!((mask >> shift) & 1))
            ++shift;
        int bits = 0;
        while ((mask >> (shift + bits)) & 1)
            ++bits;
        return (static_cast<unsigned long>(value) >> (8 - bits)) << shift;
    };
    return place(v->red_mask, r) | place(v->green_mask, g) | place(v->blue_mask, b);
}

// A client of the test's X server that shows a coloured window and moves the pointer.
class Painter {
public:
    // XOpenDisplay gives null when it cannot connect, so check ok() before calling window() or
    // pointer().
    explicit Painter(const QString& display) : m_display(XOpenDisplay(display.toLatin1().constData())) {}
    ~Painter() {
        if (m_display)
            XCloseDisplay(m_display);
    }
    bool ok() const { return m_display != nullptr; }
    // The server fills the window with its background colour when it is mapped, so no drawing or
    // event loop is needed. XSync waits until the server has handled the requests; without it a
    // grab over another connection could come too early. The window goes away with this
    // connection, so the Painter must outlive the grabs.
    void window(int x, int y, int w, int h, int r, int g, int b) {
        const int screen = DefaultScreen(m_display);
        const Window win = XCreateSimpleWindow(m_display, RootWindow(m_display, screen), x, y, w, h, 0, 0,
                                               pixelFor(DefaultVisual(m_display, screen), r, g, b));
        XMapWindow(m_display, win);
        XSync(m_display, False);
    }
    void pointer(int x, int y) {
        // With no source window and the root as destination, x and y are absolute screen
        // coordinates.
        XWarpPointer(m_display, None, DefaultRootWindow(m_display), 0, 0, 0, 0, x, y);
        XSync(m_display, False);
    }

private:
    Display* m_display;
};

// One run of the test: the screen's depth, and whether the source is asked for shared memory and
// must then report using it.
struct ScreenCase {
    int depth;
    bool shm;
};

class X11SourceTest : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(X11SourceTest, ReadsTheScreenAsBgraWithThePointer) {
    sstest::Xvfb xvfb(640, 360, GetParam().depth);
    ASSERT_TRUE(xvfb.isRunning());
    Painter painter(xvfb.display());
    ASSERT_TRUE(painter.ok());
    // Covers x 100 to 159 and y 50 to 89. So (100, 50) is the first pixel inside, while (99, 50)
    // and (160, 90) lie just outside.
    painter.window(100, 50, 60, 40, 200, 40, 120);
    painter.pointer(321, 123);

    X11ScreenSource source(xvfb.display().toStdString(), GetParam().shm);
    ASSERT_TRUE(source.isOpen());
    int w = 0;
    int h = 0;
    ASSERT_TRUE(source.size(w, h));
    EXPECT_EQ(640, w);
    EXPECT_EQ(360, h);
    ScreenGrab grab;
    ASSERT_TRUE(source.grab(grab));
    EXPECT_EQ(GetParam().shm, source.usesShm());
    ASSERT_EQ(640, grab.width);
    ASSERT_EQ(360, grab.height);
    ASSERT_NE(nullptr, grab.pixels);
    ASSERT_GE(grab.stride, 640 * 4);
    // The tolerance is for depth 16, which keeps 5 or 6 bits per channel: red 200 becomes 25 of 31
    // and reads back as about 206.
    EXPECT_TRUE(near(Bgra{120, 40, 200}, pixelAt(grab, 130, 70), 8));
    EXPECT_TRUE(near(Bgra{120, 40, 200}, pixelAt(grab, 100, 50), 8));
    EXPECT_TRUE(near(Bgra{0, 0, 0}, pixelAt(grab, 99, 50), 0));
    EXPECT_TRUE(near(Bgra{0, 0, 0}, pixelAt(grab, 160, 90), 0));
    EXPECT_TRUE(grab.pointerOnScreen);
    EXPECT_EQ(321, grab.pointerX);
    EXPECT_EQ(123, grab.pointerY);
}

INSTANTIATE_TEST_SUITE_P(Visuals, X11SourceTest,
                         ::testing::Values(ScreenCase{24, true}, ScreenCase{24, false}, ScreenCase{16, true},
                                           ScreenCase{16, false}),
                         [](const ::testing::TestParamInfo<ScreenCase>& info) {
                             // Gives names such as Depth16Plain; gtest accepts only unique names
                             // made of letters, digits and underscores here.
                             return "Depth" + std::to_string(info.param.depth) +
                                    (info.param.shm ? "Shm" : "Plain");
                         });

// With no server at that display number, the factory's function must return null and not a source
// that is closed.
TEST(X11Source, NoDisplayGivesNoSource) {
    EXPECT_EQ(nullptr, x11ScreenSourceFactory(":4093")());
}

// One 2x1 picture: a colour (R 0xc8, G 0x28, B 0x78) and white.
struct ImageCase {
    const char* name;
    int bitsPerPixel;
    int byteOrder;
    // The masks apply to the pixel value once its bytes are put together in byteOrder, not to the
    // bytes in memory.
    unsigned long red, green, blue;
    std::vector<uint8_t> bytes;
    // The expected left pixel. In the 565 cases it differs from the nominal colour, as the missing
    // low bits repeat the top ones: 01111 gives 01111011 = 0x7b and 11001 gives 11001110 = 0xce.
    Bgra first;
};

TEST(X11ImageConvert, TrueColourLayoutsBecomeBgra) {
    const ImageCase cases[] = {
        {"32 LSB",
         32,
         LSBFirst,
         0xff0000,
         0xff00,
         0xff,
         {0x78, 0x28, 0xc8, 0x00, 0xff, 0xff, 0xff, 0x00},
         {0x78, 0x28, 0xc8}},
        {"32 MSB",
         32,
         MSBFirst,
         0xff0000,
         0xff00,
         0xff,
         {0x00, 0xc8, 0x28, 0x78, 0x00, 0xff, 0xff, 0xff},
         {0x78, 0x28, 0xc8}},
        {"32 RGBX",
         32,
         LSBFirst,
         0xff,
         0xff00,
         0xff0000,
         {0xc8, 0x28, 0x78, 0x00, 0xff, 0xff, 0xff, 0x00},
         {0x78, 0x28, 0xc8}},
        {"24 LSB",
         24,
         LSBFirst,
         0xff0000,
         0xff00,
         0xff,
         {0x78, 0x28, 0xc8, 0xff, 0xff, 0xff},
         {0x78, 0x28, 0xc8}},
        {"24 MSB",
         24,
         MSBFirst,
         0xff0000,
         0xff00,
         0xff,
         {0xc8, 0x28, 0x78, 0xff, 0xff, 0xff},
         {0x78, 0x28, 0xc8}},
        // 565: R 11001 G 001010 B 01111 -> 0xC94F.
        {"16 LSB", 16, LSBFirst, 0xf800, 0x07e0, 0x1f, {0x4f, 0xc9, 0xff, 0xff}, {0x7b, 0x28, 0xce}},
        {"16 MSB", 16, MSBFirst, 0xf800, 0x07e0, 0x1f, {0xc9, 0x4f, 0xff, 0xff}, {0x7b, 0x28, 0xce}},
    };
    for (const ImageCase& c : cases) {
        std::vector<uint8_t> bytes = c.bytes;
        bytes.resize(bytes.size() + 4, 0xee);  // padding at the end of the row
        XImage image{};
        image.width = 2;
        image.height = 1;
        image.format = ZPixmap;
        image.data = reinterpret_cast<char*>(bytes.data());
        image.byte_order = c.byteOrder;
        image.bits_per_pixel = c.bitsPerPixel;
        // Includes the padding, so a 32-bit row is 12 bytes long here although its pixels take 8.
        image.bytes_per_line = static_cast<int>(bytes.size());
        image.red_mask = c.red;
        image.green_mask = c.green;
        image.blue_mask = c.blue;
        ScreenGrab out;
        ASSERT_TRUE(x11image::toBgra(image, out)) << c.name;
        // Two pixels of four bytes: the row padding must not reach the output.
        ASSERT_EQ(8u, out.bgra.size()) << c.name;
        EXPECT_TRUE(near(c.first, pixelAt(out, 0, 0), 0)) << c.name;
        EXPECT_TRUE(near(Bgra{255, 255, 255}, pixelAt(out, 1, 0), 0)) << c.name;
        // The fourth byte must be set to opaque even where the source holds 0x00 or has no such
        // byte.
        EXPECT_EQ(0xff, out.bgra[3]) << c.name;
    }
    // An 8-bit image must be refused with false.
    XImage eight{};
    std::vector<char> data(8);
    eight.width = 2;
    eight.height = 1;
    eight.format = ZPixmap;
    eight.data = data.data();
    eight.bits_per_pixel = 8;
    eight.bytes_per_line = 8;
    ScreenGrab out;
    EXPECT_FALSE(x11image::toBgra(eight, out));
}

TEST(ArrowCursor, DrawnWithItsTipAtThePointerAndClipped) {
    const int w = 40;
    const int h = 30;
    // 0x80 is neither the outline's 0x00 nor the inside's 0xff, so untouched pixels can be told
    // apart.
    std::vector<uint8_t> picture(w * h * 4, 0x80);
    arrowcursor::draw(picture.data(), w, h, w * 4, 10, 5);
    auto at = [&](int x, int y) { return picture[(y * w + x) * 4]; };
    EXPECT_EQ(0x00, at(10, 5));  // tip: outline
    EXPECT_EQ(0xff, at(11, 8));  // inside: white
    EXPECT_EQ(0x80, at(9, 5));   // left of the tip: untouched
    EXPECT_EQ(0x80, at(20, 5));  // right of the tip's row: untouched
    EXPECT_EQ(0x00, at(10, 5 + arrowcursor::kHeight - 3));
    // Partly or wholly outside the picture: only what is inside is drawn.
    arrowcursor::draw(picture.data(), w, h, w * 4, -5, -5);
    // Only the tip itself falls inside the picture here, on its last pixel; the final check looks
    // for it.
    arrowcursor::draw(picture.data(), w, h, w * 4, w - 1, h - 1);
    arrowcursor::draw(picture.data(), w, h, w * 4, 1000, -1000);
    EXPECT_EQ(0x00, at(w - 1, h - 1));
}

// The whole path: the real X screen is captured, encoded and received by the sink.
TEST(X11Stream, StreamsTheXScreen) {
    sstest::Xvfb xvfb(640, 360, 24);
    ASSERT_TRUE(xvfb.isRunning());
    Painter painter(xvfb.display());
    ASSERT_TRUE(painter.ok());
    painter.window(0, 0, 320, 360, 255, 255, 255);
    kdtest::DevCloud cloud;
    const QString base = sstest::prepareSink(cloud);

    QThread thread;
    // Created without a parent, since moveToThread() refuses an object that has one.
    auto* worker = new kdMediaShowThread(x11ScreenSourceFactory(xvfb.display().toStdString()));
    worker->moveToThread(&thread);
    QObject receiver;
    int started = 0;
    // The receiver lives in the test's thread, so the lambda is queued there and the counter needs
    // no lock.
    QObject::connect(worker, &kdMediaShowThread::mediaTransferStartedSignal, &receiver, [&] { ++started; });
    thread.start();
    // The URL and the running flag are set before start is queued, so the worker finds both when
    // its thread gets to it.
    worker->setUrl(base + "x11");
    worker->setRunning(true);
    QMetaObject::invokeMethod(worker, "start", Qt::QueuedConnection);
    ASSERT_TRUE(sstest::waitFor([&] { return started == 1; }));
    ASSERT_TRUE(
        sstest::waitFor([&] { return sstest::sessionOf(cloud, "x11").value("nalUnits").toInt() >= 12; }));
    // The sink must have seen the teardown before the thread is stopped, otherwise the recorded
    // file might be incomplete.
    worker->setRunning(false);
    ASSERT_TRUE(
        sstest::waitFor([&] { return sstest::sessionOf(cloud, "x11").value("teardownMs").toDouble() > 0; }));
    thread.quit();
    thread.wait();
    // Deleting from this thread is allowed only because wait() has returned and the worker's
    // thread no longer runs.
    delete worker;

    const QString file = sstest::sessionOf(cloud, "x11").value("file").toString();
    const sstest::Probe probe = sstest::probeH264(file);
    EXPECT_EQ(640, probe.width);
    EXPECT_EQ(360, probe.height);
    // The first picture: white on the left half, black on the right.
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-v", "error", "-f", "h264", "-i", file, "-frames:v", "1", "-f", "rawvideo",
                            "-pix_fmt", "gray", "-"});
    ASSERT_TRUE(ffmpeg.waitForFinished(300000));
    const QByteArray gray = ffmpeg.readAllStandardOutput();
    // The gray format has one byte per pixel, so a single picture is 230400 bytes.
    ASSERT_EQ(640 * 360, gray.size());
    // Row 180, columns 100 and 500, well away from the edge at x = 320. The limits leave room for
    // losses in encoding.
    EXPECT_GT(static_cast<uint8_t>(gray[180 * 640 + 100]), 220);
    EXPECT_LT(static_cast<uint8_t>(gray[180 * 640 + 500]), 35);
}

}  // namespace
