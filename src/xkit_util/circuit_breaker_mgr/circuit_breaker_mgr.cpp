/*
 * Counts requests per connection and limit name. SetPakFrequencyLimit stores a setting under its
 * name; CheckPakFrequency finds it, gets or creates the connection's window, refills that when its
 * time is over and takes one request off. The free functions in the header share the one instance
 * that Default returns.
 */
#include "xkit_util/circuit_breaker_mgr/circuit_breaker_mgr.h"

#include "server_kit/xlog.h"

namespace circuit_breaker_mgr {

std::shared_ptr<const FrequentItemSetting> NewFrequentItemSetting(std::string name,
                                                                  int64_t per_milli_time,
                                                                  int count, int error_code) {
  if (error_code == 0) xlog::Fatal("errorCode == 0");
  return std::make_shared<const FrequentItemSetting>(
      FrequentItemSetting{std::move(name), per_milli_time, count, error_code});
}

void FrequencyLimits::SetPakFrequencyLimit(std::string name, int64_t per_milli_second, int count,
                                           int error_code) {
  if (limits_.contains(name)) xlog::Warn("pak frequency limit exist " + name, 0, "[SetPakFrequencyLimit]");
  // The name is copied here because it is still needed as the key below.
  auto setting = NewFrequentItemSetting(name, per_milli_second, count, error_code);
  limits_[std::move(name)] = std::move(setting);
}

int FrequencyLimits::CheckPakFrequency(ConnId conn, std::string_view name, int64_t now) {
  auto lim = limits_.find(name);
  // Leaving before the record map is touched means that an undefined name creates no entry for the
  // connection.
  if (lim == limits_.end()) return 0;
  auto& per_agent = pak_record_map_[conn].PakRecordMilliTime;
  auto it = per_agent.find(name);
  if (it == per_agent.end()) {
    // With a last reset time of 0, any now above PerMilliSec makes the check below open the window
    // at this request.
    FrequentItemInfo info{std::string(name), lim->second->Count, 0, lim->second};
    it = per_agent.emplace(std::string(name), std::move(info)).first;
  }
  auto& info = it->second;
  if (info.CheckNeedReset(now)) info.Reset(now);
  // With a Count of 2 the value goes 1, 0, -1, so two requests pass and the third gets the code.
  // Refused requests are counted too but do not move the window's start.
  --info.LeftCount;
  return info.LeftCount < 0 ? info.Setting->ErrorCode : 0;
}

FrequencyLimits& Default() {
  static FrequencyLimits limits;
  return limits;
}

}  // namespace circuit_breaker_mgr
