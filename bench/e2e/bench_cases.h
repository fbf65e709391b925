#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace rfid_agent::bench {

using Millis = std::chrono::milliseconds;

// How a case ends its scans.
enum class StopAt {
  // In the idle gap after the last counted window, when the gateway sees that window's
  // "Idle for": no window is cut, so every read sent should be delivered.
  IdleGap,
  // In the middle of a window, at full link speed: how fast a stop gets through.
  MidWindow,
  // Every reader's stop back to back, in the middle of the window running then: whether a stop
  // queues behind the others.
  AllMidWindow,
};

// Which targets a case is judged by.
enum class Targets {
  Rate1000,
  Fastest,
  SlowGateway,
  Readers100,
  Readers100x1000,
  Readers400x1000,
  Records,
  Paced,
  UniqueLong,
  Presence,
  PresenceReference,
};

// A field of tags that come and go (a reader's field script, made by the harness): `tags`
// distinct EPCs, each in the field for `stay`, arriving one after another so that about
// `in_field` are there at a time. The field is empty for `lead_in` first, long enough for the
// agent to start and open its window before the first tag comes, and again for `tail` after
// the last tag has gone, so that its departure falls inside the window.
struct ScriptedField {
  int tags = 10'000;
  int in_field = 300;
  Millis stay{1000};
  Millis lead_in{8000};
  Millis tail{2000};

  // From the first arrival to the last departure.
  Millis Span() const;
  // lead_in + Span() + tail: the window that sees every tag come and go.
  Millis Length() const;
};

struct CasePlan {
  std::string name;
  int readers = 1;           // at 127.0.0.1 ... 127.0.0.<readers>, port 9000
  double rate = 1000;        // reads per second per reader; 0: as fast as the link goes
  int tag_count = 30;        // tags in each reader's field
  Millis active{5000};       // each reading window
  bool scale_active = true;  // false: the window keeps its length whatever the scale
  Millis idle{1000};         // each gap between windows
  Millis duration{60000};    // how long the scans run
  StopAt stop = StopAt::IdleGap;
  Millis unary_delay{0};       // the gateway's answer delay (slow gateway)
  int gateway_workers = 4;     // the slow gateway's workers
  Millis bare_duration{2000};  // the bare unary-call reference
  Targets targets = Targets::Rate1000;
  int report_interval_ms = 0;  // the things' "report_interval"; 0 reports every read
  std::string scan_report;     // the things' "scan_report"; empty leaves it out
  int depart_after_ms = 0;     // the things' "presence" depart_after; 0 leaves it out
  // Each reader's field from a script instead of tag_count tags always there.
  std::optional<ScriptedField> field;
  // The case of the same run the targets relative to another case are judged against.
  std::string reference;
  bool in_default = true;  // run when RFID_BENCH_CASES is empty

  // The windows a reader runs before its stop: as many whole window + gap cycles as fit in
  // the duration, at least one.
  int CountedWindows() const;
};

// Every case, durations multiplied by scale (idle gaps are kept so a stop still lands in one).
// A scripted field scales by its number of tags.
std::vector<CasePlan> AllCases(double scale);

// The cases named in a comma-separated list (those in_default when empty); nothing, and the
// unknown name in error, when a name is unknown.
std::optional<std::vector<CasePlan>> SelectCases(const std::string& names, double scale,
                                                 std::string& error);

}  // namespace rfid_agent::bench
