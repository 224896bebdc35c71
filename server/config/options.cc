/*
 * Turns the server's command-line arguments into an Options value, checking each option's value on
 * the way. ParseArgs walks the arguments, splits the "--name=value" form, handles the three plain
 * flags itself and looks every other name up in a table of setters. Each setter checks its value
 * and writes it into Options, or returns an Estonian message that ParseArgs passes straight back,
 * stopping at the first refusal. The setters share intOption and priceOption for numbers,
 * PublicURL for reverse-proxy addresses and IsLoopback for the metrics address. Two rules that
 * link options are checked only after every argument has been read.
 */
#include "server/config/options.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>


namespace server {
namespace {

using core::base::Error;
using core::base::Result;

// Parses a base-10 integer with strtol and refuses an empty value, trailing characters, overflow
// or a result outside [min, max]. Testing value.empty() first in the condition keeps end, still
// nullptr, from being read. Example: "8080x" stops at 'x' and is refused, and "0" is refused when
// min is 1. strtol also skips leading white space and takes a sign, so " +42" is accepted as 42.
Result<int> intOption(std::string_view name, const std::string& value, int min, int max) {
  char* end = nullptr;
  // strtol sets errno only on overflow, so a leftover nonzero errno would otherwise refuse a valid
  // number.
  errno = 0;
  long v = value.empty() ? 0 : std::strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || errno != 0 || v < min || v > max) {
    return Error{std::string(name) + " väärtus „" + value + "“ ei ole täisarv vahemikus " + std::to_string(min) +
                 "–" + std::to_string(max)};
  }
  return static_cast<int>(v);
}

// Same pattern with strtod. Writing the range test as !(v >= 0 && v <= 1e6) also refuses "nan",
// because every comparison with NaN is false. "inf" is refused as greater than 1e6, and forms such
// as "1e3" are accepted as 1000.
Result<double> priceOption(std::string_view name, const std::string& value) {
  char* end = nullptr;
  errno = 0;
  double v = value.empty() ? 0 : std::strtod(value.c_str(), &end);
  if (value.empty() || *end != '\0' || errno != 0 || !(v >= 0 && v <= 1e6)) {
    return Error{std::string(name) + " väärtus „" + value + "“ ei ole arv vahemikus 0–1000000"};
  }
  return v;
}

}  // namespace

Result<std::string> PublicURL(std::string_view url) {
  auto refuse = [&] {
    return Error{"--public-url vajab kuju https://nimi[:port], ilma tee, päringu ja kasutajanimeta; saadi „" +
                 std::string(url) + "“"};
  };
  std::string v;
  // Lower-cases ASCII only. Bytes of 0x80 and above are left unchanged, and the character checks
  // below then refuse them.
  for (char c : url) v.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  std::string scheme = v.starts_with("https://") ? "https" : v.starts_with("http://") ? "http" : "";
  if (scheme.empty()) return refuse();
  std::string rest = v.substr(scheme.size() + 3);
  if (rest.ends_with("/")) rest.pop_back();
  std::string host = rest, port;
  if (rest.starts_with("[")) {
    size_t close = rest.find(']');
    if (close == std::string::npos) return refuse();
    host = rest.substr(0, close + 1);
    std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      // Anything after ']' must be a ':' followed by the port. "[::1]x" is refused.
      if (after[0] != ':') return refuse();
      port = after.substr(1);
    }
    // Checks only the characters between the brackets (hex digits, ':' and '.'), not whether they
    // form a real address. "[]" has no inner characters and is refused below.
    for (char c : host.substr(1, host.size() - 2)) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.')) return refuse();
    }
  } else {
    // Without brackets the first colon splits host from port, so "a:1:2" leaves the port "1:2",
    // which intOption refuses.
    if (size_t colon = rest.find(':'); colon != std::string::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
    }
    for (char c : host) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return refuse();
    }
  }
  // Refuses an empty host and caps the host at 253 characters, the longest DNS name.
  if (host.empty() || host == "[]" || host.size() > 253) return refuse();
  if (!port.empty() || rest.ends_with(":")) {
    auto n = intOption("--public-url pordi", port, 1, 65535);
    if (!n.ok()) return refuse();
    if (!((scheme == "https" && *n == 443) || (scheme == "http" && *n == 80))) host += ":" + std::to_string(*n);
  }
  return scheme + "://" + host;
}

