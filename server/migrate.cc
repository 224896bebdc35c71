/*
 * Copies analyses and cached model replies from one store into another and reports what happened.
 * Migrate first walks the source's analysis IDs, exporting each record and importing it only when
 * the target has none under that ID; it then walks the source's cached replies and keeps only
 * those whose key the target lacks. Summary turns the resulting counts into terminal lines.
 * MigrateCommand parses --from and --to, opens the source as a read-only SQLite file and the
 * target through OpenStore, runs Migrate, and writes either the summary to out or one error to err
 * with a status of 1 or 2.
 */
#include "server/migrate.h"

#include "server/store/sqlite.h"

namespace server {

using core::base::Error;
using core::base::Result;

// Any read or write failure returns at once with the first error. Records imported before it stay
// in to, and a rerun skips them because they are already present.
Result<Migrated> Migrate(Store& from, Store& to) {
  Migrated m;
  auto ids = from.IDs();
  if (!ids.ok()) return Error{"lähteandmebaasi ei saa lugeda: " + ids.error().message};
  for (const std::string& id : *ids) {
    auto record = from.Export(id);
    if (!record.ok()) return Error{"lähteandmebaasi ei saa lugeda: " + record.error().message};
    // An empty Export means the ID vanished from the source between IDs() and Export; it is
    // skipped and counted nowhere.
    if (!record->has_value()) continue;  // removed while copying
    auto there = to.Export(id);
    if (!there.ok()) return Error{"sihtandmebaasi ei saa lugeda: " + there.error().message};
    if (there->has_value()) {
      const Record& a = **record;
      const Record& b = **there;
      // Records are compared only by owner and the full list of states. A target that gained one
      // more edit after an earlier copy lands in diverged and is not overwritten.
      if (a.owner == b.owner && a.states == b.states) {
        ++m.unchanged;
      } else {
        m.diverged.push_back(id);
      }
      continue;
    }
    // Import is reached only when to has no record under this ID, so an existing analysis is never
    // replaced.
    if (auto put = to.Import(**record); !put.ok()) {
      return Error{"analüüsi „" + id + "“ ei saa sihtandmebaasi kirjutada: " + put.error().message};
    }
    ++m.copied;
    // Only the states of analyses copied in this run are counted; the tests' source gives 5
    // analyses with 7 states.
    m.states += static_cast<std::int64_t>((*record)->states.size());
  }
  auto replies = from.Replies();
  if (!replies.ok()) return Error{"lähteandmebaasi ei saa lugeda: " + replies.error().message};
  for (const KeptReply& r : *replies) {
    // Replies match on key alone; a target reply under the same key counts as kept whatever its
    // model or body.
    auto kept = to.CachedReply(r.key);
    if (!kept.ok()) return Error{"sihtandmebaasi ei saa lugeda: " + kept.error().message};
    if (kept->has_value()) {
      ++m.replies_kept;
      continue;
    }
    if (auto put = to.KeepReply(r.key, r.model, r.body); !put.ok()) {
      return Error{"keelemudeli vastust ei saa sihtandmebaasi kirjutada: " + put.error().message};
    }
    ++m.replies;
  }
  return m;
}

std::string Summary(const Migrated& m) {
  std::string out = "Kopeeritud analüüse: " + std::to_string(m.copied) + " (olekuid " + std::to_string(m.states) +
                    ")\n" + "Juba olemas, samad olekud: " + std::to_string(m.unchanged) + "\n" +
                    "Keelemudeli vastuseid kopeeritud: " + std::to_string(m.replies) + ", juba olemas: " +
                    std::to_string(m.replies_kept) + "\n";
  // The diverged section appears only when something diverged, with each ID on its own indented
  // line.
  if (!m.diverged.empty()) {
    out += "Sihtandmebaasis vahepeal muudetud, jäeti muutmata: " + std::to_string(m.diverged.size()) + "\n";
    for (const auto& id : m.diverged) out += "  " + id + "\n";
  }
  return out;
}

namespace {

constexpr const char* kMigrateUsage = "Kasutus: kaalukoda-server migrate --from FAIL.db --to postgresql://…\n";

}  // namespace

int MigrateCommand(const std::vector<std::string>& args, std::string& out, std::string& err) {
  std::string from, to;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string* target = a == "--from" ? &from : a == "--to" ? &to : nullptr;
    // Three cases are refused: an unknown option, an option given last with no value, and an
    // option given twice (its target is already filled). The last two share the "vajab ühe
    // väärtuse" message.
    if (target == nullptr || i + 1 >= args.size() || !target->empty()) {
      err += std::string(target == nullptr ? "tundmatu valik „" + a + "“\n" : "valik " + a + " vajab ühe väärtuse\n") +
             kMigrateUsage;
      return 2;
    }
    *target = args[++i];
  }
  if (from.empty() || to.empty()) {
    err += std::string("anna nii --from kui ka --to\n") + kMigrateUsage;
    return 2;
  }
  // A PostgreSQL URL as the source is refused with status 2 before anything is opened.
  if (IsPostgresURL(from)) {
    err += "--from peab olema SQLite'i andmebaasi fail\n";
    return 2;
  }
  auto source = OpenSqlite(from, /*read_only=*/true);
  if (!source.ok()) {
    err += "kaalukoda-server: " + source.error().message + "\n";
    return 1;
  }
  // The target is opened only after the source opened, so a missing or unusable source leaves no
  // target file behind.
  auto target = OpenStore(to);
  if (!target.ok()) {
    err += "kaalukoda-server: " + target.error().message + "\n";
    return 1;
  }
  auto done = Migrate(**source, **target);
  if (!done.ok()) {
    err += "kaalukoda-server: " + done.error().message + "\n";
    return 1;
  }
  // Name() is printed rather than the raw argument; the tests expect a PostgreSQL URL never to
  // appear in out.
  out += "Andmebaasist " + (*source)->Name() + " andmebaasi " + (*target)->Name() + ":\n" + Summary(*done);
  return 0;
}

}  // namespace server
