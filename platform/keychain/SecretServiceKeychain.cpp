#include "keychain/SecretServiceKeychain.h"

#include <deque>
#include <functional>

#include <qt6keychain/keychain.h>
#include <QObject>

#include "dispatch/MainThread.h"

namespace brv::keychain {

namespace {

// The job's failure as an error value. The backend's text names the item at
// most, never its secret.
Error errorOf(const QKeychain::Job& job) {
    return Error(kKeychainErrorDomain, static_cast<long>(job.error()), job.errorString().toStdString(), std::nullopt);
}

template <typename JobType>
JobType* makeJob(const std::string& service, const std::string& account) {
    auto* job = new JobType(QString::fromStdString(service));
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(QString::fromStdString(account));
    return job;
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

// Runs the operations one after another on the main queue, so that a write
// and a later read or delete of the same item reach the Secret Service in
// that order.
class SecretServiceKeychain::JobQueue : public std::enable_shared_from_this<JobQueue> {
public:
    // Makes the job; runs on the main queue.
    using Start = std::function<QKeychain::Job*()>;
    // Reads the job's outcome and posts the caller's completion.
    using Finish = std::function<void(const QKeychain::Job&)>;

    static void add(const std::shared_ptr<JobQueue>& queue, Start start, Finish finish) {
        brv::dispatch::mainQueue().async(
            [weak = std::weak_ptr<JobQueue>(queue), start = std::move(start), finish = std::move(finish)]() mutable {
                if (auto self = weak.lock()) self->push(std::move(start), std::move(finish));
            });
    }

private:
    struct Operation {
        Start start;
        Finish finish;
    };

    void push(Start start, Finish finish) {
        BRV_CHECK_ON_MAIN_QUEUE();
        pending_.push_back({std::move(start), std::move(finish)});
        startNextIfIdle();
    }

    void startNextIfIdle() {
        if (running_ || pending_.empty()) return;
        auto operation = std::move(pending_.front());
        pending_.pop_front();
        running_ = true;
        QKeychain::Job* job = operation.start();
        // The job is the connection's context: its answer arrives on the main
        // thread, where the job was made.
        QObject::connect(job, &QKeychain::Job::finished, job,
                         [weak = weak_from_this(), job, finish = std::move(operation.finish)] {
                             finish(*job);
                             job->deleteLater();
                             auto self = weak.lock();
                             if (!self) return;
                             self->running_ = false;
                             self->startNextIfIdle();
                         });
        job->start();
    }

    std::deque<Operation> pending_;
    bool running_ = false;
};

SecretServiceKeychain::SecretServiceKeychain() : queue_(std::make_shared<JobQueue>()) {}

SecretServiceKeychain::~SecretServiceKeychain() = default;

void SecretServiceKeychain::readPassword(const std::string& service, const std::string& account,
                                         dispatch::Queue& caller, ReadCompletion done) {
    JobQueue::add(
        queue_, [service, account] { return makeJob<QKeychain::ReadPasswordJob>(service, account); },
        [&caller, done = std::move(done)](const QKeychain::Job& job) {
            std::optional<std::string> secret;
            std::optional<Error> error;
            if (job.error() == QKeychain::NoError) {
                secret = static_cast<const QKeychain::ReadPasswordJob&>(job).textData().toStdString();
            } else if (job.error() != QKeychain::EntryNotFound) {
                error = errorOf(job);
            }
            if (!done) return;
            caller.async([done, secret = std::move(secret), error = std::move(error)]() mutable {
                done(std::move(secret), std::move(error));
            });
        });
}

void SecretServiceKeychain::writePassword(const std::string& service, const std::string& account,
                                          const std::string& secret, dispatch::Queue& caller, Completion done) {
    JobQueue::add(
        queue_,
        [service, account, secret] {
            auto* job = makeJob<QKeychain::WritePasswordJob>(service, account);
            job->setTextData(QString::fromStdString(secret));
            return job;
        },
        [&caller, done = std::move(done)](const QKeychain::Job& job) {
            if (done) caller.async([done, error = writeResult(job)] { done(error); });
        });
}

void SecretServiceKeychain::deletePassword(const std::string& service, const std::string& account,
                                           dispatch::Queue& caller, Completion done) {
    JobQueue::add(
        queue_, [service, account] { return makeJob<QKeychain::DeletePasswordJob>(service, account); },
        [&caller, done = std::move(done)](const QKeychain::Job& job) {
            if (done) caller.async([done, error = deleteResult(job)] { done(error); });
        });
}

}  // namespace brv::keychain