// Returns a string literal, so the view stays valid for the whole program.
std::string_view Usage() {
  return "Kasutus: kaalukoda-server [valikud]\n"
         "       kaalukoda-server user add NIMI --users FAIL\n"
         "       kaalukoda-server user remove NIMI --users FAIL\n"
         "       kaalukoda-server user list --users FAIL\n"
         "       kaalukoda-server migrate --from FAIL.db --to postgresql://…\n"
         "Kohalik analüüsiteenus: analüüside loend, ühe analüüsi lugemine ja reeglipõhine\n"
         "analüüsi koostamine ideest (ilma keelemudelita), küsimustele vastamine, eelduste\n"
         "muutmine ning analüüsi kõigi salvestatud versioonide hoidmine ja taastamine.\n"
         "\n"
         "  --listen HOST:PORT   kuulatav aadress (vaikimisi 127.0.0.1:8787; port 0 = vaba port)\n"
         "  --listen unix:TEE    Unixi sokkel pöördpuhverserveri jaoks: õigused 0660, grupp sama\n"
         "                       mis sokli kaustal (nt /run/kaalukoda, grupp www-data, setgid), nii\n"
         "                       et ühenduda saab ainult puhverserver; iga päringu kliendi aadress\n"
         "                       loetakse päisest X-Forwarded-For; vana sokkel eemaldatakse\n"
         "                       käivitamisel ja peatamisel\n"
         "  --db FAIL|URL        andmebaasi fail (vaikimisi $XDG_DATA_HOME/kaalukoda/kaalukoda.db);\n"
         "                       faili kaust peab olemas olema; uus fail on loetav ainult omanikule;\n"
         "                       :memory: hoiab analüüse ainult protsessi eluajal;\n"
         "                       postgresql://kasutaja@masin/andmebaas jagab andmebaasi mitme\n"
         "                       teenuse eksemplari vahel (parool PGPASSFILE'ist või keskkonnast)\n"
         "  --population FAIL    rahvastikutabel vanuse ja aasta kaupa (Statistikaameti CSV-kuju,\n"
         "                       kuni 16 MiB ja 4096 veergu reas); vaikimisi sisseehitatud\n"
         "                       näidisandmed (mitte ametlik statistika)\n"
         "  --population-official  kinnitab, et --population fail on ametlik statistika: mõju\n"
         "                       alus märgib selle arvud sildiga FAKT (muidu KASUTAJA)\n"
         "  --port-file FAIL     kirjutab valitud pordi numbri faili, kui teenus kuulab\n"
         "  --no-samples         ära lisa tühja andmebaasi näidisanalüüse\n"
         "  --create-rate N      uusi analüüse ühe kasutaja kohta minutis (vaikimisi 30)\n"
         "  --write-rate N       vastuseid, muudatusi ja taastamisi ühe analüüsi ja kasutaja\n"
         "                       kohta minutis (vaikimisi 60)\n"
         "  --max-pending N      korraga koostatavaid analüüse, enne kui teenus vastab 503 (vaikimisi 16)\n"
         "  --threads N          päringuid täitvaid lõimi (vaikimisi 32)\n"
         "  --max-connections-per-address N\n"
         "                       avatud ühendusi ühelt kliendi aadressilt, enne kui teenus\n"
         "                       vastab 503 (vaikimisi 256)\n"
         "  --body-time S        sekundeid päringu sisu saabumiseks, muidu vastus 408 (vaikimisi 10)\n"
         "  --reply-time S       sekundeid, mis vastus võib kliendini jõuda mis tahes kiirusega;\n"
         "                       pärast seda peab see olema liikunud vähemalt 1 KiB/s alates oma\n"
         "                       10. sekundist (lühema aja korral kolmandikust), muidu ühendus\n"
         "                       suletakse (vaikimisi 30)\n"
         "  --max-buffered-mib N päringute baite, mida teenus korraga mälus hoiab (päised ja sisud\n"
         "                       kokku); üle selle vastatakse uutele päringutele 503 (vaikimisi 256)\n"
         "  --allowed-host NIMI  nimi, mille kaudu teenuse poole pöördutakse (päis Host ja\n"
         "                       päritolu http://NIMI:PORT); vaikimisi vastab teenus ainult\n"
         "                       kuulatava IP-aadressi ja localhost'i kaudu; korratav\n"
         "  --public-url URL     aadress, mille kaudu kasutajad jõuavad teenuseni pöördpuhverserveri\n"
         "                       (nt nginx TLS-iga) taga, näiteks https://kaalukoda.ministeerium.ee;\n"
         "                       selle nimi on lubatud päises Host ja see on lubatud päritolu; korratav\n"
         "  --trusted-proxy IP   pöördpuhverserveri aadress: selle kaudu tulnud päringu kliendi\n"
         "                       aadress loetakse päisest X-Forwarded-For (piirangud ja logi); korratav\n"
         "  --access-log VORM    pöördumislogi kuju standardveas: text (vaikimisi; üks rida vastuse\n"
         "                       kohta) või json (üks JSON-objekt rea kohta: time, remote, method,\n"
         "                       route, path, status, bytes, duration_ms, actor); logisse ei jõua\n"
         "                       päis Authorization, küpsised, päringu parameetrid ega sisu\n"
         "  --metrics-listen HOST:PORT\n"
         "                       /metrics ainult sellel aadressil, ilma võtmeta; aadress peab olema\n"
         "                       selle arvuti oma (127.0.0.1, ::1 või localhost); põhipordil on\n"
         "                       /metrics siis 404. Vaikimisi on /metrics põhipordil sama võtmega\n"
         "                       kui /v1\n"
         "  --llm-url URL        keelemudeli teenus (OpenAI-ühilduv API alus, päringud aadressile\n"
         "                       URL/chat/completions); idee saadetakse sellele aadressile.\n"
         "                       Ilma selleta koostatakse analüüs ainult reeglite järgi\n"
         "  --llm-model NIMI     keelemudeli nimi (vajalik koos --llm-url valikuga)\n"
         "  --llm-timeout S      ühe keelemudeli päringu ajapiir sekundites (vaikimisi 60)\n"
         "  --llm-concurrency N  korraga tehtavaid keelemudeli päringuid (vaikimisi 4)\n"
         "  --llm-price-in USD   saadetud sisendi hind USA dollarites miljoni märgendi kohta (vaikimisi 0)\n"
         "  --llm-price-out USD  saadud vastuse hind USA dollarites miljoni märgendi kohta (vaikimisi 0)\n"
         "  --users FAIL         kasutajate fail: iga /v1 päring vajab päist „Authorization: Bearer\n"
         "                       <võti>“ mõne selle faili kasutaja võtmega ja tegijaks on see kasutaja;\n"
         "                       tööalale sisenetakse sama võtmega; faili loetakse uuesti, kui see\n"
         "                       muutub (ei sobi koos KAALUKODA_SERVER_TOKEN muutujaga)\n"
         "  --help               see abitekst\n"
         "\n"
         "Aadressid käitajale: GET /healthz vastab „ok“, kuni protsess elab; GET /readyz vastab\n"
         "200, kui andmebaas vastab, muidu 503 (mõlemad ilma võtmeta ja päisest Host sõltumata);\n"
         "GET /metrics annab mõõdikud Prometheuse tekstikujul (versioon 0.0.4).\n"
         "Signaal SIGTERM või SIGINT: teenus lõpetab ühenduste vastuvõtmise, lõpetab pooleliolevad\n"
         "päringud (kuni 10 s) ja väljub olekuga 0; mis selleks ajaks lõppenud pole, katkestatakse\n"
         "ja olek on 1.\n"
         "\n"
         "Keskkonnamuutuja KAALUKODA_SERVER_TOKEN: kui see on seatud, peab iga päring (peale\n"
         "/healthz ja /readyz) kandma päist „Authorization: Bearer <võti>“.\n"
         "\n"
         "Kasutajate haldus (fail kirjutatakse korraga, õigustega 0600; võtmest hoitakse ainult\n"
         "SHA-256 räsi):\n"
         "  user add NIMI        lisab kasutaja ja trükib tema uue võtme ühe korra standardväljundisse\n"
         "  user remove NIMI     eemaldab kasutaja; töötav teenus ei võta tema võtit enam vastu\n"
         "  user list            kasutajate nimed ja lisamise ajad\n"
         "Keskkonnamuutuja KAALUKODA_LLM_KEY: keelemudeli teenuse võti (saadetakse ainult\n"
         "päises „Authorization: Bearer …“, ei logita ega salvestata).\n";
}

