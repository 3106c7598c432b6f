// The autostart entry in a temporary home.
#include "facilities/autostart.h"

#include <sys/stat.h>

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include "integration/facilities/support.h"

namespace {

using facility_test::EnvGuard;
using facility_test::TempDir;

class AutostartTest : public ::testing::Test {
 protected:
  TempDir home;
  EnvGuard home_env{"HOME", home.path().string()};
  EnvGuard config_env{"XDG_CONFIG_HOME", std::nullopt};
  // A real program (the desktop checks that it exists) at a path that needs quoting.
  std::filesystem::path program = [this] {
    auto dir = home.path() / "My Apps";
    std::filesystem::create_directories(dir);
    auto file = dir / "ex\"am$ple";
    std::filesystem::copy_file("/bin/true", file);
    return file;
  }();
  wv::Autostart autostart{{"Example App", program.string(), {"--hidden"}}};
};

TEST_F(AutostartTest, EnableQueryDisableRoundTrip) {
  auto path = home.path() / ".config/autostart/Example App.desktop";
  ASSERT_EQ(autostart.entry_path().value(), path);
  EXPECT_EQ(autostart.is_enabled().value(), false);

  ASSERT_TRUE(autostart.enable().has_value());
  EXPECT_EQ(autostart.is_enabled().value(), true);

  // The desktop parses the entry and launches the program with its argument.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path.c_str());
  ASSERT_NE(info, nullptr);
  gchar** argv = nullptr;
  ASSERT_TRUE(
      g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(info)), nullptr, &argv, nullptr));
  ASSERT_EQ(g_strv_length(argv), 2u);
  EXPECT_EQ(argv[0], program.string());
  EXPECT_STREQ(argv[1], "--hidden");
  g_strfreev(argv);
  EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info)), "Example App");
  g_object_unref(info);

  // Enabling twice keeps one entry.
  ASSERT_TRUE(autostart.enable().has_value());
  EXPECT_EQ(autostart.is_enabled().value(), true);

  ASSERT_TRUE(autostart.disable().has_value());
  EXPECT_EQ(autostart.is_enabled().value(), false);
  EXPECT_FALSE(std::filesystem::exists(path));
  // Disabling what is not enabled is not an error.
  EXPECT_TRUE(autostart.disable().has_value());
}

TEST_F(AutostartTest, FollowsXdgConfigHome) {
  TempDir config;
  EnvGuard env{"XDG_CONFIG_HOME", config.path().string()};
  ASSERT_TRUE(autostart.enable().has_value());
  EXPECT_TRUE(std::filesystem::exists(config.path() / "autostart/Example App.desktop"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".config"));

  // A relative XDG_CONFIG_HOME is ignored, as the base-directory rules say.
  EnvGuard relative{"XDG_CONFIG_HOME", "relative/dir"};
  EXPECT_EQ(autostart.entry_path().value(), home.path() / ".config/autostart/Example App.desktop");
}

TEST_F(AutostartTest, HiddenEntryCountsAsDisabledAndEnableRepairsIt) {
  auto dir = home.path() / ".config/autostart";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "Example App.desktop")
      << "[Desktop Entry]\nType=Application\nName=Example App\nExec=/x\nHidden=true\n";
  EXPECT_EQ(autostart.is_enabled().value(), false);
  ASSERT_TRUE(autostart.enable().has_value());
  EXPECT_EQ(autostart.is_enabled().value(), true);
}

TEST_F(AutostartTest, FailuresAreErrorValues) {
  auto dir = home.path() / ".config/autostart";
  std::filesystem::create_directories(dir);
  // Not a desktop entry at all.
  std::ofstream(dir / "Example App.desktop") << "\x01garbage without a group\n";
  EXPECT_FALSE(autostart.is_enabled().has_value());

  // The autostart directory can't be created: a file stands in its place.
  std::filesystem::remove_all(dir);
  std::ofstream(dir) << "a file";
  EXPECT_FALSE(autostart.enable().has_value());

  // A name that would leave the directory.
  wv::Autostart escaping{{"../evil", "/bin/true", {}}};
  EXPECT_FALSE(escaping.enable().has_value());
  EXPECT_FALSE(escaping.is_enabled().has_value());
}

}  // namespace
