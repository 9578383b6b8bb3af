/*
 * Splits a session URL at its single "://" and turns the web schemes into TCP addresses with a
 * port.
 */
#include "utils/mux_url.h"

namespace larimo::utils {

// Allocated and never deleted, so the reference stays valid during static destruction.
const Error& ErrUrl = *new Error(NewError("url error"));

Result<MuxUrl> ParseMuxUrl(std::string_view text) {
  constexpr std::string_view kSep = "://";
  size_t at = text.find(kSep);
  if (at == std::string_view::npos) return ErrUrl;
  if (text.find(kSep, at + kSep.size()) != std::string_view::npos) return ErrUrl;
  MuxUrl out{std::string(text.substr(0, at)), std::string(text.substr(at + kSep.size()))};
  // Any colon counts as a port, so "[::1]:81" is left alone.
  const bool hasPort = out.address.find(':') != std::string::npos;
  if (out.network == "http") {
    out.network = "tcp";
    if (!hasPort) out.address += ":80";
  } else if (out.network == "https") {
    out.network = "tcp";
    if (!hasPort) out.address += ":443";
  }
  return out;
}

}  // namespace larimo::utils
