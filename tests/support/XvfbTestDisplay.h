#pragma once

#include <string>

namespace brv::test {

// For tests of real windows linked with brv_xvfb_widgets_test_main: empty
// when their QApplication draws on a private Xvfb of the program's own;
// otherwise why it could not (a reason to skip), and it draws offscreen.
const std::string& xvfbUnavailableReason();

}  // namespace brv::test
