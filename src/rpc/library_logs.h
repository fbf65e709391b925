#pragma once

// gRPC and protobuf write their own complaints raw to standard error, outside the agent's line
// form and the journal's priorities. This routes both through the agent's logger.

namespace rfid_agent::rpc {

// Installs the log handlers of gRPC (gpr_set_log_function) and protobuf (SetLogHandler); later
// calls do nothing. Levels: gRPC's debug, info and error stay what they are; protobuf's
// warnings are warn, its errors error, except its complaint about a string that is not UTF-8,
// which is bad input from a peer, already handled, and goes out at warn. gRPC's own verbosity
// (GRPC_VERBOSITY, error by default) still decides what it hands over.
// Protobuf's handler may only be set while no other thread uses protobuf: call this first in
// start-up. Thread-safe otherwise.
void RouteLibraryLogs();

}  // namespace rfid_agent::rpc
