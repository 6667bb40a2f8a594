/*
 * Pins the exact JSON text that the shared records encode to and checks that decoding this text
 * gives back an equal record. Whole strings are compared, so key names and key order count as part
 * of the format. Bad input must end in an error text rather than an exception.
 */
#include "server_common_data/common_struct_data.h"

#include <gtest/gtest.h>

namespace common_struct_data {
namespace {

TEST(SessionData, EncodesKeysInFixedOrderAndRoundTrips) {
  SessionData s;
  // 5 * 65536 + 2 = 327682 is the number expected under GSI, and 7 * 64 + 5 = 453 the one under
  // LU.
  s.ServerGameId = 5 * 65536 + 2;
  s.LoginUuid = 7 * 64 + 5;
  s.GameUuid = 18446744073709551615ull;  // beyond double precision
  s.WalletAddress = "0xAbC";
  s.LineAccount = "U1";
  s.Session = "k\"ey";
  s.Imei = "dev";
  s.ChannelId = "ch";
  s.WithFirstEnterGameServerId(327682);
  // A field left unset is still written, which is why "C" appears with an empty text.
  const std::string text = s.Encode();
  EXPECT_EQ(text,
            R"({"GSI":327682,"LU":453,"GU":18446744073709551615,"addr":"0xAbC","line":"U1",)"
            R"("Se":"k\"ey","Imei":"dev","C":"","CID":"ch","FGID":327682})");
  auto back = DecodeSessionData(text);
  ASSERT_TRUE(back.ok()) << back.error;
  EXPECT_EQ(*back.record, s);
}

TEST(SessionData, DecodeRefusesBadTextsWithoutPartialRecord) {
  struct Case {
    const char* text;
    bool ok;
  };
  // 2147483648 is one past the largest signed 32-bit number, so it must be refused and not
  // wrapped.
  const Case cases[] = {
      {"not json", false},
      {"[1,2]", false},
      {R"({"GSI":"x"})", false},
      {R"({"GSI":2147483648})", false},
      {R"({"LU":-1})", false},
      {R"({"GU":1.5})", false},
      {R"({"Se":5})", false},
      {R"({"Se":null,"extra":true})", true},  // unknown keys and null are ignored
      {"{}", true},
  };
  for (const auto& c : cases) {
    auto d = DecodeSessionData(c.text);
    EXPECT_EQ(d.ok(), c.ok) << c.text;
    // The error text must be empty exactly when decoding succeeds.
    EXPECT_EQ(d.error.empty(), c.ok) << c.text;
  }
}

TEST(SharedRecords, VersionWhiteListAndAddressesRoundTrip) {
  VersionData v{12, "https://x/app"};
  EXPECT_EQ(v.Encode(), R"({"appVersion":12,"url":"https://x/app"})");
  EXPECT_EQ(*DecodeVersionData(v.Encode()).record, v);

  HttpServerWhiteListData w{3, 4, "u", {"1.2.3.4", "::1"}};
  EXPECT_EQ(w.Encode(),
            R"({"codeVersion":3,"appVersion":4,"url":"u","whiteIpList":["1.2.3.4","::1"]})");
  EXPECT_EQ(*DecodeHttpServerWhiteListData(w.Encode()).record, w);
  // One element of the wrong type refuses the whole record.
  EXPECT_FALSE(DecodeHttpServerWhiteListData(R"({"whiteIpList":[1]})").ok());

  LoginServerAddressList l{{"ws://g:1/ws"}, {{"a:1", "one"}, {"b:2", "two"}}};
  EXPECT_EQ(l.Encode(),
            R"({"serverGatewayAddressList":["ws://g:1/ws"],"list":[{"address":"a:1","name":"one"},)"
            R"({"address":"b:2","name":"two"}]})");
  EXPECT_EQ(*DecodeLoginServerAddressList(l.Encode()).record, l);
  EXPECT_FALSE(DecodeLoginServerAddressList(R"({"list":["a"]})").ok());
  EXPECT_TRUE(DecodeLoginServerAddressList(R"({"list":null})").ok());
}

}  // namespace
}  // namespace common_struct_data
