// Sockets on the loopback interface and AF_UNIX, and the netdb look-ups.
#include "plat/osFixture.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Runs the socket primitives by number against real kernel sockets and checks both the outcome and
// the error slot left behind. Set-up registers a byte class for addresses; open then makes a
// descriptor with 670, accessor wraps it as a receiver, and the other primitives act on that
// receiver until 651 closes it. Addresses pass in both directions as byte objects, built by
// loopback and read by portOf. Accepting and receiving fail when nothing has come yet instead of
// waiting, so the tests retry them with short sleeps.
class SockPrims : public OsFixture {
protected:
  oop addressClass = 0;
  void SetUp() override {
    OsFixture::SetUp();
    initSockPrims();
    addressClass = heap.makeClass("SocketAddress", heap.objectClass, fmtIndexable);
    ASSERT_FALSE(callPrimitive(698, nil(), {array({addressClass})}).failed);
  }
  void TearDown() override {
    // The index would otherwise still hold this test's registry slot; -1 stands for no registered
    // address class, and 670 then refuses to open a socket.
    sa_classX = -1;
    OsFixture::TearDown();
  }
  int open(int family, int type) {
    // A fresh holder takes the error slot of each call, so the caller learns only -1 on failure;
    // tests that check the error code call 670 themselves.
    PrimOutcome out = callPrimitive(670, nil(), {I(family), I(type), I(0), holder()});
    return out.failed ? -1 : int(oopIntVal(out.answer));
  }
  // An image address of 16 bytes for 127.0.0.1 and [port].
  oop loopback(q16 port) {
    oop a = heap.byteObj(fixtureNew, addressClass, 16);
    q8 *p = objBytePtr(a);
    p[0] = 0;
    // The family is the single byte 1 with byte 0 zero, unlike Linux's sockaddr_in, whose first
    // two bytes are one host-order number.
    p[1] = AF_INET;
    // Port and host are stored in network order: port 80 gives bytes 0 and 80 at offset 2, and the
    // host gives 127, 0, 0, 1 at offset 4.
    q16 n = htons(port);
    memcpy(p + 2, &n, 2);
    q32 host = htonl(INADDR_LOOPBACK);
    memcpy(p + 4, &host, 4);
    return a;
  }
  q16 portOf(oop address) {
    q16 n;
    memcpy(&n, objBytePtr(address) + 2, 2);
    return ntohs(n);
  }
  PrimOutcome five(FiveArgPrim prim, oop r, oop a, oop b, oop s, oop c, oop f) { return callFive(prim, r, a, b, s, c, f); }
};

