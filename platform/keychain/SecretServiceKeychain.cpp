#include "keychain/SecretServiceKeychain.h"

#include <deque>
#include <functional>

#include <qt6keychain/keychain.h>
#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QPointer>
#include <QThread>

namespace brv::keychain {

namespace {

bool onMainThread() {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

Error notOnMainThreadError() {
    return Error(kKeychainErrorDomain, kKeychainErrorNotOnMainThread,
                 std::string("The keychain can only be used on the main thread of a running application"),
                 std::nullopt);
}

// The job's failure as an error value. The backend's text names the item at
// most, never its secret.
Error errorOf(const QKeychain::Job& job) {
    return Error(kKeychainErrorDomain, static_cast<long>(job.error()), job.errorString().toStdString(), std::nullopt);
}

template <typename JobType>
JobType* makeJob(const std::string& service, const std::string& account, QObject* parent) {
    auto* job = new JobType(QString::fromStdString(service), parent);
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(QString::fromStdString(account));
    return job;
}

// Starts the job and waits for its end in a local event loop.
void runToCompletion(QKeychain::Job& job) {
    QEventLoop loop;
    bool finished = false;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    job.start();
    if (!finished) loop.exec(QEventLoop::ExcludeUserInputEvents);
}

// Deleting an item that is not there is what the caller wanted.
std::optional<Error> deleteResult(const QKeychain::Job& job) {
    if (job.error() == QKeychain::NoError || job.error() == QKeychain::EntryNotFound) return std::nullopt;
    return errorOf(job);
}

std::optional<Error> writeResult(const QKeychain::Job& job) {
    if (job.error() == QKeychain::NoError) return std::nullopt;
    return errorOf(job);
}

}  // namespace

// Runs the asynchronous operations one after another, so that a write and a
// later delete of the same item reach the Secret Service in that order.
class SecretServiceKeychain::JobQueue : public QObject {
public:
    using Start = std::function<QKeychain::Job*(QObject* parent)>;
    using Finish = std::function<std::optional<Error>(const QKeychain::Job&)>;

    void add(Start start, Finish finish, Completion done) {
        pending_.push_back({std::move(start), std::move(finish), std::move(done)});
        startNextIfIdle();
    }

private:
    struct Operation {
        Start start;
        Finish finish;
        Completion done;
    };

    void startNextIfIdle() {
        if (running_ || pending_.empty()) return;
        auto operation = std::move(pending_.front());
        pending_.pop_front();
        running_ = true;
        QKeychain::Job* job = operation.start(this);
        QObject::connect(job, &QKeychain::Job::finished, this,
                         [this, job, finish = std::move(operation.finish), done = std::move(operation.done)] {
                             auto result = finish(*job);
                             job->deleteLater();
                             running_ = false;
                             // The completion may start more operations or
                             // drop the keychain; touch nothing after it but
                             // through a guard.
                             QPointer<JobQueue> self(this);
                             if (done) done(std::move(result));
                             if (self) startNextIfIdle();
                         });
        job->start();
    }

    std::deque<Operation> pending_;
    bool running_ = false;
};

SecretServiceKeychain::SecretServiceKeychain() : queue_(std::make_unique<JobQueue>()) {}

SecretServiceKeychain::~SecretServiceKeychain() = default;

bool SecretServiceKeychain::setPassword(const std::string& service, const std::string& account,
                                        const std::string& secret, Error* error) {
    if (!onMainThread()) {
        assignError(error, notOnMainThreadError());
        return false;
    }
    std::unique_ptr<QKeychain::WritePasswordJob> job(makeJob<QKeychain::WritePasswordJob>(service, account, nullptr));
    job->setTextData(QString::fromStdString(secret));
    runToCompletion(*job);
    if (auto failure = writeResult(*job)) {
        assignError(error, *failure);
        return false;
    }
    return true;
}

std::optional<std::string> SecretServiceKeychain::password(const std::string& service, const std::string& account,
                                                           Error* error) {
    if (!onMainThread()) {
        assignError(error, notOnMainThreadError());
        return std::nullopt;
    }
    std::unique_ptr<QKeychain::ReadPasswordJob> job(makeJob<QKeychain::ReadPasswordJob>(service, account, nullptr));
    runToCompletion(*job);
    if (job->error() == QKeychain::EntryNotFound) return std::nullopt;
    if (job->error() != QKeychain::NoError) {
        assignError(error, errorOf(*job));
        return std::nullopt;
    }
    return job->textData().toStdString();
}

bool SecretServiceKeychain::deletePassword(const std::string& service, const std::string& account, Error* error) {
    if (!onMainThread()) {
        assignError(error, notOnMainThreadError());
        return false;
    }
    std::unique_ptr<QKeychain::DeletePasswordJob> job(makeJob<QKeychain::DeletePasswordJob>(service, account, nullptr));
    runToCompletion(*job);
    if (auto failure = deleteResult(*job)) {
        assignError(error, *failure);
        return false;
    }
    return true;
}

void SecretServiceKeychain::setPasswordAsync(const std::string& service, const std::string& account,
                                             const std::string& secret, Completion done) {
    if (!onMainThread()) {
        if (done) done(notOnMainThreadError());
        return;
    }
    queue_->add(
        [service, account, secret](QObject* parent) {
            auto* job = makeJob<QKeychain::WritePasswordJob>(service, account, parent);
            job->setTextData(QString::fromStdString(secret));
            return job;
        },
        writeResult, std::move(done));
}

void SecretServiceKeychain::deletePasswordAsync(const std::string& service, const std::string& account,
                                                Completion done) {
    if (!onMainThread()) {
        if (done) done(notOnMainThreadError());
        return;
    }
    queue_->add(
        [service, account](QObject* parent) { return makeJob<QKeychain::DeletePasswordJob>(service, account, parent); },
        deleteResult, std::move(done));
}

}  // namespace brv::keychain
