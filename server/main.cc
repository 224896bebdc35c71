// kaalukoda-server: the local analysis service.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/digest.h"
#include "core/base/text.h"
#include "server/rules/population.h"
#include "server/rules/samples.h"
#include "server/http/listener.h"
#include "server/migrate.h"
#include "server/model/step.h"
#include "server/config/options.h"
#include "server/service/service.h"
#include "server/store/store.h"
#include "server/users/users.h"
#include "server/web/web.h"

namespace {

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The shared key of KAALUKODA_SERVER_TOKEN, checked against the options
// before anything is opened: 0, or 1 after a line on standard error.
int checkToken(const std::string& token, const server::Options& options) {
  if (!token.empty() && !options.users.empty()) {
    std::fprintf(stderr,
                 "kaalukoda-server: --users ja KAALUKODA_SERVER_TOKEN ei sobi kokku: kasutajate failiga on igal "
                 "kasutajal oma võti; eemalda üks neist; teenust ei käivitatud\n");
    return 1;
  }
  // Without a working digest the token check could only refuse everything.
  if ((!token.empty() || !options.users.empty()) && !server::Sha256("kaalukoda")) {
    std::fprintf(stderr,
                 "kaalukoda-server: juurdepääsuvõtit ei saa kontrollida, sest SHA-256 räsi arvutamine ei õnnestu "
                 "(OpenSSL); teenust ei käivitatud\n");
    return 1;
  }
  // A short shared token could be guessed: it must be at least kMinTokenChars long.
  if (size_t n = core::base::text::CountChars(token); !token.empty() && n < server::kMinTokenChars) {
    std::fprintf(stderr,
                 "kaalukoda-server: KAALUKODA_SERVER_TOKEN on liiga lühike (%zu märki): ühine juurdepääsuvõti peab "
                 "olema vähemalt %zu märki pikk, et seda ei saaks ära arvata (näiteks „openssl rand -hex 32“); "
                 "teenust ei käivitatud\n",
                 n, server::kMinTokenChars);
    return 1;
  }
  return 0;
}

// The users file of --users, read before anything is opened or made; false
// after a line on standard error.
bool readUsers(const server::Options& options, std::unique_ptr<server::UserList>& users) {
  auto list = server::OpenUserList(options.users, steadySeconds());
  if (!list.ok()) {
    std::fprintf(stderr, "kaalukoda-server: %s; teenust ei käivitatud\n", list.error().message.c_str());
    return false;
  }
  users = std::move(*list);
  auto read = server::UsersNow(*users, steadySeconds());  // as read just now
  std::fprintf(stderr, "kaalukoda-server: kasutajate fail %s (%zu kasutajat)\n", options.users.c_str(),
               read ? read->size() : size_t{0});
  return true;
}

// The database: --db, else the default place, which gets its folder (a
// folder named with --db must exist); false after a line on standard error.
bool databasePath(const server::Options& options, std::string& path) {
  path = options.db;
  if (path.empty()) {
    path = server::DefaultDatabasePath();
    if (path.empty()) {
      std::fprintf(stderr, "kaalukoda-server: andmebaasi kohta ei saa määrata (HOME puudub); kasuta --db FAIL\n");
      return false;
    }
    if (auto made = server::MakeDatabaseFolder(path); !made.ok()) {
      std::fprintf(stderr, "kaalukoda-server: %s\n", made.error().message.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "migrate") {
    std::string out, err;
    const int rc = server::MigrateCommand({args.begin() + 1, args.end()}, out, err);
    std::fputs(out.c_str(), stdout);
    std::fputs(err.c_str(), stderr);
    return rc;
  }
  if (!args.empty() && args[0] == "user") {
    return server::UserCommand(std::vector<std::string>(args.begin() + 1, args.end()), stdout, stderr,
                               [] { return core::base::FromUnix(std::time(nullptr)); });
  }
  auto options = server::ParseArgs(args);
  if (!options.ok()) {
    std::fprintf(stderr, "kaalukoda-server: %s\n", options.error().message.c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(std::string(server::Usage()).c_str(), stdout);
    return 0;
  }
  std::string token;
  if (const char* t = std::getenv("KAALUKODA_SERVER_TOKEN"); t != nullptr) token = t;
  if (int rc = checkToken(token, *options); rc != 0) return rc;
  // The users file is read before anything is opened or made.
  std::unique_ptr<server::UserList> users;
  if (!options->users.empty() && !readUsers(*options, users)) return 1;
  std::string path;
  if (!databasePath(*options, path)) return 1;
  auto store = server::OpenStore(path);
  if (!store.ok()) {
    std::fprintf(stderr, "kaalukoda-server: %s\n", store.error().message.c_str());
    return 1;
  }
  auto service = server::NewService(std::move(*store), *options);
  if (!options->population.empty()) {
    auto table = server::LoadPopulationCSV(options->population);
    if (!table.ok()) {
      std::fprintf(stderr, "kaalukoda-server: %s\n", table.error().message.c_str());
      return 1;
    }
    if (options->population_official) server::DeclareOfficial(*table);
    service->population = std::move(*table);
  }
  if (options->samples) {
    auto seeded = server::SeedIfEmpty(*service->store);
    if (!seeded.ok()) {
      std::fprintf(stderr, "kaalukoda-server: näidisanalüüse ei saa lisada: %s\n", seeded.error().message.c_str());
      return 1;
    }
  }
  service->token = token;
  service->users = std::move(users);
  server::web::Install(*service);
  // With --llm-url the idea goes to that service; the key only from the environment.
  std::unique_ptr<server::model::Step> step;
  if (!options->llm_url.empty()) {
    server::model::Config config;
    config.endpoint.url = options->llm_url;
    config.endpoint.model = options->llm_model;
    if (const char* k = std::getenv("KAALUKODA_LLM_KEY"); k != nullptr) config.endpoint.key = k;
    config.timeout = std::chrono::seconds(options->llm_timeout);
    config.concurrency = options->llm_concurrency;
    config.price_in = options->llm_price_in;
    config.price_out = options->llm_price_out;
    step = server::model::NewStep(std::move(config), service->store.get());
    server::Service* s = service.get();
    service->build = [s, model = step.get()](std::string_view idea, std::string id, core::base::Time now) {
      return server::model::Run(*model, idea, std::move(id), now, s->population);
    };
    service->model_counts = [model = step.get()] { return server::model::Counts(*model); };
    std::fprintf(stderr, "kaalukoda-server: keelemudel %s (%s); ideed saadetakse sellele teenusele\n",
                 options->llm_model.c_str(), server::model::Host(options->llm_url).c_str());
  }
  int rc = server::Serve(*service, *options);
  service.reset();  // closes the database
  if (rc == 0) std::fprintf(stderr, "kaalukoda-server: peatatud, andmebaas suletud\n");
  return rc;
}