TEST_F(SockPrims, TcpOnLoopbackAcceptsAndCarriesBytes) {
  int listener = open(AF_INET, 1);
  ASSERT_GE(listener, 0);
  oop server = accessor(listener);
  // Port 0 lets the kernel pick a free port, so test runs side by side do not collide; 632 then
  // reads back which one it was.
  ASSERT_FALSE(callPrimitive(672, server, {loopback(0)}).failed);
  ASSERT_FALSE(callPrimitive(673, server, {I(4)}).failed);
  PrimOutcome name = callPrimitive(632, server, {});
  ASSERT_FALSE(name.failed);
  ASSERT_EQ(objDataSize(name.answer), 16u);
  const q8 *b = objBytePtr(name.answer);
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[1], AF_INET);
  q16 port = portOf(name.answer);
  EXPECT_NE(port, 0);
  for (int i = 8; i < 16; ++i) EXPECT_EQ(b[i], 0);

  // With no client yet, accepting must fail at once with EAGAIN; a blocking listener would hang
  // the test here.
  PrimOutcome none = callPrimitive(671, server, {});
  EXPECT_TRUE(isOsError(none, EAGAIN));
  EXPECT_EQ(errorSlot(server), I(EAGAIN));

  int client = open(AF_INET, 1);
  oop connecting = accessor(client);
  PrimOutcome connected = callPrimitive(674, connecting, {loopback(port)});
  // A connect that does not block may finish at once or still be under way, so both success and
  // EINPROGRESS are accepted.
  if (connected.failed) {
    EXPECT_EQ(errorSlot(connecting), I(EINPROGRESS));
  }
  PrimOutcome accepted;
  for (int i = 0; i < 1000; ++i) {
    accepted = callPrimitive(671, server, {});
    if (!accepted.failed) break;
    usleep(1000);
  }
  ASSERT_FALSE(accepted.failed);
  // Accepting answers two slots: the new descriptor as a plain SmallInteger, which still needs an
  // accessor to be used, and the client's address.
  int peer = int(oopIntVal(objSlot(accepted.answer, 0)));
  oop peerAddress = objSlot(accepted.answer, 1);
  EXPECT_EQ(objClass(peerAddress), addressClass);
  EXPECT_EQ(objBytePtr(peerAddress)[0], 0);
  EXPECT_EQ(objBytePtr(peerAddress)[1], AF_INET);
  PrimOutcome them = callPrimitive(633, connecting, {});
  ASSERT_FALSE(them.failed);
  EXPECT_EQ(portOf(them.answer), port);

  oop data = str("ping"), into = bytes(8), from = heap.byteObj(fixtureNew, addressClass, 32);
  // The address of size 0 names no destination, as the socket is already connected. Start 1 is the
  // first byte, so start 1 and count 4 send all of "ping".
  EXPECT_EQ(five(sockSendto, connecting, heap.byteObj(fixtureNew, addressClass, 0), data, I(1), I(4), I(0)).answer, I(4));
  PrimOutcome got;
  for (int i = 0; i < 1000; ++i) {
    // Asking for 8 bytes when 4 were sent answers 4: the receive takes what is there and does not
    // wait to fill the buffer.
    got = five(sockRecvfrom, accessor(peer), from, into, I(1), I(8), I(0));
    if (!got.failed) break;
    usleep(1000);
  }
  EXPECT_EQ(got.answer, I(4));
  EXPECT_EQ(text(into).substr(0, 4), "ping");
  EXPECT_FALSE(callPrimitive(677, connecting, {I(SHUT_WR)}).failed);
  // Each close goes through a newly made accessor, so it is the descriptor number that counts and
  // not the object used earlier. Afterwards no entry may be left in used_ufds.
  for (int fd : {listener, client, peer}) callPrimitive(651, accessor(fd), {});
  EXPECT_EQ(used_ufds, 0);
}

TEST_F(SockPrims, UdpDatagramsWithTheirAddresses) {
  int a = open(AF_INET, 2), b = open(AF_INET, 2);
  oop sa = accessor(a), sb = accessor(b);
  ASSERT_FALSE(callPrimitive(672, sa, {loopback(0)}).failed);
  ASSERT_FALSE(callPrimitive(672, sb, {loopback(0)}).failed);
  q16 portB = portOf(callPrimitive(632, sb, {}).answer);
  q16 portA = portOf(callPrimitive(632, sa, {}).answer);
  // Both datagrams are sent before the first read, so that the zero-count receive below has a
  // second one to leave in the queue.
  EXPECT_EQ(five(sockSendto, sa, loopback(portB), str("one"), I(1), I(3), I(0)).answer, I(3));
  EXPECT_EQ(five(sockSendto, sa, loopback(portB), str("two"), I(1), I(3), I(0)).answer, I(3));
  oop from = heap.byteObj(fixtureNew, addressClass, 32);
  // The filler makes untouched bytes visible: an address takes 16 bytes, and the primitive has to
  // clear the other 16 of this larger object.
  memset(objBytePtr(from), 0xAA, 32);
  PrimOutcome got;
  for (int i = 0; i < 1000; ++i) {
    got = five(sockRecvfrom, sb, from, bytes(4), I(1), I(0), I(0));  // count 0 consumes a datagram
    if (!got.failed) break;
    usleep(1000);
  }
  EXPECT_EQ(got.answer, I(0));
  EXPECT_EQ(portOf(from), portA);
  EXPECT_EQ(objBytePtr(from)[1], AF_INET);
  for (int i = 16; i < 32; ++i) EXPECT_EQ(objBytePtr(from)[i], 0) << i;
  oop into = bytes(4);
  // Had the zero-count receive left its datagram queued, this would read "one"; getting "two"
  // shows that the first was dropped whole.
  EXPECT_EQ(five(sockRecvfrom, sb, from, into, I(1), I(4), I(0)).answer, I(3));
  EXPECT_EQ(text(into).substr(0, 3), "two");
  callPrimitive(651, sa, {});
  callPrimitive(651, sb, {});
}

