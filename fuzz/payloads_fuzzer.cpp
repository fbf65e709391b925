// The reader's payload records: decoding received bodies, and building and encoding the bodies
// the agent sends.
//
// Input: the first byte chooses what is exercised (see the switch at the end), the rest is a
// received body or the arguments of a builder. Every outcome is checked against the body's
// layout, not only for crashes.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "rfid/protocol/payloads/payloads.h"

namespace {

using rfid_agent::common::Error;
using rfid_agent::common::Result;
namespace payloads = rfid_agent::rfid::protocol::payloads;
using payloads::Bytes;
using payloads::ByteView;

// Two digits per byte, high half first, so 0x3A becomes "3A". This is the reference spelling for
// both a decoded tag's EPC and the data of a filter.
std::string UpperHex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const std::uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

// Changes only a to z, whatever the locale. Other bytes, including those of 0x80 and above, pass
// through, so any fuzz text may be given.
std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Reads a 24-bit big-endian number: 0x0D 0x3A 0x1C gives 866844. The size is not checked here, so
// callers must pass at least three bytes.
std::uint32_t Khz(ByteView entry) {
  return static_cast<std::uint32_t>(entry[0]) << 16 | static_cast<std::uint32_t>(entry[1]) << 8 |
         entry[2];
}

void CheckError(ByteView body) {
  payloads::Error error;
  const Error err = error.UnmarshalBinary(body);
  // One byte is enough and further bytes are ignored; only the empty body is refused. The text is
  // checked in both cases, so a record whose decoding failed must still print something.
  FUZZ_CHECK(body.empty() ? err == payloads::ErrInvalidPayload : !err);
  if (!body.empty()) FUZZ_CHECK(static_cast<std::uint8_t>(error.Code) == body[0]);
  FUZZ_CHECK(!error.String().empty());
  FUZZ_CHECK(error.MarshalBinary().error() == payloads::ErrNotSupported);
}

void CheckPower(ByteView body) {
  payloads::Power power;
  const Error err = power.UnmarshalBinary(body);
  if (body.size() < 3) {
    FUZZ_CHECK(err == payloads::ErrInvalidPayload);
    return;
  }
  // The first byte is skipped when decoding, whatever it holds, while encoding writes 0x00 there.
  // The comparison below is therefore built from the two powers and not from the body.
  FUZZ_CHECK(!err && power.Rx == body[1] && power.Tx == body[2]);
  FUZZ_CHECK(power.String() ==
             "rx: " + std::to_string(body[1]) + " dBm tx: " + std::to_string(body[2]) + " dBm");
  const Result<Bytes> encoded = power.MarshalBinary();
  // Decoding takes any power byte, but encoding applies the range check. A record can thus be
  // decoded and printed and still be refused when encoded.
  if (payloads::IsValid(power.Rx) && payloads::IsValid(power.Tx)) {
    FUZZ_CHECK(encoded.ok() && *encoded == Bytes({0x00, body[1], body[2]}));
  } else {
    FUZZ_CHECK(encoded.error() == payloads::ErrInvalidPayload);
  }
}

void CheckSetPower(ByteView args) {
  if (args.size() < 2) return;
  payloads::Power power;
  const Error err = power.SetPower(args[0], args[1]);
  // One bad value is enough to refuse both: the record must keep its zeros, with no half-applied
  // setting.
  if (!payloads::IsValid(args[0]) || !payloads::IsValid(args[1])) {
    FUZZ_CHECK(err == payloads::ErrInvalidPower && power.Rx == 0 && power.Tx == 0);
    return;
  }
  FUZZ_CHECK(!err);
  const Result<Bytes> encoded = power.MarshalBinary();
  FUZZ_CHECK(encoded.ok() && *encoded == Bytes({0x00, args[0], args[1]}));
}

void CheckFrequencies(ByteView body) {
  payloads::Frequencies frequencies;
  const Error err = frequencies.UnmarshalBinary(body);
  // The count byte announces three bytes per entry, so a count of 2 needs at least 7 bytes; a
  // longer body is accepted. The empty test must come first because the size test reads body[0].
  if (body.empty() || body.size() < 1 + 3 * std::size_t{body[0]}) {
    FUZZ_CHECK(err == payloads::ErrInvalidPayload);
    return;
  }
  FUZZ_CHECK(!err && frequencies.List.size() == body[0]);
  const std::string text = frequencies.String();
  // The text is a line with the count, then one line per frequency, which gives one newline more
  // than there are entries.
  FUZZ_CHECK(text.starts_with(std::to_string(body[0]) + "\n"));
  FUZZ_CHECK(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) ==
             1 + frequencies.List.size());
  const Result<Bytes> encoded = frequencies.MarshalBinary();
  // An empty list can be received but not sent, so the round trip ends here for a count of 0.
  if (body[0] == 0) {
    FUZZ_CHECK(encoded.error() == payloads::ErrInvalidPayload);
    return;
  }
  // Back to the same kHz, give or take the 1 kHz single precision may lose.
  FUZZ_CHECK(encoded.ok() && encoded->size() == 1 + 3 * std::size_t{body[0]});
  FUZZ_CHECK((*encoded)[0] == body[0]);
  for (std::size_t i = 1; i < encoded->size(); i += 3) {
    const std::uint32_t sent = Khz(ByteView(*encoded).subspan(i, 3));
    const std::uint32_t got = Khz(body.subspan(i, 3));
    // The tolerance is added on either side instead of subtracted, because these are unsigned and
    // 0 - 1 would wrap to a huge number.
    FUZZ_CHECK(sent + 1 >= got && sent <= got + 1);
  }
}