namespace {

// Each option that takes a value sets it in o, or says why the value is refused.
using Setter = Result<void> (*)(Options& o, const std::string& name, const std::string& v);

// "HOST:PORT" with the host's brackets removed, or unix:/absolute/path.
Result<void> setListen(Options& o, const std::string&, const std::string& v) {
  // A unix: listen needs an absolute path of at most 100 characters with no NUL byte. It sets only
  // unix_path and leaves host and port as they were.
  if (v.starts_with("unix:")) {
    std::string path = v.substr(5);
    if (!path.starts_with("/") || path.size() > 100 || path.find('\0') != std::string::npos) {
      return Error{"--listen unix: vajab sokli absoluutset teed (kuni 100 märki), saadi „" + v + "“"};
    }
    o.unix_path = path;
    return core::base::Ok();
  }
  // Clearing unix_path lets a later HOST:PORT replace an earlier unix: listen, so the last
  // --listen wins.
  o.unix_path.clear();
  // Splitting at the last colon keeps IPv6 colons in the host. "[::1]:8080" and "::1:8080" both
  // give host "::1" and port 8080. A leading colon, as in ":8080", leaves no host and is refused.
  // The host itself is not checked further here.
  auto colon = v.rfind(':');
  if (colon == std::string::npos || colon == 0) return Error{"--listen vajab kuju HOST:PORT, saadi „" + v + "“"};
  std::string host = v.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Port 0 is allowed here, unlike in PublicURL.
  auto port = intOption("--listen pordi", v.substr(colon + 1), 0, 65535);
  if (!port.ok()) return port.error();
  o.host = host;
  o.port = *port;
  return core::base::Ok();
}

// "HOST:PORT" on this machine's own address only.
Result<void> setMetricsListen(Options& o, const std::string&, const std::string& v) {
  // Splits the address exactly as setListen does. The port is parsed before the loopback test, so
  // a bad port is reported first.
  auto colon = v.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    return Error{"--metrics-listen vajab kuju HOST:PORT, saadi „" + v + "“"};
  }
  std::string host = v.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = intOption("--metrics-listen pordi", v.substr(colon + 1), 0, 65535);
  if (!port.ok()) return port.error();
  if (!IsLoopback(host)) {
    return Error{"--metrics-listen peab olema selle arvuti oma aadress (127.0.0.1, ::1 või localhost), "
                 "sest mõõdikud antakse seal ilma võtmeta; saadi „" + v + "“"};
  }
  o.metrics_host = host;
  o.metrics_port = *port;
  return core::base::Ok();
}