TEST_F(SockPrims, OptionsAndMark) {
  int fd = open(AF_INET, 1);
  oop s = accessor(fd);
  EXPECT_FALSE(callPrimitive(630, s, {I(IPPROTO_TCP), I(TCP_NODELAY), I(1)}).failed);
  PrimOutcome v = callPrimitive(631, s, {I(IPPROTO_TCP), I(TCP_NODELAY)});
  ASSERT_FALSE(v.failed);
  ASSERT_EQ(objDataSize(v.answer), 4u);
  int set;
  memcpy(&set, objBytePtr(v.answer), 4);
  EXPECT_EQ(set, 1);
  // A byte object is passed as the raw option value, so it must hold a C int in host order, the
  // same form that 631 answers.
  oop four = bytes(4);
  int zero = 0;
  memcpy(objBytePtr(four), &zero, 4);
  EXPECT_FALSE(callPrimitive(630, s, {I(IPPROTO_TCP), I(TCP_NODELAY), four}).failed);
  memcpy(&set, objBytePtr(callPrimitive(631, s, {I(IPPROTO_TCP), I(TCP_NODELAY)}).answer), 4);
  EXPECT_EQ(set, 0);
  EXPECT_TRUE(isOsError(callPrimitive(630, s, {I(SOL_SOCKET), I(SO_RCVBUF), nil()}), EINVAL)) << "nil passes no value";
  EXPECT_EQ(callPrimitive(634, s, {}).answer, F());
  callPrimitive(651, s, {});
}

