// Aligned columns (elastic tabstops).
//
// Text is split into cells, each ended by a tab ('\t'; '\v' ends a cell
// too), lines by '\n'. The cell after a line's last tab is not part of a
// column and is written as it is. A column block is a run of consecutive
// lines that all have a cell in that column; it ends at the first line
// without one, and each block is as wide as its widest cell (counted in
// code points) plus `padding`, at least `minwidth`. '\f' ends a line and
// flushes. A line with no tab (one cell) ends every block, so output is
// written as soon as it can no longer change. Every other byte is cell text:
// there is no escape byte and no HTML filtering, so a stray 0xff in a cell
// cannot swallow the tabs after it.
//
// Printer tables use TabWriter(out, 0, 8, 2, ' ', 0); key/value lists
// TabWriter(out, 0, 8, 1, ' ', 0).
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/sys/error.hpp"

namespace vorn::text {

class TabWriter {
 public:
  // Flags, or-ed together.
  static constexpr unsigned kAlignRight = 1u << 2;           // pad cells on the left
  static constexpr unsigned kDiscardEmptyColumns = 1u << 3;  // a column of only empty soft ('\v') cells takes no room
  static constexpr unsigned kTabIndent = 1u << 4;            // pad leading empty cells with tabs
  static constexpr unsigned kDebug = 1u << 5;                // '|' between columns

  // Receives the formatted bytes; an error stops further output and is
  // returned by write() and flush().
  using Sink = std::function<sys::Status(std::string_view)>;

  TabWriter(Sink sink, int minwidth, int tabwidth, int padding, char padchar, unsigned flags);
  // Appends to `out`.
  TabWriter(std::string& out, int minwidth, int tabwidth, int padding, char padchar, unsigned flags);
  // Writes to `out`; a failed stream gives the error "write error".
  TabWriter(std::ostream& out, int minwidth, int tabwidth, int padding, char padchar, unsigned flags);

  // Buffers text; writes out every complete block it can.
  sys::Status write(std::string_view text);

  // Writes everything buffered (an unterminated last line as it is) and
  // returns the first output error, if any.
  sys::Status flush();

 private:
  struct Cell {
    std::size_t size = 0;   // bytes
    std::size_t width = 0;  // code points
    bool htab = false;      // ended by '\t' (not '\v')
  };

  void reset();
  std::size_t terminateCell(bool htab);
  void flushInternal();
  std::size_t format(std::size_t pos, std::size_t line0, std::size_t line1);
  std::size_t writeLines(std::size_t pos, std::size_t line0, std::size_t line1);
  void writePadding(std::size_t textw, std::size_t cellw, bool useTabs);
  void emit(std::string_view s);
  void emitOut();

  Sink sink_;
  std::size_t minwidth_, tabwidth_, padding_;
  char padchar_;
  unsigned flags_;

  std::string buf_;                      // cell text without the tabs and newlines
  std::size_t cellStart_ = 0;            // where the current, unterminated cell begins in buf_
  std::vector<std::vector<Cell>> lines_;
  std::vector<std::size_t> widths_;      // widths of the columns being formatted
  std::string out_;                      // formatted output not yet given to the sink
  sys::Status status_;
};

}  // namespace vorn::text
