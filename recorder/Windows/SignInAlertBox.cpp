/*
 * Shows a sign-in alert without blocking and reports the answer as the button's zero-based index
 * in alert.buttons. The callback is queued on the main queue rather than called from the box's
 * signal.
 */
#include "recorder/Windows/SignInAlertBox.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

#include <memory>

#include "dispatch/Dispatch.h"

namespace brivaro {

QMessageBox* SignInAlertBox::show(QWidget* parent, const SignInAlert& alert,
                                  std::function<void(std::size_t)> answered) {
    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    box->setIcon(QMessageBox::Warning);
    box->setText(QString::fromStdString(alert.title));
    box->setInformativeText(QString::fromStdString(alert.informativeText));
    // Shared because the click handler needs the list after this function has returned; it also
    // keeps the order that gives each button its index.
    auto buttons = std::make_shared<std::vector<QAbstractButton*>>();
    for (const std::string& title : alert.buttons) {
        // ActionRole keeps the buttons in the alert's order on every style.
        buttons->push_back(box->addButton(QString::fromStdString(title), QMessageBox::ActionRole));
    }
    // front() is undefined on an empty vector, so default and escape buttons are set only if the
    // alert has buttons.
    if (!buttons->empty()) {
        box->setDefaultButton(static_cast<QPushButton*>(buttons->front()));
        // Escape answers like the default, the button that does nothing risky.
        box->setEscapeButton(buttons->front());
    }
    QObject::connect(box, &QMessageBox::buttonClicked, box,
                     [buttons, answered = std::move(answered)](QAbstractButton* pressed) {
                         for (std::size_t i = 0; i < buttons->size(); ++i) {
                             if ((*buttons)[i] != pressed) continue;
                             // The task holds its own copies of the callback and index, so it does
                             // not depend on the box, which deletes itself. Pressing the second
                             // button calls answered(1).
                             brv::dispatch::mainQueue().async([answered, i] {
                                 if (answered) answered(i);
                             });
                             return;
                         }
                     });
    box->open();
    return box;
}

}  // namespace brivaro
