#include "cli/internal/text/columns.hpp"

#include "cli/internal/text/unicode.hpp"

#include <algorithm>

namespace vorn::text {

namespace {

constexpr std::size_t kOutChunk = 64 * 1024;  // hand output on once this much is pending

}  // namespace

TabWriter::TabWriter(Sink sink, int minwidth, int tabwidth, int padding, char padchar, unsigned flags)
    : sink_(std::move(sink)),
      minwidth_(static_cast<std::size_t>(minwidth < 0 ? 0 : minwidth)),
      tabwidth_(static_cast<std::size_t>(tabwidth < 0 ? 0 : tabwidth)),
      padding_(static_cast<std::size_t>(padding < 0 ? 0 : padding)),
      padchar_(padchar),
      flags_(padchar == '\t' ? flags & ~kAlignRight : flags) {  // tab padding is always left-aligned
  reset();
}

TabWriter::TabWriter(std::string& out, int minwidth, int tabwidth, int padding, char padchar, unsigned flags)
    : TabWriter(
          [&out](std::string_view s) -> sys::Status {
            out.append(s);
            return {};
          },
          minwidth, tabwidth, padding, padchar, flags) {}

TabWriter::TabWriter(std::ostream& out, int minwidth, int tabwidth, int padding, char padchar, unsigned flags)
    : TabWriter(
          [&out](std::string_view s) -> sys::Status {
            out.write(s.data(), static_cast<std::streamsize>(s.size()));
            if (!out) return sys::fail("write error");
            return {};
          },
          minwidth, tabwidth, padding, padchar, flags) {}

void TabWriter::reset() {
  buf_.clear();
  cellStart_ = 0;
  lines_.clear();
  lines_.emplace_back();
  widths_.clear();
}

std::size_t TabWriter::terminateCell(bool htab) {
  std::string_view text(buf_.data() + cellStart_, buf_.size() - cellStart_);
  Cell c{text.size(), runeCount(text), htab};
  auto& line = lines_.back();
  line.push_back(c);
  cellStart_ = buf_.size();
  return line.size();
}

sys::Status TabWriter::write(std::string_view text) {
  std::size_t n = 0;  // start of the text not yet in buf_
  for (std::size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch != '\t' && ch != '\v' && ch != '\n' && ch != '\f') continue;
    buf_.append(text.substr(n, i - n));
    n = i + 1;
    std::size_t ncells = terminateCell(ch == '\t');
    if (ch == '\n' || ch == '\f') {
      lines_.emplace_back();
      // A line of one cell takes part in no column, so nothing before it
      // can change any more; '\f' flushes in any case.
      if (ch == '\f' || ncells == 1) {
        flushInternal();
        if (ch == '\f' && (flags_ & kDebug)) emit("---\n");
      }
    }
  }
  buf_.append(text.substr(n));
  emitOut();
  return status_;
}

sys::Status TabWriter::flush() {
  if (buf_.size() > cellStart_) terminateCell(false);
  flushInternal();
  emitOut();
  return status_;
}

void TabWriter::flushInternal() {
  format(0, 0, lines_.size());
  reset();
}

// Column formatting, recursive by nature (each column's blocks, then the
// columns to their right), run with an explicit stack so that a
// line of very many cells cannot exhaust the thread's stack. Each frame is
// one column's pass over [line0, line1); widths_ holds the widths of the
// columns to its left.
std::size_t TabWriter::format(std::size_t pos, std::size_t line0, std::size_t line1) {
  struct Frame {
    std::size_t line0, line1, at;
  };
  std::vector<Frame> stack{Frame{line0, line1, line0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    const std::size_t column = widths_.size();
    // Whether line l has a cell in this column (its last cell is in none).
    auto inColumn = [&](std::size_t l) { return column + 1 < lines_[l].size(); };
    while (f.at < f.line1 && !inColumn(f.at)) ++f.at;
    if (f.at >= f.line1) {
      pos = writeLines(pos, f.line0, f.line1);
      stack.pop_back();
      if (!stack.empty()) widths_.pop_back();
      continue;
    }
    // A block of this column starts here: write the lines before it.
    std::size_t begin = f.at;
    pos = writeLines(pos, f.line0, begin);
    std::size_t width = minwidth_;
    bool discardable = true;  // every cell empty and ended by '\v'
    std::size_t end = begin;
    for (; end < f.line1 && inColumn(end); ++end) {
      const Cell& c = lines_[end][column];
      width = std::max(width, c.width + padding_);
      if (c.width > 0 || c.htab) discardable = false;
    }
    if (discardable && (flags_ & kDiscardEmptyColumns)) width = 0;
    f.line0 = end;
    f.at = end + 1;  // the line at `end` has no cell in this column
    // Columns to the right are formatted within this block.
    widths_.push_back(width);
    stack.push_back(Frame{begin, end, begin});
  }
  return pos;
}

std::size_t TabWriter::writeLines(std::size_t pos, std::size_t line0, std::size_t line1) {
  for (std::size_t i = line0; i < line1; ++i) {
    const auto& line = lines_[i];
    bool useTabs = (flags_ & kTabIndent) != 0;  // leading empty cells are padded with tabs
    for (std::size_t j = 0; j < line.size(); ++j) {
      const Cell& c = line[j];
      if (j > 0 && (flags_ & kDebug)) emit("|");
      if (c.size == 0) {
        if (j < widths_.size()) writePadding(c.width, widths_[j], useTabs);
        continue;
      }
      useTabs = false;
      std::string_view text(buf_.data() + pos, c.size);
      pos += c.size;
      if (flags_ & kAlignRight) {
        if (j < widths_.size()) writePadding(c.width, widths_[j], false);
        emit(text);
      } else {
        emit(text);
        if (j < widths_.size()) writePadding(c.width, widths_[j], false);
      }
    }
    if (i + 1 == lines_.size()) {
      // The last buffered line has no newline yet: write its pending text.
      std::size_t pending = buf_.size() - cellStart_;
      emit(std::string_view(buf_.data() + pos, pending));
      pos += pending;
    } else {
      emit("\n");
    }
  }
  return pos;
}

void TabWriter::writePadding(std::size_t textw, std::size_t cellw, bool useTabs) {
  if (padchar_ == '\t' || useTabs) {
    if (tabwidth_ == 0) return;  // tabs without width cannot pad
    cellw = (cellw + tabwidth_ - 1) / tabwidth_ * tabwidth_;
    std::size_t n = cellw > textw ? cellw - textw : 0;
    out_.append((n + tabwidth_ - 1) / tabwidth_, '\t');
    return;
  }
  if (cellw > textw) out_.append(cellw - textw, padchar_);
}

void TabWriter::emit(std::string_view s) {
  out_.append(s);
  if (out_.size() >= kOutChunk) emitOut();
}

void TabWriter::emitOut() {
  if (out_.empty()) return;
  if (status_) status_ = sink_(out_);
  out_.clear();
}

}  // namespace vorn::text
