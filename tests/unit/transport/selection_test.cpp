// Path classification, private addresses and the login choice by UID.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "RiDizIvo.h"
#include "fake_p2p.h"
#include "transport/daza_net.h"
#include "transport/kw_daza_net.h"
#include "transport/tunnel_common.h"
#include "uidservice/uid_cache.h"

namespace rdz {
namespace {

using testing::FakeP2P;
using testing::MakeSessionRecord;
using testing::P2POp;

// Checks the decisions the tunnels make from a session record or a UID: the path type, whether an
// address is private, which login kind a UID gets and whether it qualifies for the dual login.
// Apart from the address and length-limit tests, CSYSTun and CKWSTun are asked the same questions
// and must agree, since both are expected to follow one rule. Results depend on the record set in
// the fake library or on the process-wide UID cache, so these are set before the tunnel is asked.
constexpr int32_t kH = FakeP2P::kSession;

// Replaces the process-wide UID cache for one test and empties it afterwards.
class CacheScope {
 public:
  // The list owns its records, so the given ones are copied into new objects before the cache is
  // replaced.
  explicit CacheScope(const std::vector<UIDServeRecord> &records) {
    UIDServeList list;
    for (const auto &r : records) list.push_back(std::make_unique<UIDServeRecord>(r));
    ReplaceRecords(&list);
  }
  // The cache outlives the test; records left in it could change the login kind in a later one.
  ~CacheScope() {
    UIDServeList empty;
    ReplaceRecords(&empty);
  }
};

UIDServeRecord CacheRecord(const char *prefix, int32_t platform, int32_t encrypt, const char *server) {
  UIDServeRecord r{};
  r.s32Platform = platform;
  r.s32Encrypt = encrypt;
  std::snprintf(r.szUidPrefix, sizeof(r.szUidPrefix), "%s", prefix);
  std::snprintf(r.szServer, sizeof(r.szServer), "%s", server);
  return r;
}

// Addresses and mode of one session record with the path code expected from it: 0 LAN, 1 direct, 2
// relayed.
struct PathCase {
  std::array<uint8_t, 4> remote;
  std::array<uint8_t, 4> local;
  uint8_t mode;
  int32_t expected;
};

class Classification : public ::testing::TestWithParam<PathCase> {};

// The addresses are looked at before the mode. A local address starting 0.0, or one that shares
// its first two octets with the remote, is LAN; otherwise mode 0 gives 1, mode 1 gives 2 and other
// modes give 0.
TEST_P(Classification, SameRuleInCSYSTunConnectCheckAndCKWSTunNetworkType) {
  const PathCase c = GetParam();
  // Each tunnel talks to its own library, so both fakes get the same record.
  FakeP2P ppcs(P2PLibrary::kPpcs);
  FakeP2P pppp(P2PLibrary::kPppp);
  ppcs.SetSessionRecord(MakeSessionRecord(c.remote, c.local, c.mode));
  pppp.SetSessionRecord(MakeSessionRecord(c.remote, c.local, c.mode));
  CSYSTun sys;
  CKWSTun kw;
  EXPECT_EQ(sys.DAZA_ConnectCheck(kH), c.expected);
  EXPECT_EQ(sys.DAZA_GetNetworkType(kH), c.expected);
  EXPECT_EQ(kw.DAZA_GetNetworkType(kH), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Records, Classification,
    ::testing::Values(PathCase{{10, 1, 2, 3}, {0, 0, 9, 9}, 1, 0},          // local 0.0: LAN whatever the mode
                      PathCase{{192, 168, 1, 5}, {192, 168, 7, 2}, 1, 0},    // same first two octets
                      PathCase{{127, 0, 9, 9}, {127, 0, 0, 1}, 0, 0},        //
                      PathCase{{127, 1, 0, 1}, {127, 0, 0, 1}, 0, 1},        // direct: P2P
                      PathCase{{127, 2, 0, 1}, {127, 0, 0, 1}, 1, 2},        // relayed
                      PathCase{{8, 8, 8, 8}, {127, 0, 0, 1}, 7, 0},          // other modes: LAN
                      PathCase{{192, 169, 1, 1}, {192, 168, 1, 1}, 0, 1}));  // second octet differs

TEST(ClassificationFailures, NegativeIdAndFailedCheck) {
  FakeP2P ppcs(P2PLibrary::kPpcs);
  CSYSTun sys;
  EXPECT_EQ(sys.DAZA_ConnectCheck(-1), QVP2P_ERROR_SESSION);
  // A negative id is refused before the library is asked.
  EXPECT_EQ(ppcs.CountOf(P2POp::kCheck), 0u);
  ppcs.Script(P2POp::kCheck, {-11});
  // The library's -11 is turned into -1 here, while DAZA_Login passes a failed check's code on
  // unchanged.
  EXPECT_EQ(sys.DAZA_ConnectCheck(kH), -1);
}

struct AddressCase {
  std::array<uint8_t, 4> ip;
  int32_t expected;
};

class PrivateAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(PrivateAddress, Rfc1918RangesOnly) {
  const AddressCase c = GetParam();
  // Laid out like an IPv4 socket address: family, then port, then the four address octets from
  // byte 4 on.
  uint8_t sockaddr[16] = {2, 0, 0x7D, 0x64};
  std::memcpy(sockaddr + 4, c.ip.data(), 4);
  // The octets are cast to int because a stream would print uint8_t values as characters.
  EXPECT_EQ(IsPrivateAddress(sockaddr), c.expected)
      << int(c.ip[0]) << "." << int(c.ip[1]) << "." << int(c.ip[2]) << "." << int(c.ip[3]);
}

INSTANTIATE_TEST_SUITE_P(Ranges, PrivateAddress,
                         ::testing::Values(AddressCase{{10, 0, 0, 1}, 1}, AddressCase{{10, 255, 255, 255}, 1},
                                           AddressCase{{11, 0, 0, 1}, 0}, AddressCase{{172, 15, 0, 1}, 0},
                                           AddressCase{{172, 16, 0, 1}, 1}, AddressCase{{172, 31, 9, 9}, 1},
                                           AddressCase{{172, 32, 0, 1}, 0}, AddressCase{{192, 168, 0, 1}, 1},
                                           AddressCase{{192, 167, 0, 1}, 0}, AddressCase{{192, 169, 0, 1}, 0},
                                           AddressCase{{127, 0, 0, 1}, 0}, AddressCase{{168, 192, 0, 1}, 0}));

// Expected is 0 for the plain login and 1 for the encrypted one.
struct KindCase {
  const char *uid;
  int32_t expected;
};

class LoginKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(LoginKind, TablePrefixThenCacheThenEncrypted) {
  // FDTAA is cached with flag 1 although the built-in table makes it plain. The expected 0 for
  // that UID therefore proves that the table is asked first.
  CacheScope cache({CacheRecord("QQQQ", 1, 0, "HPAAAAABHNGE"), CacheRecord("RRRR", 1, 1, "HPAAAAABHNGE"),
                    CacheRecord("FDTAA", 0, 1, "HPAAAAABHNGE")});
  CSYSTun sys;
  CKWSTun kw;
  EXPECT_EQ(sys.SelectLoginKind(GetParam().uid), GetParam().expected) << GetParam().uid;
  EXPECT_EQ(kw.SelectLoginKind(GetParam().uid), GetParam().expected) << GetParam().uid;
}

// Prefixes must match in full: SECRUI is in the table, but SECRU gives 1. A UID found in neither
// place falls back to the encrypted login.
INSTANTIATE_TEST_SUITE_P(Uids, LoginKind,
                         ::testing::Values(KindCase{"FDTAA-000001-ABCDE", 0},  // five letters, table wins over cache
                                           KindCase{"FDTAB-000001-ABCDE", 1},  // FDTA and another letter
                                           KindCase{"AAAA-000001-ABCDE", 0}, KindCase{"SECRUI-000001-ABCDE", 0},
                                           KindCase{"SECRU-000001-ABCDE", 1}, KindCase{"MMMM-1-X", 0},
                                           KindCase{"aaaa-000001-ABCDE", 1},   // case-sensitive
                                           KindCase{"QQQQ-000001-ABCDE", 0},   // cache, flag 0
                                           KindCase{"RRRR-000001-ABCDE", 1},   // cache, flag 1
                                           KindCase{"TTTT-000001-ABCDE", 1})); // in neither

// Expected is 0 when the UID qualifies for the dual login and -1 when it does not.
struct DualCase {
  const char *uid;
  int32_t expected;
};

class DualLoginUid : public ::testing::TestWithParam<DualCase> {};

// Two conditions must hold: the prefix is TTTT or NNNN, and a table entry occurs somewhere in the
// check code, the part after the second hyphen.
TEST_P(DualLoginUid, TtttOrNnnnWithATableEntryInTheCheckCode) {
  CSYSTun sys;
  CKWSTun kw;
  EXPECT_EQ(sys.DAZA_IsDualLoginUid(GetParam().uid), GetParam().expected) << GetParam().uid;
  EXPECT_EQ(kw.DAZA_IsDualLoginUid(GetParam().uid), GetParam().expected) << GetParam().uid;
}

// In TTTT-1-AA-AA the code is joined to AAAA before the search and so matches. A UID without a
// check code, or an empty one, gives -1.
INSTANTIATE_TEST_SUITE_P(Uids, DualLoginUid,
                         ::testing::Values(DualCase{"TTTT-000001-QAAAAQ", 0},   // AAAA anywhere in the code
                                           DualCase{"TTTT-000001-QQQQQ", -1},   // no entry
                                           DualCase{"NNNN-000001-XXSECRUI", 0},
                                           DualCase{"UUUU-000001-QAAAAQ", -1},  // other prefix
                                           DualCase{"WWWW-000001-AAAA", -1},
                                           DualCase{"TTTT-AAAA-QQQQQ", -1},     // the serial does not count
                                           DualCase{"TTTT-1-AA-AA", 0},         // hyphens left out
                                           DualCase{"TTTT-1-FDTA", -1},         // needs all five letters
                                           DualCase{"TTTT-1-xFDTAAx", 0},
                                           DualCase{"tttt-1-AAAA", -1},         // case-sensitive
                                           DualCase{"TTTT", -1}, DualCase{"", -1}));

TEST(DualLoginUidLimit, CheckCodeIsCutAtSixtyThreeCharacters) {
  // The check code holds at most 63 characters: an entry ending at the 64th is cut.
  std::string uid = "TTTT-1-" + std::string(60, 'Q') + "AAAA";
  // 60 Q and 4 A make 64 characters. The cut leaves three A at the end, so AAAA is not found.
  EXPECT_EQ(IsDualLoginUid(uid.c_str()), -1);
  uid = "TTTT-1-" + std::string(59, 'Q') + "AAAA";
  // With 59 Q the code is exactly 63 characters long and the entry survives whole.
  EXPECT_EQ(IsDualLoginUid(uid.c_str()), 0);
}

}  // namespace
}  // namespace rdz