// A list of frequencies as the agent would send them: any float, NaN and infinities included.
void CheckFrequencyRequest(ByteView args) {
  payloads::Frequencies frequencies;
  // Takes whole floats only: 10 bytes give two and the last two bytes are dropped. The bytes are
  // copied because the input need not be aligned for a float.
  for (std::size_t i = 0; i + sizeof(float) <= args.size(); i += sizeof(float)) {
    float freq = 0;
    std::memcpy(&freq, args.data() + i, sizeof freq);
    frequencies.AddFrequency({freq});
  }
  const Result<Bytes> encoded = frequencies.MarshalBinary();
  bool sendable = !frequencies.List.empty();
  for (const float freq : frequencies.List) {
    const float khz = std::trunc(freq * 1000.0F);
    // NaN fails both comparisons and so makes the list unsendable, as one bad entry does for the
    // whole list. The upper bound lies just under 2^63, which keeps the integer conversion further
    // down defined. A tiny negative such as -0.0005 truncates to minus zero and passes.
    sendable = sendable && khz >= 0.0F && khz < 9.2e18F;
  }
  if (!sendable) {
    FUZZ_CHECK(encoded.error() == payloads::ErrInvalidPayload);
    return;
  }
  FUZZ_CHECK(encoded.ok() && encoded->size() == 1 + 3 * frequencies.List.size());
  // The count byte carries the low eight bits of the list size, while the length check above
  // counts all entries: 257 entries give a count byte of 1 and 772 bytes.
  FUZZ_CHECK((*encoded)[0] == static_cast<std::uint8_t>(frequencies.List.size()));
  for (std::size_t i = 0; i < frequencies.List.size(); ++i) {
    const auto khz = static_cast<std::uint64_t>(std::trunc(frequencies.List[i] * 1000.0F));
    // Three bytes hold 24 bits, so a larger value is expected to keep its low 24 bits: 0x1000002
    // is read back as 2.
    FUZZ_CHECK(Khz(ByteView(*encoded).subspan(1 + 3 * i, 3)) == (khz & 0xFFFFFF));
  }
}

void CheckMemory(ByteView body) {
  payloads::Memory memory;
  const Error err = memory.UnmarshalBinary(body);
  payloads::Content header;
  // The reference header is filled only when its three bytes exist. With a shorter body the size
  // test below decides before the header matters.
  if (body.size() >= 3) {
    header.Bank = static_cast<payloads::Bank>(body[0]);
    header.Address = body[1];
    header.Length = body[2];
  }
  // At least one byte must follow the header, even for a length of 0; a length of 2 needs 5 bytes
  // in all. The size is tested first so that the subtraction cannot wrap.
  if (body.size() < 4 || header.Validate() || body.size() - 3 < header.Length) {
    FUZZ_CHECK(err == payloads::ErrInvalidPayload);
    return;
  }
  FUZZ_CHECK(!err);
  FUZZ_CHECK(memory.Bank == header.Bank && memory.Address == header.Address &&
             memory.Length == header.Length);
  // Data keeps everything after the header, even bytes beyond Length. Encoding, checked last,
  // writes only Length of them.
  FUZZ_CHECK(memory.Data == Bytes(body.begin() + 3, body.end()));
  FUZZ_CHECK(!memory.Filter);
  FUZZ_CHECK(memory.String().starts_with(std::string(payloads::String(memory.Bank)) + ":"));
  const Result<Bytes> encoded = memory.MarshalBinary();
  FUZZ_CHECK(encoded.ok() && *encoded == Bytes(body.begin(), body.begin() + 3 + memory.Length));
}

