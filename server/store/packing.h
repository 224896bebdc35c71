// How the store keeps saved states compactly: each state is a zstd frame,
// either alone (a key state) or made against the document of a key state as
// its prefix, so that a state that differs little from its key state takes
// little more than the difference. Reading any state takes at most two
// decompressions: its key state's and its own.
//
// A stored state is either a plain document (it starts with '{', as every
// state written before packing did) or a packed one: the byte 0x01, the key
// state's number as an unsigned LEB128 (0 for a key state itself) and one
// zstd frame that records its content size.
//
//   std::int64_t key = KeyStateOf(n);                    // n itself: pack alone
//   auto packed = PackState(doc, key == n ? 0 : key, key == n ? "" : key_doc);
//   auto head = PackedHead(stored);                      // nothing: a plain document
//   auto doc = UnpackState(stored, key_doc);             // key_doc: "" for a key state
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace server {

// Every this many states one is a key state: 1, 1 + kKeyEvery, …
inline constexpr std::int64_t kKeyEvery = 32;

// The largest document a packed state may unpack to.
inline constexpr size_t kMaxStateBytes = 64u << 20;

// The key state that state n is packed against: n itself when n is a key state.
std::int64_t KeyStateOf(std::int64_t n);

// doc packed alone (key 0, key_doc ignored) or against key_doc, the
// document of state key. An Estonian reason when zstd fails.
[[nodiscard]] core::base::Result<std::string> PackState(std::string_view doc, std::int64_t key, std::string_view key_doc);

// What a stored state's head says: the key state it was packed against (0
// for none); nothing for a plain document.
struct PackedHead {
  std::int64_t key = 0;
};

// The head of a stored state, or nothing when it is a plain document; an
// Estonian reason when it starts like a packed state but its head is broken.
[[nodiscard]] core::base::Result<std::optional<PackedHead>> ReadHead(std::string_view stored);

// The document of a stored state: a plain one as it is, a packed one
// unpacked against key_doc (the document of its key state; ignored for a
// state packed alone). An Estonian reason when the bytes are not a state,
// the frame is damaged or would unpack to more than kMaxStateBytes.
[[nodiscard]] core::base::Result<std::string> UnpackState(std::string_view stored, std::string_view key_doc);

// The stored bytes of state n of the analysis at hand, or nothing when it has none.
using FetchState = std::function<core::base::Result<std::optional<std::string>>(std::int64_t n)>;

// The document of a stored state, its key state fetched when it needs one.
// An Estonian reason when the key state is missing, is itself packed
// against another, or either does not unpack.
[[nodiscard]] core::base::Result<std::string> ReadState(std::string_view stored, const FetchState& fetch);

// Document doc packed as state n: against its key state's document when
// that state is there (fetched) and is plain or packed alone, otherwise alone.
[[nodiscard]] core::base::Result<std::string> PackNext(std::string_view doc, std::int64_t n, const FetchState& fetch);

}  // namespace server
