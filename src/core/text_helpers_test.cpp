/*
 * Pins down, byte by byte, what trimming and cutting remove, which texts survive encoding and
 * decoding, and how signed numbers are written.
 */
#include "core/text_helpers.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

TEST(TextHelpers, TrimBlanksRemovesOnlySpaces) {
  EXPECT_EQ(TrimBlanks("   "), "");
  EXPECT_EQ(TrimBlanks("  AB\t"), "AB\t");
  // The explicit lengths keep the zero byte in both texts; trimming stops there, since it is not
  // byte 32.
  EXPECT_EQ(TrimBlanks(std::string(" A\0 ", 4)), std::string("A\0", 2));
}

TEST(TextHelpers, CutAtNulCutsTheCallersCopy) {
  std::string text("ABC\0DEF", 7);
  EXPECT_EQ(CutAtNul(text), "ABC");
  EXPECT_EQ(text.size(), 7u) << "a field is never cut by accident";
  EXPECT_EQ(CutAtNulInPlace(text), "ABC");
  EXPECT_EQ(text, "ABC");
  EXPECT_EQ(CutAtNul(std::string("  AB  ")), "AB");
}

TEST(TextHelpers, DecodeFieldExchangesNibblesAfterTrimming) {
  EXPECT_EQ(DecodeField(std::string("\x14\x24\x34")), "ABC");
  std::string stored = EncodeField("SALES") + std::string(25, ' ');
  EXPECT_EQ(DecodeField(CutAtNul(stored)), "SALES");
}

TEST(TextHelpers, EncodeDecodeRoundTripKeepsInnerSpacesAndTurns255IntoNul) {
  // A blank, 0x20, is stored as 0x02, so the trim that precedes decoding cannot take the leading
  // blanks.
  EXPECT_EQ(DecodeField(EncodeField("  AB")), "  AB");
  EXPECT_EQ(CutAtNul(DecodeField(EncodeField("  AB"))), "AB");
  EXPECT_EQ(EncodeField(std::string("\x00", 1)), std::string("\x00", 1));
  // The literal is split because B is a hex digit and would join the escape before it.
  EXPECT_EQ(DecodeField(EncodeField("A\xff" "B")), std::string("A\0B", 3));
  // Byte 2 is stored as a blank, so it survives only inside a text.
  EXPECT_EQ(DecodeField(EncodeField("A\x02" "B")), "A\x02" "B");
  // 255 is left out because it comes back as zero; a lone 2 is stored as 0x20 and trimmed to
  // nothing.
  for (int b = 1; b < 255; ++b) {
    if (b == 2) continue;
    std::string plain(1, static_cast<char>(b));
    EXPECT_EQ(DecodeField(EncodeField(plain)), plain) << "byte " << b;
  }
}

TEST(TextHelpers, NumberTextHasABlankInPlaceOfThePlusSign) {
  EXPECT_EQ(NumberText(16), " 16");
  EXPECT_EQ(NumberText(0), " 0");
  EXPECT_EQ(NumberText(-3), "-3");
}

}  // namespace
}  // namespace kovra
