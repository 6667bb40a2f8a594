// One new player walks the whole road against a running area, as a real
// client would: "/version" on initial, which names the login server; sign-up
// and sign-in on login over WebSocket, server selection; the game server at
// the address the login server's list carries (decrypted with the area's
// passphrase); game sign-in, the initial cat and one dice roll.
//
//   road_client --initial 127.0.0.1:9000 --passphrase dev-secret-passphrase
//
// Each step prints one line; the first failure names the step and what came
// back, and the exit status is 1.
#include <openssl/evp.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cs_proto.pb.h"
#include "tests/game/game_client.h"

namespace {

using Case = net_proto::CSMsgBody::BodyOneofCase;
using gametest::GameClient;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void Step(const std::string& what) { std::cout << "road: " << what << std::endl; }

[[noreturn]] void Fail(const std::string& what) { throw Failure(what); }

struct HostPort {
  std::string host;
  unsigned short port = 0;
};

// "host:port", optionally inside "ws://host:port/...".
HostPort ParseAddress(std::string_view a) {
  if (auto p = a.find("://"); p != std::string_view::npos) a.remove_prefix(p + 3);
  a = a.substr(0, a.find('/'));
  const auto colon = a.rfind(':');
  if (colon == std::string_view::npos) Fail("no port in address \"" + std::string(a) + "\"");
  HostPort hp{std::string(a.substr(0, colon)), 0};
  try {
    const int port = std::stoi(std::string(a.substr(colon + 1)));
    if (port <= 0 || port > 65535) throw std::out_of_range("port");
    hp.port = static_cast<unsigned short>(port);
  } catch (const std::exception&) {
    Fail("bad port in address \"" + std::string(a) + "\"");
  }
  return hp;
}

std::string HttpGet(const HostPort& at, const std::string& target) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context ioc;
  beast::tcp_stream s(ioc);
  s.expires_after(std::chrono::seconds(10));
  boost::asio::ip::tcp::resolver r(ioc);
  s.connect(r.resolve(at.host, std::to_string(at.port)));
  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, at.host);
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  if (res.result() != http::status::ok) {
    Fail("GET " + target + " answered " + std::to_string(res.result_int()) + ": " + res.body());
  }
  return res.body();
}

std::string Base64Decode(const std::string& in) {
  std::vector<unsigned char> out(in.size() / 4 * 3 + 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  if (n < 0 || in.size() % 4 != 0) Fail("the server address is not base64");
  std::size_t len = static_cast<std::size_t>(n);
  for (auto it = in.rbegin(); it != in.rend() && *it == '='; ++it) --len;  // fill bytes
  return {reinterpret_cast<const char*>(out.data()), len};
}

// The inverse of "openssl enc -aes-256-cbc -md md5 -a" under a passphrase.
std::string DecryptAddress(const std::string& encoded, const std::string& passphrase) {
  const std::string raw = Base64Decode(encoded);
  if (raw.size() < 32 || raw.compare(0, 8, "Salted__") != 0) Fail("the server address is not salted");
  std::array<unsigned char, 32> key{};
  std::array<unsigned char, 16> iv{};
  if (EVP_BytesToKey(EVP_aes_256_cbc(), EVP_md5(), reinterpret_cast<const unsigned char*>(raw.data() + 8),
                     reinterpret_cast<const unsigned char*>(passphrase.data()),
                     static_cast<int>(passphrase.size()), 1, key.data(), iv.data()) != 32) {
    Fail("key derivation failed");
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  std::string out(raw.size(), '\0');
  int n1 = 0, n2 = 0;
  const auto* body = reinterpret_cast<const unsigned char*>(raw.data() + 16);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n1, body,
                        static_cast<int>(raw.size() - 16)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) != 1) {
    Fail("the server address does not decrypt with the passphrase");
  }
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

// A request and the message that answers it (pushes before it are skipped);
// a missing reply or a non-zero code ends the walk.
net_proto::CSMsg Call(GameClient& c, uint32_t& seq, const std::string& what, Case want,
                      const std::function<void(net_proto::CSMsgBody&)>& fill) {
  ++seq;
  if (!c.SendReq(seq, fill)) Fail(what + ": the request could not be sent");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    auto m = c.Read(std::chrono::seconds(10));
    if (!m) break;
    if (m->head().sequence() != seq) continue;  // a push
    if (m->head().error_code() != 0) {
      Fail(what + ": refused with code " + std::to_string(m->head().error_code()) + " " +
           m->head().msg());
    }
    if (m->body().body_oneof_case() != want) Fail(what + ": unexpected reply " + m->ShortDebugString());
    return *m;
  }
  Fail(what + ": no reply within 10 s" + (c.closed() ? " (the server closed the connection)" : ""));
}

struct Options {
  HostPort initial;
  std::string passphrase;
  std::string account = "road";  // at most 8 bytes
  std::string channel = "road";
  uint32_t initCat = 1100001;
};

