// Sockets and the classic name look-ups.  Families, protocols, option
// levels and names, flags and shutdown modes are the host's own numbers,
// passed as the image gives them; only the socket type is translated.
//
// Socket addresses travel in the image's form: byte 0 zero, byte 1 the
// family, then the family's fields in network order.  This host's
// addresses begin with a 16-bit family instead, so every call converts.
#include "ext/exOsPrims.h"
#include "mman/mmAlloc.h"
#include "mman/mmObj.h"
#include "mman/mmObjLayout.h"
#include "mman/mmRegistry.h"
#include "mman/mmRestartRecord.h"
#include "mman/mmTypes.h"
#include "plat/unxIO.h"
#include "plat/unxSignal.h"
#include "prim/prUserApi.h"
#include "stack/primCall.h"
#include "tran/nmLookup.h"
#include "tran/nmPrimTable.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

int sa_classX = -1;

namespace {

constexpr int stypeMap[6] = {-1, SOCK_STREAM, SOCK_DGRAM, SOCK_RAW, SOCK_RDM, SOCK_SEQPACKET};

#define FAIL_BAD_ARGS(holder, numA)            \
  do {                                         \
    setErrorSlotInt((holder), errBadArgs);     \
    FAIL_PRIM(primErrBadArgument, (numA));     \
  } while (0)
#define FAIL_ERRNO_IN(holder, err, numA)                          \
  do {                                                            \
    int e_ = (err);                                               \
    setErrorSlotInt((holder), e_);                                \
    FAIL_PRIM_WITH(primErrOsError, oopFromInt(e_), (numA));      \
  } while (0)
#define FAIL_NO_CLASS(holder, numA)                                          \
  do {                                                                       \
    setErrorSlotInt((holder), errInappropriate);                             \
    FAIL_PRIM_WITH(primErrInappropriate, oopFromInt(errInappropriate), (numA)); \
  } while (0)
#define FAIL_ALLOC(holder, numA)                 \
  do {                                           \
    setErrorSlotInt((holder), errAllocFail);     \
    FAIL_PRIM(primErrNoMemory, (numA));          \
  } while (0)

// A class whose instances are indexable bytes: what an address is made
// of.  Anything else (a metaclass, an Array shaped as a class) would make
// objects whose class word no send can follow.
bool isAddressClass(oop cls) { return classType(cls) == variableSizeClass && !classHasPtrs(cls); }

// Tested again by every primitive that makes an address, as the registry
// slot can be rewritten after 698 checked what it stored.
bool addressClassKnown() { return sa_classX >= 0 && isAddressClass(sysOop(sa_classX)); }


// An address object of [bytes] bytes, or nonOop.
oop newAddress(q32 bytes) { return allocSmallObjInline(sysOop(sa_classX), oopInt(bytes), 0, 0); }

// The host form of an image address; its length is the object's size,
// at most what the storage holds.
socklen_t hostAddress(oop address, sockaddr_storage *out) {
  memset(out, 0, sizeof *out);
  socklen_t length = socklen_t(objDataSize(address));
  if (length > sizeof *out) length = sizeof *out;
  memcpy(out, objBytePtr(address), length);
  if (length >= 2) out->ss_family = sa_family_t(objBytePtr(address)[1]);
  return length;
}

// Copies a host address into [address] (at most its size), in the image's
// form; bytes beyond [length] become zero.
void imageAddress(const sockaddr_storage &in, socklen_t length, oop address) {
  q32 size = objDataSize(address);
  q8 *p = objBytePtr(address);
  q32 n = length < size ? q32(length) : size;
  memset(p, 0, size);
  memcpy(p, &in, n);
  if (size >= 2) {
    p[0] = 0;
    p[1] = length >= 2 ? q8(in.ss_family) : 0;
  }
}

// Primitive 698.
oop sockInit(oop receiver, oop array) {
  if (!oopIsObj(array) || !objHasPtrs(array) || objOopDataSlots(array) != 1 ||
      (objClass(array) != sysOop(arrayClassX) && basicAccessClass(objClass(array), 0) != sysOop(arrayClassX)))
    FAIL_PRIM(primErrBadArgument, 1);
  if (!isAddressClass(objSlot(array, 0))) FAIL_PRIM(primErrBadArgument, 1);
  if (sa_classX < 0) {
    int slot = allocSysOopSlot();
    if (slot < 0) FAIL_PRIM(primErrNoMemory, 1);
    sa_classX = slot;
  }
  registerSysOop(objSlot(array, 0), sa_classX);
  keepRegistration(kept_addressClass, receiver, {array});
  return receiver;
}

// Primitive 670.
oop sockOpen(oop, oop family, oop type, oop protocol, oop errorHolder) {
  if (!isErrorHolder(errorHolder)) FAIL_PRIM(primErrBadArgument, 4);
  if (!oopIsInt(family) || !oopIsInt(type) || !oopIsInt(protocol)) FAIL_BAD_ARGS(errorHolder, 4);
  if (!ufdBudgetLeft()) FAIL_ERRNO_IN(errorHolder, EMFILE, 4);
  if (!addressClassKnown()) FAIL_NO_CLASS(errorHolder, 4);
  oopInt code = oopIntVal(type);
  if (code < 1 || code > 5) FAIL_BAD_ARGS(errorHolder, 4);
  int err, fd = -1;
  bool ok = criticalCall(&err, [&] {
    fd = socket(int(oopIntVal(family)), stypeMap[code], int(oopIntVal(protocol)));
    return fd >= 0 && prepareUfd(fd);
  });
  if (!ok) {
    if (fd >= 0) closeUfd(fd);
    FAIL_ERRNO_IN(errorHolder, err, 4);
  }
  setErrorSlotNil(errorHolder);
  return oopFromInt(fd);
}

// Primitive 671: {descriptor, peer address}.
oop sockAccept(oop receiver) {
  int fd;
  if (!accessorHandle(receiver, false, &fd)) FAIL_BAD_ARGS(receiver, 0);
  if (!ufdBudgetLeft()) FAIL_ERRNO_IN(receiver, EMFILE, 0);
  if (!addressClassKnown()) FAIL_NO_CLASS(receiver, 0);
  sockaddr_storage peer;
  socklen_t length = sizeof peer;
  int err, accepted = -1;
  bool ok = criticalCall(&err, [&] {
    accepted = accept(fd, reinterpret_cast<sockaddr *>(&peer), &length);
    return accepted >= 0 && prepareUfd(accepted);
  });
  if (!ok) {
    if (accepted >= 0) closeUfd(accepted);
    FAIL_ERRNO_IN(receiver, err, 0);
  }
  if (length > sizeof peer) length = sizeof peer;
  oop pair = allocSmallObjInline(sysOop(arrayClassX), 8, hasPtrsBit, nilOop());
  oop address = pair == nonOop ? nonOop : newAddress(q32(length));
  if (address == nonOop) {
    closeUfd(accepted);
    FAIL_ALLOC(receiver, 0);
  }
  imageAddress(peer, length, address);
  objSetSlotNoCheck(pair, 0, oopFromInt(accepted));
  objStoreSlot(pair, 1, address);
  setErrorSlotNil(receiver);
  return pair;
}

// Primitives 672 (bind) and 674 (connect).
oop addressCall(oop receiver, oop address, bool binding) {
  int fd;
  if (!accessorHandle(receiver, false, &fd) || !isByteObject(address)) FAIL_BAD_ARGS(receiver, 1);
  sockaddr_storage host;
  socklen_t length = hostAddress(address, &host);
  const sockaddr *to = reinterpret_cast<const sockaddr *>(&host);
  int err;
  int r = criticalCall(&err, [&] { return binding ? bind(fd, to, length) : connect(fd, to, length); });
  if (r != 0) FAIL_ERRNO_IN(receiver, err, 1);
  setErrorSlotNil(receiver);
  return receiver;
}
oop sockBind(oop receiver, oop address) { return addressCall(receiver, address, true); }
oop sockConnect(oop receiver, oop address) { return addressCall(receiver, address, false); }

// Primitives 673 (listen) and 677 (shutdown).
oop numberCall(oop receiver, oop number, bool listening) {
  int fd;
  if (!accessorHandle(receiver, false, &fd) || !oopIsInt(number)) FAIL_BAD_ARGS(receiver, 1);
  int n = int(oopIntVal(number));
  int err;
  int r = criticalCall(&err, [&] { return listening ? listen(fd, n) : shutdown(fd, n); });
  if (r != 0) FAIL_ERRNO_IN(receiver, err, 1);
  setErrorSlotNil(receiver);
  return receiver;
}
oop sockListen(oop receiver, oop backlog) { return numberCall(receiver, backlog, true); }
oop sockShutdown(oop receiver, oop how) { return numberCall(receiver, how, false); }

// The checks of 675 and 676; the byte range of the buffer.
bool transferArgs(oop receiver, oop address, oop buffer, oop start, oop count, oop flags, int *fd) {
  if (!accessorHandle(receiver, false, fd) || !oopIsInt(start) || !oopIsInt(count) || !oopIsInt(flags) ||
      !isByteObject(address) || !isByteObject(buffer))
    return false;
  oopInt from = oopIntVal(start), n = oopIntVal(count);
  return from >= 1 && n >= 0 && from + n - 1 <= oopInt(objDataSize(buffer));
}

// Primitive 631: the option's bytes.
oop sockGetOptions(oop receiver, oop level, oop name) {
  int fd;
  if (!accessorHandle(receiver, false, &fd) || !oopIsInt(level) || !oopIsInt(name)) FAIL_BAD_ARGS(receiver, 2);
  q8 value[256];
  socklen_t length = sizeof value;
  errno = 0;
  if (getsockopt(fd, int(oopIntVal(level)), int(oopIntVal(name)), value, &length) != 0)
    FAIL_ERRNO_IN(receiver, errno, 2);
  if (length > sizeof value) length = sizeof value;
  oop answer = allocSmallObjInline(sysOop(byteArrayClassX), oopInt(length), 0, 0);
  if (answer == nonOop) FAIL_ALLOC(receiver, 2);
  memcpy(objBytePtr(answer), value, length);
  setErrorSlotNil(receiver);
  return answer;
}

// Primitive 630: nil, a SmallInteger (a 4-byte int) or bytes.
oop sockSetOptions(oop receiver, oop level, oop name, oop value) {
  int fd;
  if (!accessorHandle(receiver, false, &fd) || !oopIsInt(level) || !oopIsInt(name)) FAIL_BAD_ARGS(receiver, 3);
  int number = 0;
  const void *bytes = nullptr;
  socklen_t length = 0;
  if (oopIsInt(value)) {
    number = int(oopIntVal(value));
    bytes = &number;
    length = sizeof number;
  } else if (value != nilOop()) {
    oop cls = oopIsObj(value) ? objClass(value) : 0;
    if (!cls || (cls != sysOop(byteArrayClassX) && basicAccessClass(cls, 0) != sysOop(byteArrayClassX)))
      FAIL_BAD_ARGS(receiver, 3);
    bytes = objBytePtr(value);
    length = socklen_t(objDataSize(value));
  }
  errno = 0;
  if (setsockopt(fd, int(oopIntVal(level)), int(oopIntVal(name)), bytes, length) != 0)
    FAIL_ERRNO_IN(receiver, errno, 3);
  setErrorSlotNil(receiver);
  return receiver;
}

// Primitives 632 and 633: 16 bytes of local or peer address.
oop nameCall(oop receiver, bool peer) {
  int fd;
  if (!accessorHandle(receiver, false, &fd)) {
    if (!peer) FAIL_BAD_ARGS(receiver, 0);
    setErrorSlotInt(receiver, EBADF);
    FAIL_PRIM(primErrBadReceiver, 0);
  }
  if (!addressClassKnown()) FAIL_NO_CLASS(receiver, 0);
  oop address = newAddress(16);
  if (address == nonOop) FAIL_ALLOC(receiver, 0);
  sockaddr_storage host;
  socklen_t length = sizeof host;
  sockaddr *at = reinterpret_cast<sockaddr *>(&host);
  int err;
  int r = criticalCall(&err, [&] { return peer ? getpeername(fd, at, &length) : getsockname(fd, at, &length); });
  if (r != 0) FAIL_ERRNO_IN(receiver, err, 0);
  imageAddress(host, length, address);
  setErrorSlotNil(receiver);
  return address;
}
oop sockGetName(oop receiver) { return nameCall(receiver, false); }
oop sockGetPeer(oop receiver) { return nameCall(receiver, true); }

// Primitive 634.
oop sockAtMark(oop receiver) {
  int fd;
  if (!accessorHandle(receiver, false, &fd)) {
    setErrorSlotInt(receiver, EBADF);
    FAIL_PRIM(primErrBadReceiver, 0);
  }
  int atMark = 0;
  errno = 0;
  if (ioctl(fd, SIOCATMARK, &atMark) != 0) FAIL_ERRNO_IN(receiver, errno, 0);
  return boolOop(atMark != 0);
}

// ---- Name look-ups ---------------------------------------------------------

// The bytes of a ByteArray (or an object that behaves like one) of at
// least [least] bytes; null otherwise.
const q8 *byteArrayBytes(oop o, q32 least) {
  if (!oopIsObj(o) || objHasPtrs(o)) return nullptr;
  oop cls = objClass(o);
  if (cls != sysOop(byteArrayClassX) && basicAccessClass(cls, 0) != sysOop(byteArrayClassX)) return nullptr;
  return objDataSize(o) >= least ? objBytePtr(o) : nullptr;
}

// The leading bytes of a ByteArray argument as a [T] (a network or port
// number); false when it has fewer.
template <class T> bool leadingBytes(oop o, T *value) {
  const q8 *bytes = byteArrayBytes(o, sizeof(T));
  if (bytes) memcpy(value, bytes, sizeof(T));
  return bytes != nullptr;
}

oop bytesAnswer(const std::string &bytes) {
  oop answer = allocSmallObjInline(sysOop(byteArrayClassX), oopInt(bytes.size()), 0, 0);
  if (answer != nonOop) memcpy(objBytePtr(answer), bytes.data(), bytes.size());
  return answer;
}

oop integerAnswer(const std::string &bytes) {
  int value;
  memcpy(&value, bytes.data(), sizeof value);
  return oopFromInt(value);
}

oop nameAnswer(const char *name) {
  oop answer = name ? stringFromC(name) : 0;
  if (!answer) FAIL_PRIM(primErrNoMemory, 1);
  return answer;
}

using Number = std::optional<std::string>;

template <class T> Number numberBytes(const T &value) {
  return std::string(reinterpret_cast<const char *>(&value), sizeof value);
}

// The look-ups by name: [lookup] runs inside the critical section on the
// name as a C string and answers the bytes of the entry's number, or
// nothing when there is no entry; [answer] makes the result of them (nonOop
// when it cannot be allocated).
template <class Lookup> oop numberOfEntry(oop name, Lookup lookup, oop (*answer)(const std::string &) = bytesAnswer) {
  char text[maxPathChars + 1];
  if (!cStringFrom(name, text, maxPathChars)) FAIL_PRIM(primErrBadArgument, 1);
  pdBeginCritical();
  Number number = lookup(text);
  pdEndCritical();
  if (!number) FAIL_PRIM(primErrNotFound, 1);
  oop result = answer(*number);
  if (result == nonOop) FAIL_PRIM(primErrNoMemory, 1);
  return result;
}

// Primitive 640.
oop getIPHostNum(oop, oop name) {
  return numberOfEntry(name, [](const char *text) -> Number {
    hostent *host = gethostbyname(text);
    if (!host || !host->h_addr_list[0]) return std::nullopt;
    return std::string(host->h_addr_list[0], size_t(host->h_length));
  });
}

// Primitive 641: the number in host byte order.
oop getIPNetNum(oop, oop name) {
  return numberOfEntry(name, [](const char *text) {
    netent *net = getnetbyname(text);
    return net ? numberBytes(q32(net->n_net)) : std::nullopt;
  });
}

// Primitive 642.
oop getIPProtoNum(oop, oop name) {
  return numberOfEntry(
      name,
      [](const char *text) {
        protoent *proto = getprotobyname(text);
        return proto ? numberBytes(int(proto->p_proto)) : std::nullopt;
      },
      integerAnswer);
}

// Primitive 643: the port in network byte order.
oop getIPServNum(oop, oop name) {
  return numberOfEntry(name, [](const char *text) {
    servent *service = getservbyname(text, nullptr);
    return service ? numberBytes(q16(service->s_port)) : std::nullopt;
  });
}

// The name of a netdb entry: [lookup] answers the address of the entry's
// name field, or null when there is no entry.  The name is copied inside the
// critical section, before another look-up can reuse the entry.
template <class Lookup> oop nameOfEntry(Lookup lookup) {
  pdBeginCritical();
  char *const *field = lookup();
  bool named = field && *field;
  std::string name = named ? *field : "";
  pdEndCritical();
  if (!field) FAIL_PRIM(primErrNotFound, 1);
  return nameAnswer(named ? name.c_str() : nullptr);
}

// Primitive 645.
oop getIPHostNam(oop, oop address) {
  const q8 *bytes = byteArrayBytes(address, 0);
  if (!bytes) FAIL_PRIM(primErrBadArgument, 1);
  return nameOfEntry([&]() -> char *const * {
    hostent *host = gethostbyaddr(bytes, socklen_t(objDataSize(address)), AF_INET);
    return host ? &host->h_name : nullptr;
  });
}

// Primitive 646: the number in host byte order.
oop getIPNetNam(oop, oop number) {
  q32 net;
  if (!leadingBytes(number, &net)) FAIL_PRIM(primErrBadArgument, 1);
  return nameOfEntry([&]() -> char *const * {
    netent *entry = getnetbyaddr(net, AF_INET);
    return entry ? &entry->n_name : nullptr;
  });
}

// Primitive 647.
oop getIPProtoNam(oop, oop number) {
  if (!oopIsInt(number)) FAIL_PRIM(primErrBadArgument, 1);
  return nameOfEntry([&]() -> char *const * {
    protoent *proto = getprotobynumber(int(oopIntVal(number)));
    return proto ? &proto->p_name : nullptr;
  });
}

// Primitive 648: the two port bytes in network order, read unsigned.
oop getIPServNam(oop, oop port) {
  q16 networkPort;
  if (!leadingBytes(port, &networkPort)) FAIL_PRIM(primErrBadArgument, 1);
  return nameOfEntry([&]() -> char *const * {
    servent *service = getservbyport(int(networkPort), nullptr);
    return service ? &service->s_name : nullptr;
  });
}

// Primitive 649.
oop primGetHostname(oop) {
  char name[1025];
  name[1023] = 0;
  if (gethostname(name, 1024) != 0) FAIL_PRIM(primErrGeneral, 0);
  name[1024] = 0;
  oop answer = STStringWithSize(name, q32(strnlen(name, 1024)));
  if (!answer) FAIL_PRIM(primErrNoMemory, 0);
  return answer;
}

}  // namespace

