// Copying a database into another: every analysis with its saved states and
// every cached model reply, from the SQLite file of one machine into the
// shared database of several instances.
//
//   auto done = server::Migrate(*from, *to);
//   if (done.ok()) print(server::Summary(*done));
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "server/store/store.h"

namespace server {

// What a copy did.
struct Migrated {
  std::int64_t copied = 0;     // analyses written to the target
  std::int64_t unchanged = 0;  // analyses the target held already with the same states
  std::int64_t states = 0;     // saved states written
  std::int64_t replies = 0;    // cached replies written
  std::int64_t replies_kept = 0;  // cached replies the target held already
  std::vector<std::string> diverged;  // analyses changed in the target since: left as they are
};

// Copies every analysis of from that to lacks, with its owner and all its
// saved states, each in one transaction, and every cached reply that to
// lacks. An analysis that to holds with the same states is left alone; one
// whose states differ (changed in to after an earlier copy) is left alone too
// and named in diverged. Nothing in from is changed. Running it again copies
// nothing more. The first failure as an Estonian message; what was copied
// before it stays (the next run goes on from there).
[[nodiscard]] core::base::Result<Migrated> Migrate(Store& from, Store& to);

// The counts in Estonian, one line each, for the terminal.
std::string Summary(const Migrated& m);

// kaalukoda-server migrate --from PATH.db --to DB: opens PATH.db only for
// reading and DB (a PostgreSQL URL or another SQLite file) for writing,
// copies, prints the summary on out and errors on err. Exit status: 0 done,
// 1 failed, 2 a usage error.
int MigrateCommand(const std::vector<std::string>& args, std::string& out, std::string& err);

}  // namespace server
