/*
 * Turns a loop's regular Update calls into callback runs. ScheduleMgr::Update hands the time to
 * each valid entry, ScheduleItem::Update decides whether a period has ended, and DoCallback runs,
 * counts and times the callback. A finished entry only marks itself and raises the manager's flag;
 * the pass erases it after its loop. TriggerMgr is separate and just stores callbacks by id.
 */
#include "xkit_util/schedule_mgr/schedule_mgr.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "server_kit/env.h"
#include "server_kit/time_util.h"
#include "server_kit/xlog.h"
#include "xkit_util/pprof_context/pprof_context.h"
#include "xkit_util/tool/tool.h"
#include "xkit_util/xkit/value_util.h"

namespace schedule_mgr {
ScheduleEnv ScheduleEnv::Default() {
  ScheduleEnv e;
  e.now_ms = [] { return time_util::Now(); };
  e.is_dev = [] { return env::IsDev(); };
  e.running_seconds = [] { return tool::GetRunningTimeSecond(); };
  e.format_ms = [](int64_t ms) { return time_util::GetYMD_HMSsss(ms); };
  e.log = [](xlog::Level l, const std::string& text) {
    xlog::Write(l, text, std::source_location::current());
  };
  return e;
}

void ScheduleItem::Update(int64_t now) {
  if (!is_start_called_) {
    is_start_called_ = true;
    start_at_ = now;
    last_call_ = 0;
  } else if (now < last_now_) {
    // The clock stepped back: move the marks back with it, so the period
    // goes on from here instead of waiting for the clock to catch up.
    const int64_t back = last_now_ - now;
    // Elapsed time stays what it was at the previous pass, so the step itself triggers no run.
    start_at_ -= back;
    // Zero means no run yet and must stay zero for the check further down.
    if (last_call_ != 0) last_call_ -= back;
  }
  last_now_ = now;
  int64_t elapsed = now - start_at_;
  if (elapsed < delay_) return;
  // Numbers the current period; a run is due when the number changes. Started at 1000 with
  // interval 100 and no delay, 1099 gives 0 and 1350 gives 3, however many were skipped. With -1
  // the number changes whenever the clock does. The end of the delay gives 0, the initial n_, so
  // it causes no run.
  int64_t n = interval_ == -1 ? delay_ + start_at_ - now : (elapsed - delay_) / interval_;
  if (n == n_) return;
  n_ = n;
  // The first run measures its time from the end of the delay.
  if (last_call_ == 0) last_call_ = start_at_ + delay_;
  DoCallback(now - last_call_);
  last_call_ = now;
}

// Only marks the entry, since erasing here could destroy the item whose callback is still running.
void ScheduleItem::RemoveFromSchedule() {
  is_valid_ = false;
  mgr_->need_check_remove_ = true;
}

void ScheduleItem::DoCallback(int64_t since_last_ms) {
  // Checked before the run, so an entry with count 2 is removed when due a third time.
  if (repeat_count_ != 0 && current_repeat_count_ >= repeat_count_) {
    RemoveFromSchedule();
    return;
  }
  ++current_repeat_count_;
  pprof_context::Clear();
  const auto& env = mgr_->env_;
  int64_t start = env.now_ms();
  callback_(since_last_ms);
  int64_t cost = env.now_ms() - start;

  bool dev = env.is_dev();
  int64_t limit = dev ? 2500 : 500;
  // Formatted only for a slow run; it also clears the message counters.
  auto record = [&] {
    return fmt::format("too long error schedule timeout {} ms {} {} start at {}", cost,
                       func_info_, pprof_context::GetDescWithClear(),
                       start == 0 ? std::string("0") : env.format_ms(start));
  };
  if (!dev && cost > limit) {
    env.log(env.running_seconds() <= 30 ? xlog::Level::Warn : xlog::Level::Error, record());
  } else if (cost > limit / 2) {
    env.log(xlog::Level::Info, record());
  }
}

ScheduleMgr::ScheduleMgr(ScheduleEnv env) : env_(std::move(env)) {}

ScheduleItem* ScheduleMgr::AddSchedule(ScheduleItem::Callback cb, int64_t interval,
                                       int64_t delay, std::source_location loc) {
  return AddScheduleRepeat(std::move(cb), interval, delay, 0, loc);
}

ScheduleItem* ScheduleMgr::AddScheduleRepeat(ScheduleItem::Callback cb, int64_t interval,
                                             int64_t delay, int32_t repeat_count,
                                             std::source_location loc) {
  std::string info = xkit::GetFuncInfo(loc.function_name(), loc);
  if (interval == 0 || interval < -1) {
    xlog::ErrorF("AddSchedule refused: interval {} at {}", interval, info);
    return nullptr;
  }
  list_.push_back(std::unique_ptr<ScheduleItem>(
      new ScheduleItem(this, std::move(cb), interval, delay, repeat_count, std::move(info))));
  return list_.back().get();
}

void ScheduleMgr::Update(int64_t now_ms) {
  // Entries added by a callback wait for the next pass.
  const std::size_t n = list_.size();
  // Indexed access, because a callback may add entries and reallocate the list.
  for (std::size_t i = 0; i < n; ++i) {
    if (list_[i]->is_valid_) list_[i]->Update(now_ms);
  }
  if (need_check_remove_) {
    need_check_remove_ = false;
    std::erase_if(list_, [](const auto& it) { return !it->is_valid_; });
  }
}

TriggerMgr::TriggerItem& TriggerMgr::AddTrigger(int64_t id, Callback cb) {
  for (auto& [k, items] : map_) {
    if (k == id) {
      items.push_back(std::make_unique<TriggerItem>(TriggerItem{std::move(cb)}));
      return *items.back();
    }
  }
  auto& items = map_.emplace_back(id, std::vector<std::unique_ptr<TriggerItem>>{}).second;
  items.push_back(std::make_unique<TriggerItem>(TriggerItem{std::move(cb)}));
  return *items.back();
}

// The pointer refers into map_, so adding a new id may invalidate it.
const std::vector<std::unique_ptr<TriggerMgr::TriggerItem>>* TriggerMgr::Find(int64_t id) const {
  for (const auto& [k, items] : map_)
    if (k == id) return &items;
  return nullptr;
}

}  // namespace schedule_mgr
