#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/Groundwork/support/LogCapture.h"

// A failure that must log exactly one error line naming where it happened.
struct ErrorLineCase {
    const char* label;
    std::function<void()> fail;
    const char* function;
};

// Runs each case and checks that its one line names `sourceFile` and the case's function.
inline void expectOneErrorLineFrom(const std::string& sourceFile, const std::vector<ErrorLineCase>& cases) {
    for (const auto& c : cases) {
        brv::test::LogCapture capture;
        c.fail();
        ASSERT_EQ(capture.lines().size(), 1u) << c.label << "\n" << capture.all();
        const std::string line = capture.lines()[0];
        const std::string head = line.substr(0, line.find(" Error: "));
        EXPECT_NE(head.find(sourceFile + ":"), std::string::npos) << c.label << ": " << head;
        EXPECT_NE(head.find(c.function), std::string::npos) << c.label << ": " << head;
    }
}
