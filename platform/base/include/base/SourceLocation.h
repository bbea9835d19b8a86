#pragma once

// Where a call was made, for log lines that name the caller. Like
// std::source_location, but with the plain function name that __func__ gives
// (so every error line names its function the same way), and readable by
// every compiler and tool the tree is built and checked with.

namespace brv {

struct SourceLocation {
    const char* file = "";
    int line = 0;
    const char* function = "";

    static constexpr SourceLocation current(const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                                            const char* function = __builtin_FUNCTION()) {
        return SourceLocation{file, line, function};
    }
};

}  // namespace brv
