// The simulated reader's tag field as the agent's own decoder reads it: the signal strength
// of each tag, and a field script's tags at each moment. The frames are read over a plain
// socket and decoded with the reader protocol's packet decoder.
#include "reader_sim/reader_sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "rfid/sim_link.h"

namespace rfid_agent::reader_sim {
namespace {

using namespace std::chrono_literals;
namespace protocol = rfid::protocol;
using Clock = std::chrono::steady_clock;
using sim_link::Answer;
using sim_link::Link;

constexpr char kA[] = "E2000017220B0123456789AB";
constexpr char kB[] = "E2000017220B0123456789AC";
constexpr char kC[] = "E2000017220B0123456789AD";
constexpr char kD[] = "E2000017220B0123456789AE";

std::vector<FieldChange> Script(const std::string& text) {
  common::Result<std::vector<FieldChange>> changes = ParseFieldScript(text);
  EXPECT_TRUE(changes.ok()) << changes.error().Message();
  return changes.ok() ? std::move(changes).value() : std::vector<FieldChange>{};
}

Options Reader() {
  Options options;
  options.port = 0;
  options.rate = 200;
  return options;
}

// The decoded signal strength of each tag over two rounds of the field: each tag keeps its own.
std::map<std::string, float> StreamedRssi(ReaderSim& sim, std::size_t tags) {
  Link link(sim.Port());
  EXPECT_TRUE(link.Connected());
  EXPECT_TRUE(link.Send(*protocol::NewStartMultiSearch()));
  std::map<std::string, float> rssi;
  for (std::size_t i = 0; i < 2 * tags; ++i) {
    const std::optional<protocol::payloads::Tag> tag = link.NextTag();
    if (!tag) {
      ADD_FAILURE() << "no tag";
      break;
    }
    const auto [seen, fresh] = rssi.try_emplace(tag->EPC, tag->RSSI);
    EXPECT_TRUE(fresh || seen->second == tag->RSSI) << tag->EPC;
  }
  EXPECT_TRUE(link.Stop());
  return rssi;
}

TEST(ReaderSimRssiTest, EachTagReadsTheStrengthItWasGiven) {
  constexpr float kAny = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* name;
    std::optional<RssiRange> range;
    float min;
    float max;
    float listed;  // what the listed EPC reads; NaN: anything within the range
  } cases[] = {
      {"default", std::nullopt, -80.0F, -30.0F, -55.3F},
      {"one value", RssiRange{-61.7, -61.7}, -61.7F, -61.7F, -61.7F},
      {"a range", RssiRange{-70.0, -40.0}, -70.0F, -40.0F, kAny},
      {"above zero", RssiRange{2.5, 12.0}, 2.5F, 12.0F, kAny},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options options = Reader();
    options.rate = 0;
    options.tag_count = 6;
    options.epcs = {kA};
    options.rssi = c.range;
    ReaderSim sim(options);
    ASSERT_FALSE(sim.Start());
    const std::map<std::string, float> rssi = StreamedRssi(sim, 7);
    ASSERT_EQ(rssi.size(), 7u);
    // What the decoder reads is what the simulator holds, in tenths of dBm.
    for (const SimTag& tag : sim.Reader().Tags()) {
      ASSERT_TRUE(rssi.contains(tag.EpcText()));
      EXPECT_FLOAT_EQ(rssi.at(tag.EpcText()), static_cast<float>(tag.rssi) / 10.0F);
    }
    std::set<float> values;
    for (const auto& [epc, strength] : rssi) {
      EXPECT_GE(strength, c.min) << epc;
      EXPECT_LE(strength, c.max) << epc;
      values.insert(strength);
    }
    if (!std::isnan(c.listed)) {
      EXPECT_FLOAT_EQ(rssi.at(kA), c.listed);
    }
    // Drawn per tag: a range gives the tags different strengths.
    if (c.min != c.max) {
      EXPECT_GT(values.size(), 1u);
    }
  }
}

TEST(ReaderSimRssiTest, TheSeedDrawsTheStrengthsAndTheRangeLeavesTheEpcsAlone) {
  const auto tags = [](std::optional<RssiRange> range, std::uint32_t seed) {
    Options options = Reader();
    options.tag_count = 8;
    options.rssi = range;
    options.seed = seed;
    return ReaderSim(options).Reader().Tags();
  };
  const std::vector<SimTag> plain = tags(std::nullopt, 7);
  const std::vector<SimTag> ranged = tags(RssiRange{-70, -40}, 7);
  ASSERT_EQ(plain.size(), ranged.size());
  for (std::size_t i = 0; i < plain.size(); ++i)
    EXPECT_EQ(plain[i].EpcText(), ranged[i].EpcText());
  const std::vector<SimTag> again = tags(RssiRange{-70, -40}, 7);
  const std::vector<SimTag> other = tags(RssiRange{-70, -40}, 8);
  bool differs = false;
  for (std::size_t i = 0; i < ranged.size(); ++i) {
    EXPECT_EQ(ranged[i].rssi, again[i].rssi);
    differs = differs || ranged[i].rssi != other[i].rssi;
  }
  EXPECT_TRUE(differs);
}

TEST(ReaderSimRssiTest, StartRefusesARangeNoFrameCarries) {
  const RssiRange refused[] = {
      {-40, -70}, {-4000, -40}, {0, std::numeric_limits<double>::quiet_NaN()}};
  for (const RssiRange& range : refused) {
    Options options = Reader();
    options.rssi = range;
    ReaderSim sim(options);
    EXPECT_TRUE(sim.Start()) << range.min << ":" << range.max;
  }
}

// When each frame of a search was queued, and how many frames the search had queued by then.
struct QueueTimes {
  std::function<void(std::uint64_t, std::uint64_t, Clock::time_point)> Observer() {
    return [this](std::uint64_t, std::uint64_t queued, Clock::time_point when) {
      const common::MutexLock lock(mutex);
      events.emplace_back(when, queued);
    };
  }
  std::vector<std::pair<Clock::time_point, std::uint64_t>> Events() const {
    const common::MutexLock lock(mutex);
    return events;
  }
  mutable common::Mutex mutex;
  std::vector<std::pair<Clock::time_point, std::uint64_t>> events ABSL_GUARDED_BY(mutex);
};

// The tags streamed are those in the field at each moment, with the strength the script gives;
// an empty field streams nothing, and owes no reads once a tag comes back.
TEST(ReaderSimFieldTest, AScriptedFieldStreamsTheTagsInItAtEachMoment) {
  const std::string a = kA;
  const std::string b = kB;
  const std::string c = kC;
  const std::string d = kD;
  QueueTimes times;
  Options options = Reader();
  options.field = Script("0 +" + a + " -50\n0 +" + b + " -60\n" +    //
                         "200 -" + a + "\n200 +" + c + " -70.5\n" +  //
                         "400 -" + b + "\n400 -" + c + "\n" +        // empty until 600 ms
                         "600 +" + d + " -40\n");
  options.on_tags_queued = times.Observer();
  options.tag_count = 5;  // not in the field: the script alone makes it
  options.epcs = {"E2000017220B0123456789FF"};
  ReaderSim sim(options);
  const Clock::time_point before = Clock::now();
  ASSERT_FALSE(sim.Start());
  const Clock::time_point after = Clock::now();

  Link link(sim.Port());
  ASSERT_TRUE(link.Connected());
  ASSERT_TRUE(link.Send(*protocol::NewStartMultiSearch()));
  // Read until D has come five times: the phases of the field, in order.
  std::vector<std::set<std::string>> phases(1);
  const std::map<std::string, float> scripted{{a, -50.0F}, {b, -60.0F}, {c, -70.5F}, {d, -40.0F}};
  for (int d_seen = 0; d_seen < 5;) {
    const std::optional<protocol::payloads::Tag> tag = link.NextTag();
    ASSERT_TRUE(tag) << "the stream stopped";
    ASSERT_TRUE(scripted.contains(tag->EPC)) << tag->EPC;
    EXPECT_FLOAT_EQ(tag->RSSI, scripted.at(tag->EPC)) << tag->EPC;
    const bool next_phase =
        (tag->EPC == c && phases.size() == 1) || (tag->EPC == d && phases.size() == 2);
    if (next_phase) phases.emplace_back();
    phases.back().insert(tag->EPC);
    if (tag->EPC == d) ++d_seen;
  }
  EXPECT_TRUE(link.Stop());
  ASSERT_EQ(phases.size(), 3u);
  EXPECT_EQ(phases[0], (std::set<std::string>{a, b}));
  EXPECT_EQ(phases[1], (std::set<std::string>{b, c}));
  EXPECT_EQ(phases[2], (std::set<std::string>{d}));

  // The field's clock started between before and after. Nothing was queued while the field
  // was surely empty, and from D's coming on the frames keep to the rate: no burst for the
  // time the field stood empty.
  const std::vector<std::pair<Clock::time_point, std::uint64_t>> events = times.Events();
  const Clock::time_point empty_from = after + 400ms;
  const Clock::time_point d_from = before + 600ms;
  std::uint64_t before_d = 0;
  for (const auto& [when, queued] : events) {
    EXPECT_FALSE(when >= empty_from && when < d_from)
        << "a frame "
        << std::chrono::duration_cast<std::chrono::milliseconds>(when - before).count() << " ms in";
    if (when < d_from) {
      before_d = std::max(before_d, queued);
      continue;
    }
    const double allowed = std::chrono::duration<double>(when - d_from).count() * options.rate + 1;
    EXPECT_LE(static_cast<double>(queued - before_d), allowed);
  }
}

TEST(ReaderSimFieldTest, AnEmptyFieldStreamsNothingAndStillAnswersTheStop) {
  Options options = Reader();
  options.rate = 0;  // as fast as the link takes, had it anything to send
  options.field = Script("# nothing\n");
  ReaderSim sim(options);
  ASSERT_FALSE(sim.Start());
  Link link(sim.Port());
  ASSERT_TRUE(link.Connected());
  ASSERT_TRUE(link.Send(*protocol::NewStartMultiSearch()));
  ASSERT_TRUE(sim.WaitForRequests(protocol::Command::SearchContinuous, 1, 900ms));
  ASSERT_TRUE(link.Send(*protocol::NewStopMultiSearch()));
  const std::optional<Answer> answer = link.Next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->command, protocol::Command::SearchStop);
  EXPECT_EQ(answer->state, protocol::State::StateOk);
  EXPECT_EQ(sim.TagsSent(), 0u);
  // Nor is there a tag for a single search.
  ASSERT_TRUE(link.Send(*protocol::NewSingleSearch()));
  const std::optional<Answer> single = link.Next();
  ASSERT_TRUE(single);
  EXPECT_EQ(single->state, protocol::State::StateError);
}

