#pragma once

// Every payload kind of the reader protocol.
#include "rfid/protocol/payloads/error_payload.h"
#include "rfid/protocol/payloads/errors.h"
#include "rfid/protocol/payloads/frequencies.h"
#include "rfid/protocol/payloads/memory.h"
#include "rfid/protocol/payloads/payload.h"
#include "rfid/protocol/payloads/power.h"
#include "rfid/protocol/payloads/region.h"
#include "rfid/protocol/payloads/search_mode.h"
#include "rfid/protocol/payloads/tag.h"
