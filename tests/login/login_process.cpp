/*
 * Runs the login program as a child process in a temporary directory of its own and talks to it
 * from outside over HTTP, framed TCP and NATS. Constructing a LoginProcess writes the
 * configuration and picks the ports, Start launches the program and waits for it to listen, and
 * the destructor drops the process and then its files. A LoginClient opens its connection with a
 * preamble, then wraps each protobuf message in a client frame and a length-prefixed record,
 * numbering requests from one counter per client. ReportOnline goes round both and publishes
 * straight to the broadcast subject of an area.
 */
#include "tests/login/login_process.h"

#include <curl/curl.h>
#include <nats/nats.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "inner_proto.pb.h"
#include "ostrel/network/frame.h"

namespace login_test {

namespace fs = std::filesystem;

namespace {

// libcurl may deliver a body in several chunks, so each is appended. Returning any number other
// than size * n would make it abort the transfer.
size_t CollectBody(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// A completed connect is the proof. The error_code overload turns a refused connection into false
// instead of an exception, which matters because Start calls this repeatedly while nothing listens
// yet.
bool PortOpen(int port) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket sock(ioc);
  boost::system::error_code ec;
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
  return !ec;
}

}  // namespace

// Nothing runs yet. The ports and the configuration stay fixed for the object's life, so a second
// Start finds the same addresses, database and directory.
LoginProcess::LoginProcess(LoginOptions opt) : opt_(std::move(opt)) {
  const auto& redis = testsvc::Redis();
  const auto& nats = testsvc::Nats();
  const auto& mongo = testsvc::Mongo();
  dir_ = testsvc::MakeTempDir("login-test").string();
  testsvc::LinkResources(fs::path(XK_SOURCE_DIR) / "resources", dir_);
  const fs::path res = fs::path(dir_) / "resources";
  // If the entry is a link, opening it for writing would follow it and change the linked file, so
  // the name is freed first.
  fs::remove(res / "conf" / "server_login.yaml");  // replaced below
  http_port_ = testsvc::FreeLoopbackPort();
  tcp_port_ = testsvc::FreeLoopbackPort();
  ws_port_ = testsvc::FreeLoopbackPort();
  const int gamePort = testsvc::FreeLoopbackPort();
  game_ws_addr_ = "ws://127.0.0.1:" + std::to_string(gamePort) + "/";
  game_ws_bind_ = "127.0.0.1:" + std::to_string(gamePort);
  // Values are written as raw YAML text, which is why WalletList can be a whole inline list with
  // its own quotes.
  std::map<std::string, std::string> y = {
      {"MaxConnNum", "1000"},
      {"DBMaxConnNum", "20"},
      {"TimeZone", "UTC"},
      {"IsDevelopment", opt_.dev ? "true" : "false"},
      {"ServerLoginId", std::to_string(opt_.area)},
      {"DBUrl", mongo.Uri()},
      {"DBName", opt_.db_name},
      {"RedisAddress", redis.Address()},
      {"RedisPassword", redis.password},
      {"NatsUrl", nats.Url()},
      {"NatsToken", nats.token},
      {"LineClientID", "test-line-client"},
      {"LineClientSecret", "test-line-secret"},
      {"LineChannelID", "test-line-channel"},
      {"LoginServerPublicHttpUrl", "http://127.0.0.1:" + std::to_string(http_port_)},
      {"WalletList", "[{Address: \"0xabc\", PrivateKey: \"very-secret-key\", Type: 1}]"},
      {"AuthToken", opt_.auth_token},
      {"LoginIdx", "1"},
      {"ServerLoginHttpPort", std::to_string(http_port_)},
      {"ServerLoginTcpPort", std::to_string(tcp_port_)},
      {"ServerLoginWSPort", std::to_string(ws_port_)},
      {"OpsRedisAddress", redis.Address()},
      {"OpsRedisPassword", redis.password},
      {"IsCreateDefaultServer", "true"},
      {"TempDefaultServerGameWSAddr", game_ws_addr_},
      {"TempDefaultServerGameWSAddrBind", game_ws_bind_},
      {"TempDefaultServerGameIndex", "0"},
      {"TempDefaultServerConfigToken", "test-config-token"},
      {"PasswordHashIterations", "1000"},
  };
  // Overrides are applied after the defaults, so a test can replace a value or add a key that is
  // absent above.
  for (const auto& [k, v] : opt_.login_yaml) y[k] = v;
  std::ofstream out(res / "conf" / "server_login.yaml");
  // An empty value is written as a quoted empty string, since a bare "key:" means null in YAML.
  for (const auto& [k, v] : y) out << k << ": " << (v.empty() ? "\"\"" : v) << "\n";
  if (!opt_.logic_local_yaml.empty()) {
    std::ofstream logic(res / "conf" / "logic_config_local.yaml");
    for (const auto& [k, v] : opt_.logic_local_yaml) logic << k << ": " << v << "\n";
  }
}

LoginProcess::~LoginProcess() {
  // The process goes before the directory it works in. After a failed test the directory is kept
  // for inspection, and the error_code overload keeps a failed removal from throwing out of the
  // destructor.
  proc_.reset();
  std::error_code ec;
  if (!::testing::Test::HasFailure()) fs::remove_all(dir_, ec);
}

// Returns "success" or "fail" as the program reported it. Any other status left at the end, after
// a time-out or an early exit, becomes an empty string.
std::string LoginProcess::Start(std::chrono::milliseconds wait) {
  testsvc::ProgramOptions o;
  o.binary = XK_LOGIN_PROGRAM;
  // The wrapper becomes the executed program and the login binary its last argument: {"w", "-x"}
  // runs w -x followed by XK_LOGIN_PROGRAM.
  if (!opt_.wrapper.empty()) {
    o.binary = opt_.wrapper.front();
    o.args.assign(opt_.wrapper.begin() + 1, opt_.wrapper.end());
    o.args.push_back(XK_LOGIN_PROGRAM);
  }
  o.work_dir = dir_;
  o.process_name = "login";
  proc_ = std::make_unique<testsvc::ProgramProcess>(o);
  std::string status;
  testsvc::PollUntil(
      [&] {
        status = proc_->LaunchStatus();
        // A failed launch or a dead process ends the polling at once instead of using up the whole
        // wait.
        if (status == "fail" || !proc_->Running()) return true;
        // "success" is written before the modules listen.
        return status == "success" && PortOpen(tcp_port_) && PortOpen(http_port_);
      },
      wait);
  return status == "success" || status == "fail" ? status : std::string();
}

int LoginProcess::Stop() { return proc_ ? proc_->Stop(std::chrono::seconds(10)) : -1; }

std::string LoginProcess::Log() const { return proc_ ? proc_->Log() + proc_->Output() : std::string(); }

HttpReply PostJson(int port, const std::string& path, const std::string& body,
                   const std::optional<std::string>& token) {
  HttpReply r;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (token) headers = curl_slist_append(headers, ("token: " + *token).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // libcurl keeps only pointers to the body and the header list, so both must outlive
  // curl_easy_perform; the list is freed after it.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  // An HTTP error such as 404 still counts as CURLE_OK here, so its status and body reach the
  // caller. When the transfer itself fails, status keeps its initial value.
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return r;
}

LoginClient::LoginClient(int port) : c_(static_cast<uint16_t>(port)) {
  // The gate expects a front end's address first; from an untrusted peer it is ignored.
  c_.Send(ostrel::network::testing::Preamble("127.0.0.1:1"));
}

LoginClient::LoginClient(int port, const std::string& from) : c_(static_cast<uint16_t>(port), from) {
  c_.Send(ostrel::network::testing::Preamble("127.0.0.1:1"));
}

// An explicit seq leaves the counter alone: with seq_ at 1, Send(m, 7) sends 7 and the next plain
// Send sends 2. The number used is returned so that a reply can be matched to it.
uint32_t LoginClient::Send(net_proto::CSMsg msg, std::optional<uint32_t> seq) {
  const uint32_t s = seq ? *seq : ++seq_;
  msg.mutable_head()->set_sequence(s);
  const std::string bytes = msg.SerializeAsString();
  auto frame = ostrel::network::EncodeClientFrame(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), false);
  c_.Send(ostrel::network::testing::Le32Record(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size())));
  return s;
}

