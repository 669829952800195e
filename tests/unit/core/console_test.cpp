/*
 * Checks how escape_controls and out render control characters, and how RepeatedLine turns a run
 * of identical reports into episodes. Each episode writes its first line as built. Later reports
 * are counted, one summary is written at or after a second, and clear writes an ending total.
 * Tests pass explicit times to report_at, so no real waiting happens.
 */
#include <gtest/gtest.h>

#include "text_lines.hpp"

#include <string>
#include <vector>

#include "core/console.hpp"
#include "core/repeated_line.hpp"

namespace vantro::console {
namespace {

TEST(Console, ControlCharactersAreEscaped) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain text", "plain text"},
      {"a\nb", "a\\nb"},
      {"a\r\nforged line", "a\\r\\nforged line"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0x", 5), "nul\\u{0}x"},
      {"esc\x1b[31m", "esc\\u{1b}[31m"},
      {"del\x7f", "del\\u{7f}"},
      {"caf\xc3\xa9 \\n", "caf\xc3\xa9 \\n"},  // UTF-8 and a literal backslash stay
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_controls(c.in), c.out) << c.out;
  }
}

TEST(Console, ALineHoldingALineBreakIsWrittenAsOneLine) {
  testing::internal::CaptureStdout();
  // out escapes the line and then adds one newline, so a forged second line cannot appear.
  out("name \"x\nthere are 0 sessions\"");
  const std::string written = testing::internal::GetCapturedStdout();
  EXPECT_EQ(written, "name \"x\\nthere are 0 sessions\"\n");
}

TEST(RepeatedLine, AnEpisodeIsItsFirstLineThenOneSummaryASecondThenItsEnd) {
  using namespace std::chrono_literals;
  RepeatedLine reporter(Stream::err, "failed to produce to output X");
  const auto t0 = RepeatedLine::Clock::now();
  int built = 0;
  auto line = [&] {
    ++built;
    return std::string("failed to produce: 0.5");
  };
  testing::internal::CaptureStderr();
  reporter.report_at(t0, line);
  // 999 reports inside the first second are counted and not written. The report at 1000 ms makes
  // 1000 and writes the summary. The batch of 10 at 1500 ms brings the total to 1 + 1000 + 10 =
  // 1011.
  for (int i = 1; i <= 999; ++i) reporter.report_at(t0 + i * 1ms, line);  // within the first second
  reporter.report_at(t0 + 1000ms, line);                                  // summary due
  reporter.report_at(t0 + 1500ms, line, 10);                              // counted
  reporter.clear();
  // A second clear with no episode running writes nothing.
  reporter.clear();  // nothing running: no line
  reporter.report_at(t0 + 3s, line);  // a new episode
  const auto lines = testing_support::split_lines(testing::internal::GetCapturedStderr());
  const std::vector<std::string> expected = {
      "failed to produce: 0.5",
      "failed to produce to output X: repeated 1000 more times",
      "failed to produce to output X: ended after 1011 times",
      "failed to produce: 0.5",
  };
  EXPECT_EQ(lines, expected);
  // The lambda ran only for the two lines actually written, the first of each episode.
  EXPECT_EQ(built, 2);  // the line is only built when written
  EXPECT_TRUE(reporter.active());
}

TEST(RepeatedLine, ABatchStartingAnEpisodeCountsInTheNextSummary) {
  using namespace std::chrono_literals;
  RepeatedLine reporter(Stream::out, "s");
  const auto t0 = RepeatedLine::Clock::now();
  testing::internal::CaptureStdout();
  // The batch of 5 writes its line once. Its other 4, plus the report at 2 s, make the 5 in the
  // summary, for a total of 6.
  reporter.report_at(t0, [] { return std::string("first"); }, 5);
  reporter.report_at(t0 + 2s, [] { return std::string("unused"); });
  reporter.clear();
  const auto lines = testing_support::split_lines(testing::internal::GetCapturedStdout());
  const std::vector<std::string> expected = {"first", "s: repeated 5 more times", "s: ended after 6 times"};
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace vantro::console
