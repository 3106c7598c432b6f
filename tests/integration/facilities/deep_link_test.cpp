// Scheme registration with the desktop (desktop entry, xdg-mime, update-desktop-database)
// in a temporary home, and xdg-open following it.
#include "facilities/deep_link.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "integration/facilities/support.h"

namespace {

using namespace std::chrono_literals;
using facility_test::EnvGuard;
using facility_test::read_file;
using facility_test::run;
using facility_test::TempDir;

// Each test gets a fresh temporary home as HOME, with XDG_DATA_HOME and XDG_CONFIG_HOME given no
// value, so the entry, mimeapps.list and mimeinfo.cache land under it at the paths that
// applications() and the tests build.
class DeepLinkTest : public ::testing::Test {
 protected:
  // Only testscheme is listed, and startup_args keeps the default program path even when program
  // is replaced.
  wv::DeepLinkOptions options(std::string program = "/usr/bin/example-app") {
    wv::DeepLinkOptions o;
    o.schemes = {"testscheme"};
    o.desktop_file_name = "example-handler.desktop";
    o.app_name = "Example App";
    o.program = std::move(program);
    o.startup_args = {"/usr/bin/example-app"};
    return o;
  }

  void write_script(const std::filesystem::path& path, const std::string& body) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    // Mode 0755 lets a PATH lookup, or the desktop behind xdg-open, run the script.
    chmod(path.c_str(), 0755);
  }

  std::filesystem::path applications() const { return home.path() / ".local/share/applications"; }

  // Declared before the guards, so HOME points at the directory only while it exists, because
  // members are destroyed in reverse order.
  TempDir home;
  EnvGuard home_env{"HOME", home.path().string()};
  EnvGuard data_env{"XDG_DATA_HOME", std::nullopt};
  EnvGuard config_env{"XDG_CONFIG_HOME", std::nullopt};
};

TEST_F(DeepLinkTest, RegistrationMakesTheEntryTheSchemeHandler) {
  wv::DeepLinks links(options("/opt/Example App/example"));
  auto registered = links.register_scheme("testscheme");
  ASSERT_TRUE(registered.has_value()) << registered.error();

  auto entry = applications() / "example-handler.desktop";
  std::string text = read_file(entry);
  // The surrounding newlines make each check match a whole line rather than a fragment.
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/testscheme;\n"), std::string::npos) << text;
  // The program path holds a space, so it is quoted, and %u passes the link.
  EXPECT_NE(text.find("\nExec=\"/opt/Example App/example\" %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nName=Example App\n"), std::string::npos) << text;

  // xdg-mime reads the default back from the files it wrote, and the cache line shows that
  // update-desktop-database ran.
  auto query = run({"xdg-mime", "query", "default", "x-scheme-handler/testscheme"});
  EXPECT_EQ(query.out, "example-handler.desktop\n") << query.err;
  EXPECT_NE(read_file(applications() / "mimeinfo.cache")
                .find("x-scheme-handler/testscheme=example-handler.desktop;"),
            std::string::npos);

  // A second scheme joins the same entry; the first stays registered.
  ASSERT_TRUE(links.register_scheme("Other-Scheme").has_value());
  text = read_file(entry);
  // The new scheme is lowercased and appended after the first, so there is still one MimeType
  // line.
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/testscheme;x-scheme-handler/other-scheme;\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(run({"xdg-mime", "query", "default", "x-scheme-handler/other-scheme"}).out,
            "example-handler.desktop\n");
  EXPECT_EQ(run({"xdg-mime", "query", "default", "x-scheme-handler/testscheme"}).out,
            "example-handler.desktop\n");
  // Lookup ignores case, matching the lowercased registration.
  EXPECT_TRUE(links.is_registered("OTHER-scheme"));

  // Registration at the next start renews a removed entry.
  std::filesystem::remove(entry);
  // register_scheme writes the entry again even though the scheme is already registered.
  ASSERT_TRUE(links.register_scheme("testscheme").has_value());
  EXPECT_TRUE(std::filesystem::exists(entry));
}