// Joins all records into one buffer and sends it once, without waiting for replies in between.
// With seq_ at 4 and a count of 3 the messages carry 5, 6 and 7.
void LoginClient::SendPipelined(const net_proto::CSMsg& msg, int count) {
  ostrel::network::Bytes all;
  net_proto::CSMsg m = msg;
  for (int i = 0; i < count; ++i) {
    m.mutable_head()->set_sequence(++seq_);
    const std::string bytes = m.SerializeAsString();
    auto frame = ostrel::network::EncodeClientFrame(
        std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), false);
    auto rec = ostrel::network::testing::Le32Record(
        std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
    all.insert(all.end(), rec.begin(), rec.end());
  }
  c_.Send(all);
}

// An empty result covers a time-out, a failed read and a record that does not decode or parse.
// Skipped pongs do not extend the deadline, which is fixed on entry.
std::optional<net_proto::CSMsg> LoginClient::Recv(std::chrono::milliseconds wait, bool skipPongs) {
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Blocking asio reads ignore socket time-outs: wait for data first.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd pfd{c_.socket().native_handle(), POLLIN, 0};
    // The remaining time is checked before poll because a negative time-out would make it wait
    // without limit.
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    auto rec = c_.ReadRecord();
    if (!rec) return std::nullopt;
    ostrel::network::Bytes body;
    if (!ostrel::network::DecodeServerFrame(*rec, 1 << 20, body).empty()) return std::nullopt;
    net_proto::CSMsg m;
    if (!m.ParseFromArray(body.data(), static_cast<int>(body.size()))) return std::nullopt;
    if (skipPongs && m.body().has_msc_pong()) continue;
    return m;
  }
}

