/*
 * Captures the root window into a ScreenGrab. A grab asks for the current size, tries grabShm()
 * while m_shmWanted holds, falls back to grabPlain(), and finally adds the pointer position. The
 * shared segment and its XImage stay in m_shm between grabs and are rebuilt when the screen size
 * changes. Xlib reports request errors asynchronously, so both paths work under an X11ErrorTrap
 * and sync it before they accept a picture.
 */
#include "X11ScreenSource.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "X11ErrorTrap.h"
#include "internal/X11ImageConvert.h"

// A setup can stop halfway, so each field keeps a value that means "not done yet", and
// releaseShm() undoes only the steps that were reached.
struct X11ScreenSource::Shm {
    XShmSegmentInfo info{};
    XImage* image = nullptr;
    bool attached = false;
};

X11ScreenSource::X11ScreenSource(const std::string& displayName, bool useShm) {
    m_display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    m_shmWanted = useShm && m_display && XShmQueryExtension(m_display);
}

X11ScreenSource::~X11ScreenSource() {
    // Must come before XCloseDisplay(), because detaching the segment from the server needs the
    // open connection.
    releaseShm();
    if (m_display)
        XCloseDisplay(m_display);
}

bool X11ScreenSource::size(int& width, int& height) {
    if (!m_display)
        return false;
    XWindowAttributes attrs;
    // Asked of the server each time, so a changed screen resolution is noticed at the next grab.
    if (!XGetWindowAttributes(m_display, DefaultRootWindow(m_display), &attrs))
        return false;
    width = attrs.width;
    height = attrs.height;
    return width > 0 && height > 0;
}

void X11ScreenSource::releaseShm() {
    if (!m_shm)
        return;
    if (m_shm->attached) {
        X11ErrorTrap trap(m_display);
        XShmDetach(m_display, &m_shm->info);
    }
    if (m_shm->image) {
        m_shm->image->data = nullptr;  // the shared segment is detached below, not freed
        XDestroyImage(m_shm->image);
    }
    // shmat() signals failure with -1 and not with null, so neither value is a mapping that could
    // be detached.
    if (m_shm->info.shmaddr && m_shm->info.shmaddr != reinterpret_cast<char*>(-1))
        shmdt(m_shm->info.shmaddr);
    delete m_shm;
    m_shm = nullptr;
}

bool X11ScreenSource::grab(ScreenGrab& out) {
    int width = 0;
    int height = 0;
    if (!size(width, height))
        return false;
    bool ok = false;
    if (m_shmWanted) {
        ok = grabShm(width, height, out);
        // A server that cannot reach our memory (another host, another namespace) is read plainly from now
        // on.
        if (!ok) {
            releaseShm();
            m_shmWanted = false;
        }
    }
    if (!ok)
        ok = grabPlain(width, height, out);
    if (!ok)
        return false;
    Window root = 0;
    Window child = 0;
    int rootX = 0;
    int rootY = 0;
    int winX = 0;
    int winY = 0;
    unsigned int mask = 0;
    // The call returns False when the pointer is on another screen of the display.
    out.pointerOnScreen = XQueryPointer(m_display, DefaultRootWindow(m_display), &root, &child, &rootX,
                                        &rootY, &winX, &winY, &mask) == True;
    out.pointerX = rootX;
    out.pointerY = rootY;
    return true;
}

bool X11ScreenSource::grabShm(int width, int height, ScreenGrab& out) {
    // The image is non-null whenever m_shm is set here: after a failed setup grab() calls
    // releaseShm() before anything can come back to this line.
    if (m_shm && (m_shm->image->width != width || m_shm->image->height != height))
        releaseShm();
    const int screen = DefaultScreen(m_display);
    if (!m_shm) {
        m_shm = new Shm;
        m_shm->image =
            XShmCreateImage(m_display, DefaultVisual(m_display, screen), DefaultDepth(m_display, screen),
                            ZPixmap, nullptr, &m_shm->info, width, height);
        if (!m_shm->image)
            return false;
        // Sized by the row length Xlib chose, which may include padding. A 1366 x 768 picture with
        // rows of 5464 bytes takes 5464 * 768 = 4196352 bytes.
        m_shm->info.shmid =
            shmget(IPC_PRIVATE, static_cast<size_t>(m_shm->image->bytes_per_line) * height, IPC_CREAT | 0600);
        if (m_shm->info.shmid < 0)
            return false;
        m_shm->info.shmaddr = static_cast<char*>(shmat(m_shm->info.shmid, nullptr, 0));
        // Marked for removal at once: it goes away with the last detach, also when we crash.
        shmctl(m_shm->info.shmid, IPC_RMID, nullptr);
        if (m_shm->info.shmaddr == reinterpret_cast<char*>(-1))
            return false;
        m_shm->image->data = m_shm->info.shmaddr;
        m_shm->info.readOnly = False;
        X11ErrorTrap trap(m_display);
        // XShmAttach() only queues the request; a refusal by the server shows up as an X error
        // after the sync.
        m_shm->attached = XShmAttach(m_display, &m_shm->info) && trap.sync() == 0;
        if (!m_shm->attached)
            return false;
    }
    X11ErrorTrap trap(m_display);
    if (!XShmGetImage(m_display, DefaultRootWindow(m_display), m_shm->image, 0, 0, AllPlanes) ||
        trap.sync() != 0)
        return false;
    // The shared memory is ours until the next grab: read it in place when it has the layout.
    if (x11image::isBgrx(*m_shm->image)) {
        out.width = width;
        out.height = height;
        out.pixels = reinterpret_cast<uint8_t*>(m_shm->image->data);
        out.stride = m_shm->image->bytes_per_line;
        return true;
    }
    return x11image::toBgra(*m_shm->image, out);
}

bool X11ScreenSource::grabPlain(int width, int height, ScreenGrab& out) {
    X11ErrorTrap trap(m_display);
    XImage* image = XGetImage(m_display, DefaultRootWindow(m_display), 0, 0, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    // Synced before the null check, and the image is destroyed on the failure path too, since an X
    // error does not rule out that one was returned.
    const bool failed = trap.sync() != 0;
    if (!image)
        return false;
    const bool ok = !failed && x11image::toBgra(*image, out);
    XDestroyImage(image);
    return ok;
}

ScreenSourceFactory x11ScreenSourceFactory(const std::string& displayName) {
    // Captures the name by value because the factory is called after this function has returned. A
    // display that does not open yields null and not a dead source.
    return [displayName]() -> std::unique_ptr<ScreenSource> {
        auto source = std::make_unique<X11ScreenSource>(displayName);
        if (!source->isOpen())
            return nullptr;
        return source;
    };
}
