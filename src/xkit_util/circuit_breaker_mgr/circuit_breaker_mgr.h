// Named request limits: each connection gets, per limit, a fixed window of
// Count requests that starts with its first request and is refilled by the
// first request arriving more than PerMilliSec after the window began.
//
// Connections are keyed by their connection id, never by an object address
// that a later connection could reuse. Single-threaded: the owner (the
// game's logic thread) serialises every call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace circuit_breaker_mgr {

using ConnId = uint64_t;

struct FrequentItemSetting {
  std::string Name;
  int64_t PerMilliSec = 0;
  int Count = 0;
  int ErrorCode = 0;  // never 0
};

// A fatal record "errorCode == 0" when error_code is 0.
std::shared_ptr<const FrequentItemSetting> NewFrequentItemSetting(std::string name,
                                                                  int64_t per_milli_time,
                                                                  int count, int error_code);

struct FrequentItemInfo {
  std::string Name;
  int LeftCount = 0;
  int64_t LastResetTime = 0;
  // The setting the window was made from: a later redefinition of the limit
  // applies only to windows opened after it.
  std::shared_ptr<const FrequentItemSetting> Setting;

  bool CheckNeedReset(int64_t now) const { return Setting->PerMilliSec < now - LastResetTime; }
  void Reset(int64_t now) {
    LeftCount = Setting->Count;
    LastResetTime = now;
  }
};

struct RecordFrequentPerAgent {
  std::map<std::string, FrequentItemInfo, std::less<>> PakRecordMilliTime;
};

class FrequencyLimits {
 public:
  // Defines or replaces a limit; a replacement is warned about.
  void SetPakFrequencyLimit(std::string name, int64_t per_milli_second, int count,
                            int error_code);
  // 0 when the request may pass (also for an undefined name), else the code.
  int CheckPakFrequency(ConnId conn, std::string_view name, int64_t current_time);
  // Forget a closed connection's windows.
  void RemoveConnection(ConnId conn) { pak_record_map_.erase(conn); }
  bool HasConnection(ConnId conn) const { return pak_record_map_.contains(conn); }

 private:
  std::map<std::string, std::shared_ptr<const FrequentItemSetting>, std::less<>> limits_;
  std::unordered_map<ConnId, RecordFrequentPerAgent> pak_record_map_;
};

// The process-wide limits of the program.
FrequencyLimits& Default();
inline void SetPakFrequencyLimit(std::string name, int64_t per_milli_second, int count,
                                 int error_code) {
  Default().SetPakFrequencyLimit(std::move(name), per_milli_second, count, error_code);
}
inline int CheckPakFrequency(ConnId conn, std::string_view name, int64_t current_time) {
  return Default().CheckPakFrequency(conn, name, current_time);
}

}  // namespace circuit_breaker_mgr
