// The JSON API of the service: the routes of /v1 (server/routes/routes.h).
// Bodies are read here, the service's operations (server/service) called, and
// their outcomes turned into replies: the statuses of the API are chosen here.
#pragma once

#include "server/service/service.h"

namespace server {

// Answers one request:
//   GET    /v1/analyses?owner=…               200, the list entries newest first ("[]" for none)
//   GET    /v1/analyses/{id}                  200, the document and ETag "N" (N: its current state), or 404
//   POST   /v1/analyses {"idea"}              201 and the new analysis (state 1), stored before the reply
//   POST   /v1/analyses/{id}/answers {"question_id","answer"}   200, the new state
//   PATCH  /v1/analyses/{id} {inputs}         200, the new state (see ParsePatch)
//   PATCH  /v1/analyses/{id} {"editors": […]}  200, {"owner", "editors"}: the editors replaced (users
//                                              only; by the owner or an administrator; no new state)
//   POST   /v1/analyses/{id}/restore {"version"}                200, the new state
//   DELETE /v1/analyses/{id}                  204
//   GET    /v1/analyses/{id}/versions         200, the saved states newest first
//   GET    /v1/analyses/{id}/versions/{n}     200, the document of state n
//   GET    /healthz, /readyz, /metrics        see server/ops/operations.h
// Writes take If-Match: "N" (412 when the current state is another) and reply
// with the new ETag. Problem replies otherwise: 400 (unreadable body, idea or
// input; no Host), 401 (token; with users, no current user's token: the
// request's actor is the user then, whatever X-Zq-Actor says), 403 (another site's Origin; with
// users, a write the owner rule of server/users/owners.h refuses), 404, 405, 415
// (a body that is not application/json), 421 (a Host that does not name the
// service), 429 (with Retry-After), 503 (too many creations under way; the
// database out of reach; with users, the users file unreadable; with Retry-After), 500.
// No CORS headers are ever sent.
Reply Handle(Service& s, const Request& r);

}  // namespace server