// Primitives 675 and 676: datagrams or stream data with an address.
// Receiving into an immutable object is refused.
oop sockRecvfrom(oop receiver, oop address, oop buffer, oop start, oop count, oop flags) {
  int fd;
  if (!transferArgs(receiver, address, buffer, start, count, flags, &fd) || objIsImmutable(buffer) ||
      objIsImmutable(address))
    FAIL_BAD_ARGS(receiver, 5);
  sockaddr_storage from = {};
  socklen_t length = sizeof from;
  int err;
  ssize_t n = criticalCall(&err, [&] {
    return recvfrom(fd, objBytePtr(buffer) + oopIntVal(start) - 1, size_t(oopIntVal(count)), int(oopIntVal(flags)),
                    reinterpret_cast<sockaddr *>(&from), &length);
  });
  if (n < 0) FAIL_ERRNO_IN(receiver, err, 5);
  imageAddress(from, n >= 0 && length <= sizeof from ? length : 0, address);
  setErrorSlotNil(receiver);
  return oopFromInt(oopInt(n));
}

oop sockSendto(oop receiver, oop address, oop buffer, oop start, oop count, oop flags) {
  int fd;
  if (!transferArgs(receiver, address, buffer, start, count, flags, &fd)) FAIL_BAD_ARGS(receiver, 5);
  sockaddr_storage to;
  socklen_t length = hostAddress(address, &to);
  int err;
  ssize_t n = criticalCall(&err, [&] {
    return sendto(fd, objBytePtr(buffer) + oopIntVal(start) - 1, size_t(oopIntVal(count)), int(oopIntVal(flags)),
                  length ? reinterpret_cast<const sockaddr *>(&to) : nullptr, length);
  });
  if (n < 0) FAIL_ERRNO_IN(receiver, err, 5);
  setErrorSlotNil(receiver);
  return oopFromInt(oopInt(n));
}

