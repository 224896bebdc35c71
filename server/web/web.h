// The web workspace on the service's own origin: the pages of server/web/pages.h
// behind sessions, form tokens and the security headers, the forms that
// create, answer, edit and restore, the exports and the static files.
//
//   auto service = server::NewService(std::move(store), options);
//   server::web::Install(*service);   // Handle now answers every path outside /v1
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/service/service.h"

namespace server::web {

// Sessions last this long after they are issued.
inline constexpr double kSessionSeconds = 12 * 3600;
// The session cookie's name.
inline constexpr std::string_view kCookie = "kaalukoda_sessioon";

// Sign-in attempts one client address may make: this many at once, refilled
// at this many a minute; over that the sign-in page answers 429. Every
// attempt counts, so this also caps the sessions one address can make: at
// most 10 × 720 within a session's 12 hours, below kMaxSessions.
inline constexpr double kSignInAttemptsPerMinute = 10;

// The workspace's state inside the Service: the sign-in attempts by client
// address and the key of the form tokens of visitors without a session (see
// Install); the sessions are in the store. Safe from any thread.
struct State {
  Limiter sign_ins;
  std::string form_key;
};

// n random bytes from the system's random source as 2n lower-case hex digits.
std::string RandomHex(size_t n);

// The form token of a visitor without a session whose cookie holds value: the
// HMAC-SHA256 of value under key as 64 hex digits, so that nothing need be
// stored for them (the form sends it back beside the cookie). Empty, which no
// form token matches, when OpenSSL cannot compute it.
std::string FormToken(std::string_view key, std::string_view value);

// Gives the service its workspace: s.web and s.web_state, whose form key is
// the store's (Store::FormKey) or else 32 bytes from the system's random source.
void Install(Service& s);

// Answers a request for a path outside /v1 (pages, forms, exports, /static/…).
Reply Handle(Service& s, const Request& r);

}  // namespace server::web
