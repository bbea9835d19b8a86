#pragma once

#include <functional>
#include <memory>

namespace brivaro {
class LoginController;
}

namespace recorder {
class BRVLiftwellClient;
}

namespace brivaro::app {

class AppEnvironment;

// The client of the upload daemon the signed-in site asks for: brivarod's for
// a site that takes the new upload API, Liftwell's otherwise (also while
// signed out). Every notice of the sign-in state makes a new one; the old one
// stops its background work before the new one exists, so two clients never
// follow the same recordings. Main queue only.
class UploadClientChoice {
public:
    using MakeClient = std::function<std::unique_ptr<recorder::BRVLiftwellClient>()>;

    // `makeClient` makes the client the environment's state calls for (the
    // environment's own makeUploadClient in the application).
    UploadClientChoice(brivaro::LoginController& loginController, AppEnvironment& environment, MakeClient makeClient);
    ~UploadClientChoice();
    UploadClientChoice(const UploadClientChoice&) = delete;
    UploadClientChoice& operator=(const UploadClientChoice&) = delete;

    // Makes the first client and follows the sign-in from then on.
    void start();
    // The current client; read at each use, since the next notice replaces it.
    recorder::BRVLiftwellClient* client() const { return client_.get(); }

private:
    void choose();

    brivaro::LoginController& loginController_;
    AppEnvironment& environment_;
    MakeClient makeClient_;
    std::unique_ptr<recorder::BRVLiftwellClient> client_;
    int observer_ = 0;
};

}  // namespace brivaro::app
