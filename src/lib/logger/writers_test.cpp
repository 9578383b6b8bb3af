/*
 * Runs the control-byte filter and the output switch over in-memory writers and compares the exact
 * text each one received.
 */
#include "lib/logger/writers.h"

#include <gtest/gtest.h>

#include <string>

namespace larimo::logger {
namespace {

TEST(ControlStripper, BlanksControlBytesExceptLineEnds) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The case with a NUL gives its length, 3, because a string made from the bare literal would end
  // at the first byte and be empty.
  const Case cases[] = {
      {"a\tb", "a b"},
      {"line\r\n", "line\r\n"},
      {std::string("\x00\x01\x1f", 3), "   "},
      {"\x7f\x80\xff", "\x7f\x80\xff"},                          // DEL and high bytes pass
      {"\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},  // UTF-8 text untouched
      {"\x1b[31mred", " [31mred"},  // no terminal escapes reach a console
      {"", ""},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<StringWriter>();
    ControlStripper s(sink);
    ASSERT_TRUE(s.Write(c.in).ok());
    EXPECT_EQ(sink->out, c.want);
  }
}

TEST(SwitchWriter, SwitchesOnceUntilReset) {
  auto stdout_sink = std::make_shared<StringWriter>();
  auto first = std::make_shared<StringWriter>();
  auto second = std::make_shared<StringWriter>();
  SwitchWriter sw(stdout_sink);

  ASSERT_TRUE(sw.Write("a\n").ok());
  EXPECT_TRUE(sw.Switch(first));
  ASSERT_TRUE(sw.Write("b\n").ok());
  EXPECT_FALSE(sw.Switch(second));  // already switched: output stays on the first writer
  ASSERT_TRUE(sw.Write("c\n").ok());
  // Makes the next switch possible: second was refused above and is accepted below.
  EXPECT_TRUE(sw.Switch(nullptr));
  ASSERT_TRUE(sw.Write("d\n").ok());
  EXPECT_TRUE(sw.Switch(second));
  ASSERT_TRUE(sw.Write("e\n").ok());

  // "c" is in first because the refused switch changed nothing, and "d" went back to the original
  // writer.
  EXPECT_EQ(stdout_sink->out, "a\nd\n");
  EXPECT_EQ(first->out, "b\nc\n");
  EXPECT_EQ(second->out, "e\n");
}

}  // namespace
}  // namespace larimo::logger
