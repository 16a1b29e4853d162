/*
 * Checks TabWriter from two sides: the exact layout of the finished text, and when output reaches
 * its destination. Layout cases go through render(), which writes the text in one call and then
 * flushes. The other tests drive the writer directly, since they depend on how input is split
 * between calls, what is written before flush(), what a flush leaves behind and how an output
 * error is kept. The last two use large inputs to exercise chunked output and deeply nested
 * columns.
 */
#include "cli/internal/text/columns.hpp"

#include <sstream>

#include <gtest/gtest.h>

namespace vorn::text {
namespace {

// The constructor arguments that follow the output, in the same order.
struct Layout {
  int minwidth, tabwidth, padding;
  char padchar;
  unsigned flags;
};
constexpr Layout kTable{0, 8, 2, ' ', 0};  // the printer's tables
constexpr Layout kKV{0, 8, 1, ' ', 0};     // the printer's key/value lists

// Uses EXPECT rather than ASSERT because ASSERT needs a void function; after a failure the partial
// text is still returned for comparison.
std::string render(const Layout& l, std::string_view text) {
  std::string out;
  TabWriter w(out, l.minwidth, l.tabwidth, l.padding, l.padchar, l.flags);
  EXPECT_TRUE(w.write(text).has_value());
  EXPECT_TRUE(w.flush().has_value());
  return out;
}

TEST(TabWriter, Alignment) {
  struct Case {
    const char* name;
    Layout layout;
    std::string_view in;
    std::string_view want;
  };
  // Widths follow from widest cell plus padding. In "minimum width" that is 6 + 1 = 7, above the
  // minimum of 5, so "a" gets six dots. In "tab padding" 9 + 1 = 10 is rounded up to the tab stop
  // at 16, so "a" needs two tabs and the nine-letter cell one.
  const Case cases[] = {
      {"table", kTable, "NAME\tSIZE\na\t1\nlonger\t22\n", "NAME    SIZE\na       1\nlonger  22\n"},
      {"key/value", kKV, "id:\t5\nname:\tfoo\n", "id:   5\nname: foo\n"},
      {"code points, not bytes", kTable, "\xc3\xa9t\xc3\xa9\tx\nabcd\ty\n", "\xc3\xa9t\xc3\xa9   x\nabcd  y\n"},
      {"emoji and CJK count one each", kTable, "\xf0\x9f\x98\x80\t1\n\xe6\x97\xa5\xe6\x9c\xac\t2\nab\t3\n",
       "\xf0\x9f\x98\x80   1\n\xe6\x97\xa5\xe6\x9c\xac  2\nab  3\n"},
      {"invalid bytes count one each", kTable, "\xff\xfe\tx\na\ty\n", "\xff\xfe  x\na   y\n"},
      {"last cell is not padded", kTable, "a\tbbbbbbbbbb\nccc\td\n", "a    bbbbbbbbbb\nccc  d\n"},
      {"a line without the column ends the block", kTable, "a\tb\nxxxxxxxx\nccc\td\n",
       "a  b\nxxxxxxxx\nccc  d\n"},
      {"empty cells keep their column", kTable, "\tx\nabc\ty\n", "     x\nabc  y\n"},
      {"trailing tab pads the cell", kTable, "a\tb\t\nccc\td\t\n", "a    b  \nccc  d  \n"},
      {"inner column only where present", kTable, "a\tb\tc\nd\te\nfff\tg\th\n", "a    b  c\nd    e\nfff  g  h\n"},
      {"nested blocks", kTable, "a\tb\tc\nd\teeee\tf\ng\th\n", "a  b     c\nd  eeee  f\ng  h\n"},
      {"empty rows", kTable, "A\tB\n\nx\ty\n", "A  B\n\nx  y\n"},
      {"no trailing newline", kTable, "a\tb\ncc\td", "a   b\ncc  d"},
      {"text without tabs", kTable, "just text\n", "just text\n"},
      {"minimum width", Layout{5, 8, 1, '.', 0}, "a\tb\nabcdef\tc\n", "a......b\nabcdef.c\n"},
      {"right-aligned", Layout{0, 8, 1, ' ', TabWriter::kAlignRight}, "a\tb\nccc\td\n", "   ab\n cccd\n"},
      {"debug bars", Layout{0, 8, 1, ' ', TabWriter::kDebug}, "a\tb\nccc\td\n", "a   |b\nccc |d\n"},
      {"tab padding", Layout{0, 8, 1, '\t', 0}, "a\tb\nccccccccc\td\n", "a\t\tb\nccccccccc\td\n"},
      {"vertical tab ends a cell", kTable, "a\vb\nccc\vd\n", "a    b\nccc  d\n"},
      {"discard empty soft columns", Layout{0, 8, 1, ' ', TabWriter::kDiscardEmptyColumns}, "a\v\vb\nc\v\vd\n",
       "a b\nc d\n"},
      {"form feed ends the blocks", kTable, "a\tb\fcccccc\td\n", "a  b\ncccccc  d\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.layout, c.in), c.want) << c.name;
}

// Steps of one to four bytes split the two-byte characters between writes. The result must not
// change, because a cell's width is counted only once its terminator arrives and all its bytes are
// buffered.
TEST(TabWriter, PiecesMayCutCellsAndCharacters) {
  const std::string text = "\xc3\xa9\xc3\xa9\tx\nabc\ty\nlast\n";
  for (std::size_t step = 1; step <= 4; ++step) {
    std::string out;
    TabWriter w(out, 0, 8, 2, ' ', 0);
    for (std::size_t i = 0; i < text.size(); i += step) ASSERT_TRUE(w.write(text.substr(i, step)).has_value());
    ASSERT_TRUE(w.flush().has_value());
    EXPECT_EQ(out, "\xc3\xa9\xc3\xa9   x\nabc  y\nlast\n") << "step " << step;
  }
}

TEST(TabWriter, WritesFinishedBlocksBeforeFlush) {
  std::string out;
  TabWriter w(out, 0, 8, 2, ' ', 0);
  ASSERT_TRUE(w.write("a\tb\ncc\td\n").has_value());
  EXPECT_EQ(out, "");  // the column may still widen
  // A line of one cell closes the block above it, so this write alone brings out all three lines.
  ASSERT_TRUE(w.write("plain line\n").has_value());
  EXPECT_EQ(out, "a   b\ncc  d\nplain line\n");
  ASSERT_TRUE(w.write("x\ty").has_value());
  ASSERT_TRUE(w.flush().has_value());
  EXPECT_EQ(out, "a   b\ncc  d\nplain line\nx  y");
}

TEST(TabWriter, ReusableAfterFlush) {
  std::ostringstream os;
  TabWriter w(os, 0, 8, 2, ' ', 0);
  ASSERT_TRUE(w.write("aaaa\tb\n").has_value());
  ASSERT_TRUE(w.flush().has_value());
  // The second table is laid out afresh: its column is 1 + 2 wide, not the 4 + 2 of the first,
  // because flushing clears the buffered lines and widths.
  ASSERT_TRUE(w.write("c\td\n").has_value());
  ASSERT_TRUE(w.flush().has_value());
  EXPECT_EQ(os.str(), "aaaa  b\nc  d\n");
}

TEST(TabWriter, ReportsOutputErrors) {
  int calls = 0;
  TabWriter w(
      [&calls](std::string_view) -> sys::Status {
        ++calls;
        return sys::fail("write /dev/stdout: broken pipe");
      },
      0, 8, 2, ' ', 0);
  ASSERT_TRUE(w.write("a\tb\n").has_value());  // nothing written yet
  auto st = w.flush();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "write /dev/stdout: broken pipe");
  // The first error sticks: later calls return it again without reaching the sink, so the call
  // count stays at 1.
  EXPECT_FALSE(w.write("more\n").has_value());
  EXPECT_EQ(calls, 1);

  std::ostringstream bad;
  bad.setstate(std::ios::badbit);
  TabWriter s(bad, 0, 8, 2, ' ', 0);
  // A single-cell line is passed on during write() itself, so the stream's failure shows without a
  // flush.
  EXPECT_FALSE(s.write("line\n").has_value());
}

TEST(TabWriter, LargeTableStreamsInOrder) {
  std::string in, want;
  for (int i = 0; i < 20000; ++i) {
    std::string id = std::to_string(i);
    in += id + "\tvolume-" + id + "\n";
    // The longest id has 5 digits, and 5 + 2 padding makes the column 7 wide. The result is well
    // over the 64 KiB chunk size, so it reaches the string in several pieces that must join up in
    // order.
    want += id + std::string(7 - id.size(), ' ') + "volume-" + id + "\n";
  }
  EXPECT_EQ(render(kTable, in), want);
}

TEST(TabWriter, ManyCellsInOneLine) {
  // A cell text full of tabs must not exhaust the stack.
  std::string in;
  for (int i = 0; i < 200000; ++i) in += "x\t";
  in += "end\nshort\n";
  std::string want;
  // Each "x" sits in a column of its own, 1 + 2 wide. Since "short" has no cell in these columns,
  // every block is one line high and nests inside the one to its left, 200000 levels deep.
  for (int i = 0; i < 200000; ++i) want += "x  ";
  want += "end\nshort\n";
  EXPECT_EQ(render(kTable, in), want);
}

}  // namespace
}  // namespace vorn::text
