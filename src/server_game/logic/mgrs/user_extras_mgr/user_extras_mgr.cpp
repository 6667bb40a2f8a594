/*
 * Answers account requests of a signed-in player and carries wallet bindings through to the login
 * server. The handlers work on the online user's record and reply at once, while a binding goes
 * through three stages. CSBindWalletReq refuses what it can without a database, a worker looks the
 * address up, and FinishBind checks again on the logic thread before it writes the record. The
 * notice to login is then queued, and login's answer clears WalletBindPending. The stages share
 * the hooks in Svc(), which Plug_user_extras_mgr has to fill before the first binding is handled.
 */
#include "server_game/logic/mgrs/user_extras_mgr/user_extras_mgr.h"

#include <bson/bson.h>
#include <fmt/format.h>

#include <memory>

#include "cfg/cfg_enum.h"
#include "cfg/error_code.h"
#include "inner_proto.pb.h"
#include "ostrel/skeleton.h"
#include "server_common_data/line_util.h"
#include "server_common_data/reward_util.h"
#include "server_game/logic/mgrs/global/global_mgr.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr_bridge.h"
#include "server_game/logic/mgrs/mgr_bridge/mgr_list.h"
#include "server_game/logic/mgrs/trigger_support/trigger_support.h"
#include "server_game/logic/mgrs/user_basic_mgr/user_basic_mgr.h"
#include "server_game/logic/mgrs/user_item_mgr/user_item_mgr.h"
#include "server_game/logic/struct_data/user_cache.h"
#include "server_game/msg_mgr/game_context.h"
#include "server_game/msg_mgr/handler_table.h"
#include "server_game/msg_mgr/msg_sender.h"
#include "server_kit/log_limit.h"
#include "server_kit/xlog.h"
#include "xkit_util/chain_util/chain_util.h"
#include "xkit_util/cross_server_msg_sender/cross_server_msg_sender.h"
#include "xkit_util/db_mgr/db_mgr.h"
#include "xkit_util/log_redact/log_redact.h"