// After one registration with the real helpers, a later start reads the files they wrote
// and leaves out the helpers whose work is there; whatever is missing or says otherwise
// brings its helper back.
TEST_F(DeepLinkTest, HelpersRunOnlyWhenTheFilesDontSaySoAlready) {
  using Runs = std::vector<wv::DeepLinks::HelperRun>;
  // These are the two helper runs prepare_registration may ask for, compared element by element
  // with what it returns.
  const wv::DeepLinks::HelperRun xdg_mime = {"xdg-mime", "default", "example-handler.desktop",
                                             "x-scheme-handler/testscheme"};
  const wv::DeepLinks::HelperRun database = {"update-desktop-database", applications().string()};
  auto mimeapps = home.path() / ".config/mimeapps.list";
  auto cache = applications() / "mimeinfo.cache";
  auto entry = applications() / "example-handler.desktop";
  // Each case changes one thing after a full registration and names the helper runs
  // prepare_registration must then ask for; for example, a default list naming this entry first
  // needs nothing, while the same entry listed second needs xdg-mime again.
  struct Case {
    const char* name;
    std::function<void()> change;
    Runs want;
  } cases[] =
      {
          {"as the helpers left them", [] {}, {}},
          {"another application is the default",
           [&] {
             std::ofstream(mimeapps)
                 << "[Default Applications]\nx-scheme-handler/testscheme=other.desktop\n";
           },
           {xdg_mime}},
          {"the entry comes second",
           [&] {
             std::ofstream(mimeapps) << "[Default "
                                        "Applications]\nx-scheme-handler/"
                                        "testscheme=other.desktop;example-handler.desktop;\n";
           },
           {xdg_mime}},
          {"named in another group only",
           [&] {
             std::ofstream(mimeapps)
                 << "[Added Associations]\nx-scheme-handler/testscheme=example-handler.desktop;\n";
           },
           {xdg_mime}},
          {"first default with a list and CRLF lines",
           [&] {
             std::ofstream(mimeapps)
                 << "[Default Applications]\r\ntext/plain=a.desktop\r\n"
                    "x-scheme-handler/testscheme=example-handler.desktop;b.desktop;\r\n";
           },
           {}},
          {"no mimeapps.list", [&] { std::filesystem::remove(mimeapps); }, {xdg_mime}},
          {"no cache", [&] { std::filesystem::remove(cache); }, {database}},
          {"the cache lists another entry only",
           [&] {
             std::ofstream(cache) << "[MIME Cache]\nx-scheme-handler/testscheme=other.desktop;\n";
           },
           {database}},
          {"the entry was removed: rewritten, the helpers' files still hold",
           [&] { std::filesystem::remove(entry); },
           {}},
          {"neither file",
           [&] { std::filesystem::remove(mimeapps), std::filesystem::remove(cache); },
           {xdg_mime, database}},
      };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new DeepLinks and a full registration for every case, so the case's change is the only
    // difference prepare_registration sees.
    wv::DeepLinks links(options());
    ASSERT_TRUE(links.register_scheme("testscheme").has_value());
    c.change();
    // prepare_registration writes the entry itself but only returns the helper runs and leaves
    // running them to the caller.
    auto runs = links.prepare_registration("testscheme");
    ASSERT_TRUE(runs.has_value()) << runs.error();
    EXPECT_EQ(*runs, c.want);
    // Whatever the case removed, the entry names the scheme afterwards.
    EXPECT_NE(read_file(entry).find("MimeType=x-scheme-handler/testscheme;"), std::string::npos);
  }

  // A scheme added later is missing from the cache; the cache must list every scheme.
  wv::DeepLinks links(options());
  ASSERT_TRUE(links.register_scheme("testscheme").has_value());
  auto more = links.prepare_registration("second");
  ASSERT_TRUE(more.has_value());
  // The new scheme needs both its default and a cache rebuilt with it, with xdg-mime first.
  EXPECT_EQ(*more,
            (Runs{{"xdg-mime", "default", "example-handler.desktop", "x-scheme-handler/second"},
                  database}));
}

TEST_F(DeepLinkTest, AnUnchangedEntryIsNotWrittenAgain) {
  wv::DeepLinks links(options());
  ASSERT_TRUE(links.register_scheme("testscheme").has_value());
  auto entry = applications() / "example-handler.desktop";
  struct stat before {};
  ASSERT_EQ(stat(entry.c_str(), &before), 0);
  ASSERT_TRUE(links.prepare_registration("testscheme").has_value());
  struct stat after {};
  ASSERT_EQ(stat(entry.c_str(), &after), 0);
  // An unchanged inode shows the file was left in place rather than replaced by a new one.
  EXPECT_EQ(after.st_ino, before.st_ino) << "the entry was replaced";

  // A stale entry (an older install elsewhere) is replaced.
  std::ofstream(entry) << "[Desktop Entry]\nExec=/old/place %u\n";
  ASSERT_TRUE(links.prepare_registration("testscheme").has_value());
  // This program path has no space, so Exec carries it unquoted.
  EXPECT_NE(read_file(entry).find("Exec=/usr/bin/example-app %u"), std::string::npos);
}

TEST_F(DeepLinkTest, XdgOpenStartsTheProgramWithTheLink) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "xdg-open follows scheme handlers only with a display";
  auto program = home.path() / "bin/handler";
  auto got = home.path() / "got.txt";
  // The handler writes each argument on a line of its own to got.txt, so a single line shows the
  // link arrived as one argument.
  write_script(program, "printf '%s\\n' \"$@\" > '" + got.string() + "'");
  wv::DeepLinks links(options(program.string()));
  ASSERT_TRUE(links.register_scheme("testscheme").has_value());

  // A shell would read the & and $HOME, so the file must show them literally.
  auto opened = run({"xdg-open", "testscheme://today/x?a=1&b=$HOME"});
  EXPECT_EQ(opened.status, 0) << opened.err;
  // xdg-open can return before the handler has run, so the test waits up to five seconds for the
  // file.
  ASSERT_TRUE(facility_test::pump_until([&] { return std::filesystem::exists(got); }, 5s));
  EXPECT_EQ(read_file(got), "testscheme://today/x?a=1&b=$HOME\n");
}

