// The devserver program as a script runs it: --help, and a start with no
// arguments that prints its "key: value" lines, serves, and stops cleanly on
// SIGTERM without leaving s3rver behind.
#include "tests/devserver/core/CurlCall.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace {

// Both fields stay at -1 when no pipe could be made. Otherwise the test that receives it has to
// wait for pid and close output.
struct Child {
    pid_t pid = -1;
    int output = -1;
};

// Starts the program with its standard output on a pipe. Both pipe ends close on exec, but the
// copy made by dup2 does not, so the program keeps just descriptor 1. A failed exec ends in
// _exit(127), which keeps the forked copy from carrying on as a second test run.
Child spawn(const std::vector<std::string>& arguments, const std::string& stateHome) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        ::setenv("XDG_STATE_HOME", stateHome.c_str(), 1);
        // execv wants a null-terminated array of non-const pointers. They point into the arguments
        // vector, which stays alive until exec replaces the process.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(DEVSERVER_PROGRAM));
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execv(DEVSERVER_PROGRAM, argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // The parent has closed its write end by now; if it were still open, read would never report
    // the end of the output.
    return {pid, pipeFds[0]};
}

// Reads until `lines` newlines arrived or the child closed its output.
std::string readLines(int fd, int lines) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::count(text.begin(), text.end(), '\n') < lines && std::chrono::steady_clock::now() < deadline) {
        pollfd wait{fd, POLLIN, 0};
        // Waiting in steps of 100 ms lets the loop look at the 60 second deadline again, where a
        // plain read could block for good on a silent program.
        if (::poll(&wait, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

std::string makeStateHome() {
    char pattern[] = "/tmp/devserver-program-XXXXXX";
    return ::mkdtemp(pattern) ? pattern : "";
}

TEST(ProgramTest, HelpListsEveryOption) {
    const std::string home = makeStateHome();
    Child child = spawn({"--help"}, home);
    ASSERT_GT(child.pid, 0);
    // Asks for more lines than expected so that reading runs to the end of the output. It comes
    // before waitpid because a program blocked on a full pipe would never exit.
    const std::string help = readLines(child.output, 1000);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.output);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (const char* option :
         {"--port", "--state-dir", "--fixture", "--keep-state", "--plain-http", "--store-endpoint", "--store-bucket",
          "--store-access-key", "--store-secret-key-file", "--direct-store", "--no-store", "--node", "--fault",
          "--request-log", "--max-body-bytes", "--list-routes", "--help", "--version"}) {
        // The two leading spaces match an option at the start of its help entry, not a mention
        // within a sentence after a single space.
        EXPECT_NE(help.find(std::string("  ") + option), std::string::npos) << option;
    }
    std::filesystem::remove_all(home);
}

TEST(ProgramTest, StartsWithNoArgumentsPrintsItsAddressAndStopsOnSigterm) {
    const std::string home = makeStateHome();
    Child child = spawn({}, home);
    ASSERT_GT(child.pid, 0);
    // The server keeps running, so no end of output comes to the rescue: asking for more lines
    // than it prints would wait out the full deadline.
    const std::string text = readLines(child.output, 6);
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t colon = line.find(": ");
        if (colon != std::string::npos) values[line.substr(0, colon)] = line.substr(colon + 2);
    }
    EXPECT_EQ(values["address"].rfind("https://127.0.0.1:", 0), 0u) << text;
    EXPECT_EQ(values["ca"], home + "/brivaro-devserver/tls/ca.pem");
    EXPECT_EQ(values["control-token"].size(), 48u);
    EXPECT_EQ(values["request-log"], home + "/brivaro-devserver/requests.jsonl");
    EXPECT_EQ(values["store"].rfind("https://127.0.0.1:", 0), 0u);

    auto reply = devserver::test::curlCall("GET", values["address"] + "/_control/faults", values["ca"], "",
                                           {"X-Control-Token: " + values["control-token"]});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{\"faults\":[]}");

    // The s3rver child, found by its parent pid.
    std::vector<pid_t> children;
    // Must run while the server is alive, since an orphaned process gets a new parent. Entries
    // without a readable stat file are skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string pid, name, state, parent;
        if (stat >> pid >> name >> state >> parent && parent == std::to_string(child.pid)) {
            children.push_back(std::stoi(pid));
        }
    }
    EXPECT_EQ(children.size(), 1u);

    ::kill(child.pid, SIGTERM);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.output);
    // Exit status 0 shows the program handled SIGTERM; being killed by it would make WIFEXITED
    // false.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (pid_t pid : children) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string ignored, name, state;
        // A missing stat file makes the read fail, which means the process is gone. State Z is
        // accepted as well: it has ended and just awaits reaping.
        EXPECT_FALSE(stat >> ignored >> name >> state && state != "Z") << "s3rver " << pid << " still runs";
    }
    std::filesystem::remove_all(home);
}

}  // namespace
