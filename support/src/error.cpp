/*
 * Renders an Error's chain of messages, outermost first, either as one colon-joined line or as a
 * multi-line report with a "Caused by:" section, and turns an errno value into readable text that
 * keeps its number.
 */
#include "support/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace support {

std::string Error::joined() const {
  std::string out;
  // Entries are joined in stored order, outermost first: Error("c").context("b").context("a")
  // gives "a: b: c".
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

namespace {
// Appends text, indenting every line after the first by `indent` spaces.
void append_indented(std::string& out, std::string_view text, size_t indent) {
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    out.append(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    out += '\n';
    out.append(indent, ' ');
    start = nl + 1;
  }
}
}  // namespace

std::string Error::render_report() const {
  std::string out = "Error: ";
  if (!chain_.empty()) out += chain_.front();
  if (chain_.size() > 1) {
    out += "\n\nCaused by:";
    // One cause is indented by four spaces and unnumbered. With several, each gets its index from
    // 0, right-aligned in five columns, so cause i=1 starts "    0: ", and its continuation lines
    // are indented by 7 to sit under the message.
    const size_t causes = chain_.size() - 1;
    for (size_t i = 1; i < chain_.size(); ++i) {
      out += '\n';
      if (causes == 1) {
        out += "    ";
        append_indented(out, chain_[i], 4);
      } else {
        out += fmt::format("{:>5}: ", i - 1);
        append_indented(out, chain_[i], 7);
      }
    }
  }
  out += '\n';
  return out;
}

std::string os_error_text(int errnum) {
  char buf[256];
  // The GNU form may return a pointer to its own static text instead of filling buf, so the
  // returned pointer is used, not buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);  // GNU variant
  return fmt::format("{} (os error {})", text, errnum);
}

}  // namespace support
