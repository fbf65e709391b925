/*
 * Names the reasons for refusing a packet, shared by the encoder, the decoder and the search for
 * packets in received bytes.
 */
#pragma once

#include "common/error.h"

namespace rfid_agent::rfid::protocol {

// The command or the state is missing between header and end byte, as with a length byte of 5 or
// 6.
inline const common::Error ErrorInvalidPkt = common::Error::New("invalid frame");
inline const common::Error ErrorInvalidPktProtocolId = common::Error::New("invalid protocol id");
inline const common::Error ErrorInvalidPktLength = common::Error::New("invalid packet length");
inline const common::Error ErrorMissingPktEOF = common::Error::New("invalid packet, missing EOF");
inline const common::Error ErrorInvalidState = common::Error::New("invalid state");
inline const common::Error ErrorInvalidCmd = common::Error::New("invalid command");
// Fewer bytes than a packet header.
inline const common::Error ErrUnexpectedEOF = common::Error::New("unexpected EOF");

}  // namespace rfid_agent::rfid::protocol
