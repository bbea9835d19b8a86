// The local API's HTTP server on a real loopback socket, spoken to byte by
// byte the way a hostile local program could.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include "dispatch/Dispatch.h"
#include "recorder/Liftwell/Server/BRVLiftwellHTTPServer.h"
#include "recorder/Liftwell/Server/BRVRemoteUploadJobService.h"
#include "tests/support/TestFiles.h"

using namespace liftwell;

namespace {

class NoUploads final : public BRVUploadJobService {
public:
    bool uploadJobWithID(const std::string&, brv::Error*) override { return true; }
    void cancelJobWithJobID(const std::string&) override {}
    bool restartUploadForJobWithJobID(const std::string&, brv::Error*) override { return true; }
};

// One client connection; every wait for the server is bounded, so that a
// server that does not answer fails the test instead of hanging it.
class RawConnection {
public:
    explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        const timeval timeout{3, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // What arrives until the server closes the connection or stays silent
    // for three seconds; `closed` says which.
    std::string receive(bool* closed) {
        std::string received;
        char buffer[4096];
        while (true) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                *closed = n == 0;
                return received;
            }
            received.append(buffer, static_cast<size_t>(n));
        }
    }

private:
    int fd_;
    bool connected_ = false;
};

class HTTPServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        brv::Error error;
        db_ = BRVJobDatabase::open((dir_.path() / "Liftwell.sqlite").string(), &error);
        ASSERT_TRUE(db_) << error.message();
        environment_ = std::make_unique<BRVLiftwellConnectionEnvironment>(*db_, uploads_);
        server_ = std::make_unique<BRVLiftwellHTTPServer>(*environment_, owner_, nullptr,
                                                          BRVLiftwellHTTPServer::Options{.accessToken = token_});
        std::string failure;
        ASSERT_TRUE(server_->start(&failure)) << failure;
    }

    const std::string token_ = BRVLiftwellHTTPServer::newAccessToken();
    brv::test::TempDir dir_;
    std::unique_ptr<BRVJobDatabase> db_;
    NoUploads uploads_;
    // The store's owner; the test's own thread waits on the sockets.
    brv::dispatch::SerialQueue owner_{"liftwell.api"};
    std::unique_ptr<BRVLiftwellConnectionEnvironment> environment_;
    std::unique_ptr<BRVLiftwellHTTPServer> server_;
};

}  // namespace

// A body that cannot be held to the cap, or that would be waited for until
// the client gives up, is refused from its head alone: the answer comes while
// the client still sends (or holds back) the body, and the connection ends
// with it so the unread rest is never taken for a request.
TEST_F(HTTPServerTest, ABodyWithoutAnHonestLengthIsRefusedFromItsHead) {
    const struct {
        const char* what;
        std::string head;
        const char* status;
    } cases[] = {
        {"chunked", "Transfer-Encoding: chunked\r\n", "411"},
        {"chunked with a length too", "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n", "411"},
        {"no length", "", "400"},
        {"negative length", "Content-Length: -1\r\n", "400"},
        {"huge length", "Content-Length: 184467440737095516160\r\n", "400"},
        {"two lengths", "Content-Length: 4\r\nContent-Length: 5\r\n", "400"},
        {"over the cap", "Content-Length: 419430400\r\n", "413"},
    };
    for (const auto& c : cases) {
        RawConnection connection(server_->port());
        ASSERT_TRUE(connection.connected());
        ASSERT_TRUE(connection.send("PUT /jobs/x HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ +
                                    "\r\nContent-Type: application/json\r\n" + c.head + "\r\n"));
        // The first of many chunks: a server that reads the body waits for more.
        if (c.head.find("chunked") != std::string::npos) connection.send("100000\r\n" + std::string(4096, ' '));
        bool closed = false;
        const std::string reply = connection.receive(&closed);
        EXPECT_EQ(reply.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.what << ": " << reply;
        EXPECT_TRUE(closed) << c.what;
    }
    // A request with an honest length is still served.
    RawConnection connection(server_->port());
    ASSERT_TRUE(connection.send("GET /jobs HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " +
                                token_ + "\r\n\r\n"));
    bool closed = false;
    EXPECT_EQ(connection.receive(&closed).substr(0, 12), "HTTP/1.1 200");
}

TEST_F(HTTPServerTest, AnUnknownMethodIsAnsweredAndEndsTheConnectionWhenAskedTo) {
    RawConnection connection(server_->port());
    ASSERT_TRUE(connection.send("BREW /jobs HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " +
                                token_ + "\r\n\r\n"));
    bool closed = false;
    const std::string reply = connection.receive(&closed);
    EXPECT_EQ(reply.substr(0, 9), "HTTP/1.1 ") << reply;
    EXPECT_TRUE(closed) << reply;
}

// Peers without the token that connect and send nothing, or send a head a
// line at a time and never finish it, do not keep a client's request waiting
// while they hold their connections.
TEST_F(HTTPServerTest, IdleAndTricklingConnectionsDoNotKeepARequestWaiting) {
    // More than the threads of the server, and more than it serves at once.
    constexpr int kIdle = 80;
    std::vector<std::unique_ptr<RawConnection>> peers;
    for (int i = 0; i < kIdle; ++i) {
        peers.push_back(std::make_unique<RawConnection>(server_->port()));
        ASSERT_TRUE(peers.back()->connected()) << i;
    }
    for (int i = 0; i < 9; ++i) {
        peers.push_back(std::make_unique<RawConnection>(server_->port()));
        ASSERT_TRUE(peers.back()->send("GET /jobs HTTP/1.1\r\nHost: x\r\n"));
    }
    for (int round = 0; round < 3; ++round) {
        RawConnection client(server_->port());
        ASSERT_TRUE(client.send("GET /jobs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ + "\r\n\r\n"));
        bool closed = false;
        EXPECT_EQ(client.receive(&closed).substr(0, 12), "HTTP/1.1 200") << round;
        for (int i = 0; i < 9; ++i) peers[kIdle + i]->send("X-Slow: " + std::to_string(round) + "\r\n");
    }
}
