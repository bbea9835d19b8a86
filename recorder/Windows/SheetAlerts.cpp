/*
 * Turns an AppAlert into a QMessageBox that is opened without blocking and deletes itself on
 * closing. The finished handler works out which button was pressed and queues the completion on
 * the main queue, so the caller's code runs outside the box's own signal handling.
 */
#include "recorder/Windows/SheetAlerts.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

#include <memory>
#include <vector>

#include "Groundwork/BRVLocalized.h"
#include "dispatch/Dispatch.h"
#include "recorder/App/AlertPresenter.h"

namespace brivaro {

namespace {

QMessageBox::Icon iconFor(app::AppAlert::Style style) {
    switch (style) {
    case app::AppAlert::Style::Informational: return QMessageBox::Information;
    case app::AppAlert::Style::Warning: return QMessageBox::Warning;
    case app::AppAlert::Style::Critical: return QMessageBox::Critical;
    }
    // Reached only by a value outside the three enumerators.
    return QMessageBox::Warning;
}

}  // namespace

QMessageBox* beginSheetModal(QWidget* window, const app::AppAlert& alert, std::function<void(int code)> completion) {
    auto* box = new QMessageBox(window);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    box->setIcon(iconFor(alert.style));
    box->setText(QString::fromStdString(alert.title));
    box->setInformativeText(QString::fromStdString(alert.informativeText));
    std::vector<std::string> titles = alert.buttons;
    // At least one button is needed, because front() is used below for the default and the escape
    // button.
    if (titles.empty()) titles.push_back(groundwork::BRVLocalizedOKButtonTitle.str());
    auto buttons = std::make_shared<std::vector<QAbstractButton*>>();
    for (const std::string& title : titles) {
        // ActionRole keeps the buttons in the alert's order on every style.
        buttons->push_back(box->addButton(QString::fromStdString(title), QMessageBox::ActionRole));
    }
    box->setDefaultButton(static_cast<QPushButton*>(buttons->front()));
    box->setEscapeButton(buttons->front());
    QObject::connect(box, &QDialog::finished, box, [box, buttons, completion = std::move(completion)](int) {
        // Starts at the first button's code, which stands if no button matches. The third of three
        // buttons has i = 2 and gives 1002.
        int code = kAlertFirstButtonReturn;
        for (std::size_t i = 0; i < buttons->size(); ++i)
            if ((*buttons)[i] == box->clickedButton()) code = kAlertFirstButtonReturn + static_cast<int>(i);
        brv::dispatch::mainQueue().async([completion, code] {
            if (completion) completion(code);
        });
    });
    box->open();
    return box;
}

}  // namespace brivaro
