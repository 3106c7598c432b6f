// The labels of the program's windows and the texts the application shell shows.
#pragma once

#include <string>
#include <string_view>

#include "config/build_config.h"

namespace lumra::app {

// Window labels; the capabilities in permissions/ grant commands to the same labels.
inline constexpr char kMainWindow[] = "main";
inline constexpr char kGlanceWindow[] = "glance";
inline constexpr char kMiniWindow[] = "mini";

namespace text {

// The product's name as the user sees it: the main window's and the tray's title, and the
// title of a notification that has none of its own.
inline constexpr const char* kProductName = build::kDisplayName;

// The widgets' names, in their window titles and in the tray menu.
inline constexpr char kGlance[] = "لمحة اليوم";
inline constexpr char kMini[] = "نافذة مصغّرة";

// The tray menu's other entries.
inline constexpr char kQuickAddEntry[] = "مهمة جديدة";
inline constexpr char kMiniEntry[] = "نافذة مصغّرة فوق النوافذ";
inline constexpr char kTodayEntry[] = "اليوم";
inline constexpr char kVisionEntry[] = "لوحة الرؤية";
inline constexpr char kAutostartEntry[] = "يشتغل مع تشغيل الجهاز";

// The notice at the first close of the main window.
inline constexpr char kStillRunningBody[] =
    "بيذكّرك بمهامك من هنا. افتحه من الأيقونة أو Ctrl+Shift+Space";
// The notice before the restart into an installed update.
inline constexpr char kUpdateInstalled[] = "نزل التحديث. بنعيد فتح التطبيق.";

// Errors of open_app.
inline constexpr char kWindowNotOpen[] = "النافذة مو مفتوحة";
inline constexpr char kBadAppAddress[] = "رابط التطبيق غير صالح";

// The texts that carry the product's name.
inline std::string widget_title(std::string_view widget) {
  return std::string(kProductName) + " · " + std::string(widget);
}
inline std::string open_entry() {
  return std::string("افتح ") + kProductName;
}
inline std::string quit_entry() {
  return std::string("اقفل ") + kProductName;
}
inline std::string still_running_title() {
  return std::string(kProductName) + " شغّال";
}

}  // namespace text
}  // namespace lumra::app
