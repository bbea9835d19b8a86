#pragma once

// The X tools the window tests of the post-recording package drive the
// desktop with: xdotool for pointer input through XTEST, xprop and xwininfo
// to read what the window manager set.

#include <QCursor>
#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>
#include <string>

#include "tests/support/EventLoop.h"

namespace brivaro::test {

// Standard output of a tool run on the test's display, or empty when it failed.
inline QString runTool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return {};
    return QString::fromLocal8Bit(process.readAllStandardOutput());
}

inline bool toolAvailable(const char* program) {
    return QProcess::execute("sh", {"-c", QString("command -v %1 >/dev/null").arg(program)}) == 0;
}

// Where the X server has the window: its client area on the screen and the
// frame the window manager put around it, or nothing before it is managed.
// Read from the server, not from Qt, which learns of a move only later.
struct ServerPlacement {
    QRect client;
    QRect frame;
};
inline std::optional<ServerPlacement> placementOnServer(const QWidget& window) {
    const QString id = QString::number(window.winId());
    const QString extents = runTool("xprop", {"-id", id, "_NET_FRAME_EXTENTS"});
    if (!extents.contains('=')) return std::nullopt;
    const QStringList sides = extents.section('=', 1).split(',');
    const QString info = runTool("xwininfo", {"-id", id});
    auto field = [&](const char* name) {
        const QString line = info.section(QString(name) + ":", 1).section('\n', 0, 0);
        return line.trimmed().toInt();
    };
    if (sides.size() != 4 || info.isEmpty()) return std::nullopt;
    const int left = sides[0].trimmed().toInt();
    const int right = sides[1].trimmed().toInt();
    const int top = sides[2].trimmed().toInt();
    const int bottom = sides[3].trimmed().toInt();
    const QRect client(field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"));
    return ServerPlacement{client, client.adjusted(-left, -top, right, bottom)};
}

// Waits until the window manager has framed the window and returns where.
inline std::optional<ServerPlacement> waitForPlacement(const QWidget& window) {
    std::optional<ServerPlacement> placement;
    brv::test::runEventLoopUntil([&] {
        placement = placementOnServer(window);
        return placement.has_value();
    });
    return placement;
}

// A point of `widget` on the screen as the X server has its window.
inline QPoint screenPoint(const QWidget& widget, QPoint local) {
    const auto placement = placementOnServer(*widget.window());
    const QPoint inWindow = widget.mapTo(widget.window(), local);
    return placement ? placement->client.topLeft() + inWindow : widget.mapToGlobal(local);
}

// Pointer input as a person gives it, through the X server.
inline void pointerTo(QPoint global) {
    // Not xdotool's own --sync: it waits for a motion that never comes when
    // the pointer is already there.
    runTool("xdotool", {"mousemove", QString::number(global.x()), QString::number(global.y())});
    brv::test::runEventLoopUntil([&] { return QCursor::pos() == global; }, std::chrono::seconds(5));
}
inline void pointerButton(bool down, int button = 1) {
    runTool("xdotool", {down ? "mousedown" : "mouseup", QString::number(button)});
}

}  // namespace brivaro::test