// What Validate must say about a stretch of memory, in its order of checks.
Error ExpectedValidation(const payloads::Content& content) {
  if (!payloads::IsValid(content.Bank)) return payloads::ErrInvalidBank;
  if (content.Address % 2 != 0) return payloads::ErrInvalidAddress;
  if (content.Length % 2 != 0) return payloads::ErrInvalidLength;
  if (content.Length > payloads::maxDataLength) return payloads::ErrInvalidDataSize;
  return {};
}

// Length is written as stored and not taken from Data, because a read names a length but carries
// no data.
void AppendStretch(Bytes& out, const payloads::Content& content) {
  out.push_back(static_cast<std::uint8_t>(content.Bank));
  out.push_back(content.Address);
  out.push_back(content.Length);
  out.insert(out.end(), content.Data.begin(), content.Data.end());
}

// The memory requests: a filter made from EPC text, then a read or a write. Arguments: flags
// (bit 0 write, bit 1 filtered), bank, address, length, the count of data bytes, the data bytes,
// then the EPC text.
void CheckMemoryRequest(ByteView args) {
  if (args.size() < 5) return;
  const bool write = (args[0] & 1) != 0;
  const bool filtered = (args[0] & 2) != 0;
  payloads::Content content;
  content.Bank = static_cast<payloads::Bank>(args[1]);
  content.Address = args[2];
  content.Length = args[3];
  // A count byte of 0xFF stands for more data than a request can carry.
  const std::size_t count = args[4] == 0xFF ? 0x100 : args[4];
  const ByteView rest = args.subspan(5);
  // A count larger than what is left takes all of it and leaves the EPC text empty. So 0xFF gives
  // an oversized write only if 256 bytes really follow.
  const ByteView bytes = rest.first(std::min(count, rest.size()));
  const ByteView epc_bytes = rest.subspan(bytes.size());
  const std::string epc(epc_bytes.begin(), epc_bytes.end());

  std::optional<payloads::Filter> filter;
  if (filtered) {
    const Result<payloads::Filter> made = payloads::NewEPCFilter(epc);
    // A valid EPC text has two hex digits per byte and at most 255 bytes, the most a length byte
    // can state. Empty text meets all three conditions and must give a filter of length 0.
    const bool hex = epc.size() % 2 == 0 && epc.size() / 2 <= 0xFF &&
                     epc.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    FUZZ_CHECK(made.ok() == hex);
    if (!made.ok()) {
      FUZZ_CHECK(made.error() == payloads::ErrInvalidPayload);
      return;
    }
    FUZZ_CHECK(made->Bank == payloads::Bank::BankEPC && made->Address == 4);
    FUZZ_CHECK(made->Length == epc.size() / 2 && UpperHex(made->Data) == Upper(epc));
    filter = *made;
  }

  payloads::Memory memory;
  Error err;
  if (write) {
    err = memory.WriteData(content.Address, bytes, filter);
    // A write ignores the bank and length arguments: it goes to the user bank, with the length
    // taken from the data.
    content.Bank = payloads::Bank::BankUSER;
    content.Length = static_cast<std::uint8_t>(bytes.size());
    content.Data = Bytes(bytes.begin(), bytes.end());
    // The size is tested before the general validation because the length byte wraps: 256 bytes
    // would become length 0 and look valid. The request's own stretch is judged before the
    // filter's, so its error wins when both are bad.
    Error expected =
        bytes.size() > 0xFF ? payloads::ErrInvalidDataSize : ExpectedValidation(content);
    if (!expected && filter) expected = ExpectedValidation(*filter);
    FUZZ_CHECK(err == expected);
  } else {
    err = memory.ReadData(content, filter);
    Error expected = ExpectedValidation(content);
    if (!expected && filter) expected = ExpectedValidation(*filter);
    FUZZ_CHECK(err == expected);
    // A refused read leaves the record as it was.
    if (err) FUZZ_CHECK(memory.String() == payloads::Memory().String() && !memory.Filter);
  }
  if (err) return;

  // The encoded request is the target stretch followed directly by the filter's, if there is one.
  // For a read, content.Data is empty, so the target is just its three header bytes.
  Bytes expected;
  AppendStretch(expected, content);
  if (filter) AppendStretch(expected, *filter);
  const Result<Bytes> encoded = memory.MarshalBinary();
  FUZZ_CHECK(encoded.ok() && *encoded == expected);
}