Result<void> setAccessLog(Options& o, const std::string&, const std::string& v) {
  // Only exact lower-case "text" or "json" is accepted.
  if (v != "text" && v != "json") return Error{"--access-log väärtus peab olema text või json, saadi „" + v + "“"};
  o.access_log_json = v == "json";
  return core::base::Ok();
}

Result<void> addAllowedHost(Options& o, const std::string&, const std::string& v) {
  // Accepts 1 to 253 ASCII letters, digits, '-' and '.'. Unlike PublicURL it keeps the case as
  // given. Repeats are appended, duplicates included.
  bool ok = !v.empty() && v.size() <= 253;
  for (char c : v) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.');
  }
  if (!ok) return Error{"--allowed-host vajab hostinime (tähed, numbrid, „-“ ja „.“), saadi „" + v + "“"};
  o.allowed_hosts.push_back(v);
  return core::base::Ok();
}

Result<void> addTrustedProxy(Options& o, const std::string&, const std::string& v) {
  // Sixteen bytes hold either an IPv6 or an IPv4 address, so the same buffer serves both inet_pton
  // tries.
  unsigned char buf[16];
  if (inet_pton(AF_INET, v.c_str(), buf) != 1 && inet_pton(AF_INET6, v.c_str(), buf) != 1) {
    return Error{"--trusted-proxy vajab IP-aadressi, saadi „" + v + "“"};
  }
  // Stores the text as given rather than a normalised form of the address.
  o.trusted_proxies.push_back(v);
  return core::base::Ok();
}

