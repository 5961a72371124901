// The small TCP layer of the directory client, against a loopback peer on an ephemeral port.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/net.h"
#include "base/os.h"
#include "uidservice/uid_server_query.h"

namespace rdz {
namespace {

// A connected pair: the client through TcpConnectHost, the server side accepted.
class TcpPair : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_.reset(net::TcpSocket());
    ASSERT_TRUE(listener_.valid());
    ASSERT_EQ(net::Bind(listener_.get(), net::Endpoint{0x7F000001, 0}), 0);
    ASSERT_EQ(net::Listen(listener_.get(), 4), 0);
    net::Endpoint local;
    ASSERT_TRUE(net::LocalEndpoint(listener_.get(), &local));
    port_ = local.port;
    net::SocketFd fd = net::kInvalidSocket;
    ASSERT_EQ(TcpConnectHost("127.0.0.1", port_, 1000, &fd), 0);
    client_.reset(fd);
    peer_.reset(net::Accept(listener_.get(), nullptr));
    ASSERT_TRUE(peer_.valid());
  }

  net::Socket listener_;
  net::Socket client_;
  net::Socket peer_;
  uint16_t port_ = 0;
};

TEST_F(TcpPair, TimeOutAppliesToEachWaitNotTheWholeTransfer) {
  std::thread sender([this] {
    for (uint8_t i = 0; i < 5; ++i) {
      SleepMs(60);
      net::Send(peer_.get(), &i, 1);
    }
  });
  uint8_t buf[5];
  size_t count = 0;
  // 300 ms in all, but never more than 60 ms without a byte.
  EXPECT_EQ(TcpRecvExact(client_.get(), buf, sizeof buf, &count, 200), 0);
  sender.join();
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[4], 4);
}

TEST_F(TcpPair, ReceiveFailsWhenThePeerClosesEarlyOrIsSilent) {
  const uint8_t two[2] = {7, 8};
  ASSERT_EQ(TcpSendAll(peer_.get(), two, sizeof two, 1000), 0);
  uint8_t buf[4] = {1, 1, 1, 1};
  size_t count = 99;
  EXPECT_EQ(TcpRecvExact(client_.get(), buf, sizeof buf, &count, 100), -1);  // silent after two bytes
  EXPECT_EQ(count, 99u);
  peer_.reset();
  EXPECT_EQ(TcpRecvExact(client_.get(), buf, sizeof buf, &count, 1000), -1);  // closed
  EXPECT_EQ(TcpRecvExact(client_.get(), buf, 0, &count, 1000), 0);
  EXPECT_EQ(count, 0u);
}

TEST_F(TcpPair, SendAllDeliversEveryByte) {
  std::vector<uint8_t> data(300000);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> got(data.size());
  std::thread reader([&] {
    size_t count = 0;
    EXPECT_EQ(TcpRecvExact(peer_.get(), got.data(), got.size(), &count, 2000), 0);
  });
  EXPECT_EQ(TcpSendAll(client_.get(), data.data(), data.size(), 2000), 0);
  reader.join();
  EXPECT_EQ(got, data);
  EXPECT_EQ(TcpSendAll(client_.get(), nullptr, 0, 10), 0);
}

TEST(TcpConnectHost, RefusedPortFailsAndLeavesTheOutputAlone) {
  // Take an ephemeral port and free it again, so nothing listens there.
  net::Socket s(net::TcpSocket());
  ASSERT_EQ(net::Bind(s.get(), net::Endpoint{0x7F000001, 0}), 0);
  net::Endpoint local;
  ASSERT_TRUE(net::LocalEndpoint(s.get(), &local));
  s.reset();
  net::SocketFd fd = net::kInvalidSocket;
  EXPECT_EQ(TcpConnectHost("127.0.0.1", local.port, 1000, &fd), -1);
  EXPECT_EQ(fd, net::kInvalidSocket);
  EXPECT_EQ(TcpConnectHost("127.0.0.1", local.port, 1000, nullptr), -1);
}

}  // namespace
}  // namespace rdz
