// A small JSON reader for the control lines. It reads exactly the request
// shape and reports faults with the position where reading stopped; values
// of unknown keys are read and dropped.
#include "control/control_request.hpp"

#include <array>

#include <fmt/format.h>

#include "vusk/common/fail.hpp"
#include "vusk/common/utf8.hpp"

namespace vusk::vuskd::control {
namespace {

// The name used in length and top-level type faults, e.g. "invalid length 3, expected struct
// ListenerControlRequest with 4 elements".
constexpr std::string_view kStruct = "struct ListenerControlRequest";
// This order gives each field's index in `fields` and `seen`, and the element order of the array
// form; index 0, cmd, is the only required field.
constexpr std::array<std::string_view, 4> kFields = {"cmd", "bind", "listener", "public_via"};
// skip_value throws once its depth exceeds this, which bounds recursion on values of unknown keys.
constexpr std::size_t kMaxDepth = 128;

// Thrown by Reader at the first fault; parse_listener_control_line catches it and adds the
// reader's position.
struct Fault {
  std::string what;
};

// A single-pass cursor over one line that counts line and column as it takes characters. Every
// fault is thrown where reading stopped, so position() reports that place.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The four fields; absent or null ones stay empty.
  std::array<std::optional<std::string>, 4> request() {
    std::array<std::optional<std::string>, 4> fields;
    skip_space();
    // Only an object or an array is accepted at the top. A scalar is read first so the fault can
    // name it, e.g. 5 gives "invalid type: integer `5`, expected struct ListenerControlRequest".
    const int c = peek();
    if (c == '{') {
      read_object(fields);
    } else if (c == '[') {
      read_array(fields);
    } else if (c < 0) {
      throw Fault{"EOF while parsing a value"};
    } else {
      throw Fault{fmt::format("invalid type: {}, expected {}", describe_scalar(), kStruct)};
    }
    skip_space();
    // The offending character is taken before throwing, as in the other syntax faults, so the
    // reported column includes it.
    if (peek() >= 0) {
      take();
      throw Fault{"trailing characters"};
    }
    return fields;
  }

  // Lines start at 1 and columns at 0; the column counts characters taken on the current line.
  std::string position() const { return fmt::format("line {} column {}", line_, column_); }