// Sequences are not compared: the caller gets the next message Recv yields, so this suits
// exchanges where the reply is the next to arrive.
std::optional<net_proto::CSMsg> LoginClient::Call(net_proto::CSMsg msg) {
  Send(std::move(msg));
  return Recv();
}

// Reads and discards records until the peer ends the connection, so they are lost to a later Recv.
// A time-out gives false, as does a read error other than end of file or reset.
bool LoginClient::Closed(std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  boost::system::error_code ec;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd pfd{c_.socket().native_handle(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    auto rec = c_.ReadRecord(&ec);
    if (!rec) return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }
}

bool ReportOnline(int32_t area, int32_t serverGameId, int32_t count) {
  inner_proto::InnerMsg m;
  // The sender id combines type and server: serverGameId 3 gives GameServer + 300.
  m.mutable_head()->set_sender_id(inner_proto::GameServer + serverGameId * 100);
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  m.mutable_head()->set_timestamp(now);
  auto* b = m.mutable_body()->mutable_sync_game_online_users_count();
  b->set_game_server_id(serverGameId);
  b->set_user_count(count);
  b->set_sync_time(now);
  const std::string bytes = m.SerializeAsString();
  const auto& nats = testsvc::Nats();
  natsOptions* o = nullptr;
  if (natsOptions_Create(&o) != NATS_OK) return false;
  natsOptions_SetURL(o, nats.Url().c_str());
  natsOptions_SetToken(o, nats.token.c_str());
  natsConnection* nc = nullptr;
  natsStatus st = natsConnection_Connect(&nc, o);
  natsOptions_Destroy(o);
  if (st == NATS_OK) {
    const std::string subject = "msg.broadcast.login:" + std::to_string(area);
    st = natsConnection_Publish(nc, subject.c_str(), bytes.data(), static_cast<int>(bytes.size()));
    // Publish may only buffer the message. The flush waits up to 2000 ms for the NATS server to
    // answer, so true means the server has taken it, not that a subscriber has handled it.
    if (st == NATS_OK) st = natsConnection_FlushTimeout(nc, 2000);
  }
  natsConnection_Destroy(nc);
  return st == NATS_OK;
}

}  // namespace login_test
