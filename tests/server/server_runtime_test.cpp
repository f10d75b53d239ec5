#include "server/server_runtime.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <set>

namespace {

// Batches hand work only to threads that have nothing to do at that moment: never the
// caller's own, never a busy one, never one of a pool that does not run, and nothing to a
// caller outside the pool.
TEST(ServerRuntimeTest, ClaimsOnlyIdleThreadsOtherThanTheCallers) {
  Pelorin::ServerRuntime runtime(3);
  asio::io_context& home = runtime.Context();
  EXPECT_FALSE(runtime.ClaimIdleThread(home).has_value()) << "the pool does not run yet";
  runtime.Start();

  asio::io_context outside;
  EXPECT_EQ(runtime.LoadOf(outside), nullptr);
  EXPECT_FALSE(runtime.ClaimIdleThread(outside).has_value());

  std::set<asio::io_context*> claimed;
  for (int i = 0; i < 2; ++i) {
    const auto thread = runtime.ClaimIdleThread(home);
    ASSERT_TRUE(thread.has_value()) << i;
    EXPECT_NE(thread->context, &home);
    EXPECT_EQ(thread->load, runtime.LoadOf(*thread->context));
    EXPECT_EQ(thread->load->load(), 1);
    claimed.insert(thread->context);
  }
  EXPECT_EQ(claimed.size(), 2u);
  EXPECT_FALSE(runtime.ClaimIdleThread(home).has_value()) << "every other thread is busy";

  // A thread that is done is idle again; one busy with a connection is not.
  runtime.LoadOf(**claimed.begin())->fetch_sub(1);
  runtime.LoadOf(**claimed.rbegin())->fetch_sub(1);
  runtime.LoadOf(**claimed.rbegin())->fetch_add(1);  // handling a read
  const auto again = runtime.ClaimIdleThread(home);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->context, *claimed.begin());
}

}  // namespace
