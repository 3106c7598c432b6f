#include "web/detail/page_module/link.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace wv::page_module {
namespace {

// Below input events and timers (G_PRIORITY_DEFAULT) and above drawing: the user's input is
// handled first even while a page calls without pause.
constexpr int kPriority = G_PRIORITY_HIGH_IDLE + 10;
// Read at most this much per turn of the loop, so that a burst of calls is read in steps
// between which the loop serves the rest.
constexpr std::size_t kReadChunk = 64 * 1024;
// Outgoing messages that queue up past this (a burst of answers to a page that reads them
// slower than they come) leave a buffer that goes once it has been sent, rather than keeping
// the burst's size for the rest of the link's life.
constexpr std::size_t kKeptOutBuffer = 1024 * 1024;

struct LinkSource {
  GSource base;
  Link* link;
};

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
std::uint64_t get_le(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i)
    v |= std::uint64_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
  return v;
}

}  // namespace

Link::Link(int fd, OnMessage on_message, OnClosed on_closed)
    : fd_(fd),
      on_message_(std::make_shared<OnMessage>(std::move(on_message))),
      on_closed_(std::move(on_closed)) {
  static GSourceFuncs funcs = {nullptr, nullptr, &Link::dispatch, nullptr, nullptr, nullptr};
  int flags = fcntl(fd_, F_GETFL);
  if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  source_ = g_source_new(&funcs, sizeof(LinkSource));
  reinterpret_cast<LinkSource*>(source_)->link = this;
  g_source_set_priority(source_, kPriority);
  g_source_set_static_name(source_, "page link");
  tag_ =
      g_source_add_unix_fd(source_, fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
  g_source_attach(source_, g_main_context_get_thread_default());
}

Link::~Link() {
  *alive_ = false;
  on_closed_ = nullptr;
  close();
}

void Link::close() {
  if (source_) {
    g_source_destroy(source_);
    g_source_unref(source_);
    source_ = nullptr;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  in_.clear();
  out_.clear();
  out_at_ = 0;
}

bool Link::send(std::string_view message) {
  if (fd_ < 0 || message.size() > kMaxMessage) return false;
  bool idle = out_at_ == out_.size();
  put_u32(out_, static_cast<std::uint32_t>(message.size()));
  out_.append(message);
  // A socket that fails here is noticed by the source too, which then reports the close.
  if (idle) write_queued();
  return true;
}

// Writes what the socket takes now; watches for room if something is left. False once the
// socket has failed.
bool Link::write_queued() {
  while (out_at_ < out_.size()) {
    ssize_t n = ::send(fd_, out_.data() + out_at_, out_.size() - out_at_, MSG_NOSIGNAL);
    if (n > 0) {
      out_at_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      watch_room(true);
      return true;
    }
    return false;
  }
  if (out_.capacity() > kKeptOutBuffer)
    std::string().swap(out_);
  else
    out_.clear();
  out_at_ = 0;
  watch_room(false);
  return true;
}

// Changing what the source polls for wakes the loop: done only when it changes.
void Link::watch_room(bool watch) {
  if (watch == watching_room_) return;
  watching_room_ = watch;
  auto events = G_IO_IN | G_IO_HUP | G_IO_ERR | (watch ? G_IO_OUT : 0);
  g_source_modify_unix_fd(source_, tag_, static_cast<GIOCondition>(events));
}

// Reads what has arrived and hands on every whole message. False when the link must close:
// the peer has gone, the socket failed, or a message was too long.
bool Link::read_ready() {
  std::size_t had = in_.size();
  ssize_t n = 0;
  in_.resize_and_overwrite(had + kReadChunk, [&](char* data, std::size_t) {
    do n = ::recv(fd_, data + had, kReadChunk, 0);
    while (n < 0 && errno == EINTR);
    return had + (n > 0 ? static_cast<std::size_t>(n) : 0);
  });
  if (n == 0) return false;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;

  std::weak_ptr<bool> alive = alive_;
  std::shared_ptr<OnMessage> handler = on_message_;
  std::size_t at = 0;
  while (in_.size() - at >= 4) {
    std::size_t length = get_le(in_, at, 4);
    if (length > kMaxMessage) return false;
    if (in_.size() - at - 4 < length) break;
    std::string_view message(in_.data() + at + 4, length);
    at += 4 + length;
    (*handler)(message);
    if (alive.expired() || fd_ < 0) return true;  // the link went in the handler
  }
  in_.erase(0, at);
  return true;
}

gboolean Link::dispatch(GSource* source, GSourceFunc, gpointer) {
  Link* link = reinterpret_cast<LinkSource*>(source)->link;
  std::weak_ptr<bool> alive = link->alive_;
  GIOCondition ready = g_source_query_unix_fd(source, link->tag_);
  bool ok = true;
  if (ready & G_IO_OUT) ok = link->write_queued();
  if (ok && (ready & (G_IO_IN | G_IO_HUP | G_IO_ERR))) ok = link->read_ready();
  if (alive.expired()) return G_SOURCE_REMOVE;
  if (!ok && link->fd_ >= 0) {
    link->close();
    if (auto closed = std::move(link->on_closed_)) closed();
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

std::string write_call(const CallFields& call) {
  std::string out;
  out.reserve(1 + 8 + 8 + 1 + 4 + call.url.size() + call.text.size());
  out.push_back(kCall);
  put_u64(out, call.id);
  put_u64(out, call.document);
  out.push_back(call.top ? 1 : 0);
  put_u32(out, static_cast<std::uint32_t>(call.url.size()));
  out.append(call.url);
  out.append(call.text);
  return out;
}

std::string write_answer(std::uint64_t id, char kind, std::string_view body) {
  std::string out;
  out.reserve(1 + 8 + 1 + body.size());
  out.push_back(kAnswer);
  put_u64(out, id);
  out.push_back(kind);
  out.append(body);
  return out;
}

std::string write_event(std::uint64_t document, std::string_view name, std::string_view payload) {
  std::string out;
  out.reserve(1 + 8 + 4 + name.size() + payload.size());
  out.push_back(kEvent);
  put_u64(out, document);
  put_u32(out, static_cast<std::uint32_t>(name.size()));
  out.append(name);
  out.append(payload);
  return out;
}

std::string write_new_document(std::uint64_t document) {
  std::string out;
  out.push_back(kNewDocument);
  put_u64(out, document);
  return out;
}

bool read_call(std::string_view message, CallFields& out) {
  if (message.size() < 22 || message[0] != kCall) return false;
  out.id = get_le(message, 1, 8);
  out.document = get_le(message, 9, 8);
  out.top = message[17] != 0;
  std::size_t url = get_le(message, 18, 4);
  if (message.size() - 22 < url) return false;
  out.url = message.substr(22, url);
  out.text = message.substr(22 + url);
  return true;
}

bool read_answer(std::string_view message, AnswerFields& out) {
  if (message.size() < 10 || message[0] != kAnswer) return false;
  out.id = get_le(message, 1, 8);
  out.text = message.substr(9);
  return true;
}

bool read_event(std::string_view message, EventFields& out) {
  if (message.size() < 13 || message[0] != kEvent) return false;
  out.document = get_le(message, 1, 8);
  std::size_t name = get_le(message, 9, 4);
  if (message.size() - 13 < name) return false;
  out.name = message.substr(13, name);
  out.payload = message.substr(13 + name);
  return true;
}

bool read_new_document(std::string_view message, std::uint64_t& document) {
  if (message.size() != 9 || message[0] != kNewDocument) return false;
  document = get_le(message, 1, 8);
  return true;
}

}  // namespace wv::page_module
