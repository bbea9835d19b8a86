#include "base/Bundle.h"
#include "base/ProcessEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

TEST(Bundle, FallsBackToTheExecutableName) {
    EXPECT_EQ(brv::Bundle::main().info().executableName, "platform_base_tests");
}

TEST(Bundle, StringTableTranslatesOnlyItsKeys) {
    // A name of this process's own: parallel runs (other build folders,
    // --repeat) must not write or remove each other's table.
    auto path = std::filesystem::temp_directory_path() / ("brv-bundle-test-" + std::to_string(::getpid()) + ".strings");
    {
        std::ofstream out(path);
        out << "/* comment */\n\"Cancel\" = \"Abbrechen\";\n\"Quote \\\"x\\\"\" = \"Q\";\n";
    }
    ASSERT_TRUE(brv::Bundle::main().loadStringTable(path.string()));
    EXPECT_EQ(brv::Bundle::main().localizedString("Cancel"), "Abbrechen");
    EXPECT_EQ(brv::Bundle::main().localizedString("Quote \"x\""), "Q");
    EXPECT_EQ(brv::Bundle::main().localizedString("OK"), "OK");
    brv::Bundle::main().setStringTable({});
    std::filesystem::remove(path);
}

TEST(Bundle, XdgDirectoriesWinOverHome) {
    setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
    brv::ProcessEnvironment::read();
    EXPECT_EQ(brv::applicationSupportBase(), "/tmp/xdg-data");
    setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored, as XDG says
    brv::ProcessEnvironment::read();
    EXPECT_EQ(brv::applicationSupportBase(), brv::homeDirectory() + "/.local/share");
    unsetenv("XDG_DATA_HOME");
    brv::ProcessEnvironment::read();
}

// The directories come from the copy read at start-up: a change made later,
// perhaps by a library on another thread, is not seen until it is read again.
TEST(Bundle, DirectoriesComeFromTheEnvironmentAsRead) {
    setenv("XDG_CONFIG_HOME", "/tmp/xdg-config-read", 1);
    brv::ProcessEnvironment::read();
    setenv("XDG_CONFIG_HOME", "/tmp/xdg-config-later", 1);
    EXPECT_EQ(brv::configurationBase(), "/tmp/xdg-config-read");
    EXPECT_EQ(brv::ProcessEnvironment::value("XDG_CONFIG_HOME"), "/tmp/xdg-config-read");
    unsetenv("XDG_CONFIG_HOME");
    brv::ProcessEnvironment::read();
    EXPECT_FALSE(brv::ProcessEnvironment::value("XDG_CONFIG_HOME"));
}
