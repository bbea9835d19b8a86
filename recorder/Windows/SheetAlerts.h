#pragma once

// Alerts as sheets: window-modal on the window they belong to, answered
// through a continuation rather than a nested event loop.

#include <functional>

class QMessageBox;
class QWidget;

namespace brivaro::app {
struct AppAlert;
}

namespace brivaro {

// The return codes of an alert's first, second and third button.
inline constexpr int kAlertFirstButtonReturn = 1000;
inline constexpr int kAlertSecondButtonReturn = 1001;
inline constexpr int kAlertThirdButtonReturn = 1002;

// Shows `alert` as a sheet on `window` and returns at once. `completion`
// runs in a task of its own on the main queue once the sheet has closed,
// with kAlertFirstButtonReturn + the index of the button pressed (Escape
// presses the first). The box deletes itself; it is returned for tests.
QMessageBox* beginSheetModal(QWidget* window, const app::AppAlert& alert, std::function<void(int code)> completion);

}  // namespace brivaro
