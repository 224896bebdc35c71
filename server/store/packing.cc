/*
 * Turns documents into stored state bytes and back: a marker byte, the key state's number in
 * LEB128 and one zstd frame that records its content size and a checksum. PackState compresses,
 * alone or with a key state's document as prefix; head parses the marker and number that
 * UnpackState needs to find the frame. ReadState and PackNext add the FetchState callback that
 * supplies a key state's stored bytes, which keyDocument unpacks alone before the state packed
 * against it. Each thread reuses one zstd context of each kind, reset at every call.
 */
#include "server/store/packing.h"

#include <zstd.h>

#include <memory>

namespace server {
namespace {

using core::base::Error;
using core::base::Result;

// Differs from the '{' that starts every plain document, so one byte tells the two forms apart.
constexpr char kPacked = 0x01;
// A fast level: writes stay cheap, and the prefix does most of the work.
constexpr int kLevel = 3;

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// One context of each kind per thread: making them costs more than a small frame.
ZSTD_CCtx* compressor() {
  // Each thread gets its own context, so calls on different threads share no state; creation can
  // yield null, which both callers check.
  static thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> c(ZSTD_createCCtx());
  return c.get();
}
ZSTD_DCtx* decompressor() {
  static thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> d(ZSTD_createDCtx());
  return d.get();
}

std::string zstdError(size_t rc) { return ZSTD_getErrorName(rc); }

}  // namespace

// Counts in blocks of kKeyEvery from 1. For n = 34: 34 - (33 % 32) = 33; for n = 32: 32 - 31 = 1.
// Values below 1 come back unchanged, and PackNext then packs alone.
std::int64_t KeyStateOf(std::int64_t n) {
  if (n < 1) return n;
  return n - (n - 1) % kKeyEvery;
}

Result<std::string> PackState(std::string_view doc, std::int64_t key, std::string_view key_doc) {
  ZSTD_CCtx* c = compressor();
  if (c == nullptr) return Error{"analüüsi olekut ei saa pakkida: mälu ei jätku"};
  // Clears the window size and prefix a previous call on this thread may have set, so a state
  // packed alone never carries them.
  ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, kLevel);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1);
  // The checksum makes a changed byte in the frame fail on decompression instead of yielding a
  // wrong document.
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  if (key > 0) {
    // The window must reach back over the whole prefix.
    int log = 10;
    while (log < 27 && (size_t{1} << log) < key_doc.size() + doc.size()) ++log;
    // The smallest power of two from 2^10 to 2^27 covering prefix and document together: 3000 +
    // 2000 bytes give 2^13. The cap matches the decompressor's windowLogMax.
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, log);
    size_t rc = ZSTD_CCtx_refPrefix(c, key_doc.data(), key_doc.size());
    if (ZSTD_isError(rc)) return Error{"analüüsi olekut ei saa pakkida: " + zstdError(rc)};
  }
  std::string out(1, kPacked);
  // Seven bits per byte, low ones first, high bit set while more follow: key 33 is 0x21, key 200
  // is 0xC8 0x01, and no key is a single 0x00.
  for (std::uint64_t v = static_cast<std::uint64_t>(key > 0 ? key : 0);;) {
    unsigned char b = v & 0x7f;
    v >>= 7;
    out.push_back(static_cast<char>(v != 0 ? (b | 0x80) : b));
    if (v == 0) break;
  }
  const size_t head = out.size();
  // The bound leaves the one-call compression room for any input; the string is trimmed to the
  // frame's real size below.
  out.resize(head + ZSTD_compressBound(doc.size()));
  size_t rc = ZSTD_compress2(c, out.data() + head, out.size() - head, doc.data(), doc.size());
  if (ZSTD_isError(rc)) return Error{"analüüsi olekut ei saa pakkida: " + zstdError(rc)};
  out.resize(head + rc);
  return out;
}

namespace {

// The head's key and where the frame starts; nothing for a plain document.
Result<std::optional<std::pair<PackedHead, size_t>>> head(std::string_view stored) {
  using Out = std::optional<std::pair<PackedHead, size_t>>;
  // Not a packed head, but not an error either: UnpackState decides whether it is a plain
  // document.
  if (stored.empty() || stored[0] != kPacked) return Out();
  std::uint64_t v = 0;
  for (size_t i = 1, shift = 0; i < stored.size() && shift < 63; ++i, shift += 7) {
    const auto b = static_cast<unsigned char>(stored[i]);
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    // The first byte without its high bit ends the number: "\x01\x21" gives key 33 with the frame
    // at index 2. Running out of bytes or reaching 63 bits first is an error.
    if ((b & 0x80) == 0) {
      if (v > static_cast<std::uint64_t>(INT64_MAX)) break;
      return Out(std::pair(PackedHead{static_cast<std::int64_t>(v)}, i + 1));
    }
  }
  return Error{"salvestatud analüüsi oleku päis on vigane"};
}

}  // namespace