void CheckRegion(ByteView body) {
  payloads::Region region;
  const Error err = region.UnmarshalBinary(body);
  // Codes 0 to 5 decode. Bytes after the code are ignored, so the encoded form is compared with
  // the first byte alone.
  if (body.empty() || body[0] > 5) {
    FUZZ_CHECK(err == payloads::ErrInvalidPayload);
    return;
  }
  FUZZ_CHECK(!err && static_cast<std::uint8_t>(region.Code) == body[0]);
  const Result<Bytes> encoded = region.MarshalBinary();
  FUZZ_CHECK(encoded.ok() && *encoded == Bytes{body[0]});
  // The printed name reads back as the same region.
  const Result<payloads::RegionCode> named = payloads::RegionFromString(region.String());
  FUZZ_CHECK(named.ok() && *named == region.Code);
}

void CheckRegionName(ByteView args) {
  const std::string text(args.begin(), args.end());
  const Result<payloads::RegionCode> code = payloads::RegionFromString(text);
  if (!code.ok()) {
    FUZZ_CHECK(code.error() == payloads::ErrInvalidRegion);
    return;
  }
  FUZZ_CHECK(payloads::IsValid(*code));
  // Case and blanks around the name make no difference.
  const Result<payloads::RegionCode> padded = payloads::RegionFromString(" " + Upper(text) + "\t");
  FUZZ_CHECK(padded.ok() && *padded == *code);
}

void CheckSearchMode(ByteView body) {
  payloads::SearchMode mode;
  // Decoding is refused for any body, so the mode is set directly from the first byte to exercise
  // encoding and printing.
  FUZZ_CHECK(mode.UnmarshalBinary(body) == payloads::ErrNotSupported);
  if (body.empty()) return;
  mode.Mode = static_cast<payloads::Mode>(body[0]);
  const Result<Bytes> encoded = mode.MarshalBinary();
  if (body[0] <= 1) {
    FUZZ_CHECK(encoded.ok() && *encoded == Bytes{body[0]});
  } else {
    FUZZ_CHECK(encoded.error() == payloads::ErrInvalidSearchMode);
    FUZZ_CHECK(mode.String() == "unknown");
  }
}

void CheckTag(ByteView body) {
  payloads::Tag tag;
  const Error err = tag.UnmarshalBinary(body);
  // The 17 bytes are one unchecked byte, two of PC, twelve of EPC and two of signal strength.
  if (body.size() < 17) {
    FUZZ_CHECK(err == payloads::ErrInvalidPayload);
    return;
  }
  FUZZ_CHECK(!err);
  FUZZ_CHECK(tag.PC == (body[1] << 8 | body[2]));
  FUZZ_CHECK(tag.EPC == UpperHex(body.subspan(3, 12)));
  // The cast to a signed type gives the strength its sign, in tenths: 0xFD 0x8A is 64906 unsigned,
  // -630 signed, so -63.0 dBm.
  const auto strength = static_cast<std::int16_t>(body[15] << 8 | body[16]);
  FUZZ_CHECK(tag.RSSI == static_cast<float>(strength) / 10.0F);
  char expected[64];
  // PC prints without leading zeros, so 0x0030 shows as "30". The longest text is 41 characters,
  // which fits the buffer.
  std::snprintf(expected, sizeof expected, "%X %s %.1f dBm", static_cast<unsigned>(tag.PC),
                tag.EPC.c_str(), static_cast<double>(tag.RSSI));
  FUZZ_CHECK(tag.String() == expected);
  FUZZ_CHECK(tag.MarshalBinary().error() == payloads::ErrNotSupported);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView rest(data + 1, size - 1);
  // The remainder runs from 0 to 10, so the default branch stands for 10 alone. Changing the
  // divisor gives saved inputs another meaning: a first byte of 11 selects CheckError now but
  // would give 11 with a divisor of 12.
  switch (data[0] % 11) {
    case 0:
      CheckError(rest);
      break;
    case 1:
      CheckPower(rest);
      break;
    case 2:
      CheckSetPower(rest);
      break;
    case 3:
      CheckFrequencies(rest);
      break;
    case 4:
      CheckFrequencyRequest(rest);
      break;
    case 5:
      CheckMemory(rest);
      break;
    case 6:
      CheckMemoryRequest(rest);
      break;
    case 7:
      CheckRegion(rest);
      break;
    case 8:
      CheckRegionName(rest);
      break;
    case 9:
      CheckSearchMode(rest);
      break;
    default:
      CheckTag(rest);
      break;
  }
  return 0;
}
