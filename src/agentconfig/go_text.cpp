/*
 * Quotes text for messages, reads boolean words and changes letter case, all without regard to the
 * locale. GoQuote walks its input one code point at a time: DecodeRune validates the UTF-8, and
 * IsPrintable decides whether the original bytes are copied or an escape is written. The functions
 * keep no state.
 */
#include "agentconfig/go_text.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace rfid_agent::agentconfig {
namespace {

// Decodes one UTF-8 sequence at text[pos]; returns the code point and its length, or nullopt
// for an invalid sequence.
std::optional<std::pair<char32_t, std::size_t>> DecodeRune(std::string_view text, std::size_t pos) {
  // The cast keeps bytes above 0x7F from becoming negative where char is signed. The caller must
  // pass a position inside the text, since the lead byte is read before any length check.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t rune = 0;
  // The smallest code point that needs this length. It exposes overlong forms: C0 80 decodes to 0,
  // which is below 0x80, and is refused.
  char32_t minimum = 0;
  if (lead < 0x80) return std::pair<char32_t, std::size_t>{lead, 1};
  if ((lead & 0xE0) == 0xC0) {
    length = 2, rune = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, rune = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, rune = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is invalid, and this check must come before the loop
  // reads its bytes.
  if (pos + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82 and ends as 0x20AC.
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  // Surrogate halves and values past the Unicode limit are invalid even when the bit pattern is
  // well formed.
  if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return std::nullopt;
  return std::pair<char32_t, std::size_t>{rune, length};
}

// Printable in the sense of the %q form: no controls, no soft hyphen, no line or paragraph
// separators or other format characters of the common ranges.
bool IsPrintable(char32_t rune) {
  if (rune < 0x20 || rune == 0x7F) return false;
  if (rune >= 0x80 && rune < 0xA0) return false;
  if (rune == 0xAD) return false;
  if (rune >= 0x200B && rune <= 0x200F) return false;
  if (rune >= 0x2028 && rune <= 0x202E) return false;
  if (rune >= 0x2060 && rune <= 0x206F) return false;
  if (rune == 0xFEFF) return false;
  return true;
}

}  // namespace

std::string GoQuote(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto decoded = DecodeRune(text, pos);
    // Only the one bad byte is escaped, as in \xff, and decoding resumes at the next byte, so
    // valid text after it is still readable.
    if (!decoded) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[pos]));
      ++pos;
      continue;
    }
    const auto [rune, length] = *decoded;
    switch (rune) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrintable(rune)) {
          // Copies the original bytes, so printable non-ASCII text stays as it is instead of being
          // escaped.
          out.append(text.substr(pos, length));
        } else if (rune < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(rune));
        } else if (rune < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(rune));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(rune));
        }
    }
    pos += length;
  }
  out += '"';
  return out;
}

// Matching is exact, so "tRUE", "yes", " true" and empty text give nullopt, which callers must
// keep apart from false.
std::optional<bool> ParseBool(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "FALSE", "false", "False"};
  for (const auto word : kTrue) {
    if (text == word) return true;
  }
  for (const auto word : kFalse) {
    if (text == word) return false;
  }
  return std::nullopt;
}

// Changes only ASCII letters. Bytes of multi-byte UTF-8 characters lie outside A to Z and pass
// through intact, so the length never changes.
std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace rfid_agent::agentconfig
