/*
 * Dispatches the command line: with no arguments the help goes to standard error and the code is
 * 2, while --help, -h or help print it to standard output. A command's arguments become Args:
 * "--name value" and "--name=value" set options from that command's list, and everything else is
 * positional. A --help or -h anywhere among them prints that command's own usage.
 */
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "cli/cli.h"
#include "core/base/text.h"

namespace {

void PrintHelp(std::FILE* out) {
  std::fprintf(out, "Kasutus: kaalukoda-cli KÄSK [VALIKUD] [FAIL]\n\nKäsud:\n");
  // Columns are aligned by characters, not bytes: usages hold letters such as "Ü".
  size_t width = 0;
  for (const cli::Command& c : cli::Commands()) width = std::max(width, core::base::text::CountChars(c.usage));
  for (const cli::Command& c : cli::Commands()) {
    std::string line = "  " + std::string(c.usage);
    // The padding is the gap to the widest usage plus two spaces, so every summary starts in the
    // same column.
    line.append(width - core::base::text::CountChars(c.usage) + 2, ' ');
    line += c.summary;
    std::fprintf(out, "%s\n", line.c_str());
  }
  std::fprintf(out,
               "\nFAIL puudumisel või „-“ korral loetakse standardsisendit. Väljund on kompaktne JSON;\n"
               "report kirjutab read ja export dokumendi, tabeli või joonise.\n"
               "Väljumiskoodid: 0 õnnestus, 1 toimingut ei saanud teha, 2 vale kasutus.\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    PrintHelp(stderr);
    return cli::kUsage;
  }
  std::string_view name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    PrintHelp(stdout);
    return cli::kOK;
  }
  for (const cli::Command& c : cli::Commands()) {
    if (c.name != name) continue;
    cli::Args args;
    for (int i = 2; i < argc; ++i) {
      std::string a = argv[i];
      if (a == "--help" || a == "-h") {
        std::printf("Kasutus: kaalukoda-cli %.*s\n%.*s\n", static_cast<int>(c.usage.size()), c.usage.data(),
                    static_cast<int>(c.summary.size()), c.summary.data());
        return cli::kOK;
      }
      // A bare "--" or "-" is positional. An option given twice keeps its last value, because the
      // map entry is overwritten.
      if (a.size() > 2 && a.rfind("--", 0) == 0) {
        std::string value;
        bool inline_value = false;
        if (auto eq = a.find('='); eq != std::string::npos) {
          value = a.substr(eq + 1);
          a = a.substr(0, eq);
          inline_value = true;
        }
        bool known = false;
        for (std::string_view o : c.options) known = known || o == a;
        // An unknown option fails before any value is consumed. The following argument is taken as
        // the value unchecked, so in "--now --id" the value of --now is "--id".
        if (!known) return cli::UsageError("tundmatu valik " + a);
        if (!inline_value) {
          if (i + 1 >= argc) return cli::UsageError("valikule " + a + " puudub väärtus");
          value = argv[++i];
        }
        args.options[a] = value;
      } else {
        args.positional.push_back(a);
      }
    }
    if (static_cast<int>(args.positional.size()) > c.max_positional) {
      return cli::UsageError("liiga palju argumente käsule " + std::string(name));
    }
    return c.run(args);
  }
  return cli::UsageError("tundmatu käsk " + std::string(name));
}
