// Desktop-entry quoting, the second-launch rule of the deep-link facility, URL
// normalisation, accelerator texts and the numbers of the window-state file.
#include <gdk/gdk.h>
#include <glib.h>
#include <gtest/gtest.h>

#include "facilities/deep_link.h"
#include "facilities/tray.h"
#include "facilities/window_state.h"
#include "facilities/xdg.h"

namespace {

// What a desktop does with an Exec value: the key-file unescaping, the quoting rules
// (those of the shell's double quotes) and "%%" as a literal percent sign.
std::vector<std::string> desktop_argv(const std::string& exec_value) {
  GKeyFile* file = g_key_file_new();
  // The value is loaded through a one-entry key file so that GLib's own escape rules are applied
  // to it.
  std::string text = "[Desktop Entry]\nExec=" + exec_value + "\n";
  EXPECT_TRUE(g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr));
  // The returned string is a separate allocation, so the key file can be freed before it is used;
  // it is freed on both exits below.
  char* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
  g_key_file_free(file);
  std::vector<std::string> out;
  char** argv = nullptr;
  GError* error = nullptr;
  // g_shell_parse_argv applies the double-quote rules; on failure the error is reported and an
  // empty vector returned, which no case expects, so the comparison fails as well.
  if (exec == nullptr || !g_shell_parse_argv(exec, nullptr, &argv, &error)) {
    ADD_FAILURE() << "unparsable Exec " << exec_value << ": " << (error ? error->message : "");
    if (error) g_error_free(error);
    g_free(exec);
    return out;
  }
  for (char** a = argv; *a; ++a) {
    std::string arg = *a;
    // Each "%%" loses one sign and the search resumes just past it: "%%%%" becomes "%%%" at p = 0,
    // then the next match at 1 leaves "%%", two literal percent signs.
    for (size_t p = arg.find("%%"); p != std::string::npos; p = arg.find("%%", p + 1)) {
      arg.erase(p, 1);
    }
    out.push_back(arg);
  }
  g_strfreev(argv);
  g_free(exec);
  return out;
}

// Plain words stay bare. An empty string, a space, a double quote, $, backtick or backslash brings
// double quotes, and the last four are also escaped with a backslash; a single quote and ;|& only
// need the quotes. A percent sign is doubled whether or not quoting happens, and non-ASCII text is
// left as it is.
TEST(ExecQuoting, ArgumentsAreQuotedOnlyWhenNeeded) {
  struct Case {
    const char* arg;
    const char* quoted;
  } cases[] = {
      {"/usr/bin/app", "/usr/bin/app"},
      {"--hidden", "--hidden"},
      {"", "\"\""},
      {"/opt/My App/app", "\"/opt/My App/app\""},
      {"a\"b", "\"a\\\"b\""},
      {"cost$HOME", "\"cost\\$HOME\""},
      {"back`tick`", "\"back\\`tick\\`\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"50%", "50%%"},
      {"it's", "\"it's\""},
      {"a;b|c&d", "\"a;b|c&d\""},
      {"ملف", "ملف"},
  };
  for (const auto& c : cases) EXPECT_EQ(wv::xdg::quote_exec_arg(c.arg), c.quoted) << c.arg;
}

TEST(ExecQuoting, DesktopReadsBackTheSameArguments) {
  std::vector<std::vector<std::string>> argvs = {
      {"/usr/bin/app", "--hidden"},
      {"/opt/My App/bin/app", "--flag=a b", ""},
      {"/x/a\"b$c`d\\e", "100%", "tab\there", "new\nline", "~home", "*glob?"},
      {"/usr/bin/تطبيق", "--مخفي"},
  };
  for (const auto& argv : argvs) {
    auto value = wv::xdg::exec_value(argv);
    ASSERT_TRUE(value.has_value());
    // A raw line feed would end the Exec line in the file, so a newline inside an argument has to
    // appear escaped.
    EXPECT_EQ(value->find('\n'), std::string::npos) << "raw newline in " << *value;
    // Round trip: the arguments read back by the desktop's rules must equal those written,
    // including the empty argument, tab, newline, tilde and glob characters.
    EXPECT_EQ(desktop_argv(*value), argv) << *value;
  }
  // Field codes follow the quoted program unquoted.
  EXPECT_EQ(wv::xdg::exec_value({"/opt/My App/app"}, "%u").value(), "\"/opt/My App/app\" %u");
  // Text that is not valid UTF-8 and an empty argument list both give no value.
  EXPECT_FALSE(wv::xdg::exec_value({"/bad/\xff"}).has_value());
  EXPECT_FALSE(wv::xdg::exec_value({}).has_value());
}

// The values cover leading and trailing spaces, backslashes, tab, line feed, carriage return and a
// literal backslash-s, which would read back differently if written unescaped, plus plain and
// non-ASCII text.
TEST(DesktopEntryValues, KeyFileReadersGetTheSameText) {
  for (const char* value :
       {"Lumra", " Lumra", "  two", "a\\b", "tab\tx", "new\nline\r", "trailing ", "\\s", "لومرا"}) {
    std::string text = "[Desktop Entry]\nName=" + wv::xdg::escape_value(value) + "\n";
    GKeyFile* file = g_key_file_new();
    ASSERT_TRUE(
        g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr));
    char* read = g_key_file_get_string(file, "Desktop Entry", "Name", nullptr);
    EXPECT_STREQ(read, value) << text;
    g_free(read);
    g_key_file_free(file);
  }
}

