// An encrypted stream connection: everything written is enciphered and everything read
// deciphered with two Salsa20 feedback streams (one per direction) made from one key block.
// With the random bytes of a keyed header both streams start past them and nothing extra
// goes on the wire; without them the first write sends, and the first read strips, an
// enciphered 32-byte random prefix. Both ends must use the same mode.
//
// One reading task at a time; writes from several tasks at once each reach the wire whole
// and in the order they were enciphered. Close and deadlines from any task.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "base/net/conn.h"

namespace larimo::conn {

inline constexpr size_t kRandomPrefixSize = 32;  // bytes

// `key` holds at least 32 bytes, `nonce` 8, `seed` at most 1024; `salt` is the seed-stretch
// salt (the deployment setting `cipherSalt`); `random` is empty (prefix mode) or the 32
// random bytes of a keyed header.
net::ConnPtr NewSalsa20Conn(net::ConnPtr conn, std::span<const uint8_t> key,
                            std::span<const uint8_t> nonce, std::span<const uint8_t> seed,
                            std::string_view salt, std::span<const uint8_t> random = {});

// The same from a key block of at least 56 bytes (key 0-31, nonce 32-39, seed 40-55); a
// shorter block is message::ErrShortKeyBlock, never a crash.
Result<net::ConnPtr> NewSalsa20ConnFromBlock(net::ConnPtr conn, std::string_view block,
                                             std::string_view salt,
                                             std::span<const uint8_t> random = {});

}  // namespace larimo::conn
