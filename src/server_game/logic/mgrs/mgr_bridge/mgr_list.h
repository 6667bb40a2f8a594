// The manager lists in their fixed order, and the plug-in point through which
// each manager folder takes its slot and adds its handlers.
//
// A manager folder defines `void Plug_<folder>(Plugs&)` (see the program's
// CMakeLists.txt); PlugAll calls every one of them once, on the main thread,
// during the logic module's start. Every pass over a list keeps slot order.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server_game/logic/mgrs/mgr_bridge/mgr.h"

namespace cross_server_msg_sender {
class CrossServerMsgSender;
}

namespace game {
class HandlerTable;
}

namespace game::mgrs {

// Positions in BaseMgrList (1-based); the player managers keep the same
// relative order in UserMgrList.
enum class Slot : int {
  GlobalMgr = 1,
  ActionLogMgr,
  UserBasicMgr,
  UserItemMgr,
  UserCatMgr,
  UserMixMgr,
  UserRecordMgr,
  UserMapMgr,
  ShopPayMgr,
  UserTaskMgr,
};
inline constexpr int kSlotCount = 10;

struct BaseMgrItem {
  Slot slot;
  std::string name;  // shown in logs ("%s OnDestroy", "system: %v")
  IMgr* mgr;
};
struct UserMgrItem {
  Slot slot;
  std::string name;
  IUserMgr* mgr;
};

using ClientHandlerRegistrar = std::function<void(HandlerTable&)>;
using InnerHandlerRegistrar = std::function<void(cross_server_msg_sender::CrossServerMsgSender&)>;

class Plugs {
 public:
  // A slot taken twice is a programming error (std::logic_error).
  void AddMgr(Slot slot, std::string name, IMgr* base, IUserMgr* user);
  // Run after the core client handlers, in plug order.
  void AddClientHandlers(ClientHandlerRegistrar r) { client_.push_back(std::move(r)); }
  // Run when the cross-server sender is made.
  void AddInnerHandlers(InnerHandlerRegistrar r) { inner_.push_back(std::move(r)); }

  std::vector<BaseMgrItem> BaseMgrList() const;
  std::vector<UserMgrItem> UserMgrList() const;
  const std::vector<ClientHandlerRegistrar>& ClientRegistrars() const { return client_; }
  const std::vector<InnerHandlerRegistrar>& InnerRegistrars() const { return inner_; }

 private:
  struct Entry {
    std::string name;
    IMgr* base = nullptr;
    IUserMgr* user = nullptr;
  };
  std::array<Entry, kSlotCount> slots_{};
  std::vector<ClientHandlerRegistrar> client_;
  std::vector<InnerHandlerRegistrar> inner_;
};

// Generated from the manager folders (see the program's CMakeLists.txt).
void PlugAll(Plugs& plugs);

// The lists the logic module built at start; read-only afterwards, logic
// thread only.
struct MgrLists {
  std::vector<BaseMgrItem> BaseMgrList;
  std::vector<UserMgrItem> UserMgrList;
};
MgrLists& Lists();

}  // namespace game::mgrs
