#include "cli/cli.h"

namespace cli {

const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"format", "format [FAIL]", "loeb analüüsi ja kirjutab selle tagasi kompaktse JSON-ina", {}, 1, RunFormat},
      {"list", "list [--owner OMANIK] [--timeout SEK]",
       "loetleb analüüsiteenuse analüüsid (aadress VELKARO_API_URL, võti VELKARO_API_TOKEN)",
       {"--owner", "--timeout"}, 0, RunList},
      {"get", "get [--timeout SEK] ID", "toob analüüsiteenusest ühe analüüsi", {"--timeout"}, 1, RunGet},
      {"create", "create [--timeout SEK] IDEE", "saadab idee analüüsiteenusele ja kirjutab uue analüüsi",
       {"--timeout"}, 1, RunCreate},
  };
  return commands;
}

}  // namespace cli
