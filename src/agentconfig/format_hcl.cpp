/*
 * Reads HCL text into a flat map of settings in two passes. The Lexer turns the whole text into
 * tokens that own their text and carry a line number; the Parser then walks them by recursive
 * descent, storing top-level values and only checking the syntax of nested ones. The first error
 * in either pass ends the work with its line, and no partial map is returned.
 */
#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

#include "agentconfig/format_parsers.h"

// HCL files: "key = value" items with string, number and boolean values, '#', '//' and
// '/* */' comments. Lists, objects and blocks ("name { ... }", "name \"label\" { ... }") are
// read and kept as Composite entries; no field of the agent's record takes them.
namespace rfid_agent::agentconfig::formats {
namespace {

// Bounds the recursion of Body(), Value() and List(), so that deep nesting gives an error instead
// of exhausting the stack. The top level is depth 0: 64 nested levels pass and the 65th is
// refused.
constexpr int kMaxDepth = 64;

struct Token {
  enum class Kind { Ident, String, Number, Punct, Newline, End };
  Kind kind;
  // Empty for Newline and End, so the kind must be checked before the first character is looked
  // at.
  std::string text;  // identifier, decoded string, number text or punctuation character
  std::size_t line;
};

bool IsIdentStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
// Dots and dashes are included so that a key such as log-level is one token. The scan of numbers
// relies on this set too, for the letters of hex digits and the dot, dash and e of 1.5e-3.
bool IsIdentChar(char c) {
  return IsIdentStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Good for one pass: Tokens() moves pos_ to the end of the text. It holds only a view, so the text
// must outlive it, though not the tokens.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  common::Result<std::vector<Token>> Tokens() {
    std::vector<Token> tokens;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\f') {
        ++pos_;
      } else if (c == '\n') {
        // Line ends are tokens because they carry meaning: a value must start on the line of its
        // '=' and a block's '{' must stand on the line of its key.
        tokens.push_back({Token::Kind::Newline, {}, line_});
        ++line_, ++pos_;
      } else if (c == '#' || (c == '/' && Peek(1) == '/')) {
        // Stops in front of the line end, so the Newline token is still produced and the line
        // still counted.
        while (pos_ < text_.size() && text_[pos_] != '\n')
          ++pos_;
      } else if (c == '/' && Peek(1) == '*') {
        const std::size_t start = line_;
        pos_ += 2;
        while (pos_ < text_.size() && !(text_[pos_] == '*' && Peek(1) == '/')) {
          // Lines inside the comment are counted but give no Newline token, so what follows the
          // comment continues the item before it.
          if (text_[pos_] == '\n') ++line_;
          ++pos_;
        }
        if (pos_ >= text_.size()) return LineError(start, "a comment is not closed");
        pos_ += 2;
      } else if (c == '"') {
        auto token = String();
        if (!token.ok()) return token.error();
        tokens.push_back(std::move(*token));
      } else if (c == '<' && Peek(1) == '<') {
        return LineError(line_, "heredoc strings are not supported");
      } else if (IsDigit(c) || ((c == '-' || c == '+') && IsDigit(Peek(1)))) {
        const std::size_t start = pos_++;
        // Takes more than a valid number on purpose: "12abc" becomes one token, which Number()
        // then refuses as a whole instead of it being split into 12 and abc.
        while (pos_ < text_.size() && (IsIdentChar(text_[pos_]) || text_[pos_] == '+'))
          ++pos_;
        tokens.push_back(
            {Token::Kind::Number, std::string(text_.substr(start, pos_ - start)), line_});
      } else if (IsIdentStart(c)) {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && IsIdentChar(text_[pos_]))
          ++pos_;
        tokens.push_back(
            {Token::Kind::Ident, std::string(text_.substr(start, pos_ - start)), line_});
      } else if (c == '=' || c == '{' || c == '}' || c == '[' || c == ']' || c == ',') {
        tokens.push_back({Token::Kind::Punct, std::string(1, c), line_});
        ++pos_;
      } else {
        return LineError(line_, "unexpected character");
      }
    }
    // The Parser reads the current token without a bounds check. This final token, which it never
    // steps past, is what keeps that within the vector.
    tokens.push_back({Token::Kind::End, {}, line_});
    return tokens;
  }

 private:
  // Gives a NUL past the end, so the two-character tests above need no length check of their own.
  char Peek(std::size_t ahead) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }

  // Expects pos_ on the opening quote and leaves it just after the closing one.
  common::Result<Token> String() {
    const std::size_t start = line_;
    ++pos_;
    std::string value;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return Token{Token::Kind::String, std::move(value), start};
      // A string may not span lines: a raw line end leads to the same error as the end of the
      // text.
      if (c == '\n') break;
      if (c != '\\') {
        value += c;
        continue;
      }
      if (pos_ >= text_.size()) break;
      const char escaped = text_[pos_++];
      if (const std::optional<char> plain = CommonEscape(escaped)) {
        value += *plain;
        continue;
      }
      switch (escaped) {
        case 'u':
        case 'U': {
          const std::size_t digits = escaped == 'u' ? 4 : 8;
          char32_t rune = 0;
          for (std::size_t i = 0; i < digits; ++i) {
            const int digit = HexDigit(Peek(0));
            if (digit < 0) return LineError(start, "invalid unicode escape in a string");
            rune = rune * 16 + static_cast<char32_t>(digit);
            ++pos_;
          }
          // Surrogates and values above the Unicode range have no UTF-8 form. A character written
          // as a pair of surrogate escapes is therefore refused at its first half.
          if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) {
            return LineError(start, "invalid unicode escape in a string");
          }
          AppendUtf8(value, rune);
          break;
        }
        default:
          return LineError(start, "invalid escape in a string");
      }
    }
    return LineError(start, "a string is not closed");
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
};