namespace game::mgrs {
namespace {

using namespace user_extras_mgr;

// Index of the login server that receives the binding notices, given to the queue together with
// each message.
constexpr int32_t kNoticeLoginIdx = 1;

void RegisterHandlers(HandlerTable& t) {
  t.RegisterUser<net_proto::CSGetNonceReq>(HandleGetNonce);
  t.RegisterUser<net_proto::CSBindWalletReq>(user_extras_mgr::CSBindWalletReq);
  t.RegisterUser<net_proto::CSBookReq>(user_extras_mgr::CSBookReq);
  t.RegisterUser<net_proto::CSGetBookInfoReq>(user_extras_mgr::CSGetBookInfoReq);
  t.RegisterUser<net_proto::CSGetLineDiscountRewardReq>(user_extras_mgr::CSGetLineDiscountRewardReq);
  t.RegisterUser<net_proto::CSSetCustomDataReq>(user_extras_mgr::CSSetCustomDataReq);
}

}  // namespace

namespace {

constexpr std::string_view kWalletBinding = "wallet binding";

// Login has stored the binding, or refused it for good: the record stops
// asking for it to be sent.
void BindingSettled(uint64_t gameUuid) {
  // The answer brings a uuid and no record, so the record is fetched here. An error and an empty
  // value are treated alike, because neither leaves anything to clear.
  auto r = struct_data::GetUserDataByUuid(gameUuid);
  if (!r.ok() || !r.value) {
    // Still marked: sent once more after a start, and login answers it as stored.
    xlog::Warn("wallet binding answered, its player record not found to clear the mark", gameUuid, r.error);
    return;
  }
  // No save is forced here, unlike in FinishBind. If the process stops before the record is next
  // saved, the stored mark is still set and the price is one repeated notice.
  r.value->WalletBindPending = false;
}

}  // namespace

// Fills loginAccountHolds and runInBackground just when they are empty, so hooks set earlier stay
// in place. notifyLoginOfBinding is assigned whenever the inner-handler callback runs, as it needs
// the queue made there; until then FinishBind skips the notice and SendStoredBindings returns 0.
void Plug_user_extras_mgr(Plugs& plugs) {
  auto& svc = Svc();
  if (!svc.loginAccountHolds) svc.loginAccountHolds = db_mgr::IsAddressExistInLoginUserDB;
  if (!svc.runInBackground) {
    svc.runInBackground = [](std::function<void()> job, std::function<void()> done) {
      bridge::Skeleton->Go(std::move(job), std::move(done));
    };
  }
  plugs.AddClientHandlers(RegisterHandlers);
  plugs.AddInnerHandlers([](cross_server_msg_sender::CrossServerMsgSender& sender) {
    // A binding login never stores would later sign the wallet in as a new
    // account: sent until login answers that it is settled.
    auto& q = sender.AddUntilAnswered({.what = std::string(kWalletBinding),
                                       .target_type = inner_proto::LoginServer,
                                       .cap = kMaxUnansweredBindings,
                                       .target_listed = nullptr,
                                       .settled = [](uint64_t gameUuid,
                                                     const cross_server_msg_sender::InnerMsg&) {
                                         BindingSettled(gameUuid);
                                       }});
    // The hook keeps a pointer to the queue that AddUntilAnswered returned by reference, so that
    // queue has to live as long as the hook can be called.
    Svc().notifyLoginOfBinding = [q = &q](uint64_t gameUuid, uint64_t loginUuid, const std::string& line,
                                          const std::string& address) {
      inner_proto::InnerMsgBody body;
      auto* n = body.mutable_on_line_user_bind_wallet();
      n->set_login_uuid(loginUuid);
      n->set_line_account(line);
      n->set_wallet_address(address);
      // Login gets its own uuid in the body. The game uuid goes to the queue, since the settled
      // callback needs that one to find the player record.
      q->Send(gameUuid, kNoticeLoginIdx, std::move(body));
    };
  });
}

namespace user_extras_mgr {
namespace {

// Client texts go into log lines with control characters written out, so a
// request cannot forge or split lines.
std::string LogSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The loop variable is unsigned on purpose: as a signed char, a UTF-8 byte such as 0xE5 would be
  // negative, pass the test for less than 0x20 and be escaped. A line feed between a and b comes
  // out as a\x0ab, while bytes from 0x80 up stay as they are.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The sequence is a parameter and not read from the user, because FinishBind replies when
// user.CurrentOptSequence may already belong to a later request.
template <typename Fill>
void Reply(User& user, uint32_t seq, Fill fill) {
  auto msg = CreateMsg(0, seq);
  fill(*msg->mutable_body());
  SendMsg(user.Agent, *msg);
}

// The refusals of a binding that need no database: already bound, or the
// address is held by another player of this server. 0 when neither.
int32_t CheckBindable(const UserData& rec, const std::string& address) {
  // Tested before the address, so a bound player who sends the same address again gets E_1079 and
  // not E_1078.
  if (!rec.WalletAddress.empty()) {
    xlog::WarnF("user already bind wallet {} , GameUuid: {}", rec.WalletAddress, rec.GameUUID);
    return cfg::E_1079;
  }
  // Any hit refuses, without comparing uuids: a player bound through FinishBind has a non-empty
  // WalletAddress and has already left in the branch above.
  if (auto found = struct_data::FindUuidByAddress(address)) {
    xlog::DErrorF("CSBindWalletReq error , address already bind {} , FoundGameUuid: {}  CurrentGameUuid: {}",
                  LogSafe(address), *found, rec.GameUUID);
    return cfg::E_1078;
  }
  return 0;
}

// What FinishBind needs, copied out of the user and the request so that nothing refers to them
// while the look-up runs. The agent also serves as the identity of the connection that asked.
struct BindRequest {
  uint64_t gameUuid = 0;
  AgentPtr agent;
  uint32_t seq = 0;
  std::string address, nonce, signature;
};

// The rest of a binding, on the logic thread, once the login accounts were
// looked up. The player may have gone, or bound meanwhile: check again.
void FinishBind(const BindRequest& req, const xkit::Result<bool>& held) {
  auto user = struct_data::GetUserOnline(req.gameUuid);
  // The same uuid with another agent is a new connection, for which the old sequence number means
  // nothing, so the request is dropped without an answer.
  if (!user || user->Agent != req.agent || !user->MyUserData) {
    xlog::Info("CSBindWalletReq dropped, the player left", req.gameUuid);
    return;
  }
  UserData& rec = *user->MyUserData;
  auto refuse = [&](int32_t code) { SendErrorMsg(req.seq, req.agent, code); };
  // Two requests for one address can both pass the first check while neither is stored. The
  // completion that runs first writes the address, and this call then refuses the second.
  if (int32_t code = CheckBindable(rec, req.address); code != 0) return refuse(code);
  // Has to come before held.value is read: after a failed look-up the value says nothing about who
  // holds the address.
  if (!held.ok()) {
    xlog::ErrorF("CSBindWalletReq error , login account look-up failed {},  CurrentGameUuid: {}, err: {}",
                 LogSafe(req.address), rec.GameUUID, held.error);
    return refuse(cfg::E_500);
  }
  if (held.value) {
    xlog::DErrorF("CSBindWalletReq error , address already bind {},  CurrentGameUuid: {}",
                  LogSafe(req.address), rec.GameUUID);
    return refuse(cfg::E_1078);
  }
  // GetNonce gives an empty text once the nonce has expired, so a missing Mix, a missing nonce and
  // an expired one all end up as empty. The test for empty below keeps an empty nonce in the
  // request from counting as a match.
  const std::string stored = rec.Mix ? rec.Mix->GetNonce() : std::string();
  if (stored.empty() || stored != req.nonce) {
    if (!req.nonce.empty()) {
      xlog::WarnLimitedF("Nonce not match address:{}   {} => {}", req.address,
                         log_redact::CutLogText(LogSafe(req.nonce)), LogSafe(stored));
    } else {
      xlog::Warn(" nonce not found");
    }
    return refuse(cfg::E_1012);
  }
  // An empty result means the signature fits the address; a non-empty one is treated as a failure.
  if (!chain_util::CheckAuthForEtherJS(req.address, stored, req.signature).empty()) {
    xlog::Warn("loginByWallet error: Authenticate failed");
    return refuse(cfg::E_1012);
  }

  // No refusal follows from here on. Address and mark are both written before ForceSaveCacheData,
  // so that one save holds the two together.
  rec.WalletAddress = req.address;
  // Saved with the binding: until login answers, a start sends it again.
  rec.WalletBindPending = true;
  // From this point CheckBindable finds the address for other players, including those whose
  // look-ups are still running.
  struct_data::AddAddressToUuidMap(req.address, rec.GameUUID);
  struct_data::ForceSaveCacheData(rec.GameUUID);
  trigger_support::TriggerOnWalletBind(rec);
  Reply(*user, req.seq, [](auto& b) { b.mutable_msc_bind_wallet_rsp(); });
  // Counted as the start-up pass counts: bindings of LINE players.
  if (!rec.LineAccount.empty()) ++user_basic_mgr::TotalBindWalletCount;
  // Without the hook the binding still stands, and the mark set above leaves it to
  // SendStoredBindings.
  if (Svc().notifyLoginOfBinding) {
    Svc().notifyLoginOfBinding(rec.GameUUID, rec.LoginUUID, rec.LineAccount, req.address);
  }
  xlog::InfoF("CSBindWalletReq bound {} GameUuid: {}", req.address, rec.GameUUID);
}

}  // namespace

// The hooks sit in a function static that is built on first use, and callers replace them through
// the reference. CSBindWalletReq copies the look-up hook into its job, so the worker thread does
// not read this object.
Services& Svc() {
  static Services s;
  return s;
}

// Sending does not clear the mark; BindingSettled does that when the answer arrives. A second call
// before then sends the same bindings again and counts them again. A uuid whose record is not in
// the cache is skipped.
size_t SendStoredBindings(const std::vector<uint64_t>& uuids) {
  if (!Svc().notifyLoginOfBinding) return 0;
  size_t sent = 0;
  for (uint64_t uuid : uuids) {
    auto rec = struct_data::GetUserDataFromCache(uuid, false);
    if (!rec || !rec->WalletBindPending || rec->WalletAddress.empty()) continue;
    Svc().notifyLoginOfBinding(rec->GameUUID, rec->LoginUUID, rec->LineAccount, rec->WalletAddress);
    ++sent;
  }
  if (sent > 0) xlog::Info("stored wallet bindings sent again:", sent);
  return sent;
}

// The test for empty has to stay first, because front() on an empty view is undefined. The $
// matters at the start alone, and dots are accepted, so "a$" and "a.b" both pass.
bool IsStorableCustomKey(std::string_view key) {
  return !key.empty() && key.front() != '$' &&
         bson_utf8_validate(key.data(), key.size(), /*allow_null=*/false);
}

// Adds up the current values on each call, so a handler has to raise its own counter before it
// replies. With 10 real, 1000 fake and 3 bindings the answer is 1013.
int64_t BookCount() {
  const auto& g = global_mgr::Ins.GlobalInfo;
  return g.BookUserCount + g.BookUserCountFake + user_basic_mgr::TotalBindWalletCount;
}

bool HandleGetNonce(User& user, const net_proto::CSGetNonceReq& req) {
  const uint32_t seq = user.CurrentOptSequence;
  if (!chain_util::IsValidAddress(req.wallet_addr())) {
    xlog::WarnLimitedF("HandleGetNonce address not valid {} {}", log_redact::CutLogText(LogSafe(req.wallet_addr())),
                       user.GameUUID);
    SendErrorMsg(seq, user.Agent, cfg::E_1007);
    return false;
  }
  UserData& rec = *user.MyUserData;
  auto& mix = rec.Mix ? *rec.Mix : rec.Mix.emplace();
  // Empty both when no nonce was stored and when it has expired. A valid one is handed out again,
  // so asking twice does not spoil a signature made over the first answer.
  std::string nonce = mix.GetNonce();
  if (nonce.empty()) nonce = line_util::CreateNonce(kNonceUsageBindWallet);
  // Called for a reused text as well: it moves the expiry forward and records the address of this
  // request in place of the earlier one.
  mix.SetNonce(nonce, req.wallet_addr());
  Reply(user, seq, [&](auto& b) { b.mutable_msc_get_nonce_rsp()->set_nonce(nonce); });
  return true;
}

bool CSBindWalletReq(User& user, const net_proto::CSBindWalletReq& req) {
  BindRequest br{user.GameUUID, user.Agent, user.CurrentOptSequence, req.walletaddress(), req.nonce(),
                 req.signature()};
  // Spares the look-up when the refusal is already certain. Passing here promises nothing, as
  // FinishBind asks the same questions again.
  if (int32_t code = CheckBindable(*user.MyUserData, br.address); code != 0) {
    SendErrorMsg(br.seq, br.agent, code);
    return false;
  }
  // Before any look-up: "" would match every login account without a wallet.
  if (!chain_util::IsValidAddress(br.address)) {
    xlog::WarnLimitedF("CSBindWalletReq error: address not valid {}",
                       log_redact::CutLogText(LogSafe(br.address)));
    SendErrorMsg(br.seq, br.agent, cfg::E_1007);
    return false;
  }
  // Shared by the job, which writes it on the worker, and the completion, which reads it
  // afterwards. This relies on runInBackground starting done after job has ended.
  auto held = std::make_shared<xkit::Result<bool>>();
  // Address and hook are copied into the job, because br is moved into the completion in the next
  // statement.
  auto lookupJob = [held, address = br.address, lookup = Svc().loginAccountHolds] {
    *held = lookup(address);
  };
  Svc().runInBackground(std::move(lookupJob), [held, br = std::move(br)] { FinishBind(br, *held); });
  return false;
}

bool CSBookReq(User& user, const net_proto::CSBookReq&) {
  const uint32_t seq = user.CurrentOptSequence;
  UserData& rec = *user.MyUserData;
  auto& basic = rec.Basic ? *rec.Basic : rec.Basic.emplace();
  if (basic.Booked) {
    xlog::Warn("CSBookReq already booked", rec.GameUUID);
    SendWarningMsg(seq, user.Agent, cfg::E_1090);
    return false;
  }
  // Flag and counter change together and ahead of the reply, so the count sent back already
  // includes this reservation.
  basic.Booked = true;
  ++global_mgr::Ins.GlobalInfo.BookUserCount;
  Reply(user, seq, [](auto& b) { b.mutable_msc_book_rsp()->set_count(BookCount()); });
  return true;
}

bool CSGetBookInfoReq(User& user, const net_proto::CSGetBookInfoReq&) {
  Reply(user, user.CurrentOptSequence,
        [](auto& b) { b.mutable_msc_get_book_info_rsp()->set_count(BookCount()); });
  return true;
}

bool CSGetLineDiscountRewardReq(User& user, const net_proto::CSGetLineDiscountRewardReq&) {
  const uint32_t seq = user.CurrentOptSequence;
  UserData& rec = *user.MyUserData;
  auto& basic = rec.Basic ? *rec.Basic : rec.Basic.emplace();
  if (basic.IsLineDiscountRewardGot) {
    xlog::Warn("CSGetLineDiscountRewardReq already got", rec.GameUUID);
    SendWarningMsg(seq, user.Agent, cfg::E_1111);
    return false;
  }
  // Set before the grant, so whatever runs inside AddItemPairList finds the reward already taken.
  basic.IsLineDiscountRewardGot = true;
  const common_struct_data::Pair grant{ItemID_Diamond, kLineDiscountDiamonds};
  user_item_mgr::Ins.AddItemPairList(rec, cfg::FromType_LineDiscountReward, std::span(&grant, 1),
                                     Ctx().nowMs(), true);
  // For display only: the diamonds were credited by AddItemPairList above, and this message tells
  // the client what to show.
  net_proto::Reward shown;
  reward_util::AddAnyToRewardWithCheckRepeat(shown, net_proto::Item, grant.First, grant.Second, 0);
  Reply(user, seq, [&](auto& b) {
    *b.mutable_msc_get_line_discount_reward_rsp()->mutable_display_reward() = std::move(shown);
  });
  return true;
}

bool CSSetCustomDataReq(User& user, const net_proto::CSSetCustomDataReq& req) {
  const uint32_t seq = user.CurrentOptSequence;
  UserData& rec = *user.MyUserData;
  const std::string& key = req.key();
  const std::string& value = req.value();
  // Sizes are bytes, not characters, and the limits are inclusive: a key of 128 bytes passes and
  // one of 129 does not, while "名前" counts as 6.
  if (key.size() > kCustomKeyMaxBytes || value.size() > kCustomValueMaxBytes) {
    xlog::Warn("CSSetCustomDataReq too long, key bytes:", key.size(), "value bytes:", value.size(),
               rec.GameUUID);
    SendErrorMsg(seq, user.Agent, cfg::E_550);
    return false;
  }
  // Removing needs no check: a key already stored was storable.
  if (!value.empty() && !IsStorableCustomKey(key)) {
    xlog::Warn("CSSetCustomDataReq key not storable", LogSafe(key), rec.GameUUID);
    SendErrorMsg(seq, user.Agent, cfg::E_550);
    return false;
  }
  auto& record = rec.Record ? *rec.Record : rec.Record.emplace();
  auto& map = record.CustomMap ? *record.CustomMap : record.CustomMap.emplace();
  // An empty value is the request to remove. Erasing a key that is not there changes nothing and
  // is still answered as a success.
  if (value.empty()) {
    map.erase(key);
  } else if (auto it = map.find(key); it != map.end()) {
    // Overwriting is settled before the size is tested, so a full map of 200 entries still accepts
    // new values for the keys it has.
    it->second = value;
  } else if (map.size() >= kCustomMapMaxEntries) {
    xlog::Warn("custom map size is too large:", map.size(), rec.GameUUID);
    SendErrorMsg(seq, user.Agent, cfg::E_550);
    return false;
  } else {
    map.emplace(key, value);
  }
  Reply(user, seq, [](auto& b) { b.mutable_msc_set_custom_data_rsp(); });
  return true;
}

}  // namespace user_extras_mgr
}  // namespace game::mgrs
