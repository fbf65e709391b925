#pragma once

// Tests that assert what a scan run did not do first wait for the run to have reached the point
// where it would have done it. A run's steps all happen on its reader loop, one at a time, so a
// task the loop runs after them is that proof, however slow the machine.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rfid/event_loop.h"
#include "rfid/protocol/command.h"
#include "rfid/reader_loops.h"

namespace rfid_agent::testing {

// How many of the requests the simulated reader answers: all but continuous searches, which it
// answers with tags.
std::size_t AnsweredRequests(const std::vector<rfid::protocol::Command>& requests);

// Waits until the reader loop has read what had reached its links when this was called, and has
// then run every step due within `after`; false when that took longer than `timeout`. A stop's
// answer is read whole in one turn of the loop, so a run whose reader had answered its stop has
// then reacted to the answer, and has seen an idle time of `after` or less that began there run
// out.
bool WaitForReaderLoop(rfid::EventLoop& loop, std::chrono::nanoseconds after,
                       std::chrono::milliseconds timeout);
// The same for every loop of the set at once: false when one of them took longer.
bool WaitForReaderLoops(const rfid::ReaderLoops& loops, std::chrono::nanoseconds after,
                        std::chrono::milliseconds timeout);

}  // namespace rfid_agent::testing
