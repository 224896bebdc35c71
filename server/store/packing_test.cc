// Packed saved states: what goes in comes out, against a key state or alone,
// and damaged bytes are refused with a reason rather than read wrongly.
#include "server/store/packing.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace server {
namespace {

// Each document is the previous one with one more phrase, so consecutive states share nearly all
// their bytes; the multiplier only varies the numbers.
std::string Doc(int answers) {
  std::string d = "{\"id\":\"a-1\",\"hypothesis\":{\"problem\":\"Noored tarbivad energiajooke";
  for (int i = 0; i < answers; ++i) d += " vastus " + std::to_string(i * 7919 % 1000);
  return d + "\"}}";
}

TEST(Packing, KeyStatesRecurEvery32) {
  struct Case {
    std::int64_t n, key;
  } cases[] = {{1, 1}, {2, 1}, {32, 1}, {33, 33}, {34, 33}, {64, 33}, {65, 65}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(KeyStateOf(c.n), c.key);
  }
}

TEST(Packing, StatesReadBackAgainstTheirKeyState) {
  std::map<std::int64_t, std::string> stored;
  // Serves the states written so far; a number not yet written reads as none.
  auto fetch = [&](std::int64_t n) -> core::base::Result<std::optional<std::string>> {
    auto it = stored.find(n);
    if (it == stored.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  };
  size_t plain = 0, packed = 0;
  // Written in order, so key states 1, 33, 65 and 97 are stored before any state packed against
  // them is made.
  for (int n = 1; n <= 100; ++n) {
    auto p = PackNext(Doc(n), n, fetch);
    ASSERT_TRUE(p.ok()) << p.error().message;
    stored[n] = *p;
    plain += Doc(n).size();
    packed += p->size();
  }
  for (int n = 1; n <= 100; ++n) {
    SCOPED_TRACE(n);
    auto doc = ReadState(stored[n], fetch);
    ASSERT_TRUE(doc.ok()) << doc.error().message;
    EXPECT_EQ(*doc, Doc(n));
    auto head = ReadHead(stored[n]);
    ASSERT_TRUE(head.ok() && head->has_value());
    // A key state's head says 0, every other state names its key state.
    EXPECT_EQ((*head)->key, KeyStateOf(n) == n ? 0 : KeyStateOf(n));
  }
  // Packing against a key state must save more than four fifths of the plain size over these
  // hundred similar documents.
  EXPECT_LT(packed * 5, plain);
}

TEST(Packing, PlainStatesReadAsTheyAre) {
  auto doc = ReadState(Doc(3), [](std::int64_t) -> core::base::Result<std::optional<std::string>> {
    return std::optional<std::string>();
  });
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(*doc, Doc(3));
  // A plain state is a key state a later one may be packed against.
  auto p = PackState(Doc(4), 1, Doc(3));
  ASSERT_TRUE(p.ok());
  auto back = ReadState(*p, [](std::int64_t) -> core::base::Result<std::optional<std::string>> {
    return std::optional<std::string>(Doc(3));
  });
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, Doc(4));
}

TEST(Packing, DamagedStatesAreRefused) {
  auto alone = PackState(Doc(5), 0, "");
  ASSERT_TRUE(alone.ok());
  auto against = PackState(Doc(6), 1, Doc(5));
  ASSERT_TRUE(against.ok());
  std::string flipped = *alone;
  flipped[flipped.size() / 2] ^= 0x55;
  // The marker followed by two bytes whose high bits both say more follow, so the head never ends.
  std::string unterminated = "\x01\xff\xff";
  auto none = [](std::int64_t) -> core::base::Result<std::optional<std::string>> { return std::optional<std::string>(); };
  auto keyIsDelta = [&](std::int64_t) -> core::base::Result<std::optional<std::string>> {
    return std::optional<std::string>(*against);
  };
  // Each case pairs stored bytes with what the fetch returns; keyIsDelta hands back a state that
  // is itself packed against state 1.
  struct Case {
    std::string name, stored;
    FetchState fetch;
  } cases[] = {
      {"empty", "", none},
      {"not a document", "hello", none},
      {"head without end", unterminated, none},
      {"cut frame", alone->substr(0, alone->size() - 9), none},
      {"flipped byte", flipped, none},
      {"key state missing", *against, none},
      {"key state packed against another", *against, keyIsDelta},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = ReadState(c.stored, c.fetch);
    // Every refusal must carry a reason, not only fail.
    ASSERT_FALSE(doc.ok());
    EXPECT_FALSE(doc.error().message.empty());
  }
}

}  // namespace
}  // namespace server
