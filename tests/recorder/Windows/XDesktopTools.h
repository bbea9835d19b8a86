#pragma once

// The X tools the window tests of the post-recording package drive the
// desktop with: xdotool for pointer input through XTEST, xprop to read what
// the window manager set.

#include <QCursor>
#include <QPoint>
#include <QProcess>
#include <QString>
#include <QStringList>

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
