// The server's --listen parser and the address text of its listening line.
#include "listen_address.hpp"

#include <gtest/gtest.h>

using torvo_router_server::parse_listen;

// Each input must parse and print in canonical form: lowercase IPv6 with the first longest zero
// run compressed but never a single zero group, dotted only when IPv4-mapped, no leading zeros in
// the port or the scope id, and no %0.
TEST(ListenAddress, AcceptedTextsAndTheirUsualForm) {
  const struct {
    const char* in;
    const char* text;
  } cases[] = {
      {"0.0.0.0:50052", "0.0.0.0:50052"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"10.1.2.3:65535", "10.1.2.3:65535"},
      {"127.0.0.1:050052", "127.0.0.1:50052"},  // leading zeros in the port
      {"127.0.0.1:0000000080", "127.0.0.1:80"},
      {"[::]:50052", "[::]:50052"},
      {"[::1]:50052", "[::1]:50052"},
      {"[FE80:0:0:0:0:0:0:A]:1", "[fe80::a]:1"},
      {"[1:0:0:2:0:0:0:3]:5", "[1:0:0:2::3]:5"},
      {"[1:0:0:2:0:0:3:4]:5", "[1::2:0:0:3:4]:5"},  // first of equally long zero runs
      {"[1:2:3:4:5:6:0:8]:5", "[1:2:3:4:5:6:0:8]:5"},  // a single zero group stays
      {"[::ffff:10.0.0.1]:7", "[::ffff:10.0.0.1]:7"},
      {"[::1.2.3.4]:7", "[::102:304]:7"},  // only IPv4-mapped addresses are dotted
      {"[::1%7]:80", "[::1%7]:80"},
      {"[::1%0]:80", "[::1]:80"},
      {"[fe80::1%007]:80", "[fe80::1%7]:80"},
      {"[::1%4294967295]:80", "[::1%4294967295]:80"},
  };
  for (const auto& c : cases) {
    const auto addr = parse_listen(c.in);
    ASSERT_TRUE(addr.has_value()) << c.in;
    EXPECT_EQ(addr->text(), c.text) << c.in;
  }
  // The scope id is carried into the parsed address itself, not only into its text.
  const auto v6 = parse_listen("[fe80::1%3]:9");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->ip.to_v6().scope_id(), 3u);
  EXPECT_EQ(v6->port, 9);
}

TEST(ListenAddress, RejectedTexts) {
  // Leading zeros are allowed in the port but rejected in an IPv4 octet. Scope ids must be
  // unsigned decimal up to 4294967295, and IPv6 needs brackets followed by ":port".
  for (const char* in : {"localhost:50052", "0.0.0.0", "0.0.0.0:", "0.0.0.0:65536", "0.0.0.0:99999999999999999999",
                         "0.0.0.0:+80", "0.0.0.0:8 0", " 0.0.0.0:80", "0.0.0.0:80 ", "01.2.3.4:80", "1.2.3:80",
                         "256.1.1.1:80", "::1:80", "[::1]80", "[::1]", "[::1]:", "[1.2.3.4]:80", "[::1]]:80",
                         "[fe80::1%lo]:80", "[::1%12ab]:80", "[::1%]:80", "[::1%4294967296]:80", "[::1%-1]:80",
                         "[::1%+1]:80", "[1::2::3]:80", ""}) {
    EXPECT_FALSE(parse_listen(in).has_value()) << in;
  }
}
