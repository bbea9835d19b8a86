#include "tests/brivarod/support/CollectionGate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/PosixError.h"

namespace brivarod::test {

CollectionGate::CollectionGate(const std::filesystem::path& folder) : path_(folder / "collection-gate") {
    EXPECT_EQ(path_.string().find('\''), std::string::npos) << "the script quotes the path in single quotes";
    if (::mkfifo(path_.c_str(), 0600) != 0) {
        ADD_FAILURE() << "mkfifo " << path_ << ": " << brv::systemText(errno);
        return;
    }
    // Read and write: the open does not wait for a reader, and while it stays
    // open a run that opens the pipe waits for a line instead of its end.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd_, 0) << "open " << path_ << ": " << brv::systemText(errno);
}

CollectionGate::~CollectionGate() {
    // Runs still to come no longer find the pipe and go on; the held ones see
    // its end once the last writer has gone.
    ::unlink(path_.c_str());
    if (fd_ >= 0) ::close(fd_);
}

std::string CollectionGate::script(const std::string& body) const {
    // One line per run: the shell's read takes no more than its line from a pipe.
    return "read gate < '" + path_.string() + "'\n" + body;
}

void CollectionGate::letOneThrough() {
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(::write(fd_, "\n", 1), 1) << brv::systemText(errno);
}

}  // namespace brivarod::test
