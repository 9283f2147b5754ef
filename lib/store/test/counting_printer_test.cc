#include "store/counting_printer.h"

#include <gtest/gtest.h>

#include <string>

namespace tallro {
namespace {

TEST(CountingPrinter, CountsEveryPieceWholeAndWritesNothing) {
  resetWriteCount();
  EXPECT_EQ(countingPrinter(nullptr, "#%c\t%s\n", 'T', "lunch"), 9);
  EXPECT_EQ(countingPrinter(nullptr, "#%c\t0x%x\n", 'B', 0x12345678u), 14);
  EXPECT_EQ(writeCount(), 23);
  // A piece longer than any scratch buffer still counts in full.
  std::string longTitle(5000, 'x');
  EXPECT_EQ(countingPrinter(nullptr, "%s", longTitle.c_str()), 5000);
  EXPECT_EQ(writeCount(), 5023);
  resetWriteCount();
  EXPECT_EQ(writeCount(), 0);
}

}  // namespace
}  // namespace tallro
