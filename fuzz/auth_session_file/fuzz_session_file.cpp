// The session file's framing and decryption. The first byte chooses the case:
//  - even: the rest is a whole session.bin, opened under a fixed key and under a key of the
//    wrong length; only the framing checks and the cipher see it.
//  - odd: the rest is a record's text, sealed under the fixed key; opening it gives what
//    the record parser gives for that text (or "not UTF-8"), and any one changed byte of
//    the sealed file (the position and mask from the first bytes) makes it fail.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/session_file.h"
#include "state/session_record.h"
#include "base/utf8.h"

namespace {

const std::string kKey(32, '\x5a');
const std::string kNonce = "nonce-twelve";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  if ((data[0] & 1) == 0) {
    auto opened = lumra::auth::open_session_file(rest, kKey);
    if (rest.size() <= 12 && opened) __builtin_trap();
    auto short_key = lumra::auth::open_session_file(rest, kKey.substr(0, 31));
    if (short_key) __builtin_trap();
    return 0;
  }

  // A damaged copy: which byte (from the next two input bytes) and how (a non-zero mask).
  std::size_t position = size > 2 ? (std::size_t(data[1]) << 8 | data[2]) : 0;
  unsigned char mask = size > 3 ? data[3] : 1;
  if (mask == 0) mask = 0x80;

  auto sealed = lumra::auth::seal_session_file(kKey, kNonce, rest);
  if (!sealed || sealed->size() != 12 + rest.size() + 16 || !sealed->starts_with(kNonce))
    __builtin_trap();
  auto opened = lumra::auth::open_session_file(*sealed, kKey);
  if (base::is_valid_utf8(rest)) {
    if (!opened || *opened != lumra::state::parse_session_record(rest)) __builtin_trap();
  } else if (opened) {
    __builtin_trap();
  }

  std::string damaged = *sealed;
  damaged[position % damaged.size()] ^= static_cast<char>(mask);
  if (lumra::auth::open_session_file(damaged, kKey)) __builtin_trap();
  std::string other_key = kKey;
  other_key[position % other_key.size()] ^= static_cast<char>(mask);
  if (lumra::auth::open_session_file(*sealed, other_key)) __builtin_trap();
  return 0;
}
