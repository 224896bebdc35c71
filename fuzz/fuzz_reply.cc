// Reply handling of the service client: the status (first two bytes) and the
// body (the rest) go through the decoding and error mapping of every request.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "client/client.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 2) return 0;
  long status = 100 + ((data[0] << 8 | data[1]) % 500);
  std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

  core::analysis::Analysis analysis;
  std::vector<core::store::Summary> list;
  client::Failure for_analysis = client::DecodeReply(status, body, &analysis);
  client::Failure for_list = client::DecodeReply(status, body, &list);
  client::Failure for_none = client::DecodeReply(status, body, static_cast<core::store::Summary*>(nullptr));

  for (const client::Failure* f : {&for_analysis, &for_list, &for_none}) {
    if (status < 300) {
      Check(f->kind == client::Kind::kNone || f->kind == client::Kind::kJSON);
      // An empty body fails where a record or list is expected, and only there.
      if (body.empty()) Check(f == &for_none ? !*f : f->message == client::ErrEmptyReply.message);
    } else if (status == 404) {
      Check(client::Is(*f, client::ErrNotFound) && f->message == "ei leitud");
    } else if (status == 503) {
      Check(client::Is(*f, client::ErrBusy));
    } else {
      Check(f->kind == client::Kind::kAPI && f->message == client::Message(f->api) && !f->message.empty());
    }
    Check(!*f == client::ErrorText(*f).empty());
  }
  Check(!for_none || status >= 300);
  // A record that was read can be written back.
  if (status < 300 && !for_analysis) Check(core::base::json::Write(analysis).ok());
  if (status < 300 && !for_list) Check(core::base::json::Write(list).ok());
  return 0;
}