 private:
  // Yields the byte as 0..255, or -1 past the end, so callers test for a negative value to detect
  // end of input.
  int peek() const { return at_ < text_.size() ? static_cast<unsigned char>(text_[at_]) : -1; }
  char take() {
    const char c = text_[at_++];
    if (c == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
    return c;
  }
  void skip_space() {
    while (peek() == ' ' || peek() == '\t' || peek() == '\r' || peek() == '\n') take();
  }
  // Matches a literal letter by letter, including the first one already peeked: "nul" at the end
  // is an EOF fault, and "nulx" is "expected ident".
  void expect_word(std::string_view word) {
    for (const char w : word) {
      if (peek() < 0) throw Fault{"EOF while parsing a value"};
      if (take() != w) throw Fault{"expected ident"};
    }
  }

  void read_object(std::array<std::optional<std::string>, 4>& fields) {
    take();  // {
    // Only the four known keys are tracked, which is how a repeated known key is caught; unknown
    // keys may repeat freely.
    std::array<bool, 4> seen{};
    skip_space();
    // An empty object fails with the same fault as an object without cmd.
    if (peek() == '}') {
      take();
      throw Fault{"missing field `cmd`"};
    }
    while (true) {
      skip_space();
      if (peek() < 0) throw Fault{"EOF while parsing an object"};
      if (peek() != '"') {
        take();
        throw Fault{"key must be a string"};
      }
      const std::string key = read_string();
      int index = -1;
      for (std::size_t i = 0; i < kFields.size(); ++i) {
        if (key == kFields[i]) index = static_cast<int>(i);
      }
      // The duplicate check runs before the colon is read, so the position is just after the
      // second copy of the key.
      if (index >= 0 && seen[static_cast<std::size_t>(index)]) {
        throw Fault{fmt::format("duplicate field `{}`", key)};
      }
      skip_space();
      if (peek() < 0) throw Fault{"EOF while parsing an object"};
      if (take() != ':') throw Fault{"expected `:`"};
      skip_space();
      if (index >= 0) {
        seen[static_cast<std::size_t>(index)] = true;
        fields[static_cast<std::size_t>(index)] = read_optional_string();
        // cmd must be a string; bind, listener and public_via may be null, which leaves them
        // empty.
        if (index == 0 && !fields[0]) throw Fault{"invalid type: null, expected a string"};
      } else {
        skip_value(0);
      }
      skip_space();
      if (peek() < 0) throw Fault{"EOF while parsing an object"};
      const char c = take();
      if (c == '}') break;
      if (c != ',') throw Fault{"expected `,` or `}`"};
    }
    // An object that had members but no cmd key is refused only here, after every member has been
    // read.
    if (!seen[0]) throw Fault{"missing field `cmd`"};
  }

  // The array form must hold exactly four values in kFields order. Each value is a string or null,
  // except the first, which must be a string.
  void read_array(std::array<std::optional<std::string>, 4>& fields) {
    take();  // [
    std::size_t count = 0;
    skip_space();
    if (peek() == ']') {
      take();
      throw Fault{fmt::format("invalid length 0, expected {} with 4 elements", kStruct)};
    }
    while (true) {
      skip_space();
      // A fifth element is refused as soon as it would start, reporting the length it would reach:
      // five elements give "invalid length 5".
      if (count == fields.size()) {
        throw Fault{fmt::format("invalid length {}, expected {} with 4 elements", count + 1,
                                kStruct)};
      }
      fields[count] = read_optional_string();
      if (count == 0 && !fields[0]) {
        throw Fault{fmt::format("invalid type: null, expected a string")};
      }
      ++count;
      skip_space();
      if (peek() < 0) throw Fault{"EOF while parsing a list"};
      const char c = take();
      if (c == ']') break;
      if (c != ',') throw Fault{"expected `,` or `]`"};
    }
    // Fewer than four fails after the closing bracket: ["listen"] ends with count 1 and gives
    // "invalid length 1".
    if (count != fields.size()) {
      throw Fault{fmt::format("invalid length {}, expected {} with 4 elements", count, kStruct)};
    }
  }

  // A string, or nothing for null; any other value is a type fault.
  std::optional<std::string> read_optional_string() {
    const int c = peek();
    if (c == '"') return read_string();
    if (c == 'n') {
      expect_word("null");
      return std::nullopt;
    }
    if (c < 0) throw Fault{"EOF while parsing a value"};
    // A container is skipped completely before the fault, so the position reported is just after
    // it.
    if (c == '{' || c == '[') {
      const char* found = c == '{' ? "map" : "sequence";
      skip_value(0);
      throw Fault{fmt::format("invalid type: {}, expected a string", found)};
    }
    throw Fault{fmt::format("invalid type: {}, expected a string", describe_scalar())};
  }

  // Reads a scalar that is not a string or null and names it as a type
  // fault does ("integer `5`", "boolean `true`", ...).
  std::string describe_scalar() {
    const int c = peek();
    if (c == '"') return fmt::format("string \"{}\"", read_string());
    if (c == 'n') {
      expect_word("null");
      return "null";
    }
    if (c == 't') {
      expect_word("true");
      return "boolean `true`";
    }
    if (c == 'f') {
      expect_word("false");
      return "boolean `false`";
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      const std::string number = read_number();
      // A number counts as floating point if it has a fraction or an exponent: "5" is an integer,
      // while "5.0" and "5e1" are floating point.
      const bool integer = number.find_first_of(".eE") == std::string::npos;
      return integer ? fmt::format("integer `{}`", number)
                     : fmt::format("floating point `{}`", number);
    }
    take();
    throw Fault{"expected value"};
  }

  std::string read_number() {
    std::string out;
    if (peek() == '-') out += take();
    if (!(peek() >= '0' && peek() <= '9')) {
      if (peek() >= 0) take();
      throw Fault{"invalid number"};
    }
    while (peek() >= '0' && peek() <= '9') out += take();
    if (peek() == '.') {
      out += take();
      if (!(peek() >= '0' && peek() <= '9')) throw Fault{"invalid number"};
      while (peek() >= '0' && peek() <= '9') out += take();
    }
    if (peek() == 'e' || peek() == 'E') {
      out += take();
      if (peek() == '+' || peek() == '-') out += take();
      if (!(peek() >= '0' && peek() <= '9')) throw Fault{"invalid number"};
      while (peek() >= '0' && peek() <= '9') out += take();
    }
    return out;
  }

  // Reads exactly four hex digits of either case, e.g. "00e9" gives 0xE9; any other character is
  // an invalid escape.
  std::uint32_t read_hex4() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (peek() < 0) throw Fault{"EOF while parsing a string"};
      const char c = take();
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        throw Fault{"invalid escape"};
      }
    }
    return value;
  }

  std::string read_string() {
    take();  // "
    std::string out;
    while (true) {
      if (peek() < 0) throw Fault{"EOF while parsing a string"};
      const char c = take();
      if (c == '"') return out;
      // Raw bytes below 0x20 are refused, so a literal tab or newline must be escaped; bytes 0x80
      // and above are copied as they are.
      if (static_cast<unsigned char>(c) < 0x20) {
        throw Fault{"control character (\\u0000-\\u001F) found while parsing a string"};
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (peek() < 0) throw Fault{"EOF while parsing a string"};
      switch (take()) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = read_hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (peek() != '\\') throw Fault{"unexpected end of hex escape"};
            take();
            if (peek() != 'u') throw Fault{"unexpected end of hex escape"};
            take();
            const std::uint32_t low = read_hex4();
            if (low < 0xDC00 || low > 0xDFFF) throw Fault{"lone leading surrogate in hex escape"};
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            throw Fault{"lone leading surrogate in hex escape"};
          }
          append_utf8(out, cp);
          break;
        }
        default: throw Fault{"invalid escape"};
      }
    }
  }

  // Reads and discards one value of any type for an unknown key, still checking its syntax;
  // scalars go through describe_scalar, and its description is thrown away.
  void skip_value(std::size_t depth) {
    if (depth > kMaxDepth) throw Fault{"recursion limit exceeded"};
    const int c = peek();
    if (c == '"') {
      read_string();
    } else if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      take();
      skip_space();
      if (peek() == close) {
        take();
        return;
      }
      while (true) {
        skip_space();
        // Inside an object each member needs a string key and a colon before its value; array
        // elements go straight to the value.
        if (close == '}') {
          if (peek() != '"') {
            if (peek() < 0) throw Fault{"EOF while parsing an object"};
            take();
            throw Fault{"key must be a string"};
          }
          read_string();
          skip_space();
          if (peek() < 0) throw Fault{"EOF while parsing an object"};
          if (take() != ':') throw Fault{"expected `:`"};
          skip_space();
        }
        skip_value(depth + 1);
        skip_space();
        if (peek() < 0) throw Fault{close == '}' ? "EOF while parsing an object" : "EOF while parsing a list"};
        const char next = take();
        if (next == close) return;
        if (next != ',') throw Fault{close == '}' ? "expected `,` or `}`" : "expected `,` or `]`"};
      }
    } else {
      describe_scalar();
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  // Starts at 1 because line numbers count from one, while column_ counts characters from zero.
  std::size_t line_ = 1;
  std::size_t column_ = 0;
};

}  // namespace