// Size and position are checked apart: a bad number drops only the pair it belongs to, and width
// and height then read as 0, while the other pair is kept.
TEST(WindowStateFile, NumbersOutsideTheBoundsAreNotApplied) {
  struct Case {
    const char* entry;
    std::pair<int, int> size;
    std::optional<std::pair<int, int>> position;
  } cases[] = {
      {R"({"width":440,"height":900,"x":-1000000,"y":1000000})", {440, 900}, {{-1000000, 1000000}}},
      // Beyond the signed 64-bit range a number is read as unsigned; it must not wrap round.
      {R"({"width":440,"height":900,"x":18446744073709551615,"y":5})", {440, 900}, std::nullopt},
      {R"({"width":18446744073709551615,"height":900,"x":1,"y":2})", {0, 0}, {{1, 2}}},
      {R"({"width":1000001,"height":900,"x":1e3,"y":2})", {0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    // from_json still succeeds for every case; only the out-of-range parts are left unset. In the
    // last case a width of 1000001 is refused although it fits in int, and x written as 1e3 is
    // refused as a floating-point number although its value is whole.
    auto g = wv::WindowGeometry::from_json(nlohmann::json::parse(c.entry));
    ASSERT_TRUE(g.has_value()) << c.entry;
    EXPECT_EQ(std::pair(g->width, g->height), c.size) << c.entry;
    EXPECT_EQ(g->position, c.position) << c.entry;
  }
  // The state file's top level must be a JSON object, and text that does not parse gives no value
  // either.
  EXPECT_FALSE(wv::parse_window_state("[]").has_value());
  EXPECT_FALSE(wv::parse_window_state("{").has_value());
}

// Links are read as the URL Standard reads them, the same reading as everywhere else.
TEST(UrlNormalizer, DefaultGivesTheUrlStandardSerialisation) {
  // The normaliser of default-constructed options is the one under test. The cases show the scheme
  // lowercased while the rest keeps its case, a space percent-encoded, a bad percent escape left
  // as written, and text with no scheme or with a port above 65535 refused.
  const wv::UrlNormalizer normalize = wv::DeepLinkOptions{}.normalizer;
  struct Case {
    const char* text;
    std::optional<std::string> url;
  } cases[] = {
      {"lumen://today", "lumen://today"},
      {"lumen://mini/", "lumen://mini/"},
      {"LUMEN://Today", "lumen://Today"},
      {"lumen://", "lumen://"},
      {"lumen:", "lumen:"},
      {"lumen://h/a b", "lumen://h/a%20b"},
      {"not a url", std::nullopt},
      {"/just/a/path", std::nullopt},
      {"--hidden", std::nullopt},
      {"", std::nullopt},
      {"lumen://x/%zz", "lumen://x/%zz"},
      {"lumen://h:99999/", std::nullopt},
      // Bytes that are not UTF-8 are read as U+FFFD, as a browser reads them.
      {"lumen://bad\xff", "lumen://bad%EF%BF%BD"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize(c.text), c.url) << c.text;
  // The length is given so the embedded NUL stays in the string, where a literal alone would stop
  // at it; such input is refused.
  EXPECT_EQ(normalize(std::string("lumen://a\0b", 11)), std::nullopt);
  EXPECT_EQ(wv::url_scheme("lumen://x"), "lumen");
}

// The first startup argument stands for the program path. Scheme names match without regard to
// case, so "Other" registers "other".
wv::DeepLinkOptions link_options(std::vector<std::string> startup) {
  wv::DeepLinkOptions o;
  o.schemes = {"lumen", "Other"};
  o.desktop_file_name = "x.desktop";
  o.program = "/usr/bin/x";
  o.startup_args = std::move(startup);
  return o;
}

// A second launch yields a link only when the argument list is exactly the program path followed
// by one text that normalises to a registered scheme; a flag beside it, a second link, or a link
// in place of the program path is refused.
TEST(SecondLaunch, OnlyOneLinkOfARegisteredSchemeIsTaken) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> link;
  } cases[] = {
      {{"/usr/bin/x", "lumen://today"}, "lumen://today"},
      {{"/usr/bin/x", "lumen://mini/"}, "lumen://mini/"},
      {{"/usr/bin/x", "LUMEN://today"}, "lumen://today"},
      {{"/usr/bin/x", "other://a"}, "other://a"},
      {{"/usr/bin/x", "https://example.com/"}, std::nullopt},
      {{"/usr/bin/x", "lumen"}, std::nullopt},
      {{"/usr/bin/x", "--hidden"}, std::nullopt},
      {{"/usr/bin/x"}, std::nullopt},
      {{}, std::nullopt},
      {{"lumen://today"}, std::nullopt},
      {{"/usr/bin/x", "lumen://a", "lumen://b"}, std::nullopt},
      {{"/usr/bin/x", "--hidden", "lumen://a"}, std::nullopt},
      {{"/usr/bin/x", "lumen://bad\xff"}, "lumen://bad%EF%BF%BD"},
  };
  for (const auto& c : cases) {
    // A fresh object per case starts with no current link, since its startup arguments hold only
    // the program path.
    wv::DeepLinks links(link_options({"/usr/bin/x"}));
    EXPECT_EQ(links.handle_second_launch(c.argv), c.link) << ::testing::PrintToString(c.argv);
    // get_current returns the list of current links, or no value when there are none.
    auto current = links.get_current();
    if (c.link) {
      EXPECT_EQ(current, std::vector<std::string>{*c.link});
    } else {
      EXPECT_EQ(current, std::nullopt) << "a refused launch must not change the current link";
    }
  }
}

// Start links are the startup arguments after the program path that read as URLs of a registered
// scheme, in order; flags and links of other schemes are skipped.
TEST(SecondLaunch, LaterLinkReplacesTheStartLinks) {
  wv::DeepLinks links(
      link_options({"/usr/bin/x", "lumen://one", "--hidden", "https://a/", "lumen://two"}));
  EXPECT_EQ(links.get_current(), (std::vector<std::string>{"lumen://one", "lumen://two"}));
  // A refused launch keeps them.
  EXPECT_EQ(links.handle_second_launch({"/usr/bin/x", "lumen://a", "lumen://b"}), std::nullopt);
  EXPECT_EQ(links.get_current(), (std::vector<std::string>{"lumen://one", "lumen://two"}));
  // An accepted launch replaces the whole list with its single link.
  EXPECT_EQ(links.handle_second_launch({"/usr/bin/x", "lumen://three"}), "lumen://three");
  EXPECT_EQ(links.get_current(), std::vector<std::string>{"lumen://three"});

  // The program path itself is never a start link.
  wv::DeepLinks path_only(link_options({"lumen://looks-like-a-link"}));
  EXPECT_EQ(path_only.get_current(), std::nullopt);
}

TEST(SecondLaunch, SchemesComeFromSettingsAndRegistration) {
  auto options = link_options({"/usr/bin/x"});
  // A scheme name that is not valid is dropped when the object is built, and lookups of the others
  // ignore case.
  options.schemes = {"bad scheme", "lumen"};
  wv::DeepLinks links(options);
  EXPECT_TRUE(links.is_registered("lumen"));
  EXPECT_TRUE(links.is_registered("LUMEN"));
  EXPECT_FALSE(links.is_registered("bad scheme"));
  // A scheme that was never registered is refused even though the URL is well formed.
  EXPECT_EQ(links.handle_second_launch({"/usr/bin/x", "later://x"}), std::nullopt);

  // A custom normaliser decides what a URL is.
  options.normalizer = [](std::string_view s) -> std::optional<std::string> {
    if (s.starts_with("lumen:")) return "lumen:normalised";
    return std::nullopt;
  };
  wv::DeepLinks custom(options);
  EXPECT_EQ(custom.handle_second_launch({"/usr/bin/x", "lumen:anything"}), "lumen:normalised");
}

TEST(SecondLaunch, EventPayloadIsAnArrayOfTexts) {
  // The payload is a JSON array of the link texts, empty when there are none.
  EXPECT_EQ(wv::DeepLinks::new_url_payload({"lumen://today"}).dump(), R"(["lumen://today"])");
  EXPECT_EQ(wv::DeepLinks::new_url_payload({}).dump(), "[]");
}

// Modifier names match in any case; CmdOrCtrl and Ctrl both mean Control, Alt maps to
// GDK_MOD1_MASK, Enter to Return and Plus to the plus key, and a lone key needs no modifier.
TEST(Accelerators, TextsParseToKeyAndModifiers) {
  struct Case {
    const char* text;
    unsigned key;
    unsigned mods;
  } cases[] = {
      {"CmdOrCtrl+Shift+Space", GDK_KEY_space, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
      {"Ctrl+K", GDK_KEY_k, GDK_CONTROL_MASK},
      {"control+shift+k", GDK_KEY_k, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
      {"Alt+F4", GDK_KEY_F4, GDK_MOD1_MASK},
      {"Super+Enter", GDK_KEY_Return, GDK_SUPER_MASK},
      {"Shift+F12", GDK_KEY_F12, GDK_SHIFT_MASK},
      {"Ctrl+Plus", GDK_KEY_plus, GDK_CONTROL_MASK},
      {"Escape", GDK_KEY_Escape, 0},
      {"Ctrl+1", GDK_KEY_1, GDK_CONTROL_MASK},
  };
  for (const auto& c : cases) {
    auto parsed = wv::parse_accelerator(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->first, c.key) << c.text;
    EXPECT_EQ(parsed->second, c.mods) << c.text;
  }
  // Rejected: empty text, a missing or unknown key, a key before a modifier, and a name such as
  // F99 that is no key. "Ctrl++" is refused too, which is why the plus key is spelled Plus.
  for (const char* bad : {"", "Ctrl+", "Ctrl+Shift", "Ctrl++", "Ctrl+NoSuchKey", "K+Ctrl", "F99"}) {
    EXPECT_FALSE(wv::parse_accelerator(bad).has_value()) << bad;
  }
}

}  // namespace
