// A tray icon with a menu through the application-indicator library
// (libayatana-appindicator3, else libappindicator3), loaded at run time: the icon is
// exported as a StatusNotifierItem, the menu over dbusmenu. Main thread only. Its parts, one
// job each, are under tray/ (tray/parts.h).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GDBusMessage GDBusMessage;

namespace wv {

struct TrayMenuEntry {
  enum class Kind { Item, Check, Separator };
  Kind kind = Kind::Item;
  std::string id;        // reported when the entry is chosen; unique; not used for separators
  std::string label;     // shown as is
  bool checked = false;  // initial state of a check entry
  bool enabled = true;
  // An accelerator shown next to the label, e.g. "CmdOrCtrl+Shift+Space"; display only.
  std::string accelerator;
};

// Straight RGBA pixels, row by row, 4 bytes per pixel.
struct TrayImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

struct TrayIconEvent {
  enum class Button { Left, Middle };
  Button button = Button::Left;
  // Released: the desktop reports a completed click.
  bool released = true;
  int x = 0, y = 0;  // screen position as reported by the desktop (may be 0)
};

struct TrayOptions {
  // Letters, digits, '-' and '_'; names the exported item and the icon directory.
  std::string id;
  TrayImage icon;
  // Shown by the desktop when the pointer rests on the icon (the item's title).
  std::string tooltip;
  // Text shown next to the icon, where the desktop shows one.
  std::optional<std::string> title;
  std::vector<TrayMenuEntry> menu;
  // Called with the entry id when a menu entry is chosen. A check entry has already
  // changed its state when this runs.
  std::function<void(const std::string& id)> on_menu;
  // Called when the desktop activates the icon itself (see Tray::create).
  std::function<void(const TrayIconEvent&)> on_icon;
  // The libraries tried in turn.
  std::vector<std::string> libraries{"libayatana-appindicator3.so.1", "libappindicator3.so.1"};
};

// Parses an accelerator text ("CmdOrCtrl+Shift+Space", "Alt+F4", "Ctrl+K") into a GDK key
// value and modifier mask. CmdOrCtrl, Ctrl and Control mean Control; Cmd, Super and Meta
// the Super key; Alt and Option Alt.
std::expected<std::pair<unsigned, unsigned>, std::string> parse_accelerator(std::string_view text);

// The icon event that a message arriving on the bus asks for: a method call of the
// StatusNotifierItem interface on the item's object path, Activate (a left click) or
// SecondaryActivate (a middle click), with the pointer position when the body carries one.
std::optional<TrayIconEvent> tray_activation(GDBusMessage* message, std::string_view item_path);

class Tray {
 public:
  // Loads the library, writes the icon into a private runtime directory
  // (<runtime dir>/<id>/, mode 0700), builds the menu and exports the item.
  //
  // Icon activation: the indicator library answers SecondaryActivate (a middle click in
  // most trays) and has no Activate method; a primary Activate call (a left click in trays
  // that ask the item first) is answered here and reported as a left-button release, and
  // SecondaryActivate as a middle-button release. Trays that open the menu on a left click
  // on their own report nothing.
  static std::expected<std::unique_ptr<Tray>, std::string> create(TrayOptions options);
  // Loads the indicator library ahead of create(), from any thread: loading it takes a
  // while, and create() then finds it loaded.
  static void preload(const std::vector<std::string>& libraries = TrayOptions{}.libraries);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  const std::string& id() const;
  // Sets the text next to the icon, or removes it.
  void set_title(const std::optional<std::string>& title);
  void set_tooltip(const std::string& tooltip);
  std::expected<void, std::string> set_icon(const TrayImage& icon);
  // Sets a check entry's state without reporting it as chosen.
  std::expected<void, std::string> set_checked(std::string_view id, bool checked);
  std::expected<bool, std::string> is_checked(std::string_view id) const;
  // The directory that holds the icon file.
  const std::filesystem::path& icon_dir() const;

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace wv