Result<void> addPublicURL(Options& o, const std::string&, const std::string& v) {
  auto url = PublicURL(v);
  if (!url.ok()) return url.error();
  // Stores the normalised form from PublicURL, not the argument as typed.
  o.public_urls.push_back(*url);
  return core::base::Ok();
}

// --db, --population, --port-file, --users.
Result<void> setFile(Options& o, const std::string& name, const std::string& v) {
  // Only checks that the value is not empty. The conditional picks the field by name, and any name
  // other than the first three falls through to port_file. The setter must therefore stay
  // registered for exactly these four names.
  if (v.empty()) return Error{name + " vajab faili nime"};
  (name == "--db"           ? o.db
   : name == "--population" ? o.population
   : name == "--users"      ? o.users
                            : o.port_file) = v;
  return core::base::Ok();
}

// --body-time, --reply-time, --max-buffered-mib.
Result<void> setLimit(Options& o, const std::string& name, const std::string& v) {
  // --max-buffered-mib takes 1–65536. The two time limits take 1–3600 seconds.
  auto n = intOption(name, v, 1, name == "--max-buffered-mib" ? 65536 : 3600);
  if (!n.ok()) return n.error();
  (name == "--body-time" ? o.body_time : name == "--reply-time" ? o.reply_time : o.max_buffered_mib) = *n;
  return core::base::Ok();
}

// --create-rate, --max-pending, --threads, --max-connections-per-address.
Result<void> setCount(Options& o, const std::string& name, const std::string& v) {
  // --threads takes 1–256 and --max-connections-per-address takes 1–100000. --create-rate and
  // --max-pending take 0–1000000, so zero is accepted for them.
  auto n = name == "--threads"                       ? intOption(name, v, 1, 256)
           : name == "--max-connections-per-address" ? intOption(name, v, 1, 100000)
                                                     : intOption(name, v, 0, 1000000);
  if (!n.ok()) return n.error();
  (name == "--create-rate"   ? o.create_rate
   : name == "--max-pending" ? o.max_pending
   : name == "--threads"     ? o.threads
                             : o.max_per_address) = *n;
  return core::base::Ok();
}

Result<void> setWriteRate(Options& o, const std::string& name, const std::string& v) {
  // Accepts 0–1000000, the same range as --create-rate.
  auto n = intOption(name, v, 0, 1000000);
  if (!n.ok()) return n.error();
  o.write_rate = *n;
  return core::base::Ok();
}

// --llm-url, --llm-model.
Result<void> setModel(Options& o, const std::string& name, const std::string& v) {
  if (name == "--llm-url") {
    if (!v.starts_with("http://") && !v.starts_with("https://")) {
      return Error{"--llm-url peab algama http:// või https://, saadi „" + v + "“"};
    }
    o.llm_url = v;
  } else {
    // Any non-empty name is accepted.
    if (v.empty()) return Error{"--llm-model vajab mudeli nime"};
    o.llm_model = v;
  }
  return core::base::Ok();
}

