// A private link between the application and the page module of one page: messages framed
// over a connected Unix stream socket, read and written without ever blocking, by the main
// loop of the thread that made the link. Both ends use it, each in its own process.
//
// A message travels as its length (4 bytes, little-endian) and its bytes. A length beyond
// kMaxMessage closes the link: only a broken peer sends one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <glib.h>

namespace wv::page_module {

inline constexpr std::size_t kMaxMessage = std::size_t{256} << 20;

class Link {
 public:
  using OnMessage = std::function<void(std::string_view message)>;
  using OnClosed = std::function<void()>;

  // Takes `fd`, which it makes non-blocking. Messages reach `on_message` in the order sent,
  // each valid until the handler returns or destroys the link; `on_closed` runs once, when
  // the peer has gone or broke the framing. Either may destroy the link.
  Link(int fd, OnMessage on_message, OnClosed on_closed);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Queues a message; what the socket does not take at once goes when it can. False, and
  // nothing sent, for a message longer than kMaxMessage or once the link has closed.
  bool send(std::string_view message);
  bool is_open() const { return fd_ >= 0; }

 private:
  static gboolean dispatch(GSource* source, GSourceFunc, gpointer);
  bool read_ready();
  bool write_queued();
  void watch_room(bool watch);
  void close();

  int fd_;
  GSource* source_ = nullptr;
  gpointer tag_ = nullptr;
  std::shared_ptr<OnMessage> on_message_;  // held by a reader too: a handler may end the link
  OnClosed on_closed_;
  std::string in_;  // the start of a message not whole yet
  std::string out_;
  std::size_t out_at_ = 0;  // start of what the socket has not taken yet
  bool watching_room_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The messages of the link, each starting with its kind. A document is numbered by the module
// as it starts in the page's top frame (1, 2, ...); calls and events name the document they
// belong to, so that neither side lets one document stand in for another.
//   call    (module to application): id (8 bytes), document (8), top frame (1), URL length (4),
//           URL, call text
//   answer  (application to module): id (8 bytes), "v<JSON>" or "e<error message>"
//   event   (application to module): document (8), name length (4), name, the JSON of the
//           payload
//   new document (module to application): document (8); the page's calls before it will get
//           no answer from the page, which has answered them itself
inline constexpr char kCall = 'c';
inline constexpr char kAnswer = 'a';
inline constexpr char kEvent = 'e';
inline constexpr char kNewDocument = 'd';

struct CallFields {
  std::uint64_t id = 0;
  std::uint64_t document = 0;
  bool top = false;
  std::string_view url;
  std::string_view text;
};
struct AnswerFields {
  std::uint64_t id = 0;
  std::string_view text;
};
struct EventFields {
  std::uint64_t document = 0;
  std::string_view name;
  std::string_view payload;
};

std::string write_call(const CallFields& call);
std::string write_answer(std::uint64_t id, char kind, std::string_view body);
std::string write_event(std::uint64_t document, std::string_view name, std::string_view payload);
std::string write_new_document(std::uint64_t document);
// Each fails (false) on a message of another kind or one cut short.
bool read_call(std::string_view message, CallFields& out);
bool read_answer(std::string_view message, AnswerFields& out);
bool read_event(std::string_view message, EventFields& out);
bool read_new_document(std::string_view message, std::uint64_t& document);

}  // namespace wv::page_module
