// Addresses of user sessions: "scheme://address" to a network and a dialable address.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace larimo::utils {

// "url error": the text does not hold "://" exactly once.
extern const Error& ErrUrl;

struct MuxUrl {
  std::string network;
  std::string address;
};

// "http" and "https" dial "tcp", with ports 80 and 443 added to an address without ":";
// any other scheme is itself the network and its address is kept as given (so
// "tcp://__name" stays for the system router).
Result<MuxUrl> ParseMuxUrl(std::string_view text);

}  // namespace larimo::utils
