#include "quorvel_console.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel_console {
namespace {

using Lines = std::vector<std::string>;

struct Reads_case {
  std::string name;
  std::vector<std::string> reads;
  std::vector<Lines> lines;  // what each read gives
};

std::string bytes(std::size_t count, char c) { return std::string(count, c); }

std::string cut(const std::string& line) { return line.substr(0, read_size) + " [truncated]"; }

TEST(ReadLinesTest, ReadSequences) {
  const std::vector<Reads_case> cases{
      {"one line", {"abc\n"}, {{"abc"}}},
      {"joined across reads", {"ab", "c\n"}, {{}, {"abc"}}},
      {"several lines in one read", {"a\nb\nc\n"}, {{"a", "b", "c"}}},
      {"empty lines dropped", {"\n\n\n", "x\n\ny\n"}, {{}, {"x", "y"}}},
      {"carriage return kept", {"a\r\n"}, {{"a\r"}}},
      {"last partial line never given", {"a\nb\nc"}, {{"a", "b"}}},
      {"300 and 300 join below the cut", {bytes(300, 'a'), bytes(300, 'b') + "\n"},
       {{}, {bytes(300, 'a') + bytes(300, 'b')}}},
      {"longest uncut line", {bytes(511, 'a'), bytes(511, 'b') + "\n"}, {{}, {bytes(511, 'a') + bytes(511, 'b')}}},
      {"leftover and read below 512 wait", {bytes(300, 'a'), bytes(211, 'b'), "c"},
       {{}, {}, {cut(bytes(300, 'a') + bytes(211, 'b') + "c")}}},
      {"300 and 300 without newline are cut", {bytes(300, 'a'), bytes(300, 'b'), "rest\nnext\n"},
       {{}, {cut(bytes(300, 'a') + bytes(300, 'b'))}, {"next"}}},
      {"exactly 512 bytes cut at once", {bytes(512, 'a'), "dropped\nkept\n"}, {{cut(bytes(512, 'a'))}, {"kept"}}},
      {"drop mode spans reads", {bytes(512, 'a'), bytes(100, 'b'), "c\nd"},
       {{cut(bytes(512, 'a'))}, {}, {}}},
      {"drop ends at a final newline", {bytes(512, 'a'), "tail\n", "z\n"}, {{cut(bytes(512, 'a'))}, {}, {"z"}}},
      {"drop keeps the slack after the newline", {bytes(512, 'a'), "x\nhal", "f\n"},
       {{cut(bytes(512, 'a'))}, {}, {"half"}}},
  };
  for (const Reads_case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.reads.size(), c.lines.size());
    Reader_state state;
    for (std::size_t i = 0; i < c.reads.size(); ++i) EXPECT_EQ(read_lines(state, c.reads[i]), c.lines[i]) << i;
    EXPECT_LT(state.leftover.size(), read_size);
  }
}

TEST(ReadLinesTest, CutLineIs524Bytes) {
  Reader_state state;
  const Lines lines = read_lines(state, bytes(512, 'x'));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 524u);
  EXPECT_EQ(state.mode, Reader_state::Mode::Drop);
}

TEST(GetSlackTest, LastSegmentIsTheSlack) {
  EXPECT_EQ(get_slack({"a", "b", "c"}), (std::pair<Lines, std::string>{{"a", "b"}, "c"}));
  EXPECT_EQ(get_slack({"a", ""}), (std::pair<Lines, std::string>{{"a"}, ""}));
}

}  // namespace
}  // namespace quorvel_console