Result<std::optional<PackedHead>> ReadHead(std::string_view stored) {
  auto h = head(stored);
  if (!h.ok()) return h.error();
  if (!h->has_value()) return std::optional<PackedHead>();
  return std::optional<PackedHead>((*h)->first);
}

Result<std::string> UnpackState(std::string_view stored, std::string_view key_doc) {
  auto h = head(stored);
  if (!h.ok()) return h.error();
  if (!h->has_value()) {
    // Anything else, the empty string included, is neither form.
    if (stored.empty() || stored[0] != '{') return Error{"salvestatud analüüsi olek ei ole dokument ega pakitud olek"};
    return std::string(stored);
  }
  const std::string_view frame = stored.substr((*h)->second);
  const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  // PackState always records the size, so a frame without one is refused, and the size is checked
  // against kMaxStateBytes before any memory is allocated for it.
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) {
    return Error{"salvestatud analüüsi olek on rikutud (pakitud kaader on vigane)"};
  }
  if (size > kMaxStateBytes) return Error{"salvestatud analüüsi olek on liiga suur"};
  ZSTD_DCtx* d = decompressor();
  if (d == nullptr) return Error{"analüüsi olekut ei saa lahti pakkida: mälu ei jätku"};
  ZSTD_DCtx_reset(d, ZSTD_reset_session_and_parameters);
  ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, 27);
  // A frame packed alone was made without a prefix, so key_doc is not used.
  if ((*h)->first.key > 0) {
    size_t rc = ZSTD_DCtx_refPrefix(d, key_doc.data(), key_doc.size());
    if (ZSTD_isError(rc)) return Error{"analüüsi olekut ei saa lahti pakkida: " + zstdError(rc)};
  }
  std::string out(static_cast<size_t>(size), '\0');
  size_t rc = ZSTD_decompressDCtx(d, out.data(), out.size(), frame.data(), frame.size());
  // A frame that decodes to fewer bytes than its head claims is damaged too.
  if (ZSTD_isError(rc) || rc != out.size()) {
    return Error{"salvestatud analüüsi olek on rikutud: " +
                 (ZSTD_isError(rc) ? zstdError(rc) : std::string("pikkus ei klapi"))};
  }
  return out;
}

namespace {

// The document of a key state's stored bytes: plain, or packed alone.
Result<std::string> keyDocument(std::string_view stored) {
  auto h = ReadHead(stored);
  if (!h.ok()) return h.error();
  // Only one level of packing is allowed, which keeps a read to at most two decompressions.
  if (h->has_value() && (*h)->key != 0) return Error{"salvestatud analüüsi võtmeolek on pakitud teise oleku vastu"};
  return UnpackState(stored, "");
}

}  // namespace

Result<std::string> ReadState(std::string_view stored, const FetchState& fetch) {
  auto h = ReadHead(stored);
  if (!h.ok()) return h.error();
  if (!h->has_value() || (*h)->key == 0) return UnpackState(stored, "");
  auto key = fetch((*h)->key);
  if (!key.ok()) return key.error();
  if (!key->has_value()) {
    return Error{"salvestatud analüüsi olekut ei saa lugeda: selle võtmeolekut " + std::to_string((*h)->key) +
                 " ei ole"};
  }
  auto key_doc = keyDocument(**key);
  if (!key_doc.ok()) return key_doc.error();
  return UnpackState(stored, *key_doc);
}

Result<std::string> PackNext(std::string_view doc, std::int64_t n, const FetchState& fetch) {
  const std::int64_t key = KeyStateOf(n);
  // A key state, or a number before the first one, is packed alone without fetching anything.
  if (key == n || key < 1) return PackState(doc, 0, "");
  auto stored = fetch(key);
  if (!stored.ok()) return stored.error();
  // A missing or unreadable key state only costs size: the state is packed alone and stays
  // readable, while a failing fetch is passed on.
  if (!stored->has_value()) return PackState(doc, 0, "");
  auto key_doc = keyDocument(**stored);
  if (!key_doc.ok()) return PackState(doc, 0, "");
  return PackState(doc, key, *key_doc);
}

}  // namespace server
