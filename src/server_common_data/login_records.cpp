/*
 * Answers the login address checks by scanning record lists, and copies white lists and
 * announcement texts to and from their protobuf messages field by field. The free functions accept
 * a null list, for which they warn and fall back to refusal or an empty message; otherwise they
 * hand over to the member of the same name. Device records get their bounded list of online days
 * here too.
 */
#include "server_common_data/login_records.h"

#include <algorithm>

#include "cs_struct.pb.h"
#include "server_kit/xlog.h"

namespace common_struct_data {

// An empty list refuses every address, since any_of over nothing is false.
bool StcLoginWhiteListInfo::CanPass(std::string_view ip) const {
  return std::any_of(ItemList.begin(), ItemList.end(),
                     [ip](const auto& item) { return item.Ip == ip; });
}

net_proto::StcLoginWhiteListInfo StcLoginWhiteListInfo::ToRpcProtoBuf() const {
  net_proto::StcLoginWhiteListInfo out;
  for (const auto& item : ItemList) {
    auto* w = out.add_item_list();
    w->set_ip(item.Ip);
    w->set_desc(item.Desc);
  }
  return out;
}

StcLoginWhiteListInfo StcLoginWhiteListInfo::FromRpcProtoBuf(
    const net_proto::StcLoginWhiteListInfo& wire) {
  StcLoginWhiteListInfo out;
  out.ItemList.reserve(static_cast<size_t>(wire.item_list_size()));
  for (const auto& w : wire.item_list()) out.ItemList.push_back({w.ip(), w.desc()});
  return out;
}

bool CanPass(const StcLoginWhiteListInfo* list, std::string_view ip) {
  if (list == nullptr) {
    xlog::Warn("StcLoginWhiteListInfo is null");
    return false;
  }
  return list->CanPass(ip);
}

net_proto::StcLoginWhiteListInfo ToRpcProtoBuf(const StcLoginWhiteListInfo* list) {
  if (list == nullptr) {
    xlog::Warn("StcLoginWhiteListInfo is null");
    return {};
  }
  return list->ToRpcProtoBuf();
}

bool StcLoginBlackListInfo::CanPass(std::string_view ip) const {
  return std::any_of(ItemList.begin(), ItemList.end(),
                     [ip](const auto& item) { return item.Ip == ip; });
}

void CollectionImeiRecordInfo::SetLastOnlineTime(int64_t currentTime, int64_t dayZeroMs) {
  if (std::find(OnlineDayRecord.begin(), OnlineDayRecord.end(), dayZeroMs) !=
      OnlineDayRecord.end()) {
    return;
  }
  // Nothing is sorted, so newest first holds only while days arrive in order. With 90 days stored
  // the insert makes 91 and the resize drops the last, the oldest.
  OnlineDayRecord.insert(OnlineDayRecord.begin(), dayZeroMs);
  if (OnlineDayRecord.size() > kMaxOnlineDays) OnlineDayRecord.resize(kMaxOnlineDays);
  LastUpdateTime = currentTime;
}

BackgroundShowMessage BackgroundShowMessage::ParseFromProtoBuf(
    const net_proto::BackgroundShowMessage& wire) {
  // Filled by position, so this order must follow the field declarations; two swapped strings
  // would still compile.
  return {wire.language_type(), wire.title(), wire.sub_title(), wire.content(), wire.sign()};
}

net_proto::BackgroundShowMessage BackgroundShowMessage::ToProtoBufData() const {
  net_proto::BackgroundShowMessage out;
  out.set_language_type(LanguageType);
  out.set_title(Title);
  out.set_sub_title(SubTitle);
  out.set_content(Content);
  out.set_sign(Sign);
  return out;
}

}  // namespace common_struct_data