// --llm-timeout, --llm-concurrency.
Result<void> setModelLimit(Options& o, const std::string& name, const std::string& v) {
  // --llm-timeout takes 1–600 seconds and --llm-concurrency takes 1–256.
  auto n = intOption(name, v, 1, name == "--llm-timeout" ? 600 : 256);
  if (!n.ok()) return n.error();
  (name == "--llm-timeout" ? o.llm_timeout : o.llm_concurrency) = *n;
  return core::base::Ok();
}

// --llm-price-in, --llm-price-out.
Result<void> setModelPrice(Options& o, const std::string& name, const std::string& v) {
  // Both prices take 0–1000000, with fractions allowed.
  auto p = priceOption(name, v);
  if (!p.ok()) return p.error();
  (name == "--llm-price-in" ? o.llm_price_in : o.llm_price_out) = *p;
  return core::base::Ok();
}

// The setter of an option that takes a value; nullptr for any other name.
Setter setterOf(std::string_view name) {
  // Names that share a setter are told apart through the name argument the setter receives. Every
  // name listed here consumes a value.
  static constexpr std::pair<std::string_view, Setter> kSetters[] = {
      {"--listen", setListen},
      {"--metrics-listen", setMetricsListen},
      {"--access-log", setAccessLog},
      {"--allowed-host", addAllowedHost},
      {"--trusted-proxy", addTrustedProxy},
      {"--public-url", addPublicURL},
      {"--db", setFile},
      {"--population", setFile},
      {"--port-file", setFile},
      {"--users", setFile},
      {"--body-time", setLimit},
      {"--reply-time", setLimit},
      {"--max-buffered-mib", setLimit},
      {"--create-rate", setCount},
      {"--max-pending", setCount},
      {"--threads", setCount},
      {"--max-connections-per-address", setCount},
      {"--write-rate", setWriteRate},
      {"--llm-url", setModel},
      {"--llm-model", setModel},
      {"--llm-timeout", setModelLimit},
      {"--llm-concurrency", setModelLimit},
      {"--llm-price-in", setModelPrice},
      {"--llm-price-out", setModelPrice},
  };
  // Linear search over 24 entries. It runs only once per argument.
  for (const auto& [n, set] : kSetters) {
    if (n == name) return set;
  }
  return nullptr;
}

}  // namespace

// Later values of single-valued options replace earlier ones, while the add setters gather every
// repeat. An unknown name or a refused value stops parsing and returns that error at once.
Result<Options> ParseArgs(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    bool inlineValue = false;
    // Only arguments starting with "--" are split, at their first '='. A flag written as
    // "--no-samples=x" is still taken as the flag, and its value is ignored.
    if (auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inlineValue = true;
    }
    if (name == "--help" || name == "-h") {
      o.help = true;
    } else if (name == "--no-samples") {
      o.samples = false;
    } else if (name == "--population-official") {
      o.population_official = true;
    } else if (Setter set = setterOf(name)) {
      if (!inlineValue) {
        // In the space-separated form the next argument is taken as the value even when it starts
        // with "--". For example, "--db --help" sets db to "--help".
        if (i + 1 >= args.size()) return Error{name + " vajab väärtust"};
        value = args[++i];
      }
      if (auto done = set(o, name, value); !done.ok()) return done.error();
    } else {
      return Error{"tundmatu valik „" + name + "“ (vaata --help)"};
    }
  }
  // Checked after the loop because options may come in any order.
  if (!o.llm_url.empty() && o.llm_model.empty()) return Error{"--llm-url vajab ka valikut --llm-model"};
  // --population-official is refused unless a --population file was also given.
  if (o.population_official && o.population.empty()) {
    return Error{"--population-official vajab ka valikut --population FAIL"};
  }
  return o;
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  // ntohl puts the address in host byte order, so the top eight bits are its first octet.
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace server
