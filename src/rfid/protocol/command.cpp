/*
 * Sorts the command and state bytes of a packet and puts them into words. String holds the table
 * of known commands and IsValid asks it, so a command missing there is also refused by
 * MarshalBinary and Sendable. Callers cast received bytes to these enums, so each function has an
 * outcome for values that are no enumerator.
 */
#include "rfid/protocol/command.h"

namespace rfid_agent::rfid::protocol {

bool IsValid(Command command) {
  // Must equal String's fallback text exactly: if only one of the two is reworded, every byte
  // passes as a valid command.
  return String(command) != "unknown command";
}

bool IsBasic(Command command) {
  // unmarshalFrame decodes the body of these answers in any state, so the list has to match the
  // commands for which ResponsePayload makes an Error.
  switch (command) {
    case Command::SetPower:
    case Command::SetTag:
    case Command::SetRegion:
    case Command::SetFrequency:
    case Command::SearchStop:
    case Command::SearchContinuousMode:
      return true;
    default:
      return false;
  }
}

std::string_view String(Command command) {
  switch (command) {
    case Command::SetPower:
      return "write power";
    case Command::GetPower:
      return "read power";
    case Command::GetTag:
      return "read tag";
    case Command::SetTag:
      return "write tag";
    case Command::SetRegion:
      return "write region";
    case Command::GetRegion:
      return "read region";
    case Command::SetFrequency:
      return "write frequencies";
    case Command::GetFrequency:
      return "read frequencies";
    case Command::SearchSingle:
      return "single scan";
    case Command::SearchContinuous:
      return "continuous scan";
    case Command::SearchStop:
      return "stop continuous scan";
    case Command::SearchContinuousMode:
      return "continuous scan filtered";
  }
  return "unknown command";
}

bool IsResponseState(State state) {
  return state == State::StateBusy || state == State::StateOk || state == State::StateError;
}

std::string_view String(State state) {
  switch (state) {
    case State::StateNone:
      return "no state";
    case State::StateBusy:
      return "device is busy, in operation";
    case State::StateOk:
      return "operation complete";
    case State::StateError:
      return "operation failure";
  }
  return "unknown operation state";
}

}  // namespace rfid_agent::rfid::protocol
