// Which return address the browser may be sent to, from how the binds of the loopback
// listener went.
#include <cerrno>

#include <gtest/gtest.h>

#include "auth/loopback.h"

namespace lumra::auth {
namespace {

const std::string kBusy =
    "منفذ الدخول 47623 مشغول. سكّر نسخة لومرا الثانية أو أي برنامج يستخدم هالمنفذ، وحاول "
    "مرة ثانية.";
const std::string kNotOpened = "ما قدرنا نفتح منفذ الدخول 47623 على هذا الجهاز.";

TEST(ReturnHost, OnlyAnAddressThatIsOursOrMissing) {
  const LoopbackBind bound{true, 0};
  const LoopbackBind in_use{false, EADDRINUSE};
  const LoopbackBind unavailable{false, EADDRNOTAVAIL};
  const LoopbackBind no_ipv6{false, EAFNOSUPPORT};
  const LoopbackBind denied{false, EACCES};
  struct Case {
    const char* name;
    ReturnHost host;
    LoopbackBind ipv4, ipv6;
    std::string refusal;  // empty: the browser may go there
  } cases[] = {
      {"both ours, 127.0.0.1", ReturnHost::Ipv4Loopback, bound, bound, ""},
      {"both ours, localhost", ReturnHost::Localhost, bound, bound, ""},
      {"127.0.0.1 taken, 127.0.0.1", ReturnHost::Ipv4Loopback, in_use, bound, kBusy},
      {"127.0.0.1 taken, localhost", ReturnHost::Localhost, in_use, bound, kBusy},
      {"127.0.0.1 not bindable, 127.0.0.1", ReturnHost::Ipv4Loopback, unavailable, bound,
       kNotOpened},
      {"127.0.0.1 denied, localhost", ReturnHost::Localhost, denied, bound, kNotOpened},
      {"::1 taken, 127.0.0.1", ReturnHost::Ipv4Loopback, bound, in_use, ""},
      {"::1 taken, localhost", ReturnHost::Localhost, bound, in_use, kBusy},
      {"no ::1 here, localhost", ReturnHost::Localhost, bound, unavailable, ""},
      {"no IPv6 here, localhost", ReturnHost::Localhost, bound, no_ipv6, ""},
      {"::1 denied, localhost", ReturnHost::Localhost, bound, denied, ""},
  };
  for (const Case& c : cases) {
    auto checked = check_return_host(c.host, c.ipv4, c.ipv6);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), c.refusal) << c.name;
    }
  }
}

}  // namespace
}  // namespace lumra::auth