// Each method starts at the current token and, on success, leaves pos_ just after what it read.
// The tokens never change after construction, so references to them stay valid while pos_ moves.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  common::Result<SettingMap> Document() {
    SettingMap map;
    if (auto error = Body(&map, 0, /*closed_by_brace=*/false)) return error;
    return map;
  }

 private:
  const Token& Current() const { return tokens_[pos_]; }
  bool IsPunct(char c) const {
    return Current().kind == Token::Kind::Punct && Current().text.front() == c;
  }
  void SkipNewlines() {
    while (Current().kind == Token::Kind::Newline)
      ++pos_;
  }

  // Items up to the end of input or a closing brace. Top-level scalars go into map; nested
  // bodies (map == nullptr) are only checked.
  common::Error Body(SettingMap* map, int depth, bool closed_by_brace) {
    while (true) {
      // Commas separate items just as line ends do, so "{ a = 1, b = 2 }" reads like the same
      // items on two lines.
      while (Current().kind == Token::Kind::Newline || IsPunct(','))
        ++pos_;
      if (Current().kind == Token::Kind::End) {
        if (closed_by_brace) return LineError(Current().line, "an object is not closed");
        return {};
      }
      if (IsPunct('}')) {
        if (!closed_by_brace) return LineError(Current().line, "unexpected '}'");
        ++pos_;
        return {};
      }
      if (auto error = Item(map, depth)) return error;
    }
  }

  common::Error Item(SettingMap* map, int depth) {
    if (Current().kind != Token::Kind::Ident && Current().kind != Token::Kind::String) {
      return LineError(Current().line, "expected a key");
    }
    const std::string key = Current().text;
    ++pos_;
    if (IsPunct('=')) {
      ++pos_;
      SettingValue value;
      // Parsed even when map is null, so that a mistake inside a nested body is still reported.
      if (auto error = Value(&value, depth)) return error;
      if (map != nullptr) AddSetting(*map, key, std::move(value));
      return {};
    }
    // A block: labels, then a body.
    while (Current().kind == Token::Kind::String || Current().kind == Token::Kind::Ident)
      ++pos_;
    // Labels have been skipped without being kept: reader "a" { x = 1 } leaves one Composite entry
    // under reader, with neither the label nor x.
    if (!IsPunct('{')) return LineError(Current().line, "expected '=' or '{' after a key");
    if (depth + 1 > kMaxDepth) return LineError(Current().line, "nesting is too deep");
    ++pos_;
    if (auto error = Body(nullptr, depth + 1, true)) return error;
    if (map != nullptr) AddSetting(*map, key, SettingValue::Composite());
    return {};
  }

  common::Error Value(SettingValue* out, int depth) {
    const Token& token = Current();
    switch (token.kind) {
      case Token::Kind::String:
        *out = SettingValue::FromText(token.text);
        ++pos_;
        return {};
      case Token::Kind::Number: {
        auto number = Number(token);
        if (!number.ok()) return number.error();
        *out = std::move(*number);
        ++pos_;
        return {};
      }
      case Token::Kind::Ident:
        // These two words are the only identifiers taken as values; other unquoted text is an
        // error, so variables and expressions are not read.
        if (token.text == "true" || token.text == "false") {
          *out = SettingValue::FromBool(token.text == "true");
          ++pos_;
          return {};
        }
        return LineError(token.line, "expected a value (string, number, boolean, list or object)");
      case Token::Kind::Punct:
        if (depth + 1 > kMaxDepth) return LineError(token.line, "nesting is too deep");
        if (token.text == "{") {
          ++pos_;
          if (auto error = Body(nullptr, depth + 1, true)) return error;
          *out = SettingValue::Composite();
          return {};
        }
        if (token.text == "[") {
          ++pos_;
          if (auto error = List(depth + 1)) return error;
          *out = SettingValue::Composite();
          return {};
        }
        [[fallthrough]];
      default:
        return LineError(token.line, "expected a value (string, number, boolean, list or object)");
    }
  }

  // Entered after the opening bracket has been consumed. A comma may precede the closing bracket,
  // so [1, 2,] is accepted, while [1 2] and [,] are not.
  common::Error List(int depth) {
    while (true) {
      SkipNewlines();
      if (IsPunct(']')) {
        ++pos_;
        return {};
      }
      if (Current().kind == Token::Kind::End)
        return LineError(Current().line, "a list is not closed");
      SettingValue ignored;
      if (auto error = Value(&ignored, depth)) return error;
      SkipNewlines();
      if (IsPunct(',')) {
        ++pos_;
      } else if (!IsPunct(']')) {
        return LineError(Current().line, "expected ',' or ']' in a list");
      }
    }
  }

  static common::Result<SettingValue> Number(const Token& token) {
    const std::string& text = token.text;
    // The letter e is also a hex digit, so 0x1e has to be kept out of the float branch; it is read
    // below as the integer 30.
    const bool is_float = text.find_first_of(".eE") != std::string::npos &&
                          !(text.starts_with("0x") || text.starts_with("-0x"));
    if (is_float) {
      char* end = nullptr;
      const double value = std::strtod(text.c_str(), &end);
      // strtod() stops quietly where the number ends, so the whole text must have been used: 1.2.3
      // stops after 1.2 and is refused.
      if (end != text.c_str() + text.size()) return LineError(token.line, "malformed number");
      return SettingValue{SettingValue::Kind::Float, FloatText(value)};
    }
    std::string_view digits = text;
    const bool negative = digits.starts_with("-");
    // The sign is taken off by hand because from_chars() accepts none for an unsigned type.
    if (negative || digits.starts_with("+")) digits.remove_prefix(1);
    int base = 10;
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
      base = 16;
      digits.remove_prefix(2);
    }
    std::uint64_t magnitude = 0;
    const auto result =
        std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    // Tested before the general case so that a well-formed number too large for 64 bits, from
    // 18446744073709551616 up, gets its own message.
    if (result.ec == std::errc::result_out_of_range)
      return LineError(token.line, "number out of range");
    if (result.ec != std::errc() || result.ptr != digits.data() + digits.size() || digits.empty()) {
      return LineError(token.line, "malformed number");
    }
    // The text is rebuilt from the value, which normalises it: -0x10 becomes -16, 007 becomes 7
    // and -0 becomes 0.
    if (negative && magnitude > 0)
      return SettingValue{SettingValue::Kind::Integer, "-" + std::to_string(magnitude)};
    return SettingValue{SettingValue::Kind::Integer, std::to_string(magnitude)};
  }

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
};

}  // namespace

// The text is split into tokens completely before parsing starts, so a bad character near the end
// is reported ahead of a syntax error near the top.
common::Result<SettingMap> ParseHcl(std::string_view text) {
  auto tokens = Lexer(text).Tokens();
  if (!tokens.ok()) return tokens.error();
  return Parser(std::move(*tokens)).Document();
}

}  // namespace rfid_agent::agentconfig::formats
