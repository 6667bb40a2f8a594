#include "xkit_util/log_redact/log_redact.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "cs_proto.pb.h"
#include "inner_proto.pb.h"

namespace {

TEST(LogRedact, SecretFieldNames) {
  const struct {
    const char* name;
    bool secret;
  } cases[] = {
      {"session", true},       {"se", true},         {"password_md5", true}, {"redis_password", true},
      {"token", true},         {"nats_token", true}, {"id_token", true},     {"config_token", true},
      {"signature", true},     {"sign", true},       {"nonce", true},        {"PrivateKey", true},
      {"client_secret", true}, {"db_url", true},     {"pwd", true},
      // Ordinary fields that merely contain a short secret word.
      {"design_id", false},    {"assign_count", false}, {"sequence", false}, {"account", false},
      {"walletAddress", false}, {"nats_url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(log_redact::IsSecretField(c.name), c.secret) << c.name;
}

TEST(LogRedact, ClientRequestsKeepTheirShapeAndLoseTheirSecrets) {
  net_proto::CSMsg m;
  m.mutable_head()->set_sequence(7);
  auto* login = m.mutable_body()->mutable_mcs_login_req();
  login->mutable_login_by_account()->set_account("alice");
  login->mutable_login_by_account()->set_password_md5("md5-secret");
  login->mutable_login_by_wallet()->set_walletaddress("0xabc");
  login->mutable_login_by_wallet()->set_signature("sig-secret");
  login->mutable_login_by_wallet()->set_nonce("nonce-secret");
  login->mutable_login_by_line()->set_id_token("line-secret");
  const std::string text = log_redact::RedactedJson(m, true);
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_NE(text.find("\"account\":\"alice\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"walletAddress\":\"0xabc\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"password_md5\":\"***\""), std::string::npos) << text;
  // The original is untouched.
  EXPECT_EQ(login->login_by_account().password_md5(), "md5-secret");
}

TEST(LogRedact, BusRepliesLoseConfigurationSecretsAndUrlCredentials) {
  inner_proto::InnerMsg m;
  m.mutable_head()->set_token("head-secret");
  auto* cfg = m.mutable_body()->mutable_rsp_login_get_server_controller_config()->mutable_server_config();
  cfg->set_db_url("mongodb://root:pw-secret@db:27017");
  cfg->set_redis_password("redis-secret");
  cfg->set_nats_token("nats-secret");
  cfg->set_nats_url("nats://user:url-secret@bus:4222");
  cfg->set_db_name("area3");
  const std::string text = log_redact::RedactedJson(m, false);
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_NE(text.find("area3"), std::string::npos) << text;
  EXPECT_NE(text.find("nats://***@bus:4222"), std::string::npos) << text;
}

// The text is real JSON: a message without secrets reads back as itself, in
// either naming.
TEST(LogRedact, TextReadsBackAsTheSameMessage) {
  net_proto::CSMsg login_msg;
  login_msg.mutable_head()->set_sequence(4000000000u);
  login_msg.mutable_head()->set_timestamp(-1700000000123);
  login_msg.mutable_head()->set_msg("quote \" backslash \\ newline \n tab \t bell \a \xc3\xbc");
  auto* login = login_msg.mutable_body()->mutable_mcs_login_req();
  login->set_login_type(static_cast<net_proto::E_LoginType>(1));
  login->mutable_login_by_account()->set_account("alice");
  net_proto::CSMsg shop_msg;
  auto& counts = *shop_msg.mutable_body()->mutable_msc_init_shop_pay_info()->mutable_user_pay_data()
                      ->mutable_shop_package_id_to_count();
  counts[7] = 3;
  counts[9] = -9000000000;
  for (const auto* m : {&login_msg, &shop_msg}) {
    for (bool proto_names : {true, false}) {
      const std::string text = log_redact::RedactedJson(*m, proto_names);
      net_proto::CSMsg back;
      auto st = google::protobuf::util::JsonStringToMessage(text, &back);
      ASSERT_TRUE(st.ok()) << st.message() << "\n" << text;
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*m, back)) << text;
    }
  }
}

// Client text in a log line: whole when small, cut at 2 KiB when its text
// grows past it (escapes), and not even rendered past 2 KiB on the wire.
TEST(LogRedact, ClientTextIsCutAt2KiB) {
  static int renders = 0;
  auto render = [](const google::protobuf::Message& m) {
    ++renders;
    return log_redact::RedactedJson(m, true);
  };
  const struct {
    const char* what;
    std::string account;
    bool rendered;
    std::string start;
    std::string end;
  } cases[] = {
      {"small", "player-1", true, "{\"head\"", "}}}"},
      {"text past 2 KiB from 1 KiB of controls", std::string(1024, '\x01'), true, "{\"head\"", " bytes)"},
      {"past 2 KiB on the wire", std::string(4096, 'a'), false, "Body(hide): ", ""},
      {"125 KB", std::string(125 * 1024, 'a'), false, "Body(hide): 1280", ""},
  };
  for (const auto& c : cases) {
    net_proto::CSMsg m;
    m.mutable_head()->set_sequence(3);
    m.mutable_body()->mutable_mcs_login_req()->mutable_login_by_account()->set_account(c.account);
    renders = 0;
    const std::string text = log_redact::ClientLogText(m, render);
    EXPECT_EQ(renders, c.rendered ? 1 : 0) << c.what;
    EXPECT_LE(text.size(), log_redact::kMaxClientLogText + 32) << c.what;
    EXPECT_TRUE(text.starts_with(c.start)) << c.what << ": " << text.substr(0, 80);
    EXPECT_TRUE(text.ends_with(c.end)) << c.what << ": " << text.substr(text.size() > 80 ? text.size() - 80 : 0);
  }
  const std::string whole = log_redact::RedactedJson(net_proto::CSMsg(), true);
  EXPECT_EQ(log_redact::CutLogText(whole), whole);
  EXPECT_EQ(log_redact::CutLogText(std::string(3000, 'z'), 10), "zzzzzzzzzz...(3000 bytes)");
}

}  // namespace
