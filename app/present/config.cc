/*
 * Works out the service and web workspace addresses from a base address. ResolveBase picks the
 * base from the environment, the stored preference or a fallback; ClientBase and webFor then shape
 * it for the client and for the browser.
 */
#include "app/present/present.h"
#include "kaalukoda/settings.h"

namespace app::present {

namespace {

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string webFor(std::string_view base) {
  const std::string marker = "://" + std::string(kaalukoda::kHostLabel) + ".api.";
  if (size_t at = base.find(marker); at != std::string_view::npos) {
    return std::string(base.substr(0, at)) + "://" + std::string(kaalukoda::kHostLabel) + "." +
           std::string(base.substr(at + marker.size()));
  }
  if (!base.empty()) return std::string(trimSlashes(base));
  return std::string(kaalukoda::kDefaultWebURL);
}

std::string ResolveBase(std::string_view env, const std::optional<std::string>& stored, std::string_view fallback) {
  if (!env.empty()) return std::string(env);
  if (stored) return *stored;
  return std::string(fallback);
}

std::string ClientBase(std::string_view base) { return std::string(trimSlashes(base)); }

}  // namespace app::present
