// The sign-in's loopback listener as a browser meets it: the two pages it answers with, byte
// for byte as it must send them, and sockets on its port (47623, on 127.0.0.1 or ::1).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace lumra::auth::testing {

inline const std::string kSignedInPage =
    "<!doctype html><html lang=\"ar\" dir=\"rtl\"><meta charset=\"utf-8\"><title>لومرا</title>"
    "<body style=\"font-family:sans-serif\"><p>تم الدخول. تقدر تقفل الصفحة وترجع للومرا.</p>"
    "</body></html>";
inline const std::string kWaitingPage =
    "<!doctype html><html lang=\"ar\" dir=\"rtl\"><meta charset=\"utf-8\"><title>لومرا</title>"
    "<body style=\"font-family:sans-serif\"><p>بانتظار إكمال الدخول.</p></body></html>";

// The listener's whole answer carrying one of the pages.
inline std::string loopback_reply(const std::string& page) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
}

inline constexpr uint16_t kLoopbackPort = 47623;

// The listener's address on IPv4 or IPv6.
struct LoopbackAddress {
  explicit LoopbackAddress(bool v6) : family(v6 ? AF_INET6 : AF_INET) {
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(kLoopbackPort);
      a->sin6_addr = in6addr_loopback;
      size = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_port = htons(kLoopbackPort);
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      size = sizeof *a;
    }
  }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }

  int family;
  sockaddr_storage storage{};
  socklen_t size = 0;
};

// A client socket connected to the port; -1 when the connection is refused.
inline int connect_to_listener(bool v6 = false) {
  LoopbackAddress address(v6);
  int fd = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, address.get(), address.size) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether anyone listens on the port.
inline bool listener_port_open(bool v6 = false) {
  int fd = connect_to_listener(v6);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

}  // namespace lumra::auth::testing
