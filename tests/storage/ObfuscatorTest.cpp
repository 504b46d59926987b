#include "storage/Obfuscator.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "storage/Utf8.h"

namespace veltrana {
namespace {

TEST(Obfuscator, MasksEachByteWithTheRepeatingSalt) {
  Obfuscator obfuscator("ab");
  // With salt "ab", 'a'^'a' and 'b'^'b' give zero, and the third byte wraps back to the salt's
  // first byte, 'a'.
  EXPECT_EQ(obfuscator.obfuscate("abc"), (Bytes{0x00, 0x00, 'c' ^ 'a'}));
  EXPECT_EQ(obfuscator.obfuscate(""), Bytes{});
  EXPECT_EQ(obfuscator.reveal(Bytes{}), "");
}

TEST(Obfuscator, RevealUndoesObfuscate) {
  Obfuscator obfuscator("salt\xc3\xa9");
  for (std::string text : {std::string("k"), std::string("a text much longer than the salt itself"),
                           std::string("gr\xc3\xbc\xc3\x9f dich \xf0\x9f\x91\x8b"), std::string(1, '\0')}) {
    auto masked = obfuscator.obfuscate(text);
    EXPECT_EQ(obfuscator.reveal(masked), text);
    if (text.size() > 1) {
      EXPECT_NE(toString(masked), text);
    }
  }
}

TEST(Obfuscator, RevealRefusesWhatIsNotUtf8) {
  Obfuscator obfuscator("a");
  // 0xFF masked with 'a' unmasks to 0xFF, which is not valid UTF-8.
  EXPECT_FALSE(obfuscator.reveal(Bytes{0xFF ^ 'a'}));
  EXPECT_FALSE(obfuscator.reveal(Bytes{0xC3 ^ 'a'}));  // a truncated sequence
}

// An empty salt would have no byte to repeat, so construction throws.
TEST(Obfuscator, RefusesAnEmptySalt) { EXPECT_THROW(Obfuscator(""), std::invalid_argument); }

TEST(Utf8, AcceptsOnlyWellFormedSequences) {
  struct Row {
    Bytes bytes;
    bool valid;
  };
  const Row rows[] = {
      {{}, true},
      {{'a', 0x00, 0x7F}, true},
      {{0xC3, 0xA9}, true},
      {{0xE2, 0x82, 0xAC}, true},
      {{0xF0, 0x9F, 0x91, 0x8B}, true},
      {{0xF4, 0x8F, 0xBF, 0xBF}, true},  // U+10FFFF
      {{0x80}, false},
      {{0xC0, 0x80}, false},        // overlong
      {{0xE0, 0x80, 0x80}, false},  // overlong
      {{0xED, 0xA0, 0x80}, false},  // surrogate
      {{0xF4, 0x90, 0x80, 0x80}, false},  // above U+10FFFF
      {{0xF5, 0x80, 0x80, 0x80}, false},
      {{0xE2, 0x82}, false},  // truncated
      {{0xC3, 0x28}, false},
  };
  // Each failing row is printed in hex to show which one it was.
  for (const auto& row : rows) EXPECT_EQ(isValidUtf8(row.bytes), row.valid) << toHex(row.bytes);
}

}  // namespace
}  // namespace veltrana