void Walk(const Options& o) {
  const std::string password = "0cc175b9c0f1b6a831c399e269772661";  // a digest, as clients send
  const std::string imei = "road-imei";

  const auto version = nlohmann::json::parse(
      HttpGet(o.initial, "/version?v=1&ch=" + o.channel + "&iv=1&lang=en"));
  const auto& servers = version.at("serverList");
  if (!servers.is_array() || servers.empty()) Fail("/version lists no login server: " + version.dump());
  const int appVersion = version.at("appVersion").get<int>();
  const HostPort login = ParseAddress(servers.at(0).get<std::string>());
  Step("/version on initial: app version " + std::to_string(appVersion) + ", login at " +
       servers.at(0).get<std::string>());

  if (login.host != "127.0.0.1") Fail("this client only reaches loopback addresses: " + login.host);
  GameClient lc(login.port);
  if (!lc.connected()) Fail("no WebSocket connection to the login server");
  uint32_t lseq = 0;
  Call(lc, lseq, "registration", Case::kMscRegistByAccountRsp, [&](net_proto::CSMsgBody& b) {
    auto* r = b.mutable_mcs_regist_by_account_req();
    r->set_account(o.account);
    r->set_password_md5(password);
  });
  const auto in = Call(lc, lseq, "sign-in", Case::kMscLoginRsp, [&](net_proto::CSMsgBody& b) {
    auto* l = b.mutable_mcs_login_req();
    l->mutable_login_common_data()->set_channel_id(o.channel);
    l->mutable_login_common_data()->set_temp_client_app_version(appVersion);
    l->mutable_client_info()->set_imei(imei);
    l->set_login_type(net_proto::Account);
    l->mutable_login_by_account()->set_account(o.account);
    l->mutable_login_by_account()->set_password_md5(password);
  });
  const auto& list = in.body().msc_login_rsp();
  if (list.servers_size() == 0) Fail("sign-in lists no game server");
  const auto& server = list.servers(0);
  Step("sign-in on login: login uuid " + std::to_string(list.login_server_uuid()) + ", " +
       std::to_string(list.servers_size()) + " game server(s)");

  const auto sel = Call(lc, lseq, "selection", Case::kMscSelectServerRsp, [&](net_proto::CSMsgBody& b) {
    b.mutable_mcs_select_server_req()->set_server_id(server.id());
    b.mutable_mcs_select_server_req()->mutable_client_info()->set_imei(imei);
  });
  const auto& chosen = sel.body().msc_select_server_rsp();
  if (chosen.session().empty() || chosen.game_user_uuid() == 0) Fail("selection gave no session");
  const std::string gameAddr = DecryptAddress(server.wsaddress(), o.passphrase);
  Step("selection on login: server " + std::to_string(server.id()) + " at " + gameAddr + ", game uuid " +
       std::to_string(chosen.game_user_uuid()));

  const HostPort game = ParseAddress(gameAddr);
  if (game.host != "127.0.0.1") Fail("this client only reaches loopback addresses: " + game.host);
  GameClient gc(game.port);
  if (!gc.connected()) Fail("no WebSocket connection to the game server");
  uint32_t gseq = 0;
  Call(gc, gseq, "game sign-in", Case::kMscLoginGameServerRsp, [&](net_proto::CSMsgBody& b) {
    auto* r = b.mutable_mcs_login_game_server_req();
    r->set_login_server_uuid(list.login_server_uuid());
    r->set_game_user_uuid(chosen.game_user_uuid());
    r->set_session(chosen.session());
    r->set_temp_client_app_version(appVersion);
    r->mutable_client_info()->set_imei(imei);
  });
  std::optional<net_proto::CSMsg> end = gc.ReadUntil(Case::kMscInitPakEnd);
  if (!end) Fail("game sign-in: the initial state did not end");
  if (!end->body().msc_init_pak_end().is_first_login()) Fail("game sign-in: the player is not new");
  Step("game sign-in: a new player, initial state received");

  const auto cat = Call(gc, gseq, "initial cat", Case::kMscSelectInitCatRsp, [&](net_proto::CSMsgBody& b) {
    b.mutable_mcs_select_init_cat_req()->set_cat_id(o.initCat);
  });
  if (cat.body().msc_select_init_cat_rsp().selected_cat_uuid() == 0) Fail("initial cat: no cat uuid");
  Step("initial cat " + std::to_string(o.initCat) + ": uuid " +
       std::to_string(cat.body().msc_select_init_cat_rsp().selected_cat_uuid()));

  const auto roll = Call(gc, gseq, "dice roll", Case::kMscMapRollRsp,
                         [](net_proto::CSMsgBody& b) { b.mutable_mcs_map_roll_req(); });
  const auto& r = roll.body().msc_map_roll_rsp();
  if (r.num_list_size() == 0) Fail("dice roll: no dice in the reply");
  std::string nums;
  for (int n : r.num_list()) nums += (nums.empty() ? "" : "+") + std::to_string(n);
  Step("dice roll: " + nums + " to grid " + std::to_string(r.dest_index()));
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string initial;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--initial") initial = v;
    else if (k == "--passphrase") o.passphrase = v;
    else if (k == "--account") o.account = v;
    else if (k == "--init-cat") o.initCat = static_cast<uint32_t>(std::stoul(v));
    else {
      std::cerr << "road: unknown option " << k << "\n";
      return 2;
    }
  }
  if (initial.empty() || o.passphrase.empty() || argc % 2 == 0) {
    std::cerr << "usage: road_client --initial HOST:PORT --passphrase TEXT [--account NAME] [--init-cat ID]\n";
    return 2;
  }
  try {
    o.initial = ParseAddress(initial);
    Walk(o);
  } catch (const std::exception& e) {
    std::cerr << "road: FAILED: " << e.what() << std::endl;
    return 1;
  }
  Step("the whole road walked");
  return 0;
}
