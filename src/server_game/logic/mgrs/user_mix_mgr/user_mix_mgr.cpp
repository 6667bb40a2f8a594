/*
 * Plugs the manager into its slot and gives a player record a freshly built Mix part, replacing
 * one already there.
 */
#include "server_game/logic/mgrs/user_mix_mgr/user_mix_mgr.h"

#include "server_game/logic/mgrs/mgr_bridge/mgr_list.h"
#include "server_game/logic/struct_data/user_cache.h"

namespace game::mgrs {

void Plug_user_mix_mgr(Plugs& plugs) {
  plugs.AddMgr(Slot::UserMixMgr, "user_mix_mgr.UserMixMgr", &user_mix_mgr::Ins, &user_mix_mgr::Ins);
}

void user_mix_mgr::UserMixMgr::InitUser(UserData& rec) { rec.Mix.emplace(); }

}  // namespace game::mgrs
