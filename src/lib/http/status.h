// Status codes and their reason phrases.
#pragma once

#include <string_view>

namespace larimo::http {

inline constexpr int kStatusContinue = 100;
inline constexpr int kStatusSwitchingProtocols = 101;
inline constexpr int kStatusOK = 200;
// 204 and 304 responses have no body, so nothing may be written after their headers.
inline constexpr int kStatusNoContent = 204;
// Answers a satisfiable Range request; 416 is its counterpart when no requested range overlaps the
// content.
inline constexpr int kStatusPartialContent = 206;
inline constexpr int kStatusMovedPermanently = 301;
inline constexpr int kStatusFound = 302;
inline constexpr int kStatusNotModified = 304;
// 307 and 308 make the client repeat the same method and body, whereas after 301 or 302 it may
// turn a POST into a GET.
inline constexpr int kStatusTemporaryRedirect = 307;
inline constexpr int kStatusPermanentRedirect = 308;
inline constexpr int kStatusBadRequest = 400;
inline constexpr int kStatusForbidden = 403;
inline constexpr int kStatusNotFound = 404;
inline constexpr int kStatusMethodNotAllowed = 405;
inline constexpr int kStatusPreconditionFailed = 412;
inline constexpr int kStatusRequestHeaderFieldsTooLarge = 431;
inline constexpr int kStatusRequestedRangeNotSatisfiable = 416;
inline constexpr int kStatusInternalServerError = 500;
inline constexpr int kStatusServiceUnavailable = 503;

// "OK", "Not Found", ...; "" for an unknown code.
std::string_view StatusText(int code);

}  // namespace larimo::http
