// The program's texts must be GBK bytes on every build, whatever the
// source encoding: Steam, the hosts file and the ANSI APIs all see bytes.
#include <gtest/gtest.h>

#include <string>

TEST(Charset, NarrowLiteralsAreGbk) {
  EXPECT_EQ(std::string("凹"), std::string("\xB0\xBC"));
  EXPECT_EQ(std::string("凸"), std::string("\xCD\xB9"));
  EXPECT_EQ(std::string("地址"), std::string("\xB5\xD8\xD6\xB7"));
  EXPECT_EQ(std::string("长度"), std::string("\xB3\xA4\xB6\xC8"));
}
