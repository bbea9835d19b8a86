/*
 * Keeps a single folder name and pushes it to the attached view when the name or the view changes
 * and before display. Both preselection calls write that same name, so the later one wins, and
 * they work without a view.
 */
#include "recorder/App/RecordingWindowStandIn.h"

#include "dispatch/Dispatch.h"
#include "dispatch/MainThread.h"
#include "recorder/App/RecordingStandInView.h"
#include "recorder/Models/SimpleSession.h"
#include "recorder/Models/SimpleSessionGroup.h"

namespace brivaro::app {

void RecordingWindowStandIn::setView(RecordingStandInView* view) {
    view_ = view;
    if (view_) view_->showFolder(folderName_);
}

void RecordingWindowStandIn::beforeDisplay() {
    if (view_) view_->showFolder(folderName_);
}

void RecordingWindowStandIn::setPreSelectedSessionGroup(const brivaro::SimpleSessionGroup& folder) {
    folderName_ = folder.displayName();
    if (view_) view_->showFolder(folderName_);
}

void RecordingWindowStandIn::setPreSelectedSession(const brivaro::SimpleSession& session) {
    // A session without a long name gives an empty string, which the view takes as no folder
    // chosen.
    folderName_ = session.longName.value_or("");
    if (view_) view_->showFolder(folderName_);
}

void RecordingWindowStandIn::waitForOutstandingOperations(std::function<void()> done) {
    BRV_CHECK_ON_MAIN_QUEUE();
    // Nothing is ever outstanding here.
    brv::dispatch::mainQueue().async(std::move(done));
}

}  // namespace brivaro::app
