/*
 * Checks SetLastDevice with and without a device message. Client texts must be cut to the byte
 * limit without splitting a character, and a sign-in that brings no device must fill in the
 * placeholder for an empty record but leave a known device alone.
 */
#include "server_game/logic/mgrs/user_basic_mgr/user_basic_mgr.h"

#include <gtest/gtest.h>

#include "server_game/logic/struct_data/user_data.h"
#include "server_game/msg_mgr/recording_agent_for_test.h"

namespace game::mgrs::user_basic_mgr {
namespace {

using struct_data::kMaxDeviceFieldBytes;

TEST(LastDevice, ClientTextIsCutToTheFieldLimitOnACharacterBoundary) {
  struct Case {
    const char* what;
    std::string sent;
    std::string stored;
  };
  const std::string limit(kMaxDeviceFieldBytes, 'a');
  // "é" is two bytes: one that would straddle the limit is left out whole.
  const std::string straddling = std::string(kMaxDeviceFieldBytes - 1, 'a') + "\xC3\xA9";
  // The text at the limit must come back unchanged and the 65536-byte one as exactly
  // kMaxDeviceFieldBytes, so a cut that is one byte off in either direction shows.
  const Case cases[] = {
      {"short", "pixel", "pixel"},
      {"at the limit", limit, limit},
      {"a frame's worth", std::string(64 * 1024, 'x'), std::string(kMaxDeviceFieldBytes, 'x')},
      {"multi-byte character across the limit", straddling, std::string(kMaxDeviceFieldBytes - 1, 'a')},
  };
  auto agent = std::make_shared<game::testing::RecordingAgent>();
  for (const Case& c : cases) {
    net_proto::ClientDeviceData sent;
    sent.set_imei(c.sent);
    sent.set_operating_system(c.sent);
    sent.set_device_name(c.sent);
    sent.set_device_model(c.sent);
    sent.set_graphics_device_version(c.sent);
    sent.set_score(7);
    // A new record per case, so that a text left from the case before cannot pass for a stored
    // one.
    UserData rec;
    Ins.SetLastDevice(rec, &sent, agent);
    ASSERT_TRUE(rec.LastDevice && rec.LastDevice->Device) << c.what;
    const auto& d = *rec.LastDevice->Device;
    for (const std::string* f : {&d.Imei, &d.OS, &d.DeviceName, &d.DeviceModel, &d.Graphics}) {
      EXPECT_EQ(*f, c.stored) << c.what;
    }
    EXPECT_EQ(d.Score, 7);
  }
}

TEST(LastDevice, ASignInWithoutDeviceDataStoresThePlaceholderOnlyWhenThereIsNone) {
  auto agent = std::make_shared<game::testing::RecordingAgent>();
  UserData rec;
  Ins.SetLastDevice(rec, nullptr, agent);
  ASSERT_TRUE(rec.LastDevice && rec.LastDevice->Device);
  EXPECT_EQ(rec.LastDevice->Device->Imei, struct_data::kNoDeviceText);

  // Any value other than the placeholder works here: it shows whether the second call overwrites
  // the device.
  rec.LastDevice->Device->Imei = "imei-1";
  Ins.SetLastDevice(rec, nullptr, agent);
  EXPECT_EQ(rec.LastDevice->Device->Imei, "imei-1") << "a known device is kept";
}

}  // namespace
}  // namespace game::mgrs::user_basic_mgr
