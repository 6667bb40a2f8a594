#include "tests/login/login_process.h"

#include <curl/curl.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ostrel/network/frame.h"

namespace login_test {

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t CollectBody(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

bool PortOpen(int port) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket sock(ioc);
  boost::system::error_code ec;
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
  return !ec;
}

}  // namespace

LoginProcess::LoginProcess(LoginOptions opt) : opt_(std::move(opt)) {
  const auto& redis = testsvc::Redis();
  const auto& nats = testsvc::Nats();
  const auto& mongo = testsvc::Mongo();
  dir_ = (fs::temp_directory_path() / ("login_test_" + std::to_string(::getpid()) + "_" + opt_.db_name)).string();
  fs::remove_all(dir_);
  const fs::path res = fs::path(dir_) / "resources";
  fs::create_directories(res / "conf");
  const fs::path src = fs::path(XK_SOURCE_DIR) / "resources";
  for (const char* d : {"csv_cfg_a", "data", "game_data"}) fs::create_directory_symlink(src / d, res / d);
  for (const char* f : {"channel_cfg.yaml", "logic_config.yaml", "db_index_def.yaml"}) {
    fs::copy_file(src / "conf" / f, res / "conf" / f);
  }
  http_port_ = testsvc::FreeLoopbackPort();
  tcp_port_ = testsvc::FreeLoopbackPort();
  ws_port_ = testsvc::FreeLoopbackPort();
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
      {"TempDefaultServerGameWSAddr", "ws://127.0.0.1:9101/"},
      {"TempDefaultServerGameWSAddrBind", "0.0.0.0:9101"},
      {"TempDefaultServerGameIndex", "0"},
      {"TempDefaultServerConfigToken", "test-config-token"},
      {"PasswordHashIterations", "1000"},
  };
  for (const auto& [k, v] : opt_.login_yaml) y[k] = v;
  std::ofstream out(res / "conf" / "server_login.yaml");
  for (const auto& [k, v] : y) out << k << ": " << (v.empty() ? "\"\"" : v) << "\n";
}

LoginProcess::~LoginProcess() {
  child_.Stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string LoginProcess::Start(std::chrono::milliseconds wait) {
  child_ = testsvc::ChildProcess(
      {"/bin/sh", "-c", "cd '" + dir_ + "' && exec " + opt_.wrapper + " '" XK_LOGIN_PROGRAM "'"}, dir_ + "/stdout.log");
  const fs::path status = fs::path(dir_) / "launch_status" / "login";
  const auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    const std::string s = ReadFile(status);
    if (s == "fail") return s;
    // "success" is written before the modules listen.
    if (s == "success" && PortOpen(tcp_port_) && PortOpen(http_port_)) return s;
    if (!child_.Running()) return ReadFile(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

int LoginProcess::Stop() { return child_.Stop(10000); }

std::string LoginProcess::Log() const {
  return ReadFile(fs::path(dir_) / "log_info" / "login.log") + ReadFile(fs::path(dir_) / "stdout.log");
}

HttpReply PostJson(int port, const std::string& path, const std::string& body,
                   const std::optional<std::string>& token) {
  HttpReply r;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (token) headers = curl_slist_append(headers, ("token: " + *token).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return r;
}

LoginClient::LoginClient(int port) : c_(static_cast<uint16_t>(port)) {
  // The gate expects a front end's address first; from an untrusted peer it is ignored.
  c_.Send(ostrel::network::testing::Preamble("127.0.0.1:1"));
}

uint32_t LoginClient::Send(net_proto::CSMsg msg, std::optional<uint32_t> seq) {
  const uint32_t s = seq ? *seq : ++seq_;
  msg.mutable_head()->set_sequence(s);
  const std::string bytes = msg.SerializeAsString();
  auto frame = ostrel::network::EncodeClientFrame(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), false);
  c_.Send(ostrel::network::testing::Le32Record(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size())));
  return s;
}

std::optional<net_proto::CSMsg> LoginClient::Recv(std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Blocking asio reads ignore socket time-outs: wait for data first.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd pfd{c_.socket().native_handle(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    auto rec = c_.ReadRecord();
    if (!rec) return std::nullopt;
    ostrel::network::Bytes body;
    if (!ostrel::network::DecodeServerFrame(*rec, 1 << 20, body).empty()) return std::nullopt;
    net_proto::CSMsg m;
    if (!m.ParseFromArray(body.data(), static_cast<int>(body.size()))) return std::nullopt;
    if (m.body().has_msc_pong()) continue;
    return m;
  }
}

std::optional<net_proto::CSMsg> LoginClient::Call(net_proto::CSMsg msg) {
  Send(std::move(msg));
  return Recv();
}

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

}  // namespace login_test
