/*
 * Pins down the reader's wire format by comparing packets with literal bytes in both directions.
 * Constructors build requests and MarshalBinary turns them into bytes; for answers,
 * UnmarshalBinary fills an empty packet whose payload is then fetched by type. A frame is two
 * reserved bytes, A0, a length counting the whole frame, command, state, payload and E0, so it
 * takes 7 bytes without a payload. The directions do not mirror each other: encoding takes
 * requests with no state, decoding takes answers that carry one.
 */
#include "rfid/protocol/packet.h"

#include <gtest/gtest.h>

#include "hex.h"

namespace rfid_agent::rfid::protocol {
namespace {

using rfid::testing::Hex;

// Uses EXPECT because the fatal ASSERT macros need a function returning void. On failure it
// returns no bytes, which match no expected frame, so the caller's comparison fails too.
Bytes Encode(const common::Result<PacketPtr>& packet) {
  EXPECT_TRUE(packet.ok()) << packet.error().Message();
  if (!packet.ok()) return {};
  const common::Result<Bytes> bytes = (*packet)->MarshalBinary();
  EXPECT_TRUE(bytes.ok()) << bytes.error().Message();
  return bytes.ok() ? *bytes : Bytes{};
}

// Hands the packet back even when decoding fails. Each call overwrites err, so check it before
// decoding again with the same variable.
PacketPtr Decode(const std::string& hex, common::Error& err) {
  PacketPtr packet = NewEmptyPacket();
  err = packet->UnmarshalBinary(Hex(hex));
  return packet;
}

TEST(CommandTest, TextsAndValidity) {
  const std::vector<std::pair<int, std::string>> commands = {
      {0xA1, "write power"},
      {0xA2, "read power"},
      {0xA3, "read tag"},
      {0xA4, "write tag"},
      {0xA5, "write region"},
      {0xA6, "read region"},
      {0xA7, "write frequencies"},
      {0xA8, "read frequencies"},
      {0xA9, "single scan"},
      {0xAA, "continuous scan"},
      {0xAB, "stop continuous scan"},
      {0xB1, "continuous scan filtered"},
  };
  for (const auto& [code, text] : commands) {
    EXPECT_EQ(String(static_cast<Command>(code)), text);
    EXPECT_TRUE(IsValid(static_cast<Command>(code)));
  }
  // Codes just outside the valid ones: A0 and AC border the run A1 to AB, B0 and B2 surround B1.
  for (const int code : {0x00, 0xA0, 0xAC, 0xB0, 0xB2}) {
    EXPECT_EQ(String(static_cast<Command>(code)), "unknown command");
    EXPECT_FALSE(IsValid(static_cast<Command>(code)));
  }
  EXPECT_EQ(String(State::StateNone), "no state");
  EXPECT_EQ(String(State::StateBusy), "device is busy, in operation");
  EXPECT_EQ(String(State::StateOk), "operation complete");
  EXPECT_EQ(String(State::StateError), "operation failure");
  EXPECT_EQ(String(static_cast<State>(0xC3)), "unknown operation state");
}

TEST(PacketEncodeTest, RequestsMatchTheWorkedBytes) {
  EXPECT_EQ(Encode(NewReadPower()), Hex("00 00 A0 07 A2 00 E0"));
  // The arguments are tx then rx, but the wire carries rx first: 14 is 20 and 1A is 26, after a
  // zero byte. Three payload bytes and the fixed 7 give the length 0A.
  EXPECT_EQ(Encode(NewWritePower(26, 20)), Hex("00 00 A0 0A A1 00 00 14 1A E0"));
  EXPECT_EQ(Encode(NewWriteRegion(payloads::RegionCode::RegEurope)),
            Hex("00 00 A0 08 A5 00 03 E0"));
  EXPECT_EQ(Encode(NewSetMultiSearchMode(payloads::Mode::FilteredSearchMode)),
            Hex("00 00 A0 08 B1 00 01 E0"));
  EXPECT_EQ(Encode(NewStartMultiSearch()), Hex("00 00 A0 07 AA 00 E0"));
  EXPECT_EQ(Encode(NewStopMultiSearch()), Hex("00 00 A0 07 AB 00 E0"));
  EXPECT_EQ(Encode(NewReadRegion()), Hex("00 00 A0 07 A6 00 E0"));
  EXPECT_EQ(Encode(NewReadFrequencies()), Hex("00 00 A0 07 A8 00 E0"));
  EXPECT_EQ(Encode(NewSingleSearch()), Hex("00 00 A0 07 A9 00 E0"));
  // After a count byte, each frequency takes three bytes in kHz, high byte first: 865.7 MHz is
  // 865700, or 0D 35 A4. The length is 7 + 1 + 2 * 3 = 14, or 0E.
  EXPECT_EQ(Encode(NewWriteFrequencies({865.7F, 866.3F})),
            Hex("00 00 A0 0E A7 00 02 0D 35 A4 0D 37 FC E0"));

  const auto filter = payloads::NewEPCFilter("E2000017220B0123456789AB");
  // Bank, start and length come before the filter, whose 0C counts the 12 EPC bytes after it. The
  // whole frame is 7 + 3 + 15 = 25 bytes, or 19 in hex.
  EXPECT_EQ(Encode(NewReadMemory(payloads::Bank::BankUSER, 0, 32, *filter)),
            Hex("00 00 A0 19 A3 00 03 00 20 01 04 0C E2 00 00 17 22 0B 01 23 45 67 89 AB E0"));
  EXPECT_EQ(
      Encode(NewWriteMemory(0, Hex("48 69"), *filter)),
      Hex("00 00 A0 1B A4 00 03 00 02 48 69 01 04 0C E2 00 00 17 22 0B 01 23 45 67 89 AB E0"));
  EXPECT_EQ(Encode(NewReadMemory(payloads::Bank::BankTID, 2, 4, std::nullopt)),
            Hex("00 00 A0 0A A3 00 02 02 04 E0"));
}

// The constructors refuse these themselves, so no packet exists to encode. In the power cases 31
// is the tx value and 4 the rx value, so each is checked on its own.
TEST(PacketEncodeTest, ConstructorsRefuseBadArguments) {
  EXPECT_TRUE(NewWritePower(31, 10).error().Is(payloads::ErrInvalidPower));
  EXPECT_TRUE(NewWritePower(10, 4).error().Is(payloads::ErrInvalidPower));
  EXPECT_TRUE(
      NewWriteRegion(static_cast<payloads::RegionCode>(6)).error().Is(payloads::ErrInvalidRegion));
  EXPECT_TRUE(NewSetMultiSearchMode(static_cast<payloads::Mode>(2))
                  .error()
                  .Is(payloads::ErrInvalidSearchMode));
  EXPECT_TRUE(
      NewReadMemory(payloads::Bank{0}, 0, 2, std::nullopt).error().Is(payloads::ErrInvalidBank));
  EXPECT_TRUE(
      NewWriteMemory(0, Bytes(34, 1), std::nullopt).error().Is(payloads::ErrInvalidDataSize));
}

// NewPacket joins command, state and payload without reporting an error, so MarshalBinary has to
// catch these combinations.
TEST(PacketEncodeTest, RefusesResponsesUnknownCommandsAndOtherBanks) {
  auto power = std::make_unique<payloads::Power>();
  ASSERT_FALSE(power->SetPower(20, 26));
  EXPECT_TRUE(NewPacket(Command::SetPower, State::StateOk, std::move(power))
                  ->MarshalBinary()
                  .error()
                  .Is(ErrorInvalidState));
  EXPECT_TRUE(NewPacket(static_cast<Command>(0xB0), State::StateNone, nullptr)
                  ->MarshalBinary()
                  .error()
                  .Is(ErrorInvalidCmd));
  for (const payloads::Bank bank : {payloads::Bank::BankEPC, payloads::Bank::BankTID}) {
    // Each bank needs a new payload because the previous one was moved into its packet. ReadData
    // accepts the content, so the refusal comes from encoding the write.
    auto memory = std::make_unique<payloads::Memory>();
    payloads::Content content;
    content.Bank = bank;
    content.Length = 2;
    content.Data = Hex("48 69");
    ASSERT_FALSE(memory->ReadData(content, std::nullopt));
    EXPECT_TRUE(NewPacket(Command::SetTag, State::StateNone, std::move(memory))
                    ->MarshalBinary()
                    .error()
                    .Is(payloads::ErrInvalidPayload));
  }
  EXPECT_TRUE(NewWriteFrequencies({})->MarshalBinary().error().Is(payloads::ErrInvalidPayload));
}

// 82 frequencies take 7 + 1 + 82 * 3 = 254 bytes. One more makes 257, which a one-byte length
// cannot hold.
TEST(PacketEncodeTest, LongestFrequencyListStillFitsTheLengthByte) {
  EXPECT_EQ(Encode(NewWriteFrequencies(std::vector<float>(82, 865.7F))).size(), 254u);
  EXPECT_TRUE(NewWriteFrequencies(std::vector<float>(83, 865.7F))
                  ->MarshalBinary()
                  .error()
                  .Is(ErrorInvalidPktLength));
}

TEST(PacketDecodeTest, ResponsesOfTheWorkedExamples) {
  common::Error err;
  PacketPtr written = Decode("00 00 A0 08 A1 C2 00 E0", err);
  ASSERT_FALSE(err);
  EXPECT_EQ(written->Command(), Command::SetPower);
  EXPECT_EQ(written->Status(), State::StateOk);
  const auto* code = PayloadAs<payloads::Error>(*written);
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->Code, payloads::ErrorCode::ErrNone);
  EXPECT_EQ(written->Error(), "");

