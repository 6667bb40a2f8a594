// Counts what one scheduled run sends: bus messages and client writes.
// Bumped from any thread, read and cleared on the logic thread; relaxed
// atomics are enough for statistics, and an increment racing a clear may be
// lost.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace pprof_context {

struct PprofContext {
  std::atomic<int64_t> DBReadCount{0};
  std::atomic<int64_t> DBWriteCount{0};
  std::atomic<int64_t> SendInnerMsgCount{0};
  std::atomic<int64_t> SendToClientMsgCount{0};
};

PprofContext& ContextData();

void IncreaseSendInnerMsg();
void IncreaseSendToClientMsg();
// "DBRead: %d, DBWrite: %d, InnerServerMsg: %d, SendToClientMsg: %d", then all 0.
std::string GetDescWithClear();
void Clear();

}  // namespace pprof_context