TEST_F(SockPrims, FailureTable) {
  int fd = open(AF_INET, 1);
  oop s = accessor(fd), bad = accessor(0);
  // A nil handle slot makes this receiver unusable whatever descriptor it was made with;
  // descriptor 0 is never touched through it.
  objSetSlotNoCheck(bad, 1, nil());
  // A row whose error is 0 expects a failure from the operating system, and its errno is then
  // taken from the slot column.
  struct Case {
    const char *what;
    q32 prim;
    oop rcvr;
    std::vector<oop> args;
    oop error;  // the failure
    oop slot;   // the error slot afterwards
  } cases[] = {
      {"bind to a pointer object", 672, s, {array({})}, entry(primErrBadArgument), I(errBadArgs)},
      {"listen with nil", 673, s, {nil()}, entry(primErrBadArgument), I(errBadArgs)},
      {"shutdown of an unconnected socket", 677, s, {I(SHUT_RDWR)}, 0, I(ENOTCONN)},
      {"peer of an unconnected socket", 633, s, {}, 0, I(ENOTCONN)},
      {"name with a bad handle", 632, bad, {}, entry(primErrBadArgument), I(errBadArgs)},
      {"peer with a bad handle", 633, bad, {}, entry(primErrBadReceiver), I(EBADF)},
      {"mark with a bad handle", 634, bad, {}, entry(primErrBadReceiver), I(EBADF)},
      {"option with a string", 630, s, {I(SOL_SOCKET), I(SO_RCVBUF), str("x")}, entry(primErrBadArgument), I(errBadArgs)},
      {"option of a closed descriptor", 631, accessor(1000), {I(SOL_SOCKET), I(SO_TYPE)}, 0, I(EBADF)},
  };
  for (const Case &c : cases) {
    // The arguments are spelled out by count for the braced list of callPrimitive. A row with more
    // than three would silently lose the rest, so a longer one needs its own case.
    PrimOutcome out = [&] {
      switch (c.args.size()) {
      case 0: return callPrimitive(c.prim, c.rcvr, {});
      case 1: return callPrimitive(c.prim, c.rcvr, {c.args[0]});
      case 2: return callPrimitive(c.prim, c.rcvr, {c.args[0], c.args[1]});
      default: return callPrimitive(c.prim, c.rcvr, {c.args[0], c.args[1], c.args[2]});
      }
    }();
    EXPECT_TRUE(out.failed) << c.what;
    if (c.error) EXPECT_EQ(out.error, c.error) << c.what;
    else EXPECT_TRUE(isOsError(out, int(oopIntVal(c.slot)))) << c.what;
    EXPECT_EQ(errorSlot(c.rcvr), c.slot) << c.what;
  }
  oop frozen = bytes(4);
  // A receive writes into its buffer, so an immutable one must be refused as a bad argument before
  // the unconnected socket can give an errno.
  oteOf(frozen)->misc |= isImmutableBit;
  EXPECT_EQ(five(sockRecvfrom, s, heap.byteObj(fixtureNew, addressClass, 16), frozen, I(1), I(1), I(0)).error,
            entry(primErrBadArgument));
  // Start 2 with count 2 would end at byte 3 of a two-byte string.
  EXPECT_EQ(five(sockSendto, s, loopback(1), str("ab"), I(2), I(2), I(0)).error, entry(primErrBadArgument));
  callPrimitive(651, s, {});

  // The first three rows are refused as arguments, while family 12345 is a valid integer that
  // reaches the system and comes back as its errno.
  struct OpenCase {
    const char *what;
    oop family, type;
    oop slot;
  } opens[] = {{"type 0", I(AF_INET), I(0), I(errBadArgs)},
               {"type 6", I(AF_INET), I(6), I(errBadArgs)},
               {"family nil", nil(), I(1), I(errBadArgs)},
               {"unsupported family", I(12345), I(1), I(EAFNOSUPPORT)}};
  for (const OpenCase &c : opens) {
    oop h = holder();
    EXPECT_TRUE(callPrimitive(670, nil(), {c.family, c.type, I(0), h}).failed) << c.what;
    EXPECT_EQ(errorSlot(h), c.slot) << c.what;
  }
  int unixSocket = open(AF_UNIX, 1);
  EXPECT_GE(unixSocket, 0);
  callPrimitive(651, accessor(unixSocket), {});
  // Without a registered address class even arguments that worked above are refused.
  sa_classX = -1;
  oop h = holder();
  PrimOutcome early = callPrimitive(670, nil(), {I(AF_INET), I(1), I(0), h});
  EXPECT_TRUE(early.failed);
  EXPECT_EQ(errorSlot(h), I(errInappropriate));
}

