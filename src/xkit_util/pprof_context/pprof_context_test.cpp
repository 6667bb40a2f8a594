#include "xkit_util/pprof_context/pprof_context.h"

#include <gtest/gtest.h>

TEST(PprofContext, DescribesThenClears) {
  pprof_context::Clear();
  for (int i = 0; i < 3; ++i) pprof_context::IncreaseSendInnerMsg();
  pprof_context::IncreaseSendToClientMsg();
  EXPECT_EQ(pprof_context::GetDescWithClear(),
            "DBRead: 0, DBWrite: 0, InnerServerMsg: 3, SendToClientMsg: 1");
  EXPECT_EQ(pprof_context::GetDescWithClear(),
            "DBRead: 0, DBWrite: 0, InnerServerMsg: 0, SendToClientMsg: 0");
}
