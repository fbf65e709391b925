/*
 * Checks the byte layout, limits and text form of the RFID protocol's message bodies by encoding
 * records to fixed hex and decoding fixed hex back. A returned error tests as true when something
 * failed, so ASSERT_FALSE around a call means success, while calls that return a value carry
 * either the value or the error. Refusals are compared by error kind with Is, since several
 * different mistakes share ErrInvalidPayload. Each test builds its own records, so the tests can
 * run in any order; within a test, though, later steps often rely on what earlier ones left in the
 * record.
 */
#include "rfid/protocol/payloads/payloads.h"

#include <gtest/gtest.h>

#include "hex.h"

namespace rfid_agent::rfid::protocol::payloads {
namespace {

using rfid::testing::Hex;

// 24 hex digits, so 12 bytes: the Length of 12 and the 0C in the expected frames below follow from
// this.
constexpr char kEpc[] = "E2000017220B0123456789AB";

TEST(PayloadErrorsTest, MessagesAreFilledFromTheLimits) {
  EXPECT_EQ(ErrInvalidDataSize.Message(), "data size must not exceed 32 bytes");
  EXPECT_EQ(ErrInvalidPower.Message(), "invalid power setting, allowed interval [5,30]");
  EXPECT_EQ(ErrInvalidAddress.Message(), "starting address must be even");
}

TEST(ErrorPayloadTest, DecodesTheCodeAndNamesIt) {
  const std::vector<std::pair<std::uint8_t, std::string>> cases = {
      {0, "no error"},
      {1, "failure of MCU communication with RFID"},
      {4, "set parameters failed"},
      {5, "abnormal working state, power unset"},
      {6, "command error"},
      {0x10, "abnormal error"},
      {7, "unknown error"},
  };
  for (const auto& [code, text] : cases) {
    Error error;
    // The code is the first byte; the trailing 0x99 must not affect the result.
    ASSERT_FALSE(error.UnmarshalBinary(Bytes{code, 0x99}));
    EXPECT_EQ(error.String(), text) << int{code};
  }
  Error error;
  // An empty body has no code to read, so it is an error and not "no error".
  EXPECT_TRUE(error.UnmarshalBinary({}).Is(ErrInvalidPayload));
  EXPECT_TRUE(error.MarshalBinary().error().Is(ErrNotSupported));
}

TEST(PowerTest, SetPowerChecksBothValuesAndChangesNothingOnFailure) {
  Power power;
  ASSERT_FALSE(power.SetPower(20, 26));
  // Each call has one good and one bad value, 4 just below the interval and 31 just above it, so
  // dropping either check shows up.
  EXPECT_TRUE(power.SetPower(4, 10).Is(ErrInvalidPower));
  EXPECT_TRUE(power.SetPower(10, 31).Is(ErrInvalidPower));
  EXPECT_EQ(power.Rx, 20);
  EXPECT_EQ(power.Tx, 26);
  // Rx comes before Tx, after a leading zero byte: 20 is 0x14 and 26 is 0x1A.
  EXPECT_EQ(power.MarshalBinary().value(), Hex("00 14 1A"));
  EXPECT_EQ(power.String(), "rx: 20 dBm tx: 26 dBm");
  EXPECT_TRUE(IsValid(5) && IsValid(30) && !IsValid(4) && !IsValid(31));
}

TEST(PowerTest, EncodeRefusesOutOfRangeAndDecodeTakesAnyValue) {
  Power power;
  // Direct assignment bypasses SetPower's check, so encoding has to check the range again.
  power.Rx = 20;
  power.Tx = 31;
  EXPECT_TRUE(power.MarshalBinary().error().Is(ErrInvalidPayload));
  // Decoding accepts what encoding would refuse: 0 and 0xFF are stored as they come, and the extra
  // 77 is ignored.
  ASSERT_FALSE(power.UnmarshalBinary(Hex("00 00 FF 77")));
  EXPECT_EQ(power.Rx, 0);
  EXPECT_EQ(power.Tx, 255);
  EXPECT_TRUE(power.UnmarshalBinary(Hex("00 14")).Is(ErrInvalidPayload));
}

TEST(FrequenciesTest, EncodesKilohertzInThreeBytesAndDecodesBack) {
  Frequencies frequencies;
  frequencies.AddFrequency({865.7F, 866.3F});
  // A count byte, then each frequency in kHz, high byte first: 865.7 MHz is 865700 kHz, which is
  // 0x0D35A4.
  EXPECT_EQ(frequencies.MarshalBinary().value(), Hex("02 0D 35 A4 0D 37 FC"));
  EXPECT_EQ(frequencies.String(), "2\n\t1: 865.700 MHz\n\t2: 866.300 MHz\n");

  Frequencies decoded;
  // The count of 2 decides how much is read, so the 99 after the second entry is left out.
  ASSERT_FALSE(decoded.UnmarshalBinary(Hex("02 0D 35 A4 0D 37 FC 99")));
  EXPECT_EQ(decoded.List, (std::vector<float>{865.7F, 866.3F}));
  // Decoding appends to what the record holds.
  ASSERT_FALSE(decoded.UnmarshalBinary(Hex("01 0D 35 A4")));
  EXPECT_EQ(decoded.List.size(), 3u);
}

TEST(FrequenciesTest, RefusesEmptyShortAndUnrepresentableLists) {
  Frequencies empty;
  // An empty list can't be encoded, yet a body with a count of zero decodes without error.
  EXPECT_TRUE(empty.MarshalBinary().error().Is(ErrInvalidPayload));
  ASSERT_FALSE(empty.UnmarshalBinary(Hex("00")));
  EXPECT_TRUE(empty.List.empty());
  EXPECT_TRUE(empty.UnmarshalBinary({}).Is(ErrInvalidPayload));
  // A count of 2 needs 1 + 2 * 3 = 7 bytes; here there are six.
  EXPECT_TRUE(empty.UnmarshalBinary(Hex("02 0D 35 A4 0D 37")).Is(ErrInvalidPayload));

  Frequencies negative;
  negative.AddFrequency({-1.0F});
  EXPECT_TRUE(negative.MarshalBinary().error().Is(ErrInvalidPayload));
}

TEST(ContentTest, ValidationOrderFirstFailureWins) {
  struct Case {
    int bank, address, length;
    common::Error want;
  };
  // The checks run bank, address, odd length, then size. The first row breaks several rules and
  // reports the bank; 33 is both odd and above 32 but reports the length, so only an even 34
  // reaches the size error.
  const std::vector<Case> cases = {
      {0, 1, 33, ErrInvalidBank},   {4, 0, 2, ErrInvalidBank},      {3, 1, 33, ErrInvalidAddress},
      {3, 0, 33, ErrInvalidLength}, {3, 0, 34, ErrInvalidDataSize}, {1, 4, 32, {}},
  };
  for (const Case& c : cases) {
    Content content;
    content.Bank = static_cast<Bank>(c.bank);
    content.Address = static_cast<std::uint8_t>(c.address);
    content.Length = static_cast<std::uint8_t>(c.length);
    EXPECT_EQ(content.Validate(), c.want) << c.bank << " " << c.address << " " << c.length;
    EXPECT_EQ(Filter(content).Validate(), c.want);
  }
}

TEST(MemoryTest, ReadAndWriteFormsMatchTheWorkedBytes) {
  const common::Result<Filter> filter = NewEPCFilter(kEpc);
  ASSERT_TRUE(filter.ok());
  EXPECT_EQ(filter->Bank, Bank::BankEPC);
  EXPECT_EQ(filter->Address, 4);
  EXPECT_EQ(filter->Length, 12);

  Content content;
  content.Bank = Bank::BankUSER;
  content.Length = 32;
  Memory read;
  ASSERT_FALSE(read.ReadData(content, *filter));
  // Bank 03, address 00, length 0x20 = 32, then the filter as its own bank 01, address 04, length
  // 0C and the 12 EPC bytes.
  EXPECT_EQ(read.MarshalBinary().value(),
            Hex("03 00 20 01 04 0C E2 00 00 17 22 0B 01 23 45 67 89 AB"));
  EXPECT_EQ(read.String(), "USR:0x00:0x20\n");

  Memory write;
  ASSERT_FALSE(write.WriteData(0, Hex("48 69"), *filter));
  // The written data sits between the header and the filter, and the length byte comes from its
  // size, here 2.
  EXPECT_EQ(write.MarshalBinary().value(),
            Hex("03 00 02 48 69 01 04 0C E2 00 00 17 22 0B 01 23 45 67 89 AB"));
  EXPECT_EQ(write.String(), "USR:0x00:0x02\n\t:> 0x4869\n");
}

TEST(MemoryTest, WriteDataLimits) {
  Memory memory;
  EXPECT_TRUE(memory.WriteData(0, Bytes(34, 0x11), std::nullopt).Is(ErrInvalidDataSize));
  EXPECT_TRUE(memory.WriteData(0, Bytes(33, 0x11), std::nullopt).Is(ErrInvalidLength));
  EXPECT_TRUE(memory.WriteData(1, Bytes(2, 0x11), std::nullopt).Is(ErrInvalidAddress));
  // A length that would wrap in its byte (256 -> 0) must not pass as an empty write.
  EXPECT_TRUE(memory.WriteData(0, Bytes(256, 0x11), std::nullopt).Is(ErrInvalidDataSize));

  const common::Result<Filter> filter = NewEPCFilter(kEpc);
  // An empty write is accepted: its length byte is 00 and the filter follows at once.
  ASSERT_FALSE(memory.WriteData(6, {}, *filter));
  EXPECT_EQ(memory.MarshalBinary().value(),
            Hex("03 06 00 01 04 0C E2 00 00 17 22 0B 01 23 45 67 89 AB"));
}

TEST(MemoryTest, ReadDataLeavesTheRecordUnchangedOnFailure) {
  const common::Result<Filter> short_epc = NewEPCFilter("E2000017220B0123456789");
  ASSERT_TRUE(short_epc.ok());
  // 22 digits make 11 bytes. NewEPCFilter accepts the odd length; ReadData is what refuses it,
  // before storing anything.
  EXPECT_EQ(short_epc->Length, 11);
  Content content;
  content.Bank = Bank::BankUSER;
  content.Length = 32;
  Memory memory;
  EXPECT_TRUE(memory.ReadData(content, *short_epc).Is(ErrInvalidLength));
  EXPECT_EQ(memory.Length, 0);
  EXPECT_FALSE(memory.Filter.has_value());
}

TEST(MemoryTest, EpcFilterTakesEitherCaseAndRefusesNonHex) {
  const common::Result<Filter> lower = NewEPCFilter("e2000017220b0123456789ab");
  ASSERT_TRUE(lower.ok());
  EXPECT_EQ(lower->Data, NewEPCFilter(kEpc)->Data);
  // 23 digits leave half a byte over.
  EXPECT_TRUE(NewEPCFilter("E2000017220B0123456789A").error().Is(ErrInvalidPayload));
  EXPECT_TRUE(NewEPCFilter("XYZ").error().Is(ErrInvalidPayload));
  EXPECT_TRUE(NewEPCFilter("E2 00").error().Is(ErrInvalidPayload));
  const common::Result<Filter> empty = NewEPCFilter("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Length, 0);
}

TEST(MemoryTest, DecodeTakesEveryByteAfterTheHeader) {
  Memory memory;
  ASSERT_FALSE(memory.UnmarshalBinary(Hex("03 00 04 11 22 33 44 55")));
  EXPECT_EQ(memory.Bank, Bank::BankUSER);
  EXPECT_EQ(memory.Length, 4);
  // The length byte says 4 but all five bytes are kept, so Data can be longer than Length.
  EXPECT_EQ(memory.Data, Hex("11 22 33 44 55"));
  // In order: an odd length, a header without data, three bytes where four are declared, bank 0,
  // and 0x22 = 34, which is over the limit.
  for (const char* body :
       {"03 00 03 11 22 33", "03 00 00", "03 00 04 11 22 33", "00 00 02 11 22", "03 00 22 11"}) {
    EXPECT_TRUE(memory.UnmarshalBinary(Hex(body)).Is(ErrInvalidPayload)) << body;
  }
}

TEST(RegionTest, NamesCodesAndParsesNames) {
  const std::vector<std::pair<std::string, RegionCode>> accepted = {
      {"usa", RegionCode::RegUsa},
      {"China 1", RegionCode::RegChina1},
      {" CHINA2 ", RegionCode::RegChina2},
      {"Europe", RegionCode::RegEurope},
      {"ko\trea", RegionCode::RegKorea},
      {"JAPAN", RegionCode::RegJapan},
      // White space beyond ASCII: no-break space, ideographic space, line separator.
      {"China\u00a01", RegionCode::RegChina1},
      {"\u3000Korea\u2028", RegionCode::RegKorea},
  };
  for (const auto& [text, code] : accepted) {
    const common::Result<RegionCode> parsed = RegionFromString(text);
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_EQ(*parsed, code);
    // The printed name must parse back to the same code.
    EXPECT_EQ(*RegionFromString(std::string(String(code))), code);
  }
  // White space and case are ignored, but nothing else is: "China" lacks its number, and the soft
  // hyphen in the last entry is not white space.
  for (const char* text : {"EU", "", "China", "europe1", "Europe\u00e9", "Eu\u00adrope"}) {
    EXPECT_TRUE(RegionFromString(text).error().Is(ErrInvalidRegion)) << text;
  }
  EXPECT_EQ(String(static_cast<RegionCode>(6)), "Unknown");
}

TEST(RegionTest, BodyIsOneValidCode) {
  Region region(RegionCode::RegEurope);
  EXPECT_EQ(region.MarshalBinary().value(), Hex("03"));
  EXPECT_EQ(region.String(), "Europe");
  // The constructor takes any code; the check comes at encoding.
  EXPECT_TRUE(Region(static_cast<RegionCode>(6)).MarshalBinary().error().Is(ErrInvalidPayload));
  EXPECT_TRUE(region.UnmarshalBinary(Hex("06")).Is(ErrInvalidPayload));
  EXPECT_TRUE(region.UnmarshalBinary({}).Is(ErrInvalidPayload));
  ASSERT_FALSE(region.UnmarshalBinary(Hex("02")));
  EXPECT_EQ(region.Code, RegionCode::RegChina2);
}

TEST(SearchModeTest, SendsOnlyKnownModes) {
  EXPECT_EQ(SearchMode(Mode::FilteredSearchMode).MarshalBinary().value(), Hex("01"));
  EXPECT_EQ(SearchMode(Mode::PassthroughSearchMode).String(), "passthrough");
  EXPECT_EQ(SearchMode(Mode::FilteredSearchMode).String(), "filtered");
  EXPECT_EQ(String(static_cast<Mode>(2)), "unknown");
  EXPECT_TRUE(SearchMode(static_cast<Mode>(2)).MarshalBinary().error().Is(ErrInvalidSearchMode));
  SearchMode mode;
  // A search mode is only sent, so even a byte that encoding produces is not decoded.
  EXPECT_TRUE(mode.UnmarshalBinary(Hex("01")).Is(ErrNotSupported));
}

TEST(TagTest, DecodesPcEpcAndSignalStrength) {
  Tag tag;
  // One leading byte, two of PC, twelve of EPC, then the strength as a signed 16-bit number in
  // tenths of dBm: 0xFDD7 is -553, so -55.3.
  ASSERT_FALSE(tag.UnmarshalBinary(Hex("00 30 00 E2 00 00 17 22 0B 01 23 45 67 89 AB FD D7")));
  EXPECT_EQ(tag.PC, 0x3000);
  EXPECT_EQ(tag.EPC, kEpc);
  EXPECT_FLOAT_EQ(tag.RSSI, -55.3F);
  EXPECT_EQ(tag.String(), "3000 E2000017220B0123456789AB -55.3 dBm");

  // A different leading byte and a trailing 77 change nothing, and PC 0x0030 prints without its
  // leading zeros.
  ASSERT_FALSE(tag.UnmarshalBinary(Hex("FF 00 30 E0 E0 E0 E0 E0 E0 E0 E0 E0 E0 E0 E0 00 00 77")));
  EXPECT_EQ(tag.String(), "30 E0E0E0E0E0E0E0E0E0E0E0E0 0.0 dBm");
  // The fields need 1 + 2 + 12 + 2 = 17 bytes, so 16 is one short.
  EXPECT_TRUE(tag.UnmarshalBinary(Bytes(16, 0)).Is(ErrInvalidPayload));
  EXPECT_TRUE(tag.MarshalBinary().error().Is(ErrNotSupported));
}

}  // namespace
}  // namespace rfid_agent::rfid::protocol::payloads
