/*
 * Tests the reading of the kernel's TCP socket tables. parseProcNetTcp picks the listening rows of
 * one port out of IPv4 or IPv6 table text. listenersAmong finds the live listeners on a port and
 * gives the candidate PID holding each socket. The second test opens a real loopback listener in
 * this process, so the result can be checked against getpid().
 */
#include "core/tcp_listeners.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/test_util.h"

TEST(TcpListeners, ParsesListeningSocketsOfOnePort) {
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:0CEA 00000000:0000 0A 00000000:00000000 00:00000000 00000000    33        0 111 1 0 100 0 0 10 0\n"
      "   1: 00000000:0CEA 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 222 1 0 100 0 0 10 0\n"
      "   2: 0100007F:0CEB 00000000:0000 0A 00000000:00000000 00:00000000 00000000    33        0 333 1 0 100 0 0 10 0\n"
      "   3: 0100007F:0CEA 0100007F:D431 01 00000000:00000000 00:00000000 00000000    33        0 444 1 0 20 4 30 10 -1\n"
      "   4: 0200007F:0CEA 00000000:0000 0A 00000000:00000000 00:00000000 00000000    33        0 555 1 0 100 0 0 10 0\n";
  // Rows keep the table's order, and the wildcard local address is shown as *.
  auto got = parseProcNetTcp(v4, 3306, false);
  ASSERT_EQ(got.size(), 3u);  // the other port and the connection left out
  EXPECT_EQ(got[0].Address, "127.0.0.1");
  EXPECT_EQ(got[0].Inode, 111u);
  EXPECT_EQ(got[1].Address, "*");
  EXPECT_EQ(got[1].Inode, 222u);
  EXPECT_EQ(got[2].Address, "127.0.0.2");

  const std::string v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:0CEA 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 666 1 0 100 0 0 10 0\n"
      "   1: 00000000000000000000000001000000:0CEA 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 777 1 0 100 0 0 10 0\n"
      "   2: 0000000000000000FFFF00000100007F:0CEA 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 888 1 0 100 0 0 10 0\n";
  // The true flag reads the longer IPv6 address fields. Results come out in brackets: the wildcard
  // as [::] and an IPv4-mapped address in its mixed form.
  got = parseProcNetTcp(v6, 3306, true);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Address, "[::]");
  EXPECT_EQ(got[1].Address, "[::1]");
  EXPECT_EQ(got[2].Address, "[::ffff:127.0.0.1]");
  EXPECT_EQ(got[2].Inode, 888u);
}

// A socket of this process on a free port: found, and held by this process
// only when it is among the candidates.
TEST(TcpListeners, NamesTheCandidateThatHoldsTheSocket) {
  int port = freeTestPort();
  int fd = listenOnLoopback(port);
  ASSERT_GE(fd, 0);

  std::vector<PortUse> table;
  // With this process among the candidates, the socket is found and given getpid() as its holder.
  ASSERT_TRUE(listenersAmong(port, {1, getpid()}, table));
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].Port, port);
  EXPECT_EQ(table[0].Address, "127.0.0.1");
  EXPECT_EQ(table[0].PID, getpid());

  ASSERT_TRUE(listenersAmong(port, {1}, table));
  ASSERT_EQ(table.size(), 1u);
  // When no candidate holds the socket it is still listed, but with PID 0.
  EXPECT_EQ(table[0].PID, 0);

  close(fd);
  ASSERT_TRUE(listenersAmong(port, {getpid()}, table));
  // After close the port has no listener, and the reused table ends empty rather than keeping the
  // old row.
  EXPECT_TRUE(table.empty());
}
