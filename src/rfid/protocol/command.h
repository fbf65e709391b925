#pragma once

#include <cstdint>
#include <string_view>

namespace rfid_agent::rfid::protocol {

inline constexpr std::uint8_t protocolId = 0xA0;
inline constexpr std::uint8_t PacketEOF = 0xE0;
inline constexpr std::size_t packetHeaderSize = 4;

// The operation a packet asks for or answers.
enum class Command : std::uint8_t {
  SetPower = 0xA1,
  GetPower = 0xA2,
  GetTag = 0xA3,
  SetTag = 0xA4,
  SetRegion = 0xA5,
  GetRegion = 0xA6,
  SetFrequency = 0xA7,
  GetFrequency = 0xA8,
  SearchSingle = 0xA9,
  SearchContinuous = 0xAA,
  SearchStop = 0xAB,
  SearchContinuousMode = 0xB1,
};

// True for the twelve commands above.
bool IsValid(Command command);
// A command whose answer is a single error code.
bool IsBasic(Command command);
// "write power", ... or "unknown command".
std::string_view String(Command command);

// Where an answer stands.
enum class State : std::uint8_t {
  StateNone = 0x00,
  StateBusy = 0xC1,
  StateOk = 0xC2,
  StateError = 0xC8,
};

// True for the states a response may carry (busy, ok, error).
bool IsResponseState(State state);
// "no state", ... or "unknown operation state".
std::string_view String(State state);

}  // namespace rfid_agent::rfid::protocol