// Single searches and tag memory see the field as it is when the request comes.
TEST(ReaderSimFieldTest, SingleSearchesAndTagMemorySeeTheFieldOfTheMoment) {
  const std::string a = kA;
  const std::string b = kB;
  Options options = Reader();
  options.field = Script("0 +" + a + " -50\n100 -" + a + "\n100 +" + b + " -61.2\n");
  ReaderSim sim(options);
  ASSERT_FALSE(sim.Start());
  Link link(sim.Port());
  ASSERT_TRUE(link.Connected());
  const auto single = [&]() -> std::optional<protocol::payloads::Tag> {
    if (!link.Send(*protocol::NewSingleSearch())) return std::nullopt;
    const std::optional<Answer> answer = link.Next();
    return answer ? answer->tag : std::nullopt;
  };
  // A, until B has taken its place.
  const Clock::time_point until = Clock::now() + 2s;
  std::optional<protocol::payloads::Tag> tag = single();
  while (tag && tag->EPC == a && Clock::now() < until)
    tag = single();
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->EPC, b);
  EXPECT_FLOAT_EQ(tag->RSSI, -61.2F);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(single().value_or(protocol::payloads::Tag{}).EPC, b);

  // Memory: A is gone, so a read that selects it fails; B answers.
  const auto read = [&](const std::string& epc) {
    const auto request = protocol::NewReadMemory(protocol::payloads::Bank::BankUSER, 0, 4,
                                                 *protocol::payloads::NewEPCFilter(epc));
    if (!request.ok() || !link.Send(**request)) return protocol::State::StateNone;
    const std::optional<Answer> answer = link.Next();
    return answer ? answer->state : protocol::State::StateNone;
  };
  EXPECT_EQ(read(a), protocol::State::StateError);
  EXPECT_EQ(read(b), protocol::State::StateOk);
}

}  // namespace
}  // namespace rfid_agent::reader_sim
