#include "xkit_util/pprof_context/pprof_context.h"

#include <fmt/format.h>

namespace pprof_context {

PprofContext& ContextData() {
  static PprofContext data;
  return data;
}

void IncreaseSendInnerMsg() {
  ContextData().SendInnerMsgCount.fetch_add(1, std::memory_order_relaxed);
}
void IncreaseSendToClientMsg() {
  ContextData().SendToClientMsgCount.fetch_add(1, std::memory_order_relaxed);
}

namespace {
int64_t Take(std::atomic<int64_t>& c) {
  int64_t v = c.load(std::memory_order_relaxed);
  c.store(0, std::memory_order_relaxed);
  return v;
}
}  // namespace

std::string GetDescWithClear() {
  auto& d = ContextData();
  int64_t r = Take(d.DBReadCount), w = Take(d.DBWriteCount);
  int64_t inner = Take(d.SendInnerMsgCount), client = Take(d.SendToClientMsgCount);
  return fmt::format("DBRead: {}, DBWrite: {}, InnerServerMsg: {}, SendToClientMsg: {}", r, w,
                     inner, client);
}

void Clear() {
  auto& d = ContextData();
  d.DBReadCount.store(0, std::memory_order_relaxed);
  d.DBWriteCount.store(0, std::memory_order_relaxed);
  d.SendInnerMsgCount.store(0, std::memory_order_relaxed);
  d.SendToClientMsgCount.store(0, std::memory_order_relaxed);
}

}  // namespace pprof_context