// On success fields[0] always holds a string, because both the object and the array reader throw
// when cmd is absent or null.
Result<ControlCommand> parse_listener_control_line(std::string_view line) {
  Reader reader(line);
  std::array<std::optional<std::string>, 4> fields;
  try {
    fields = reader.request();
  } catch (const Fault& fault) {
    return fail("invalid control JSON: {} at {}", fault.what, reader.position());
  }
  const std::string& cmd = *fields[0];
  ControlCommand out;
  // listen and unlisten use only bind. For example, {"cmd":"listen"} passes the JSON check and
  // then fails with "missing bind".
  if (cmd == "listen" || cmd == "unlisten") {
    if (!fields[1]) return fail("missing bind");
    out.kind = cmd == "listen" ? ControlCommand::Kind::Listen : ControlCommand::Kind::Unlisten;
    out.text = *fields[1];
    return out;
  }
  if (cmd == "advertise") {
    if (!fields[2]) return fail("missing listener");
    out.kind = ControlCommand::Kind::Advertise;
    out.text = *fields[2];
    // public_via may stay empty; only the listener id is required for advertise.
    out.public_via = fields[3];
    return out;
  }
  return fail("unknown control cmd: {}", cmd);
}

std::vector<std::string> success_lines(const ControlCommand& command,
                                       const std::vector<std::string>& items) {
  // Listen keeps this default prefix. An empty items list gives no lines, so the caller writes
  // nothing for that command.
  std::string_view prefix = "VUSKD_LISTEN=";
  if (command.kind == ControlCommand::Kind::Unlisten) prefix = "VUSKD_UNLISTEN=";
  if (command.kind == ControlCommand::Kind::Advertise) prefix = "VUSKD_ADVERTISE=";
  std::vector<std::string> out;
  for (const std::string& item : items) out.push_back(std::string(prefix) + item);
  return out;
}

std::string error_line(std::string_view text) { return "VUSKD_ERROR=" + std::string(text); }

}  // namespace vusk::vuskd::control
