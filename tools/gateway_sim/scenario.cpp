/*
 * Turns scenario text into steps and plays them against a running GatewaySim. Parsing goes through
 * Guarded, which hands the JSON document to MakeStep and turns exceptions from the helpers into an
 * Error, so a bad step is found before anything is sent. RunScenario then takes the steps in
 * order, sending each prepared command or waiting in short slices so that a cancelled context or
 * an ended stream stops it soon. Parsing and running share only the Step values; the one piece of
 * global state is the counter for generated action ids.
 */
#include "gateway_sim/scenario.h"

#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "common/clock.h"

namespace rfid_agent::gateway_sim {

namespace {

using common::Error;
using nlohmann::json;

// Names an "end" step may use, matched exactly and in upper case. The size must equal the number
// of rows: a missing row would leave an empty name that maps to OK.
constexpr std::array<std::pair<std::string_view, grpc::StatusCode>, 17> kCodes = {{
    {"OK", grpc::StatusCode::OK},
    {"CANCELLED", grpc::StatusCode::CANCELLED},
    {"UNKNOWN", grpc::StatusCode::UNKNOWN},
    {"INVALID_ARGUMENT", grpc::StatusCode::INVALID_ARGUMENT},
    {"DEADLINE_EXCEEDED", grpc::StatusCode::DEADLINE_EXCEEDED},
    {"NOT_FOUND", grpc::StatusCode::NOT_FOUND},
    {"ALREADY_EXISTS", grpc::StatusCode::ALREADY_EXISTS},
    {"PERMISSION_DENIED", grpc::StatusCode::PERMISSION_DENIED},
    {"RESOURCE_EXHAUSTED", grpc::StatusCode::RESOURCE_EXHAUSTED},
    {"FAILED_PRECONDITION", grpc::StatusCode::FAILED_PRECONDITION},
    {"ABORTED", grpc::StatusCode::ABORTED},
    {"OUT_OF_RANGE", grpc::StatusCode::OUT_OF_RANGE},
    {"UNIMPLEMENTED", grpc::StatusCode::UNIMPLEMENTED},
    {"INTERNAL", grpc::StatusCode::INTERNAL},
    {"UNAVAILABLE", grpc::StatusCode::UNAVAILABLE},
    {"DATA_LOSS", grpc::StatusCode::DATA_LOSS},
    {"UNAUTHENTICATED", grpc::StatusCode::UNAUTHENTICATED},
}};

// Thrown inside the parser only; turned into an Error at its boundary.
struct ParseFailure {
  std::string message;
};

// Being noreturn lets helpers such as ThingId and MakeStatus end in a call to it without returning
// a value.
[[noreturn]] void Fail(const std::string& message) {
  throw ParseFailure{message};
}

// Writes the value back to text and lets protobuf parse it, so protobuf's JSON rules apply: a
// field the message does not have is an error, not ignored. The name in what serves only the error
// text.
template <class Message>
void FromJson(const json& value, Message& out, const char* what) {
  const auto status = google::protobuf::util::JsonStringToMessage(value.dump(), &out);
  if (!status.ok()) Fail(std::string("invalid ") + what + ": " + std::string(status.message()));
}

// Accepts 7 as well as "7", the form in which protobuf's JSON writes 64-bit integers. Negative
// numbers and fractions, 1.0 included, are refused.
std::uint64_t ThingId(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  if (value.is_string()) {
    // Text that stoull rejects, such as "abc" or a number beyond 64 bits, falls through to the
    // common failure below.
    try {
      return std::stoull(value.get<std::string>());
    } catch (const std::exception&) {
    }
  }
  Fail("a thing id must be a number, not " + value.dump());
}

api::ID Id(const json& object) {
  if (!object.is_object() || !object.contains("id")) Fail("missing \"id\" in " + object.dump());
  api::ID id;
  id.set_thingid(ThingId(object["id"]));
  if (object.contains("name")) id.set_name(object["name"].get<std::string>());
  return id;
}

// Sets the field only when the step names it: an absent key leaves the field absent.
template <class MutableField>
void OptionalValue(const json& object, const char* key, MutableField field) {
  // The field comes as a callable because calling a mutable_ accessor already marks the field as
  // present; it must run only once the key is known to exist.
  if (object.contains(key)) FromJson(object[key], *field(), key);
}

gateway::Write MakeWrite(const json& object) {
  gateway::Write write;
  *write.mutable_id() = Id(object);
  OptionalValue(object, "value", [&] { return write.mutable_value(); });
  return write;
}

std::chrono::milliseconds Millis(const json& value, const char* what) {
  if (!value.is_number() || value.get<double>() < 0) {
    Fail(std::string(what) + " must be a number of milliseconds");
  }
  // Fractions are cut off: 1.5 becomes 1 ms.
  return std::chrono::milliseconds(value.get<std::int64_t>());
}

// Takes "UNAVAILABLE", {"code": "NOT_FOUND", "message": "gone"} or a boolean, which stands for OK
// whichever value it has.
grpc::Status MakeStatus(const json& value) {
  std::string code;
  std::string message;
  if (value.is_string()) {
    code = value.get<std::string>();
  } else if (value.is_object() && value.contains("code")) {
    code = value["code"].get<std::string>();
    message = value.value("message", "");
  } else if (value.is_boolean()) {
    code = "OK";
  } else {
    Fail("\"end\" takes a status code name");
  }
  for (const auto& [name, c] : kCodes) {
    if (name == code) {
      // A failing status without a message gets a default one; for OK a given message is dropped.
      if (message.empty() && c != grpc::StatusCode::OK) message = "ended by the gateway";
      return c == grpc::StatusCode::OK ? grpc::Status::OK : grpc::Status(c, message);
    }
  }
  Fail("unknown status code " + code);
}

// Shared by all parsing in the process, so generated ids (action-1, action-2, ...) do not repeat
// between the scenario file and single steps.
std::atomic<int> gActionCounter{0};

// The object's only key selects the kind of step. Branches that fill in the command leave
// step.kind as Step initialises it, so that default has to be Command for RunScenario to send
// them. Required keys are read with at(), which throws when they are missing; Guarded reports that
// as an Error.
Step MakeStep(const json& object) {
  if (!object.is_object() || object.size() != 1) Fail("a step is an object with one key");
  const std::string key = object.begin().key();
  const json& value = object.begin().value();
  Step step;
  gateway::AgentCommand& command = step.command;
  if (key == "thing") {
    gateway::Thing* thing = command.mutable_thing();
    if (value.is_object()) {
      thing->mutable_id()->set_thingid(ThingId(value.at("id")));
      // Indexing a const json with a key it lacks is undefined, so optional keys are tested with
      // contains first.
      if (value.contains("type")) {
        for (const auto& type : value["type"])
          thing->add_type(type.get<std::string>());
      }
      if (value.contains("attributes")) {
        FromJson(value["attributes"], *thing->mutable_attributes(), "attributes");
      }
    } else {
      thing->mutable_id()->set_thingid(ThingId(value));
    }
  } else if (key == "config") {
    gateway::Config* config = command.mutable_config();
    *config->mutable_id() = Id(value);
    if (value.contains("value")) FromJson(value["value"], *config->mutable_value(), "value");
  } else if (key == "property") {
    gateway::Property* property = command.mutable_property();
    *property->mutable_id() = Id(value);
    property->set_type(value.value("type", 0));
    OptionalValue(value, "value", [&] { return property->mutable_value(); });
    OptionalValue(value, "maximum", [&] { return property->mutable_maximum(); });
    OptionalValue(value, "minimum", [&] { return property->mutable_minimum(); });
    if (value.contains("attributes")) {
      FromJson(value["attributes"], *property->mutable_attributes(), "attributes");
    }
  } else if (key == "delete") {
    *command.mutable_delete_()->mutable_id() = Id(value);
  } else if (key == "write") {
    *command.mutable_write() = MakeWrite(value);
  } else if (key == "writes") {
    gateway::Writes* writes = command.mutable_writes();
    if (!value.is_array()) Fail("\"writes\" takes a list");
    for (const auto& write : value)
      *writes->add_writes() = MakeWrite(write);
  } else if (key == "action") {
    gateway::Action* action = command.mutable_action();
    *action->mutable_id() = Id(value);
    api::ActionRequested* request = action->mutable_request();
    // The default is built even when the step names its own id, so the counter advances with every
    // action: a named first action is followed by action-2. Id and default timestamp are fixed
    // here, at parsing, and running the scenario again sends the same ones.
    request->set_action_id(value.value("action_id", "action-" + std::to_string(++gActionCounter)));
    request->set_timestamp(value.value("timestamp", common::UnixMilli()));
    OptionalValue(value, "input", [&] { return request->mutable_input(); });
  } else if (key == "state") {
    gateway::ComState* state = command.mutable_communicationstatus();
    // Both {"state": name} and {"state": {"status": name, "msg": text}} are accepted; only the
    // second can carry a message.
    const std::string status =
        value.is_object() ? value.at("status").get<std::string>() : value.get<std::string>();
    gateway::ComState::ComStatus parsed{};
    if (!gateway::ComState::ComStatus_Parse(status, &parsed)) Fail("unknown state " + status);
    state->set_status(parsed);
    if (value.is_object()) state->set_msg(value.value("msg", ""));
  } else if (key == "command") {
    // Takes the protobuf JSON of a whole AgentCommand, for commands the shorter keys cannot
    // express.
    FromJson(value, command, "command");
  } else if (key == "pause") {
    step.kind = Step::Kind::Pause;
    step.duration = Millis(value, "\"pause\"");
  } else if (key == "wait_acks") {
    step.kind = Step::Kind::WaitAcks;
    step.duration =
        value.is_boolean() ? std::chrono::milliseconds(10'000) : Millis(value, "\"wait_acks\"");
  } else if (key == "wait") {
    step.kind = Step::Kind::WaitEvent;
    if (!ParseEventKind(value.at("event").get<std::string>(), step.event)) {
      Fail("unknown event " + value.at("event").dump());
    }
    step.count = value.value("count", std::size_t{1});
    // The default is wrapped as json so that a given timeout and the default of 10 seconds pass
    // through the same check.
    step.duration = Millis(value.value("timeout", json(10'000)), "\"timeout\"");
  } else if (key == "end") {
    step.kind = Step::Kind::End;
    step.status = MakeStatus(value);
  } else if (key == "exit") {
    step.kind = Step::Kind::Exit;
  } else {
    Fail("unknown step \"" + key + "\"");
  }
  return step;
}

// The boundary of the parser: malformed text shows up as a discarded document, while ParseFailure
// and the JSON library's own exceptions (a missing key, a wrong type) are caught here. Other
// exceptions pass through.
template <class T, class F>
common::Result<T> Guarded(std::string_view text, F parse) {
  const json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return Error::New("scenario: not valid JSON");
  try {
    return parse(document);
  } catch (const ParseFailure& failure) {
    return Error::New("scenario: " + failure.message);
  } catch (const json::exception& failure) {
    return Error::New(std::string("scenario: ") + failure.what());
  }
}

// Waits in short slices so that the context's end is seen.
template <class Wait>
bool Sliced(const common::ContextPtr& context, std::chrono::milliseconds limit, Wait wait) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!context->Done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // The clamp keeps a slice between 0 and 100 ms. A limit of 250 ms gives slices of about 100,
    // 100 and 50, then a last one of 0 that only checks; a limit of 0 still checks once. False
    // means either that time ran out or that the context ended, so callers look at context->Done()
    // to tell them apart.
    if (wait(std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(100)))) {
      return true;
    }
    if (left.count() <= 0) return false;
  }
  return false;
}

}  // namespace

// The document may be a bare list of steps or an object with a "steps" list. One bad step fails
// the whole scenario.
common::Result<Scenario> ParseScenario(std::string_view text) {
  return Guarded<Scenario>(text, [](const json& document) {
    const json& steps = document.is_object() ? document.at("steps") : document;
    if (!steps.is_array()) Fail("\"steps\" must be a list");
    Scenario scenario;
    for (const json& step : steps)
      scenario.steps.push_back(MakeStep(step));
    return scenario;
  });
}

common::Result<Step> ParseStep(std::string_view text) {
  return Guarded<Step>(text, [](const json& document) { return MakeStep(document); });
}

// Returns true only for an exit step, false when the steps run out or the context or the numbered
// stream ends first, and an Error when a step fails. The program's main function stops on true or
// an Error and keeps serving on false.
common::Result<bool> RunScenario(GatewaySim& sim, const Scenario& scenario,
                                 const common::ContextPtr& parent, int stream) {
  const bool bound = stream != GatewaySim::kCurrentStream;
  // A numbered stream's scenario ends with its stream, also in the middle of a pause or a wait.
  const auto [context, cancel] = common::WithCancel(parent);
  const common::Registration streamEnd =
      bound ? sim.StreamEnded(stream)->OnDone(cancel) : common::Registration();
  // What was recorded before the scenario started is not waited for.
  std::map<EventKind, std::size_t> baseline;
  for (const Step& step : scenario.steps) {
    // All counts are taken before the first step runs, so events caused by early commands lie
    // above the baseline. A kind that several waits name keeps its first count.
    if (step.kind == Step::Kind::WaitEvent) baseline.try_emplace(step.event, sim.Count(step.event));
  }
  std::map<EventKind, std::size_t> consumed;
  for (const Step& step : scenario.steps) {
    if (context->Done()) return false;
    switch (step.kind) {
      case Step::Kind::Command:
        if (!sim.Send(stream, step.command)) {
          // For a numbered stream, its closing is a normal end of the run; without a number,
          // having no stream to send on is a failure.
          if (bound) return false;
          return Error::New("scenario: no command stream is open");
        }
        break;
      case Step::Kind::Pause:
        // The result is not needed, since a context that ended during the pause is noticed before
        // the next step.
        context->WaitFor(step.duration);
        break;
      case Step::Kind::WaitAcks:
        if (!Sliced(context, step.duration,
                    [&](auto slice) { return sim.WaitForAcks(stream, slice); }) &&
            !context->Done()) {
          // A numbered stream that has closed ends the run quietly instead of counting as missing
          // acknowledgements.
          if (bound && !sim.StreamOpen(stream)) return false;
          return Error::New("scenario: commands were not acknowledged in time");
        }
        break;
      case Step::Kind::WaitEvent: {
        // Events that came before the wait started count too: an answer may be quicker than
        // the scenario. Each wait consumes the events it waited for.
        auto [it, fresh] = consumed.try_emplace(step.event, 0);
        if (fresh) it->second = baseline.at(step.event);
        // WaitForEvents compares with the total since Start, so the target is absolute. With a
        // baseline of 3, a wait for 2 events has target 5, and a later wait for 1 more of that
        // kind has target 6. Each kind is tracked apart.
        const std::size_t target = it->second + step.count;
        it->second = target;
        if (!Sliced(context, step.duration,
                    [&](auto slice) { return sim.WaitForEvents(step.event, target, slice); }) &&
            !context->Done()) {
          return Error::New("scenario: no " + std::string(EventName(step.event)) + " in time");
        }
        break;
      }
      case Step::Kind::End:
        // The run goes on after this. Without a stream number, later steps address whichever
        // stream is current by then.
        sim.EndStream(stream, step.status);
        break;
      case Step::Kind::Exit:
        return true;
    }
  }
  return false;
}

}  // namespace rfid_agent::gateway_sim