// Only a class of indexable bytes is taken for the address class: what 632,
// 633 and 671 make of anything else is an object no send can follow.  They
// test the registered class again before they make one.
TEST_F(SockPrims, TheAddressClassIsAByteClass) {
  oop metaclass = objClassTag(addressClass);
  struct Case {
    const char *what;
    oop element;
  } refused[] = {
      {"a metaclass", metaclass},
      {"a pointer class", heap.arrayClass},
      {"a class of fixed bytes", heap.makeClass("Fixed", heap.objectClass, 0)},
      {"an Array shaped as a byte class", array({nil(), nil(), I(fmtIndexable)})},
      {"an instance", heap.byteObj(fixtureNew, addressClass, 16)},
      {"nil", nil()},
  };
  for (const Case &c : refused) {
    EXPECT_EQ(callPrimitive(698, nil(), {array({c.element})}).error, entry(primErrBadArgument)) << c.what;
    // A refused registration must leave the earlier class in place.
    EXPECT_EQ(sysOop(sa_classX), addressClass) << c.what;
  }
  int fd = open(AF_INET, 1);
  ASSERT_GE(fd, 0);
  oop s = accessor(fd);
  for (const Case &c : refused) {
    // Writing the registry slot directly gets past the check in 698, which leaves the primitives'
    // own test of the class as the only guard.
    objSetSlotNoCheck(heap.registry, q32(sa_classX), c.element);
    for (q32 prim : {632u, 633u, 671u}) {
      PrimOutcome out = callPrimitive(prim, s, {});
      EXPECT_TRUE(out.failed) << prim << " with " << c.what;
      // The socket is neither connected nor listening, yet 633 reports the class and not the
      // ENOTCONN seen in the failure table, so the class error wins.
      EXPECT_EQ(errorSlot(s), I(errInappropriate)) << prim << " with " << c.what;
    }
  }
  // With the right class back, 632 succeeds on the same socket, which shows that the class alone
  // caused the failures.
  objSetSlotNoCheck(heap.registry, q32(sa_classX), addressClass);
  EXPECT_FALSE(callPrimitive(632, s, {}).failed);
  callPrimitive(651, s, {});
}

TEST_F(SockPrims, NameLookupsFromTheNetdbFiles) {
  PrimOutcome local = callPrimitive(640, nil(), {str("localhost")});
  ASSERT_FALSE(local.failed);
  ASSERT_EQ(objDataSize(local.answer), 4u);
  EXPECT_EQ(objBytePtr(local.answer)[0], 127);
  // The top-level name "invalid" is reserved and never resolves, so this holds on any network.
  EXPECT_EQ(callPrimitive(640, nil(), {str("no-such-host.invalid")}).error, entry(primErrNotFound));
  EXPECT_EQ(callPrimitive(640, nil(), {I(3)}).error, entry(primErrBadArgument));
  EXPECT_EQ(callPrimitive(642, nil(), {str("tcp")}).answer, I(IPPROTO_TCP));
  EXPECT_EQ(text(callPrimitive(647, nil(), {I(IPPROTO_UDP)}).answer), "udp");
  EXPECT_EQ(callPrimitive(642, nil(), {str("no-such-protocol")}).error, entry(primErrNotFound));
  PrimOutcome http = callPrimitive(643, nil(), {str("http")});
  if (!http.failed) {  // when /etc/services is installed
    q16 port;
    memcpy(&port, objBytePtr(http.answer), 2);
    EXPECT_EQ(ntohs(port), 80);
    EXPECT_EQ(text(callPrimitive(648, nil(), {http.answer}).answer), "http");
    oop high = bytes(2);  // a port above 32767 is read unsigned
    q16 n = htons(44818);
    memcpy(objBytePtr(high), &n, 2);
    PrimOutcome name = callPrimitive(648, nil(), {high});
    // getservbyport wants the port in network order, so n goes in unswapped. The installed
    // services file decides which of the two outcomes is right.
    servent *oracle = getservbyport(int(n), nullptr);
    if (oracle) EXPECT_EQ(text(name.answer), oracle->s_name);
    else EXPECT_EQ(name.error, entry(primErrNotFound));
  }
  EXPECT_EQ(callPrimitive(648, nil(), {bytes(1)}).error, entry(primErrBadArgument));
  EXPECT_EQ(callPrimitive(646, nil(), {bytes(3)}).error, entry(primErrBadArgument));
  PrimOutcome me = callPrimitive(649, nil(), {});
  ASSERT_FALSE(me.failed);
  // A name cut short may come without a terminator; the zeroed array is one byte longer than the
  // size passed, so it always ends in zero.
  char host[1025] = {};
  gethostname(host, 1024);
  EXPECT_EQ(text(me.answer), host);
}

}  // namespace
