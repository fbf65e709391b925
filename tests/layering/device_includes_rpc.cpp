// Must not compile: the device reaches the gateway through outbound::Service only, never the
// gRPC connection.
#include "rpc/gateway_service.h"
