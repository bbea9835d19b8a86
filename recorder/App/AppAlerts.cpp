/*
 * Builds the critical alert shown when the upload client fails, with localized texts and a single
 * OK button, and leaves its presentation at the default, a sheet.
 */
#include "recorder/App/AlertPresenter.h"

#include "Groundwork/BRVLocalized.h"
#include "base/Bundle.h"

namespace brivaro::app {

AppAlert alertForDaemonFailure() {
    AppAlert alert;
    alert.style = AppAlert::Style::Critical;
    alert.title = brv::Bundle::main().localizedString("Brivaro can't upload");
    alert.informativeText = brv::Bundle::main().localizedString(
        "Sorry, there's a problem with your Brivaro installation.  Please contact support.");
    alert.buttons = {groundwork::BRVLocalizedOKButtonTitle.str()};
    return alert;
}

}  // namespace brivaro::app
