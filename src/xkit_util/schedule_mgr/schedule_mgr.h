// Repeating callbacks run from a logic module's loop tick on the game
// clock. Several missed periods collapse into one run; a clock stepping
// back delays none by more than its period; a slow run is logged with the
// per-run message counters. One manager per logic thread, no lock.
#pragma once

#include <cstdint>
#include <any>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <vector>

#include "server_kit/xlog.h"

namespace schedule_mgr {

class ScheduleMgr;

// What a run needs from the process: by default the game clock, the
// development switch and the time since the process started.
struct ScheduleEnv {
  std::function<int64_t()> now_ms;              // clock used to time a run
  std::function<bool()> is_dev;
  std::function<int64_t()> running_seconds;     // since process start
  std::function<std::string(int64_t)> format_ms;  // date and time with ms
  std::function<void(xlog::Level, const std::string&)> log;
  static ScheduleEnv Default();
};

class ScheduleItem {
 public:
  using Callback = std::function<void(int64_t)>;

  void Update(int64_t now);
  void DoCallback(int64_t since_last_ms);
  void RemoveFromSchedule();
  bool IsValid() const { return is_valid_; }
  const std::string& FuncInfo() const { return func_info_; }

 private:
  friend class ScheduleMgr;
  ScheduleItem(ScheduleMgr* mgr, Callback cb, int64_t interval, int64_t delay, int32_t repeat,
               std::string func_info)
      : mgr_(mgr),
        callback_(std::move(cb)),
        interval_(interval),
        delay_(delay),
        repeat_count_(repeat),
        func_info_(std::move(func_info)) {}

  ScheduleMgr* mgr_;
  Callback callback_;
  int64_t interval_;  // -1: every tick whose clock moved
  int64_t delay_;
  int32_t repeat_count_;  // 0: forever
  int32_t current_repeat_count_ = 0;
  bool is_valid_ = true;
  bool is_start_called_ = false;
  int64_t start_at_ = 0;
  int64_t last_call_ = 0;
  int64_t last_now_ = 0;  // the clock at the previous pass
  int64_t n_ = 0;
  std::string func_info_;
};

class ScheduleMgr {
 public:
  explicit ScheduleMgr(ScheduleEnv env = ScheduleEnv::Default());

  // Repeats forever. An interval of 0 (or below -1) is refused with an
  // error log and gives none: it would run on every tick by accident.
  ScheduleItem* AddSchedule(ScheduleItem::Callback cb, int64_t interval, int64_t delay,
                            std::source_location loc = std::source_location::current());
  ScheduleItem* AddScheduleRepeat(ScheduleItem::Callback cb, int64_t interval, int64_t delay,
                                  int32_t repeat_count,
                                  std::source_location loc = std::source_location::current());

  // One pass at the current game-clock milliseconds.
  void Update(int64_t now_ms);
  std::size_t Size() const { return list_.size(); }

 private:
  friend class ScheduleItem;
  ScheduleEnv env_;
  bool need_check_remove_ = false;
  std::vector<std::unique_ptr<ScheduleItem>> list_;
};

// Callbacks by trigger id; filled at start, only grows.
class TriggerMgr {
 public:
  using Callback = std::function<void(const std::vector<std::any>&)>;
  struct TriggerItem {
    Callback callback;
  };
  TriggerItem& AddTrigger(int64_t id, Callback cb);
  const std::vector<std::unique_ptr<TriggerItem>>* Find(int64_t id) const;

 private:
  std::vector<std::pair<int64_t, std::vector<std::unique_ptr<TriggerItem>>>> map_;
};

}  // namespace schedule_mgr