  PacketPtr power = Decode("00 00 A0 0A A2 C2 00 14 1A E0", err);
  ASSERT_FALSE(err);
  ASSERT_NE(PayloadAs<payloads::Power>(*power), nullptr);
  EXPECT_EQ(PayloadAs<payloads::Power>(*power)->Rx, 20);
  EXPECT_EQ(PayloadAs<payloads::Power>(*power)->Tx, 26);

  // A zero byte comes first, then two bytes of PC, the EPC and a signed 16-bit strength in tenths
  // of a dBm: FD D7 is -553, so -55.3.
  PacketPtr tag =
      Decode("00 00 A0 18 AA C2 00 30 00 E2 00 00 17 22 0B 01 23 45 67 89 AB FD D7 E0", err);
  ASSERT_FALSE(err);
  const auto* seen = PayloadAs<payloads::Tag>(*tag);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->PC, 0x3000);
  EXPECT_EQ(seen->EPC, "E2000017220B0123456789AB");
  EXPECT_FLOAT_EQ(seen->RSSI, -55.3F);

  PacketPtr failed = Decode("00 00 A0 08 A5 C8 04 E0", err);
  ASSERT_FALSE(err);
  EXPECT_EQ(failed->Status(), State::StateError);
  EXPECT_EQ(failed->Error(), "set parameters failed");
}

