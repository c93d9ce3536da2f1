/*
 * Checks how the command line is cleaned and searched, and what a reset clears. Each test passes a
 * raw line to ResetMainFlow, which replaces the stored line that CommandLine, HasSwitch and
 * SwitchValue read, so no test depends on an earlier one's line.
 */
#include "core/run_state.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "unit/agent_fixture.h"

namespace kovra {
namespace {

class MainFlowTest : public AgentTest {};

TEST_F(MainFlowTest, CommandLineIsTrimmedCutAndInCapitals) {
  struct Case {
    std::string raw, line;
  };
  // The explicit length 7 keeps the zero byte inside the string; without it the text would already
  // end at /G=a and the cut would go untested.
  const std::vector<Case> cases = {
      {"/g=sales /q", "/G=SALES /Q"},
      {"   /s=ws1", "/S=WS1"},
      {"/G=a\r/Q", "/G=A"},
      {std::string("/G=a\0/Q", 7), "/G=A"},
      {"", ""},
      {"    ", ""},
      {"/s=\xe9t\xe9 trailing ", "/S=\xe9T\xe9 TRAILING "},
  };
  for (const Case& c : cases) {
    ResetMainFlow(c.raw);
    EXPECT_EQ(CommandLine(), c.line) << "raw: " << c.raw;
  }
}

TEST_F(MainFlowTest, SwitchesAreFoundAnywhereEvenInsideValues) {
  ResetMainFlow("/S=A/TEST /g=sales");
  // Found inside the value A/TEST, because the search is for a plain substring.
  EXPECT_TRUE(HasSwitch("/T"));
  EXPECT_TRUE(HasSwitch("/S="));
  EXPECT_FALSE(HasSwitch("/Q"));
  EXPECT_FALSE(HasSwitch("/M"));
  EXPECT_EQ(SwitchValue("/S="), "A/TEST");
  EXPECT_EQ(SwitchValue("/G="), "SALES");
}

TEST_F(MainFlowTest, SwitchValueEndsAtTheFirstBlank) {
  bool found = false;
  ResetMainFlow("/G=SALES EXTRA /E= /G=OTHER");
  EXPECT_EQ(SwitchValue("/G=", &found), "SALES");
  EXPECT_TRUE(found);
  // An empty value and a missing key both give empty text; only found tells them apart.
  EXPECT_EQ(SwitchValue("/E=", &found), "");
  EXPECT_TRUE(found);
  EXPECT_EQ(SwitchValue("/S=", &found), "");
  EXPECT_FALSE(found);
}

TEST_F(MainFlowTest, ResetStartsTheRunStateAfresh) {
  quietMode = true;
  eventLoopRow = 7;
  groupNumberText = "12";
  startupDirectory = "C:\\WORK";
  ResetMainFlow("/Q");
  EXPECT_FALSE(quietMode) << "quiet mode is set by the start-up, not by the reset";
  EXPECT_EQ(eventLoopRow, 0);
  EXPECT_EQ(groupNumberText, "");
  EXPECT_EQ(startupDirectory, "");
}

}  // namespace
}  // namespace kovra
