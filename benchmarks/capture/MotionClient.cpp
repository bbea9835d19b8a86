/*
 * Opens an X display, covers its screen with one window and animates it until a signal sets a flag
 * that the draw loop checks once per frame. Each frame is composed in an off-screen pixmap, copied
 * to the window in one request and followed by a sleep until the next deadline. Leaving the loop
 * releases the X resources, closing the connection last because the other calls need it.
 */
#include "benchmarks/capture/MotionClient.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

namespace capture_bench {

namespace {

constexpr int kFps = 30;
constexpr int kBoxes = 12;

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) { stopRequested = 1; }

struct Box {
    int x, y, w, h, dx, dy;
    unsigned long color;
};

}  // namespace

int runMotionClient(const std::string& displayName) {
    // Installed before any X call, so a signal during setup is remembered and the loop then ends
    // before its first frame.
    std::signal(SIGTERM, requestStop);
    std::signal(SIGINT, requestStop);
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) {
        std::fprintf(stderr, "motion client: cannot open display %s\n", displayName.c_str());
        return 1;
    }
    const int screen = DefaultScreen(display);
    const int width = DisplayWidth(display, screen);
    const int height = DisplayHeight(display, screen);
    const Window root = RootWindow(display, screen);
    // No window manager runs on the private server: an override-redirect
    // window covers the screen as it is.
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(display, screen);
    // The server reads just the attribute fields named in the value mask; a field set without its
    // CW flag is ignored.
    const Window window =
        XCreateWindow(display, root, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                      CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display, window);
    // Its depth has to equal the window's, or XCopyArea fails with BadMatch; both use the screen's
    // default here.
    const Pixmap back = XCreatePixmap(display, window, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                      static_cast<unsigned>(DefaultDepth(display, screen)));
    const GC gc = XCreateGC(display, back, 0, nullptr);
    XFontStruct* font = XLoadQueryFont(display, "fixed");
    if (font) XSetFont(display, gc, font->fid);

    // 24-bit TrueColor on Xvfb: pixels are 0xRRGGBB.
    const std::array<unsigned long, 6> palette = {0xe04040, 0x40c040, 0x4060e0, 0xe0c040, 0xc040c0, 0x40c0c0};
    std::array<Box, kBoxes> boxes{};
    for (int i = 0; i < kBoxes; ++i) {
        // Boxes are at most 300 by 180, so each starts inside a screen wider than 300 and taller
        // than 200. At 1920x1080, box 11 starts at x = 1727 % 1620 = 107, y = 979 % 880 = 99,
        // moving by (7, 5).
        boxes[i] =
            Box{(i * 157) % (width - 300), (i * 89) % (height - 200),  120 + (i % 4) * 60, 80 + (i % 3) * 50, 3 + i % 7,
                2 + (i * 3) % 5,           palette[i % palette.size()]};
    }

    const auto period = std::chrono::nanoseconds(1'000'000'000 / kFps);
    auto next = std::chrono::steady_clock::now();
    for (long frame = 0; !stopRequested; ++frame) {
        // Adds 0 to 31 to the blue byte, changing every second frame, so the whole background
        // differs and not just the boxes.
        XSetForeground(display, gc, 0x202830 + static_cast<unsigned long>((frame / 2) % 32));
        XFillRectangle(display, back, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
        for (auto& b : boxes) {
            b.x += b.dx;
            b.y += b.dy;
            // A box may overshoot for one frame; the reversed step returns it to its previous,
            // inside position, so it can't stick at the edge.
            if (b.x < 0 || b.x + b.w > width) b.dx = -b.dx;
            if (b.y < 0 || b.y + b.h > height) b.dy = -b.dy;
            XSetForeground(display, gc, b.color);
            XFillRectangle(display, back, gc, b.x, b.y, static_cast<unsigned>(b.w), static_cast<unsigned>(b.h));
        }
        XSetForeground(display, gc, 0xf0f0f0);
        for (int line = 0; line < 40; ++line) {
            char text[128];
            const int n = std::snprintf(text, sizeof text, "frame %06ld  line %02d  the quick brown fox %ld", frame,
                                        line, (frame * 7 + line * 13) % 1000);
            XDrawString(display, back, gc, 40 + static_cast<int>((frame * 2 + line * 11) % 200), 60 + line * 24, text,
                        n);
        }
        XCopyArea(display, back, window, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0, 0);
        // Waits until the server has handled the frame, so requests can't pile up behind a slow
        // server.
        XSync(display, False);
        // Counted from the previous deadline, so small sleep overshoots don't add up.
        next += period;
        const auto now = std::chrono::steady_clock::now();
        if (next < now) next = now;  // behind: no burst to catch up
        std::this_thread::sleep_until(next);
    }
    if (font) XFreeFont(display, font);
    XFreeGC(display, gc);
    XFreePixmap(display, back);
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return 0;
}

}  // namespace capture_bench
