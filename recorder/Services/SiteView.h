#pragma once

// What the add-site sheet draws; SiteViewController decides. Main queue only.

namespace brivaro {

class SiteView {
public:
    virtual ~SiteView() = default;

    virtual void clearSiteField() = 0;
    virtual void setSiteFieldEnabled(bool enabled) = 0;
    virtual void setAddButtonEnabled(bool enabled) = 0;
    // The progress indicator and "Verifying Site…" while a check runs.
    virtual void showVerifying(bool verifying) = 0;
    // The warning that the site cannot be reached, after a failed check.
    virtual void showInvalidSite(bool invalid) = 0;
};

}  // namespace brivaro
