/*
 * Maps HTTP statuses to Estonian titles and domain error kinds to statuses, and builds
 * application/problem+json replies from them. ProblemReply serves a status chosen by the caller.
 * ErrorReply goes through ProblemOf, which uses StatusOf and StatusTitle, and adds Retry-After.
 * When the JSON writer fails, the body falls back to "{}" and the status is kept.
 */
#include "server/api/problem.h"

namespace server {

std::string_view StatusTitle(int status) {
  switch (status) {
    case 400: return "Vigane päring";
    case 401: return "Autentimine puudub";
    case 403: return "Keelatud";
    case 404: return "Ei leitud";
    case 405: return "Meetod pole lubatud";
    case 411: return "Pikkus puudub";
    case 412: return "Analüüs on muutunud";
    case 413: return "Päring on liiga suur";
    case 414: return "Aadress on liiga pikk";
    case 415: return "Sisu tüüp ei sobi";
    case 421: return "Vale aadress";
    case 429: return "Liiga palju päringuid";
    case 431: return "Päised on liiga suured";
    case 503: return "Teenus on hõivatud";
    case 500: return "Teenuse sisemine viga";
    // Statuses without a case of their own, such as 408 or 502, get this generic title.
    default: return "Viga";
  }
}

Reply ProblemReply(int status, std::string_view detail) {
  Problem p{status, std::string(StatusTitle(status)), std::string(detail)};
  auto body = core::base::json::Write(p);
  return Reply{status, "application/problem+json", body.ok() ? *body : std::string("{}"), {}, {}};
}

int StatusOf(core::base::ErrorKind kind) {
  using core::base::ErrorKind;
  switch (kind) {
    case ErrorKind::kInvalid: return 400;
    case ErrorKind::kRefused: return 403;
    case ErrorKind::kNotFound: return 404;
    case ErrorKind::kConflict: return 412;
    case ErrorKind::kLimited: return 429;
    case ErrorKind::kBusy: return 503;
    case ErrorKind::kUnavailable: return 503;
    case ErrorKind::kInternal: return 500;
  }
  // Reached only for a kind value outside the listed enumerators.
  return 500;
}

ErrorAnswer ProblemOf(const core::base::Error& e) {
  ErrorAnswer out;
  out.status = StatusOf(e.kind);
  // A database out of reach is not a busy service: it has a title of its own.
  out.title = e.kind == core::base::ErrorKind::kUnavailable ? std::string("Teenus pole kättesaadav")
                                                            : std::string(StatusTitle(out.status));
  out.detail = e.message;
  // This is the error's wait in seconds; 0 means ErrorReply adds no header.
  out.retry_after = e.wait;
  return out;
}

Reply ErrorReply(const core::base::Error& e) {
  ErrorAnswer a = ProblemOf(e);
  Problem p{a.status, std::move(a.title), std::move(a.detail)};
  auto body = core::base::json::Write(p);
  Reply out{a.status, "application/problem+json", body.ok() ? *body : std::string("{}"), {}, {}};
  // For example, Limited with a wait of 7 gives "Retry-After: 7"; zero or a negative wait sends no
  // header.
  if (a.retry_after > 0) out.headers.emplace_back("Retry-After", std::to_string(a.retry_after));
  return out;
}

}  // namespace server
