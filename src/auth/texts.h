// The texts that the account and session code gives the pages and the browser.
#pragma once

namespace lumra::auth::text {

// Sign-in.
inline constexpr char kNoConnection[] = "ما في اتصال بسيرفر لومرا";
// The server texts that follow are the sign-in results shown to the user; the return texts spell
// out the loopback addresses in full.
inline constexpr char kNotUnderstood[] = "رد السيرفر غير مفهوم";
inline constexpr char kCodeExpired[] = "رمز الدخول ما عاد صالح";
inline constexpr char kProvidersOff[] = "دخول Google أو Apple مو مفعّل على الخادم";
// The port 47623 and both loopback addresses are written into this text, as they are in
// kNoCodeReturned, kPortNotReady, kPortBusy and kPortNotOpened, so a change of port means editing
// each of them.
inline constexpr char kReturnRefused[] =
    "السيرفر رفض الرجوع إلى منفذ 47623. تأكد إن LUMRA_OAUTH_REDIRECTS فيه "
    "http://127.0.0.1:47623 أو http://localhost:47623.";
inline constexpr char kStartFailed[] = "تعذر بدء الدخول";
inline constexpr char kNoCodeReturned[] =
    "ما رجع رمز الدخول. الخادم لازم يسمح برجوع http://127.0.0.1:47623 أو صفحة "
    "lumra://auth/callback";
inline constexpr char kEmptyCode[] = "ما رجع رمز الدخول";
inline constexpr char kSessionNotKept[] = "تعذر حفظ الجلسة";
inline constexpr char kMirrorNotReset[] = "تعذر تهيئة البيانات";
inline constexpr char kFinishFailed[] = "تعذر إنهاء الدخول";

// The loopback listener: its port, and the page every request gets.
inline constexpr char kPortNotReady[] = "ما قدرنا نجهّز منفذ الدخول 47623.";
inline constexpr char kPortBusy[] =
    "منفذ الدخول 47623 مشغول. سكّر نسخة لومرا الثانية أو أي برنامج يستخدم هالمنفذ، وحاول "
    "مرة ثانية.";
inline constexpr char kPortNotOpened[] = "ما قدرنا نفتح منفذ الدخول 47623 على هذا الجهاز.";
inline constexpr char kSignedInPage[] = "تم الدخول. تقدر تقفل الصفحة وترجع للومرا.";
inline constexpr char kWaitingPage[] = "بانتظار إكمال الدخول.";

// The stored session.
inline constexpr char kSaveFailed[] = "ما قدرنا نحفظ الجلسة في سلسلة المفاتيح ولا في ملف محلي";
inline constexpr char kSessionFileDamaged[] = "ملف الجلسة تالف";
// kSealFailed, kBadKey and kOpenFailed belong to the session file's cipher: sealing, the key, and
// opening.
inline constexpr char kSealFailed[] = "تعذر تشفير الجلسة";
inline constexpr char kBadKey[] = "مفتاح التشفير غير صالح";
inline constexpr char kOpenFailed[] = "ما قدرنا نفك تشفير الجلسة";

}  // namespace lumra::auth::text
