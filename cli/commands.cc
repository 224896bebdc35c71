/*
 * Holds the table of every command the tool knows: name, usage line, Estonian summary, the options
 * that take a value, the most positional arguments and the entry point. main looks a command up
 * here by name, checks each option against its list and the positional count against
 * max_positional, then calls run. PrintHelp lists the entries in this order.
 */
#include "cli/cli.h"

namespace cli {

const std::vector<Command>& Commands() {
  // A function-local static, built on the first call and shared by main and PrintHelp afterwards.
  // Adding a command means one entry here plus its Run function declared in cli.h.
  static const std::vector<Command> commands = {
      {"format", "format [FAIL]", "loeb analüüsi ja kirjutab selle tagasi kompaktse JSON-ina", {}, 1, RunFormat},
      {"list", "list [--owner OMANIK] [--timeout SEK]",
       "loetleb analüüsiteenuse analüüsid (aadress VELKARO_API_URL, võti VELKARO_API_TOKEN)",
       {"--owner", "--timeout"}, 0, RunList},
      {"get", "get [--timeout SEK] ID", "toob analüüsiteenusest ühe analüüsi", {"--timeout"}, 1, RunGet},
      {"create", "create [--timeout SEK] IDEE", "saadab idee analüüsiteenusele ja kirjutab uue analüüsi",
       {"--timeout"}, 1, RunCreate},
      {"recompute", "recompute [--now AEG] [FAIL]",
       "arvutab analüüsi tuletatud sisu (vead, projektsioon, kvantifitseeritud mõju) uuesti", {"--now"}, 1,
       RunRecompute},
      {"answer", "answer --id KÜSIMUS --text VASTUS [--now AEG] [FAIL]",
       "salvestab vastuse täpsustavale küsimusele ja arvutab analüüsi uuesti", {"--id", "--text", "--now"}, 1,
       RunAnswer},
      {"project", "project [--now AEG] [FAIL]", "loeb projektsiooni sisendi ja kirjutab kohordimudeli tulemuse",
       {"--now"}, 1, RunProject},
      {"flaws", "flaws [FAIL]", "loeb analüüsi ja kirjutab selle hüpoteesi struktuursed vead (JSON-massiiv)", {}, 1,
       RunFlaws},
      {"guard", "guard [FAIL]", "loeb UTF-8 teksti ja kirjutab sisendkaitse leiud (JSON-massiiv)", {}, 1, RunGuard},
      {"prompt", "prompt hypothesis|assessment|joined", "kirjutab keelemudeli süsteemiviiba teksti", {}, 1,
       RunPrompt},
      {"report", "report [FAIL]",
       "loeb analüüsi ja kirjutab töölauaprogrammi analüüsivaate read, üks silt reale", {}, 1, RunReport},
      {"export", "export --format VORMING [--chart JOONIS] [--out FAIL] [FAIL]",
       "kirjutab analüüsi aruandena (md, html), prognoosi tabelina (csv, xlsx) või joonisena (svg; JOONIS "
       "projection või sensitivity)",
       {"--format", "--chart", "--out"}, 1, RunExport},
  };
  return commands;
}

}  // namespace cli
