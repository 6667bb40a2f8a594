/*
 * Keeps managers in a fixed array by slot and hands them out as lists. The array is walked from
 * the front, so a list follows slot order whatever order the folders plugged in.
 */
#include "server_game/logic/mgrs/mgr_bridge/mgr_list.h"

#include <stdexcept>

namespace game::mgrs {

void Plugs::AddMgr(Slot slot, std::string name, IMgr* base, IUserMgr* user) {
  // Slots count from 1 and the array from 0: UserCatMgr is 5 and lands at index 4.
  const int i = static_cast<int>(slot) - 1;
  if (i < 0 || i >= kSlotCount) throw std::logic_error("manager slot out of range: " + name);
  if (slots_[i].base || slots_[i].user) {
    throw std::logic_error("manager slot taken twice: " + slots_[i].name + " and " + name);
  }
  slots_[i] = Entry{std::move(name), base, user};
}

std::vector<BaseMgrItem> Plugs::BaseMgrList() const {
  std::vector<BaseMgrItem> out;
  for (int i = 0; i < kSlotCount; ++i) {
    if (slots_[i].base) out.push_back({static_cast<Slot>(i + 1), slots_[i].name, slots_[i].base});
  }
  return out;
}

std::vector<UserMgrItem> Plugs::UserMgrList() const {
  std::vector<UserMgrItem> out;
  for (int i = 0; i < kSlotCount; ++i) {
    if (slots_[i].user) out.push_back({static_cast<Slot>(i + 1), slots_[i].name, slots_[i].user});
  }
  return out;
}

MgrLists& Lists() {
  static MgrLists lists;
  return lists;
}

}  // namespace game::mgrs
