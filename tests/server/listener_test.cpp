// What the listener sets on each accepted socket before its connection loop starts.
#include "server/listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "in_process_server.h"
#include "server/settings.h"

namespace {

int IntOption(Pelorin::ConnectionSocket& socket, int level, int option) {
  int value = 0;
  socklen_t size = sizeof(value);
  EXPECT_EQ(::getsockopt(socket.native_handle(), level, option, &value, &size), 0);
  return value;
}

long TimeoutMilliseconds(Pelorin::ConnectionSocket& socket, int option) {
  timeval value{};
  socklen_t size = sizeof(value);
  EXPECT_EQ(::getsockopt(socket.native_handle(), SOL_SOCKET, option, &value, &size), 0);
  return value.tv_sec * 1000 + value.tv_usec / 1000;
}

class ListenerSocketTest : public ::testing::Test {
 protected:
  void TearDown() override { Pelorin::ResetSettingsForTests(); }

  testing_support::InProcessServer pool_{1};
};

// A fixed buffer size turns off the kernel's autotuning, and a large reply then crawls at the
// pace of the peer's delayed acknowledgements: both sizes stay what an untouched socket has.
TEST_F(ListenerSocketTest, KeepsTheKernelsBufferSizes) {
  auto [untouched, first_client] = pool_.Connect();
  auto [configured, second_client] = pool_.Connect();
  ASSERT_FALSE(Pelorin::ConfigureAcceptedSocket(configured));
  EXPECT_EQ(IntOption(configured, SOL_SOCKET, SO_SNDBUF),
            IntOption(untouched, SOL_SOCKET, SO_SNDBUF));
  EXPECT_EQ(IntOption(configured, SOL_SOCKET, SO_RCVBUF),
            IntOption(untouched, SOL_SOCKET, SO_RCVBUF));
}

TEST_F(ListenerSocketTest, SetsTheTimeoutsAndNoDelay) {
  Pelorin::ConnectionTimeoutSeconds = 7;
  auto [configured, client] = pool_.Connect();
  ASSERT_FALSE(Pelorin::ConfigureAcceptedSocket(configured));
  EXPECT_EQ(TimeoutMilliseconds(configured, SO_RCVTIMEO), 7000);
  EXPECT_EQ(TimeoutMilliseconds(configured, SO_SNDTIMEO), 7000);
  EXPECT_NE(IntOption(configured, IPPROTO_TCP, TCP_NODELAY), 0);
}

}  // namespace
