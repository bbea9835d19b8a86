#pragma once

// A sign-in alert (the untrusted-certificate question and its details) as a
// message box: window-modal on `parent`, its buttons in the alert's order.

#include <cstddef>
#include <functional>

#include "recorder/Services/SignInHost.h"

class QMessageBox;
class QWidget;

namespace brivaro {

class SignInAlertBox {
public:
    // Shows the alert and returns at once; `answered` runs with the index of
    // the pressed button in a task of its own on the main queue, after the
    // box has closed. The box deletes itself.
    static QMessageBox* show(QWidget* parent, const SignInAlert& alert, std::function<void(std::size_t)> answered);
};

}  // namespace brivaro
