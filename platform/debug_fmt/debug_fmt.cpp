/*
 * Builds debug text by appending to a caller's string, so nested values share one buffer and no
 * piece is built apart. The writers emit opening, separators and closing around values that the
 * formatter writes in between, and a flag set after each entry tells them whether a separator or
 * an indent is due. Bounds are checked as output grows: texts are cut before they are quoted, and
 * entries past the limit are counted instead of written. A writer's finish must come last, since
 * it closes the form and restores the indentation.
 */
#include "platform/debug_fmt/debug_fmt.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/base/utf8.hpp"

namespace nusk::debug_fmt {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_unicode_escape(std::string& out, uint32_t cp) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
  out.append("\\u{");
  out.append(buf, r.ptr);
  out.push_back('}');
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Copy the run of plain printable ASCII in one go.
    size_t j = i;
    while (j < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[j]);
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
      ++j;
    }
    out.append(s.data() + i, j - i);
    i = j;
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out.append("\\\"");
        ++i;
        continue;
      case '\\':
        out.append("\\\\");
        ++i;
        continue;
      case '\n':
        out.append("\\n");
        ++i;
        continue;
      case '\r':
        out.append("\\r");
        ++i;
        continue;
      case '\t':
        out.append("\\t");
        ++i;
        continue;
      case '\0':
        out.append("\\0");
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x80) {  // other control characters and DEL
      append_unicode_escape(out, c);
      ++i;
      continue;
    }
    size_t n = utf8_sequence_length(s, i);
    if (n == 0) {
      // Only one byte is consumed, so scanning resumes at the very next one: a cut-off E2 82 comes
      // out as \xe2\x82, and a valid character after a bad byte is still shown.
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      ++i;
      continue;
    }
    // C1 control characters (U+0080..U+009F) are escaped like the C0 ones.
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      append_unicode_escape(out, static_cast<unsigned char>(s[i + 1]));
    } else {
      out.append(s.data() + i, n);
    }
    i += n;
  }
  out.push_back('"');
}

void append_f64(std::string& out, double v) {
  // Non-finite values must leave early, because the parsing below relies on finding an exponent in
  // the text.
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v < 0 ? "-inf" : "inf");
    return;
  }
  if (v == 0) {
    out.append(std::signbit(v) ? "-0.0" : "0.0");
    return;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e[+-]xx.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  size_t epos = sci.find('e');
  std::string digits;
  digits.push_back(sci[0]);
  // A single digit has no point, as in 1e+16; taking a fraction there would pick up exponent
  // characters.
  if (epos > 1) digits.append(sci.substr(2, epos - 2));
  int exp = 0;
  std::string_view es = sci.substr(epos + 1);
  // from_chars accepts a minus sign but no plus sign.
  if (es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);

  if (neg) out.push_back('-');
  int nd = static_cast<int>(digits.size());
  // The exponent places the point within the digits. 1500 has digits 15 and exponent 3, so two
  // zeros and ".0" follow: 1500.0. 12.5 has digits 125 and exponent 1, so the point goes after two
  // digits. 0.00015 has exponent -4, so three zeros come before 15.
  if (exp < -4 || exp >= 16) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.append(std::to_string(exp));
  } else if (exp < 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits);
  } else if (exp + 1 >= nd) {
    out.append(digits);
    out.append(static_cast<size_t>(exp + 1 - nd), '0');
    out.append(".0");
  } else {
    out.append(digits, 0, static_cast<size_t>(exp + 1));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(exp + 1));
  }
}

std::string format_f64(double v) {
  std::string s;
  append_f64(s, v);
  return s;
}

void append_hex(std::string& out, std::string_view bytes) {
  // Writing starts at the old end, so text already in the string stays.
  size_t at = out.size();
  out.resize(at + bytes.size() * 2);
  for (unsigned char c : bytes) {
    out[at++] = kHex[c >> 4];
    out[at++] = kHex[c & 15];
  }
}

std::string to_hex(std::string_view bytes) {
  std::string s;
  append_hex(s, bytes);
  return s;
}

size_t Formatter::shown_bytes(std::string_view s) const {
  // Past the total only a short start of each text is shown.
  constexpr size_t kShortStart = 16;
  size_t room = s.size();
  if (bounds_) room = over_total() ? kShortStart : bounds_->max_text;
  if (s.size() <= room) return s.size();
  // Cut at a character boundary.
  size_t cut = 0;
  while (cut < room) {
    size_t n = utf8_sequence_length(s, cut);
    // An ill-formed byte counts as one, so the loop advances on any input.
    if (n == 0) n = 1;
    // With room for 256 bytes, a three-byte character starting at 255 is dropped whole and the cut
    // stays at 255.
    if (cut + n > room) break;
    cut += n;
  }
  return cut;
}

// The limit applies to the raw bytes, so escapes can make the output longer. The note stands
// outside the quotes and gives the full size of the text, not the part left out.
void Formatter::text(std::string_view s) {
  const size_t cut = shown_bytes(s);
  append_quoted(out_, s.substr(0, cut));
  if (cut < s.size()) fmt::format_to(std::back_inserter(out_), "... ({} bytes)", s.size());
}

void Formatter::plain_text(std::string_view s) {
  const size_t cut = shown_bytes(s);
  out_.append(s.substr(0, cut));
  if (cut < s.size()) fmt::format_to(std::back_inserter(out_), "... ({} bytes)", s.size());
}

// The brace waits for the first field, so a struct without fields stays a bare name.
void StructWriter::begin_field(std::string_view name) {
  if (f_.alternate()) {
    if (!any_) {
      f_.write(" {");
      f_.indent();
    }
    f_.newline();
  } else {
    f_.write(any_ ? ", " : " { ");
  }
  f_.write(name);
  f_.write(": ");
}

// The alternate form puts a comma after every field, the last included; the one-line form writes
// its comma before the next field.
void StructWriter::end_field() {
  if (f_.alternate()) f_.write(',');
  any_ = true;
}

void StructWriter::finish() {
  if (!any_) return;
  if (f_.alternate()) {
    f_.dedent();
    f_.newline();
    f_.write('}');
  } else {
    f_.write(" }");
  }
}

bool SeqWriter::begin_entry() {
  // Once one entry is skipped, all later ones are too, so the entries shown are an unbroken start
  // of the sequence. With a limit of 32, a list of 40 shows 32 and counts 8.
  if (const Bounds* b = f_.bounds(); b && (skipped_ > 0 || shown_ >= b->max_entries || f_.over_total())) {
    ++skipped_;
    return false;
  }
  ++shown_;
  if (f_.alternate()) {
    if (!any_) f_.indent();
    f_.newline();
  } else if (any_) {
    f_.write(", ");
  }
  return true;
}

void SeqWriter::end_entry() {
  if (f_.alternate()) f_.write(',');
  any_ = true;
}

void SeqWriter::finish() {
  if (skipped_ > 0) {
    if (f_.alternate()) {
      // If every entry was skipped, nothing has indented yet; doing it here keeps the dedent below
      // balanced.
      if (!any_) f_.indent();
      f_.newline();
    } else if (any_) {
      f_.write(", ");
    }
    fmt::format_to(std::back_inserter(f_.out()), "... {} more", skipped_);
    if (f_.alternate()) f_.write(',');
    any_ = true;
  }
  if (any_ && f_.alternate()) {
    f_.dedent();
    f_.newline();
  }
  f_.write(close_);
}

}  // namespace nusk::debug_fmt
