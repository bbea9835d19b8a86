#pragma once

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/TestCertificates.h"
#include "tests/support/TestTlsServer.h"

namespace brv::test {

// A loopback HTTPS server with a certificate from a fresh test authority,
// made anew for each test.
class TlsServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        authority_ = std::make_unique<TestCertificateAuthority>(dir_.path().toStdString());
        certificate_ = authority_->issueServerCertificate("server");
        server_ = std::make_unique<TestTlsServer>(certificate_);
    }

    // The server's threads are joined before anything the test made goes:
    // a derived fixture's members are destroyed before these, and a worker
    // still finishing its last connection must not outlive them.
    void TearDown() override { server_.reset(); }

    QTemporaryDir dir_;
    std::unique_ptr<TestCertificateAuthority> authority_;
    TestCertificate certificate_;
    std::unique_ptr<TestTlsServer> server_;
};

}  // namespace brv::test