// Some inputs break two rules, which fixes the order: command B0 with state 33 reports the state.
// The missing-end case claims 8 bytes and its eighth is 00; the E0 on either side does not count.
// Lengths 5 and 6 leave no room for both command and state. The last tag has lost one of its two
// strength bytes.
TEST(PacketDecodeTest, ChecksInTheirOrder) {
  const std::vector<std::pair<std::string, common::Error>> cases = {
      {"00 00 A0", ErrUnexpectedEOF},
      {"00 00 B0 08 A1 C2 00 E0", ErrorInvalidPktProtocolId},
      {"00 00 A0 04 E0", ErrorInvalidPktLength},
      {"00 00 A0 02 A1 C2 00 E0", ErrorInvalidPktLength},
      {"00 00 A0 09 A1 C2 00 E0", ErrorInvalidPktLength},
      {"00 00 A0 08 A1 C2 E0 00 E0", ErrorMissingPktEOF},
      {"00 00 A0 05 E0", ErrorInvalidPkt},
      {"00 00 A0 06 A1 E0", ErrorInvalidPkt},
      {"00 00 A0 08 A1 00 00 E0", ErrorInvalidState},
      {"00 00 A0 08 B0 33 00 E0", ErrorInvalidState},
      {"00 00 A0 08 B0 C2 00 E0", ErrorInvalidCmd},
      {"00 00 A0 07 A1 C2 E0", payloads::ErrInvalidPayload},
      {"00 00 A0 08 A6 C2 09 E0", payloads::ErrInvalidPayload},
      {"00 00 A0 17 AA C2 00 30 00 E2 00 00 17 22 0B 01 23 45 67 89 AB FD E0",
       payloads::ErrInvalidPayload},
  };
  for (const auto& [hex, want] : cases) {
    common::Error err;
    Decode(hex, err);
    EXPECT_TRUE(err.Is(want)) << hex << ": got " << err.Message() << ", want " << want.Message();
  }
}

TEST(PacketDecodeTest, AcceptsReservedBytesAndIgnoresTrailingOnes) {
  common::Error err;
  // The length 08 ends the packet at E0, so the FF bytes behind it play no part.
  PacketPtr packet = Decode("12 34 A0 08 A1 C2 00 E0 FF FF", err);
  ASSERT_FALSE(err);
  EXPECT_EQ(packet->Command(), Command::SetPower);
  // Encoding writes zero reserved bytes whatever was received.
  EXPECT_TRUE(packet->MarshalBinary().error().Is(ErrorInvalidState));
}

TEST(PacketDecodeTest, BusyAnswersDecodeErrorCodesOnlyForBasicCommands) {
  common::Error err;
  PacketPtr basic = Decode("00 00 A0 08 A1 C1 05 E0", err);
  ASSERT_FALSE(err);
  ASSERT_NE(PayloadAs<payloads::Error>(*basic), nullptr);
  EXPECT_EQ(basic->Error(), "abnormal working state, power unset");

  // The bytes 14 1A are present but not decoded while the reader is busy: the Power payload
  // exists, yet Rx stays 0 instead of 20.
  PacketPtr data = Decode("00 00 A0 0A A2 C1 00 14 1A E0", err);
  ASSERT_FALSE(err);
  const auto* power = PayloadAs<payloads::Power>(*data);
  ASSERT_NE(power, nullptr);
  EXPECT_EQ(power->Rx, 0);
  EXPECT_EQ(data->Error(), "");
}

// The state gets a line only in the answer; both requests carry no state and end after the command
// or the payload.
TEST(PacketTextTest, CommandPayloadAndStateLines) {
  EXPECT_EQ((*NewWritePower(26, 20))->String(), "write power\n\trx: 20 dBm tx: 26 dBm\n");
  EXPECT_EQ(NewReadPower()->String(), "read power\n");
  common::Error err;
  PacketPtr failed = Decode("00 00 A0 08 A5 C8 04 E0", err);
  EXPECT_EQ(failed->String(), "write region\n\tset parameters failed\n\toperation failure\n");
}

}  // namespace
}  // namespace rfid_agent::rfid::protocol
