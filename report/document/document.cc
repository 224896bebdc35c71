/*
 * Gives each export format its file ending and media type, turns an analysis into the bytes of a
 * chosen format, hashes its JSON wire form, and saves a rendering to a path. Render switches to
 * the Markdown, HTML, table or chart builder. Save uses Render for every format except xlsx. It
 * writes a temporary file beside the target, then fsyncs, closes and renames it over the path.
 */
#include "report/document/document.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/base/digest.h"
#include "core/base/system.h"
#include "report/chart/chart.h"
#include "report/table/table.h"

namespace report::document {
namespace {

using core::base::Error;
using core::base::SystemMessage;

// Writes all of bytes to fd; the errno on failure.
int WriteAll(int fd, std::string_view bytes) {
  // write may take fewer bytes than asked, so the loop runs until none are left; a call cut short
  // by a signal is retried.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

std::string_view Extension(Format f) {
  switch (f) {
    case Format::kMarkdown: return "md";
    case Format::kHtml: return "html";
    case Format::kCsv: return "csv";
    case Format::kXlsx: return "xlsx";
    case Format::kSvgProjection:
    case Format::kSvgSensitivity: return "svg";
  }
  return "";
}

std::string_view MediaType(Format f) {
  switch (f) {
    case Format::kMarkdown: return "text/markdown; charset=utf-8";
    case Format::kHtml: return "text/html; charset=utf-8";
    case Format::kCsv: return "text/csv; charset=utf-8";
    case Format::kXlsx: return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
    case Format::kSvgProjection:
    case Format::kSvgSensitivity: return "image/svg+xml";
  }
  return "";
}

std::string Fingerprint(const core::analysis::Analysis& a) {
  // The wire form goes into the hash block by block as it is written.
  const EVP_MD* sha = EVP_sha256();
  if (sha == nullptr) return "";
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), sha, nullptr) != 1) return "";
  // The writer's callback reaches this through a void pointer; ok turns false at the first failed
  // update and stays so, and the result is then empty rather than the hash of a partial form.
  struct Hash {
    EVP_MD_CTX* ctx;
    bool ok = true;
  } hash{ctx.get()};
  {
    core::base::json::Writer w(
        [](void* context, std::string_view piece) {
          auto* h = static_cast<Hash*>(context);
          if (h->ok && EVP_DigestUpdate(h->ctx, piece.data(), piece.size()) != 1) h->ok = false;
        },
        &hash);
    core::base::json::WriteValue(w, a);
    w.Finish();
    if (w.failed() || !hash.ok) return "";
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 yields 32 bytes; any other length counts as a failure.
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1 || len != 32) return "";
  return core::base::Hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

core::base::Result<std::string> Render(const core::analysis::Analysis& a, Format f) {
  switch (f) {
    case Format::kMarkdown: return Markdown(a);
    case Format::kHtml: return Html(a);
    case Format::kCsv: return table::Csv(a);
    case Format::kXlsx: return table::Xlsx(a);
    case Format::kSvgProjection: {
      auto c = chart::Projection(a);
      if (!c) return c.error();
      return chart::ToSVG(*c);
    }
    case Format::kSvgSensitivity: {
      auto c = chart::Sensitivity(a);
      if (!c) return c.error();
      return chart::ToSVG(*c);
    }
  }
  return Error{"tundmatu vorming"};
}

core::base::Result<void> Save(const core::analysis::Analysis& a, Format f, const std::string& path) {
  // The workbook bypasses Render and the temporary file here, because table::WriteXlsx takes the
  // path itself.
  if (f == Format::kXlsx) return table::WriteXlsx(a, path);
  auto bytes = Render(a, f);
  if (!bytes) return bytes.error();
  const std::string shown = chart::CleanText(path);
  auto fail = [&](int err) {
    return Error{"faili „" + shown + "“ ei saa salvestada (" + SystemMessage(err) + ")"};
  };
  // mkstemp fills in the six X's in place; the file sits in the target's directory, so the rename
  // below stays on one file system and replaces path in one step.
  std::string temp = path + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return fail(errno);
  // Only the first error is kept, and fsync runs only after a full write, so the data is on disk
  // before the rename shows it under path.
  int err = WriteAll(fd, *bytes);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // close runs even after a failed write or fsync, so the descriptor is never left open.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  // On failure the temporary file is removed and path keeps its old content.
  if (err != 0) {
    ::unlink(temp.c_str());
    return fail(err);
  }
  return core::base::Ok();
}

}  // namespace report::document
