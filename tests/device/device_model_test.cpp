/*
 * Covers the parts of a device that need no reader. Devices are created with a null service and an
 * empty loop lease and are not connected; the tests check what they store and what they report as
 * changed. The rest calls the free functions that validate a configuration and word the scan
 * reports. Calls returning a result are dereferenced for their value, and a plain Error converts
 * to true when it holds a failure.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/catalogue.h"
#include "device/erfid.h"
#include "device/errors.h"
#include "device/scan_mode.h"
#include "protoutils/struct_builder.h"

namespace rfid_agent::device {
namespace {

using namespace std::chrono_literals;

// Carries all three keys that ValidateConfiguration requires, so a test can vary one detail of an
// otherwise complete configuration.
gateway::Config ConfigWith(std::uint64_t id, const std::string& address) {
  gateway::Config config;
  config.mutable_id()->set_thingid(id);
  config.mutable_id()->set_name("cfg");
  *config.mutable_value() =
      *protoutils::StructBuilder()
           .AddKeyValue("address", address)
           .AddKeyValue("region", "europe")
           .AddKeyValue(
               "power",
               protoutils::StructBuilder().AddKeyValue("tx", 20).AddKeyValue("rx", 20).Get())
           .Get();
  return config;
}

TEST(DeviceModelTest, NewDeviceStartsIdleAndUnconfigured) {
  const auto device = NewDevice(7, common::Context::Background(), nullptr, rfid::LoopLease());
  EXPECT_EQ(device->ThingId(), 7u);
  EXPECT_FALSE(device->IsScanning());
  // Having no configuration is a different error from having an empty one, which gives
  // ErrConfigEmpty.
  EXPECT_TRUE(device->ConfigurationValue().error().Is(common::ErrConfigNotFound));
  EXPECT_EQ(device->CloneConfiguration(), nullptr);
  // Before any configuration is saved, the device answers with a built-in address and port.
  EXPECT_EQ(device->IpPort(), "192.168.1.10:9000");
  EXPECT_EQ(device->Duration(), 0ns);
  EXPECT_EQ(device->Interval(), 0ns);
  EXPECT_FALSE(device->IsContinuous());
  EXPECT_FALSE(device->AutoReconnect());
  // ScanStop returns whether there was a scan to stop, not an error.
  EXPECT_FALSE(device->ScanStop());

  const auto sample = ERfid();
  EXPECT_EQ(sample->ThingId(), 0u);
  EXPECT_EQ(sample->Ip(), "unknown");
}

TEST(DeviceModelTest, ConfigurationIsReplacedOnlyWhenItsStructureChanges) {
  const auto device = NewDevice(7, common::Context::Background(), nullptr, rfid::LoopLease());
  // The dereferenced result tells whether the stored configuration was replaced, so the first save
  // is true and an identical second one is false.
  EXPECT_TRUE(*device->SaveConfiguration(ConfigWith(7, "10.0.0.5")));
  EXPECT_FALSE(*device->SaveConfiguration(ConfigWith(7, "10.0.0.5")));
  EXPECT_FALSE(*device->SaveConfiguration(ConfigWith(99, "10.0.0.5")));  // the id is not compared
  EXPECT_TRUE(*device->SaveConfiguration(ConfigWith(7, "10.0.0.6")));

  const auto value = device->ConfigurationValue();
  ASSERT_TRUE(value.ok());
  EXPECT_EQ((*value)->fields().at("address").string_value(), "10.0.0.6");

  // The clone is the whole configuration with its id, while ConfigurationValue gives only the
  // structure inside.
  const auto clone = device->CloneConfiguration();
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->id().thingid(), 7u);
  EXPECT_EQ(clone->value().fields().at("power").struct_value().fields().at("tx").number_value(),
            20);

  // A configuration without a value differs from the stored one, so it replaces it and counts as a
  // change. Reading the value then fails.
  gateway::Config empty;
  EXPECT_TRUE(*device->SaveConfiguration(empty));
  EXPECT_TRUE(device->ConfigurationValue().error().Is(common::ErrConfigEmpty));
}

TEST(DeviceModelTest, AttributesAndPropertiesTellWhatChanged) {
  const auto device = NewDevice(7, common::Context::Background(), nullptr, rfid::LoopLease());
  const auto attributes = *protoutils::StructBuilder().AddKeyValue("site", "dock 4").Get();
  EXPECT_TRUE(*device->UpdateAttributes(attributes));
  EXPECT_FALSE(*device->UpdateAttributes(attributes));

  // SaveProperty tells whether a different definition was overwritten. Unlike SaveConfiguration
  // and UpdateAttributes, it therefore returns false for a first save, although the property is
  // stored.
  gateway::Property property;
  property.mutable_id()->set_thingid(7);
  property.mutable_id()->set_name("temperature");
  property.set_type(3);
  EXPECT_FALSE(*device->SaveProperty(property));  // new: stored, nothing overwritten
  EXPECT_TRUE(device->ContainsProperty("temperature"));
  EXPECT_FALSE(*device->SaveProperty(property));  // the same again
  property.set_type(4);
  EXPECT_TRUE(*device->SaveProperty(property));  // a different definition replaced
  EXPECT_EQ((*device->FindProperty("temperature"))->type(), 4);
  EXPECT_TRUE(device->FindProperty("missing").error().Is(common::ErrPropDoesNotExist));

  EXPECT_EQ(device->DeleteProperty("temperature").Message(),
            "property deletion is not allowed for TAVU ZEZA R-Evorid devices");
  EXPECT_EQ(device->WriteProperty(gateway::Write()).Message(),
            "write attempts are not allowed for TAVU ZEZA R-Evorid devices");
  // The refused deletion must leave the property in place.
  EXPECT_TRUE(device->ContainsProperty("temperature"));
}

TEST(DeviceModelTest, ScanSettingsInMilliseconds) {
  const auto device = NewDevice(7, common::Context::Background(), nullptr, rfid::LoopLease());
  // The setters take a bare count of milliseconds and the getters return a chrono span, so 1500
  // must come back as 1.5 seconds.
  device->SetDuration(1500);
  device->SetInterval(0);
  device->SetContinuous(true);
  EXPECT_EQ(device->Duration(), 1500ms);
  EXPECT_EQ(device->Interval(), 0ns);
  EXPECT_TRUE(device->IsContinuous());
}

TEST(DeviceModelTest, HugeScanSettingsSaturateInsteadOfOverflowing) {
  // The gateway may send any number; the spans keep their sign and stay far beyond any scan.
  const auto device = NewDevice(7, common::Context::Background(), nullptr, rfid::LoopLease());
  // Nanoseconds in 64 bits reach about 292 years either way, so a century fits and is still far
  // longer than a scan could be.
  constexpr auto kCentury = std::chrono::hours(24 * 365 * 100);
  // Besides the two extremes, the rows hold values just past the edge: 10^13 ms is 10^19 ns, above
  // the 64-bit maximum of about 9.22 * 10^18. A plain multiplication would overflow and could flip
  // the sign.
  const struct {
    std::int64_t milliseconds;
    bool positive;
  } cases[] = {
      {std::numeric_limits<std::int64_t>::max(), true},
      {10'000'000'000'000, true},
      {std::numeric_limits<std::int64_t>::min(), false},
      {-10'000'000'000'000, false},
  };
  for (const auto& c : cases) {
    device->SetDuration(c.milliseconds);
    device->SetInterval(c.milliseconds);
    for (const std::chrono::nanoseconds span : {device->Duration(), device->Interval()}) {
      if (c.positive) {
        EXPECT_GT(span, kCentury) << c.milliseconds;
      } else {
        EXPECT_LT(span, -kCentury) << c.milliseconds;
      }
    }
  }
}

TEST(DeviceModelTest, ValidateConfigurationReportsTheFirstMissingKey) {
  // Keys are looked for in the order address, region, power, so an empty configuration is reported
  // as lacking its address. The row with all three expects an empty error, meaning valid.
  const struct {
    std::vector<std::string> keys;
    common::Error expected;
  } cases[] = {
      {{"address", "region", "power"}, {}},      {{}, ErrAddressNotFound},
      {{"region", "power"}, ErrAddressNotFound}, {{"address", "power"}, ErrRegionNotFound},
      {{"address", "region"}, ErrPowerNotFound},
  };
  for (const auto& c : cases) {
    // Every key gets the number 1, so the check is for presence alone. A numeric address passes
    // here and is refused only by Connect.
    google::protobuf::Struct config;
    for (const auto& key : c.keys)
      (*config.mutable_fields())[key].set_number_value(1);
    const common::Error error = ValidateConfiguration(config);
    EXPECT_TRUE(c.expected ? error.Is(c.expected) : !error) << error.Message();
  }
}

TEST(DeviceModelTest, ValidateConfigurationTakesOnlyABooleanReconnect) {
  const auto withReconnect = [](const google::protobuf::Value& value) {
    google::protobuf::Struct config = ConfigWith(7, "127.0.0.1").value();
    (*config.mutable_fields())["reconnect"] = value;
    return config;
  };
  google::protobuf::Value value;
  value.set_bool_value(true);
  EXPECT_FALSE(ValidateConfiguration(withReconnect(value)));
  value.set_bool_value(false);
  EXPECT_FALSE(ValidateConfiguration(withReconnect(value)));

  // Nothing is coerced to a boolean, not even the text "true" or the number 1. An explicit null is
  // refused too, although leaving the key out is allowed.
  std::vector<google::protobuf::Value> refused(5);
  refused[0].set_string_value("yes");
  refused[1].set_string_value("true");
  refused[2].set_number_value(1);
  refused[3].set_null_value(google::protobuf::NULL_VALUE);
  // Calling the mutable accessor is enough to make the value an empty structure.
  refused[4].mutable_struct_value();
  for (const google::protobuf::Value& bad : refused) {
    const common::Error error = ValidateConfiguration(withReconnect(bad));
    EXPECT_TRUE(error.Is(ErrInvalidReconnect)) << bad.DebugString();
    // The message has to name the key, so that whoever wrote the configuration can find the bad
    // entry.
    EXPECT_NE(error.Message().find("reconnect"), std::string::npos);
  }
}

TEST(DeviceModelTest, ScanModeTexts) {
  // The arguments are the mode, the interval and the duration, both in milliseconds; the
  // continuous text prints the duration first.
  EXPECT_EQ(ScanModeText("single_scan", 0, 5000), "Single scan active (duration: 5000ms)");
  EXPECT_EQ(ScanModeText("continuous_scan", 2000, 5000),
            "Continuos scan active (duration: 5000ms, interval: 2000ms)");
  EXPECT_EQ(ScanModeText("stop_scan", 0, 0), "No scan");
  // Mode names must match in exact case; an unknown one yields no text instead of an error.
  EXPECT_EQ(ScanModeText("SINGLE_SCAN", 0, 5000), "");
  EXPECT_EQ(ScanModeText("", 0, 0), "");
  EXPECT_EQ(CreateScanModeValue("stop_scan", 0, 0)->string_value(), "No scan");
}

// Every "mode" report of a scan's states, with the "reader" text a state sets beside it.
TEST(DeviceModelTest, ScanModeUpdatePerState) {
  // Builds the same name=value form, joined by '|', that the device tests wait for in recorded
  // events.
  const auto text = [](const std::vector<outbound::PropertyDelta>& deltas) {
    std::string joined;
    for (const outbound::PropertyDelta& delta : deltas) {
      if (!joined.empty()) joined += '|';
      joined += delta.Name + "=" + delta.Value->string_value();
    }
    return joined;
  };
  // The second row hands a single scan an interval of 700 and expects it to be left out of the
  // text. Starting a scan reports the mode alone, while stopping and interrupting also set the
  // reader property in the same update.
  const struct {
    std::vector<outbound::PropertyDelta> update;
    std::string expected;
  } cases[] = {
      {ScanStartedUpdate(false, 0, 5000), "mode=Single scan active (duration: 5000ms)"},
      {ScanStartedUpdate(false, 700, 5000), "mode=Single scan active (duration: 5000ms)"},
      {ScanStartedUpdate(true, 2000, 5000),
       "mode=Continuos scan active (duration: 5000ms, interval: 2000ms)"},
      {ScanStoppedUpdate(), "mode=No scan|reader=Inactive"},
      {ScanInterruptedUpdate(), "mode=Interrupted|reader="},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text(c.update), c.expected);
}

}  // namespace
}  // namespace rfid_agent::device
