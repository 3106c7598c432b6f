// Desktop entries written with outside texts (the program's path, its arguments, the
// entry's name): the input holds the name, the program path and the arguments, separated
// by 0 bytes. Both the autostart entry and the link handler's entry must load as key files
// with exactly their own keys, and give back the same name and, as a desktop reads the
// Exec key (key-file unescaping, the shell's quoting rules, "%%" for "%"), the same
// argument list. Texts that are not UTF-8 are refused.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>

#include "facilities/autostart.h"
#include "facilities/deep_link.h"

namespace {

struct Entry {
  std::set<std::string> keys;
  std::string name;
  std::vector<std::string> exec;  // "%%" read as "%"
};

Entry read_entry(const std::string& text) {
  GKeyFile* file = g_key_file_new();
  if (!g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr))
    __builtin_trap();
  gchar** groups = g_key_file_get_groups(file, nullptr);
  if (groups[0] == nullptr || std::string_view(groups[0]) != "Desktop Entry" ||
      groups[1] != nullptr)
    __builtin_trap();
  g_strfreev(groups);
  Entry entry;
  gchar** keys = g_key_file_get_keys(file, "Desktop Entry", nullptr, nullptr);
  for (gchar** k = keys; *k; ++k) entry.keys.insert(*k);
  g_strfreev(keys);
  gchar* name = g_key_file_get_string(file, "Desktop Entry", "Name", nullptr);
  gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
  g_key_file_free(file);
  if (name == nullptr || exec == nullptr) __builtin_trap();
  entry.name = name;
  g_free(name);
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(exec, nullptr, &argv, nullptr)) __builtin_trap();
  g_free(exec);
  for (gchar** a = argv; *a; ++a) {
    std::string arg = *a;
    for (auto p = arg.find("%%"); p != std::string::npos; p = arg.find("%%", p + 1))
      arg.erase(p, 1);
    entry.exec.push_back(arg);
  }
  g_strfreev(argv);
  return entry;
}

bool utf8(const std::string& text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  while (true) {
    std::size_t end = input.find('\0');
    parts.emplace_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  if (parts.size() < 2) return 0;
  const std::string& name = parts[0];
  const std::string& program = parts[1];
  // Key-file readers drop the white space that begins a value, and the format has an
  // escape only for the space among the blanks that nothing else escapes.
  for (const std::string* value : {&name, &program})
    if (value->starts_with('\v') || value->starts_with('\f')) return 0;
  std::vector<std::string> args(parts.begin() + 2, parts.end());
  bool all_utf8 = utf8(name) && utf8(program);
  for (const auto& a : args) all_utf8 = all_utf8 && utf8(a);

  wv::Autostart autostart({name, program, args});
  auto text = autostart.entry_text();
  if (text.has_value() != all_utf8) __builtin_trap();
  if (text) {
    Entry entry = read_entry(*text);
    if (entry.keys !=
        std::set<std::string>{"Type", "Version", "Name", "Exec", "Terminal", "StartupNotify"})
      __builtin_trap();
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    if (entry.name != name || entry.exec != argv) __builtin_trap();
  }

  wv::DeepLinkOptions options;
  options.schemes = {"lumra"};
  options.desktop_file_name = "handler.desktop";
  options.app_name = name;
  options.program = program;
  wv::DeepLinks links(options);
  auto handler = links.entry_text();
  if (handler.has_value() != (utf8(name) && utf8(program))) __builtin_trap();
  if (handler) {
    Entry entry = read_entry(*handler);
    if (entry.keys !=
        std::set<std::string>{"Type", "Name", "Exec", "Terminal", "NoDisplay", "MimeType"})
      __builtin_trap();
    if (entry.name != name || entry.exec != std::vector<std::string>{program, "%u"})
      __builtin_trap();
  }
  return 0;
}
