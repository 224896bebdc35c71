#include "cli/cli.h"

namespace cli {

const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"format", "format [FAIL]", "loeb analüüsi ja kirjutab selle tagasi kompaktse JSON-ina", {}, 1, RunFormat},
  };
  return commands;
}

}  // namespace cli
