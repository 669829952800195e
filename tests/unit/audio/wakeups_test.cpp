// Wake-ups of a device's descriptors, as the stream thread reads them: a
// device stuck reporting errors or waking with nothing to do ends the stream
// after a bounded number of wake-ups, and only data moving forgives it.
#include <gtest/gtest.h>

#include <string>

#include "audio/wakeups.hpp"

namespace vantro::audio {
namespace {

// Events: e error condition, r ready, i nothing, d error and disconnected,
// m data moved. Verdicts: P proceed, W wait again, D disconnected,
// E keeps erroring, S stopped responding, - none (data moved).
char step(WakeupJudge& judge, char event) {
  using V = WakeupJudge::Verdict;
  if (event == 'm') {
    judge.data_moved();
    return '-';
  }
  switch (judge.judge(event == 'e' || event == 'd', event == 'r', event == 'd')) {
    case V::proceed: return 'P';
    case V::wait_again: return 'W';
    case V::disconnected: return 'D';
    case V::keeps_erroring: return 'E';
    case V::stopped_responding: return 'S';
  }
  return '?';
}

TEST(WakeupJudge, EndsAStuckDeviceAndForgivesOnlyMovingData) {
  struct Case {
    const char* name;
    std::string events;
    std::string verdicts;
  };
  const Case cases[] = {
      {"errors up to the limit proceed, one more ends", "eee", "PPE"},
      {"readiness between errors does not forgive them", "erere", "PPPPE"},
      {"data moving starts the error count again", "eemee", "PP-PP"},
      {"nothing to do up to the limit waits, one more ends", "iiii", "WWWS"},
      {"readiness between idle wake-ups does not forgive them", "iriiri", "WPWWPS"},
      {"data moving starts the idle count again", "iiimiii", "WWW-WWW"},
      {"errors and idle wake-ups are counted apart", "eeiii", "PPWWW"},
      {"a disconnected device ends at once, whatever the counts", "eed", "PPD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WakeupJudge judge({.errors = 2, .idle = 3});
    std::string verdicts;
    for (char event : c.events) verdicts += step(judge, event);
    EXPECT_EQ(verdicts, c.verdicts);
  }
}

}  // namespace
}  // namespace vantro::audio
