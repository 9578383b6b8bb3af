/*
 * Wraps record encoding in two buffer-sizing entry points and supplies the escaping, unknown-field
 * and redaction steps of the text form. Both entry points ask the record for Size() first and hand
 * MarshalToSizedBuffer a span of exactly that length, because it writes from the back. The text
 * helpers append to the caller's string or return a replacement text, and keep no state between
 * calls.
 */
#include "message/codec.h"

#include <fmt/core.h>

#include "message/message_body.h"

namespace larimo::message {

Result<std::string> MessageBody::Marshal() const {
  std::string out(Size(), '\0');
  auto n = MarshalToSizedBuffer({reinterpret_cast<uint8_t*>(out.data()), out.size()});
  if (!n) return n.error();
  return out;
}

Result<size_t> MessageBody::MarshalTo(MutableBytes buf) const {
  size_t n = Size();
  if (buf.size() < n) Fatal("message: MarshalTo buffer smaller than Size()");
  // Encoding ends at the last byte of the span it gets, so the cut to `n` puts the record at the
  // front; a 7-byte record in 32 bytes would otherwise land in bytes 25 to 31.
  return MarshalToSizedBuffer(buf.first(n));
}

namespace internal {

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else {
          // Padded to three digits so that a digit after it is not read into the escape: byte 1
          // followed by '1' gives \0011.
          out += fmt::format("\\{:03o}", c);
        }
    }
  }
  out += '"';
}

void AppendUnknown(std::string& out, std::string_view unknown) {
  const auto* d = reinterpret_cast<const uint8_t*>(unknown.data());
  size_t l = unknown.size();
  size_t i = 0;
  while (i < l) {
    uint64_t key;
    // Malformed bytes end the text here without an error; what was already appended stays.
    if (ReadVarint(d, l, i, key) != VarintStatus::kOk) return;
    uint32_t wire = static_cast<uint32_t>(key & 7);
    uint64_t tag = key >> 3;
    if (wire == kWireEndGroup) {
      out += "} ";
      continue;
    }
    out += std::to_string(tag);
    if (wire == kWireStartGroup) {
      out += " { ";
      continue;
    }
    out += ':';
    uint64_t v = 0;
    switch (wire) {
      case kWireVarint:
        if (ReadVarint(d, l, i, v) != VarintStatus::kOk) return;
        out += std::to_string(v);
        break;
      case kWireFixed64:
      case kWireFixed32: {
        size_t n = wire == kWireFixed64 ? 8 : 4;
        if (l - i < n) return;
        // Least significant byte first: 01 02 00 00 prints as 513.
        for (size_t k = 0; k < n; ++k) v |= static_cast<uint64_t>(d[i + k]) << (8 * k);
        i += n;
        out += std::to_string(v);
        break;
      }
      case kWireBytes: {
        if (ReadVarint(d, l, i, v) != VarintStatus::kOk || v > l - i) return;
        AppendQuoted(out, unknown.substr(i, v));
        i += v;
        break;
      }
      default:
        out += fmt::format("/* unknown wire type {} */", wire);
        return;
    }
    out += ' ';
  }
}

std::string RedactRouteParam(std::string_view key, std::string_view value) {
  // The route parameters that only name devices, addresses and connections; any other
  // value (the sync host record carries the user's token) is hidden.
  static constexpr std::string_view kPlain[] = {"targetAddr", "id", "targetDeviceId",
                                                "targetDeviceType"};
  // Checked before the key, so an empty value shows as empty under an unlisted key too.
  if (value.empty()) return {};
  for (std::string_view k : kPlain) {
    if (key == k) return std::string(value);
  }
  return std::string(kRedactedText);
}

std::string RedactTokenPrefix(std::string_view, std::string_view value) {
  // The first colon decides: "a:b:c" keeps ":b:c", and a value without one is hidden whole.
  const size_t colon = value.find(':');
  if (colon == std::string_view::npos) return std::string(kRedactedText);
  return std::string(kRedactedText) + std::string(value.substr(colon));
}

}  // namespace internal
}  // namespace larimo::message