TEST_F(DeepLinkTest, HelperFailuresAreErrorValues) {
  TempDir bin;
  // PATH holds only this empty directory, so no helper can be found until scripts are written into
  // it.
  EnvGuard path_env{"PATH", bin.path().string()};
  wv::DeepLinks links(options());

  // No xdg-mime at all.
  auto missing = links.register_scheme("testscheme");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("xdg-mime"), std::string::npos) << missing.error();

  // xdg-mime fails with a message.
  write_script(bin.path() / "xdg-mime", "echo 'no mimeapps for you' >&2; exit 3");
  auto failed = links.register_scheme("testscheme");
  ASSERT_FALSE(failed.has_value());
  // The error carries both the exit status and the helper's standard error.
  EXPECT_NE(failed.error().find("status 3"), std::string::npos) << failed.error();
  EXPECT_NE(failed.error().find("no mimeapps for you"), std::string::npos) << failed.error();

  // xdg-mime succeeds, update-desktop-database hangs: the wait ends at the limit.
  write_script(bin.path() / "xdg-mime", "exit 0");
  // exec replaces the shell with sleep, so the helper's own process is the one that hangs.
  write_script(bin.path() / "update-desktop-database", "exec /bin/sleep 600");
  auto slow_options = options();
  // A 300 ms limit against a 600 s sleep, and only this instance gets the short limit.
  slow_options.helper_time_limit = 300ms;
  wv::DeepLinks slow(slow_options);
  auto hung = slow.register_scheme("testscheme");
  ASSERT_FALSE(hung.has_value());
  EXPECT_NE(hung.error().find("update-desktop-database did not finish"), std::string::npos)
      << hung.error();

  // Arguments reach the helpers as they are, with no shell in between.
  auto args_file = home.path() / "args.txt";
  // Each argument is written followed by a bar, so split or joined arguments show in the file.
  write_script(bin.path() / "xdg-mime", "printf '%s|' \"$@\" > '" + args_file.string() + "'");
  write_script(bin.path() / "update-desktop-database", "exit 0");
  // This uses links with its default time limit, now that both helpers exit at once.
  ASSERT_TRUE(links.register_scheme("testscheme").has_value());
  EXPECT_EQ(read_file(args_file), "default|example-handler.desktop|x-scheme-handler/testscheme|");
}

// The helpers get standard input, output and error alone: none of the program's
// connections or files, whatever their close-on-exec flag.
TEST_F(DeepLinkTest, HelpersInheritNoOtherDescriptor) {
  TempDir bin;
  EnvGuard path_env{"PATH", bin.path().string()};
  auto listing = home.path() / "fds";
  // xdg-mime is replaced by a script that lists its open descriptors, one per line, into listing.
  write_script(bin.path() / "xdg-mime", "exec /usr/bin/python3 '" LUMRA_SOURCE_DIR
                                        "/tests/support/list_fds.py' '" +
                                            listing.string() + "'");
  write_script(bin.path() / "update-desktop-database", "exit 0");
  // What a library may hold open without close-on-exec: a file and a socket.
  int file = open("/dev/null", O_RDONLY);
  // Neither the file nor the socket has its close-on-exec flag set, so a plain exec would hand
  // both to the helper.
  int connection = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(connection, 0);
  wv::DeepLinks links(options());
  auto registered = links.register_scheme("testscheme");
  // Closed before the result is checked, so a failed assertion doesn't leave them open.
  close(file);
  close(connection);
  ASSERT_TRUE(registered.has_value()) << registered.error();

  std::istringstream lines(read_file(listing));
  std::string line;
  int listed = 0;
  while (std::getline(lines, line)) {
    ++listed;
    // Each listed descriptor must be below 3, meaning standard input, output or error.
    EXPECT_LT(std::stoi(line), 3) << line;
  }
  // Without this check, an empty listing would pass the loop unchecked.
  EXPECT_GT(listed, 0) << "the helper listed nothing";
}

TEST_F(DeepLinkTest, InvalidSchemesAndNamesWriteNothing) {
  wv::DeepLinks links(options());
  // Each one is refused: an empty name, a space, a leading digit, a slash, a semicolon that
  // separates MimeType entries and a newline that would end the entry line.
  for (const char* scheme : {"", "a b", "1abc", "x/y", "tes;t", "x\ny"}) {
    EXPECT_FALSE(links.register_scheme(scheme).has_value()) << scheme;
  }
  auto bad_name = options();
  // A desktop file name leading out of the applications directory is refused as well.
  bad_name.desktop_file_name = "../escape.desktop";
  EXPECT_FALSE(wv::DeepLinks(bad_name).register_scheme("testscheme").has_value());
  // Nothing was written, since the applications directory was never even created.
  EXPECT_FALSE(std::filesystem::exists(applications()));
}

}  // namespace
