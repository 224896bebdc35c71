// The one table of statuses: each kind of domain error with its status,
// title and Retry-After, as the API's problem bodies and the pages show them.
#include "server/api/problem.h"

#include <gtest/gtest.h>

#include <string>

namespace server {
namespace {

using core::base::Error;
using core::base::ErrorKind;

TEST(Problem, EachKindHasItsStatusTitleAndWait) {
  struct Case {
    Error error;
    int status;
    std::string title;
    std::string retry_after;  // empty: no header
  };
  const Case cases[] = {
      {core::base::Invalid("x"), 400, "Vigane päring", ""},
      {core::base::Refused("x"), 403, "Keelatud", ""},
      {core::base::NotFound("x"), 404, "Ei leitud", ""},
      {core::base::Conflict("x"), 412, "Analüüs on muutunud", ""},
      {core::base::Limited("x", 7), 429, "Liiga palju päringuid", "7"},
      {core::base::Internal("x"), 500, "Teenuse sisemine viga", ""},
      {core::base::Busy("x", 1), 503, "Teenus on hõivatud", "1"},
      {Error{"x", ErrorKind::kUnavailable, 5}, 503, "Teenus pole kättesaadav", "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ErrorAnswer a = ProblemOf(c.error);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.title, c.title);
    EXPECT_EQ(a.detail, "x");
    Reply r = ErrorReply(c.error);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, "application/problem+json");
    EXPECT_EQ(r.body, "{\"status\":" + std::to_string(c.status) + ",\"title\":\"" + c.title + "\",\"detail\":\"x\"}");
    std::string retry;
    for (const auto& [name, value] : r.headers)
      if (name == "Retry-After") retry = value;
    EXPECT_EQ(retry, c.retry_after);
  }
}

}  // namespace
}  // namespace server
