#pragma once

#include <string>
#include <vector>

#include "e2e/bench_cases.h"

namespace rfid_agent::bench {

// The EPCs of the field, in the order they arrive: 24 hex digits each, all distinct.
std::vector<std::string> FieldEpcs(const ScriptedField& field);

// The reader simulator's field script for it (tools/reader_sim/field_script.h): tag k arrives
// at lead_in + k * stay / in_field ms and leaves stay later.
std::string FieldScriptText(const ScriptedField& field);

}  // namespace rfid_agent::bench
