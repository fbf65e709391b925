// What the blocking client's requests and the search stream share about one exchange with a
// reader: what is left of an earlier exchange is dropped before a request, and the stop is sent
// again while the reader answers with anything else, up to a cap.
#pragma once

#include <cstdint>
#include <span>

#include "common/error.h"
#include "rfid/conn.h"

namespace rfid_agent::rfid {

// Stop requests sent at most while the reader keeps answering with something else (the tag
// frames of a search still streaming, answers of earlier requests).
inline constexpr int kMaxStopAttempts = 256;

// Why a stop was given up after kMaxStopAttempts requests.
common::Error NoStopAnswer();

// Drops what has arrived on conn but was not asked for (late answers of earlier exchanges, the
// tail of a stopped tag stream), read through scratch. Bounded (64 KiB) so that a reader
// streaming without end cannot hold the next request back. Leaves the read deadline passed, so
// reads on conn after it only take what has arrived. The failure to set the deadline (a closed
// link), in which case nothing was read.
common::Error DiscardPending(Conn& conn, std::span<std::uint8_t> scratch);

}  // namespace rfid_agent::rfid