void initSockPrims() {
  addCPrimitive(630, sockSetOptions, 3);
  addCPrimitive(631, sockGetOptions, 2);
  addCPrimitive(632, sockGetName, 0);
  addCPrimitive(633, sockGetPeer, 0);
  addCPrimitive(634, sockAtMark, 0);
  addCPrimitive(640, getIPHostNum, 1);
  addCPrimitive(641, getIPNetNum, 1);
  addCPrimitive(642, getIPProtoNum, 1);
  addCPrimitive(643, getIPServNum, 1);
  addCPrimitive(645, getIPHostNam, 1);
  addCPrimitive(646, getIPNetNam, 1);
  addCPrimitive(647, getIPProtoNam, 1);
  addCPrimitive(648, getIPServNam, 1);
  addCPrimitive(649, primGetHostname, 0);
  addCPrimitive(670, sockOpen, 4);
  addCPrimitive(671, sockAccept, 0);
  addCPrimitive(672, sockBind, 1);
  addCPrimitive(673, sockListen, 1);
  addCPrimitive(674, sockConnect, 1);
  addCPrimitive(675, sockRecvfrom, 5);
  addCPrimitive(676, sockSendto, 5);
  addCPrimitive(677, sockShutdown, 1);
  addCPrimitive(698, sockInit, 1);
}
