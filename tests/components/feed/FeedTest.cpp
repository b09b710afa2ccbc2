// The update feed's format, natively (signing is the publisher's side): a feed that the writer
// signs reads back as it was; every form the writer does not write is refused, re-signed so that
// the parser, not the signature, must catch it; the signature's own refusals; the cheapest path
// over a table of graphs; the state file of an installation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "KX_Feed.h"
#include "KX_UpdateState.h"
#include "KX_UpgradeSign.h"
#include "TestFiles.h"

namespace {

using qmx::TFeedRefusal;

// Derived from the same private key file that Sign uses, so the two halves match whichever demo
// key the build supplies.
qmx::kx_upgrade::TPublicKey DemoKey() { return qmx::PublicKeyOfPrivateKey(QMX_DEMO_PRIVATE_KEY); }

// Has the shape WriteFeed expects of its signing callback: it receives the digest of the body,
// never the text itself.
qmx::kx_upgrade::TSignature Sign(const qmx::TSha256Digest& Digest) {
  return qmx::SignDigest(QMX_DEMO_PRIVATE_KEY, Digest);
}

// The hash is taken over the file name, not over a package file, so no file has to exist and
// packages with different names get different hashes. The tests here only carry it through the
// text and compare it.
qmx::TFeedPackage Package(const std::string& From, const std::string& To, uint64_t Size, const std::string& Name) {
  qmx::TFeedPackage p;
  p.FromVersion = From;
  p.ToVersion = To;
  p.Size = Size;
  p.Hash = qmx::TKX_Sha256::Hash(Name.data(), Name.size());
  p.FileName = Name;
  return p;
}

// The three packages form a triangle: two steps of 1000 + 2000 bytes, or one direct step of 2500.
// The edits in the tables below search the written text for these very values, such as "serial 7",
// " 1000 " and "newest 1.2", so a change here needs the same change there.
qmx::TFeed SampleFeed() {
  qmx::TFeed feed;
  feed.Serial = 7;
  feed.SignedAt = 1765929600;  // 2025-12-17T00:00:00Z
  // 30 days of 86400 seconds later, which is the 2026-01-16T00:00:00Z that RoundTrip expects in
  // the text.
  feed.ExpiresAt = feed.SignedAt + 30 * 86400;
  feed.Newest = "1.2";
  feed.Packages = {Package("1.0", "1.1", 1000, "qmx-1.0-1.1.qup"), Package("1.1", "1.2", 2000, "qmx-1.1-1.2.qup"),
                   Package("1.0", "1.2", 2500, "qmx-1.0-1.2.qup")};
  return feed;
}

// Signs a body by hand, without WriteFeed and its checks, so that a body the writer would refuse
// still gets a valid signature. The digest covers the body alone, up to but not including the word
// "signature".
std::string Signed(const std::string& Body) {
  static const char* hex = "0123456789abcdef";
  const auto sig = Sign(qmx::TKX_Sha256::Hash(Body.data(), Body.size()));
  std::string text = Body + "signature ";
  for (uint8_t b : sig) {
    // The high half of the byte comes first, in lower case: 0xDC becomes "dc".
    text += hex[b >> 4];
    text += hex[b & 15];
  }
  return text + "\n";
}

// The body of a signed feed text: everything before its signature line.
std::string BodyOf(const std::string& Text) { return Text.substr(0, Text.rfind("signature ")); }

// Edits the first match only, so a pattern that occurs in several package lines changes the first
// of them. The function must return void because ASSERT_NE returns from it on failure; the caller
// then goes on with the text unedited, but the test has already failed and names the pattern.
void Replace(std::string& Text, const std::string& From, const std::string& To) {
  const size_t at = Text.find(From);
  ASSERT_NE(at, std::string::npos) << From;
  Text.replace(at, From.size(), To);
}

TEST(Feed, RoundTrip) {
  const qmx::TFeed feed = SampleFeed();
  const std::string text = qmx::WriteFeed(feed, qmx::kx_upgrade::KeyIdOf(DemoKey()), Sign);
  // rfind with a start position of 0 can only match at the very beginning, so this is a "starts
  // with" test. It fixes the order and the spelling of the first five lines; the key and package
  // lines are left to the read back below.
  EXPECT_EQ(
      text.rfind("QMX-FEED 1\nserial 7\nsigned 2025-12-17T00:00:00Z\nexpires 2026-01-16T00:00:00Z\nnewest 1.2\n", 0),
      0u)
      << text;
  const qmx::TFeed back = qmx::ReadFeed(text, DemoKey());
  EXPECT_EQ(back.Serial, feed.Serial);
  EXPECT_EQ(back.SignedAt, feed.SignedAt);
  EXPECT_EQ(back.ExpiresAt, feed.ExpiresAt);
  EXPECT_EQ(back.Newest, feed.Newest);
  // Fatal on purpose: the loop indexes both lists by the size of the first.
  ASSERT_EQ(back.Packages.size(), feed.Packages.size());
  for (size_t i = 0; i < feed.Packages.size(); ++i) {
    EXPECT_EQ(back.Packages[i].FromVersion, feed.Packages[i].FromVersion);
    EXPECT_EQ(back.Packages[i].ToVersion, feed.Packages[i].ToVersion);
    EXPECT_EQ(back.Packages[i].Size, feed.Packages[i].Size);
    EXPECT_EQ(back.Packages[i].Hash, feed.Packages[i].Hash);
    EXPECT_EQ(back.Packages[i].FileName, feed.Packages[i].FileName);
  }
}

// An edit must leave exactly one thing wrong, otherwise the refusal could come from another rule
// than the one that What names.
struct BodyCase {
  const char* What;
  std::string From, To;  // the edit of the writer's body, which is then signed again
};

class FeedRefusesBody : public ::testing::TestWithParam<BodyCase> {};

// Each form the writer never writes is refused as not a feed, though it is properly signed.
TEST_P(FeedRefusesBody, AsNotFeed) {
  const BodyCase& c = GetParam();
  std::string body = BodyOf(qmx::WriteFeed(SampleFeed(), qmx::kx_upgrade::KeyIdOf(DemoKey()), Sign));
  Replace(body, c.From, c.To);
  // FAIL records the failure and returns, so it does not end up in the handler below. An exception
  // of another type than EFeed is not caught here and fails the test through the framework.
  try {
    qmx::ReadFeed(Signed(body), DemoKey());
    FAIL() << c.What << " was read";
  } catch (const qmx::EFeed& e) {
    EXPECT_EQ(e.Refusal(), TFeedRefusal::NotFeed) << c.What << ": " << e.Message();
  }
}

const std::string H64(64, 'a');
// Some edits work by where they land. A "0" put before " qmx-1.0-1.1.qup" joins the 64 digits of
// the hash and makes 65. 18446744073709551616 is 2^64, one more than 64 bits hold. 2025 is no leap
// year, so it has no February 29. "package 1.0 1.2" changed to "package 1.0 1.1" repeats the step
// of the first package. The run "dedc" has to occur in the written key id or hashes, so another
// demo key or other file names may need another run; Replace reports when it is absent.
INSTANTIATE_TEST_SUITE_P(
    Forms, FeedRefusesBody,
    ::testing::Values(BodyCase{"another magic", "QMX-FEED 1\n", "QMX-FEED 2\n"},
                      BodyCase{"no magic", "QMX-FEED 1\n", ""},
                      BodyCase{"lines out of order", "serial 7\nsigned 2025-12-17T00:00:00Z\n",
                               "signed 2025-12-17T00:00:00Z\nserial 7\n"},
                      BodyCase{"a leading zero", "serial 7", "serial 07"}, BodyCase{"serial 0", "serial 7", "serial 0"},
                      BodyCase{"a serial past 64 bits", "serial 7", "serial 18446744073709551616"},
                      BodyCase{"two spaces", "serial 7", "serial  7"},
                      BodyCase{"a trailing blank", "newest 1.2\n", "newest 1.2 \n"},
                      BodyCase{"a CR line end", "newest 1.2\n", "newest 1.2\r\n"},
                      BodyCase{"a line twice", "newest 1.2\n", "newest 1.2\nnewest 1.2\n"},
                      BodyCase{"an unknown line", "key ", "comment hello\nkey "},
                      BodyCase{"a date that does not exist", "signed 2025-12-17", "signed 2025-02-29"},
                      BodyCase{"a time without Z", "00:00:00Z\nexpires", "00:00:00\nexpires"},
                      BodyCase{"expiry before signing", "expires 2026-01-16", "expires 2025-01-16"},
                      BodyCase{"a short key id", "key ", "key 0"}, BodyCase{"upper-case hex", "dedc", "DEDC"},
                      BodyCase{"a newest that no package reaches", "newest 1.2", "newest 1.3"},
                      BodyCase{"a size of 0", " 1000 ", " 0 "}, BodyCase{"a negative size", " 1000 ", " -1000 "},
                      BodyCase{"a hash of 65 digits", " qmx-1.0-1.1.qup", "0 qmx-1.0-1.1.qup"},
                      BodyCase{"a name with a slash", "qmx-1.0-1.1.qup", "../x.qup"},
                      BodyCase{"a name starting with a dot", "qmx-1.0-1.1.qup", ".qmx.qup"},
                      BodyCase{"a device name", "qmx-1.0-1.1.qup", "CON.qup"},
                      BodyCase{"the feed's own name", "qmx-1.0-1.1.qup", "FEED.TXT"},
                      BodyCase{"a name listed twice", "qmx-1.0-1.2.qup", "qmx-1.0-1.1.qup"},
                      BodyCase{"two packages for one step", "package 1.0 1.2", "package 1.0 1.1"},
                      BodyCase{"a package to its own version", "package 1.0 1.2", "package 1.2 1.2"},
                      BodyCase{"a package line with a field more", "qmx-1.0-1.1.qup", "qmx-1.0-1.1.qup extra"},
                      BodyCase{"an unknown line among the packages", "package", "x"}));

TEST(Feed, RefusesSignature) {
  const std::string text = qmx::WriteFeed(SampleFeed(), qmx::kx_upgrade::KeyIdOf(DemoKey()), Sign);
  struct Case {
    const char* What;
    std::string Text;
    TFeedRefusal Refusal;
  };
  std::string changed = text;
  // Not signed again, unlike the bodies above: the signature still belongs to the text with serial
  // 7.
  Replace(changed, "serial 7", "serial 9");
  std::string badSignature = text;
  // The last character is the line end, so size - 2 is the last hex digit of the signature. A 0
  // becomes 1 and any other digit becomes 0, so the digit differs from before and is still valid
  // hex.
  badSignature[badSignature.size() - 2] = badSignature[badSignature.size() - 2] == '0' ? '1' : '0';
  qmxtest::TempDir dir;
  const std::string otherKey = dir / "other.pem";
  // Needs the openssl program on the path. The assertion stops the test when no key was made,
  // since the next feed is signed with it.
  ASSERT_EQ(std::system(("openssl ecparam -name prime256v1 -genkey -noout -out '" + otherKey + "'").c_str()), 0);
  // The key id and the signature agree with each other here; only the reader, which expects the
  // demo key, can tell that this feed is foreign.
  const std::string other = qmx::WriteFeed(SampleFeed(), qmx::kx_upgrade::KeyIdOf(qmx::PublicKeyOfPrivateKey(otherKey)),
                                           [&](const qmx::TSha256Digest& d) { return qmx::SignDigest(otherKey, d); });
  // The expected refusal tells the two stages apart: a well-formed text whose signature is absent
  // or does not fit gives Signature, a text of the wrong shape gives NotFeed. Adding MaxFeedLength
  // line ends to a text that is not empty passes the limit however long the feed itself is.
  for (const Case& c :
       {Case{"a changed serial", changed, TFeedRefusal::Signature},
        Case{"a changed signature", badSignature, TFeedRefusal::Signature},
        Case{"unsigned", BodyOf(text), TFeedRefusal::Signature}, Case{"another key", other, TFeedRefusal::Signature},
        Case{"a line after the signature", text + "newest 1.3\n", TFeedRefusal::NotFeed},
        Case{"no line end at the end", text.substr(0, text.size() - 1), TFeedRefusal::NotFeed},
        Case{"longer than a feed may be", text + std::string(qmx::kx_feed::MaxFeedLength, '\n'), TFeedRefusal::NotFeed},
        Case{"empty", "", TFeedRefusal::NotFeed}}) {
    try {
      qmx::ReadFeed(c.Text, DemoKey());
      // ADD_FAILURE does not return, so the remaining cases still run.
      ADD_FAILURE() << c.What << " was read";
    } catch (const qmx::EFeed& e) {
      EXPECT_EQ(e.Refusal(), c.Refusal) << c.What << ": " << e.Message();
    }
  }
}

// The writer refuses what its reader would refuse, and signs nothing then.
TEST(Feed, WriterRefusesWhatReaderRefuses) {
  // Edit is a plain function pointer, so the lambdas in the table must not capture anything.
  struct Case {
    const char* What;
    void (*Edit)(qmx::TFeed&);
  };
  for (const Case& c :
       {Case{"a version with a blank", [](qmx::TFeed& f) { f.Packages[0].ToVersion = "1 1"; }},
        Case{"a newest no package reaches", [](qmx::TFeed& f) { f.Newest = "9.9"; }},
        Case{"a name with a slash", [](qmx::TFeed& f) { f.Packages[1].FileName = "a/b.qup"; }},
        Case{"expiry before signing", [](qmx::TFeed& f) { f.ExpiresAt = f.SignedAt - 1; }},
        Case{"no package", [](qmx::TFeed& f) { f.Packages.clear(); }},
        Case{"too many packages", [](qmx::TFeed& f) {
               f.Packages.clear();
               // The <= makes MaxPackages + 1 packages. Each has its own start version and file
               // name and leads to the newest, 1.2, so the number of packages is the only thing
               // wrong.
               for (uint32_t i = 0; i <= qmx::kx_feed::MaxPackages; ++i)
                 f.Packages.push_back(Package("v" + std::to_string(i), "1.2", 10, "p" + std::to_string(i)));
             }}}) {
    // A new sample for each case, so that edits do not add up.
    qmx::TFeed feed = SampleFeed();
    c.Edit(feed);
    bool signedIt = false;
    EXPECT_THROW(qmx::WriteFeed(feed, qmx::kx_upgrade::KeyIdOf(DemoKey()),
                                [&](const qmx::TSha256Digest& d) {
                                  // Set only if WriteFeed gets as far as signing; it must stay
                                  // false, which shows that the checks come before the callback.
                                  signedIt = true;
                                  return Sign(d);
                                }),
                 qmx::EFeed)
        << c.What;
    EXPECT_FALSE(signedIt) << c.What;
  }
}

TEST(Feed, Times) {
  int64_t t = 0;
  EXPECT_TRUE(qmx::kx_feed::ParseTimeText("2024-02-29T23:59:59Z", t));
  EXPECT_EQ(qmx::kx_feed::TimeText(t), "2024-02-29T23:59:59Z");
  EXPECT_EQ(qmx::kx_feed::TimeText(0), "1970-01-01T00:00:00Z");
  // The last second that a year of four digits can express.
  EXPECT_EQ(qmx::kx_feed::TimeText(qmx::kx_feed::MaxFeedTime), "9999-12-31T23:59:59Z");
  // In turn: no leap year, a second before the epoch, month 13, hour 24, a blank in place of the
  // T, and a month of one digit.
  for (const char* bad : {"2023-02-29T00:00:00Z", "1969-12-31T23:59:59Z", "2024-13-01T00:00:00Z",
                          "2024-01-01T24:00:00Z", "2024-01-01 00:00:00Z", "2024-1-01T00:00:00Z"})
    EXPECT_FALSE(qmx::kx_feed::ParseTimeText(bad, t)) << bad;
}

TEST(Feed, CompareVersions) {
  using qmx::kx_feed::CompareVersions;
  // The parts compare as numbers: 9 is less than 10, though as text "1.9" would sort after "1.10".
  EXPECT_LT(CompareVersions("1.9", "1.10"), 0);
  EXPECT_GT(CompareVersions("2.0", "1.99"), 0);
  EXPECT_LT(CompareVersions("1.2", "1.2.1"), 0);
  EXPECT_EQ(CompareVersions("1.2", "1.2"), 0);
  // The parts are equal as numbers, yet the two spellings must not count as the same version.
  EXPECT_NE(CompareVersions("1.01", "1.1"), 0);
}

// An empty Expected stands for no path, whether the installation is already at the newest, is
// unknown to the feed or has no way forward.
struct PathCase {
  const char* What;
  std::vector<qmx::TFeedPackage> Packages;
  std::string Newest, Installed;
  std::vector<std::string> Expected;  // the file names, in order
};

class CheapestPathOf : public ::testing::TestWithParam<PathCase> {};

TEST_P(CheapestPathOf, Graph) {
  const PathCase& c = GetParam();
  // Built in memory with only the two fields the search needs. It never passes through WriteFeed
  // or ReadFeed, so their checks do not limit what a graph may contain.
  qmx::TFeed feed;
  feed.Newest = c.Newest;
  feed.Packages = c.Packages;
  std::vector<std::string> names;
  for (const qmx::TFeedPackage& p : qmx::CheapestPath(feed, c.Installed)) names.push_back(p.FileName);
  EXPECT_EQ(names, c.Expected) << c.What;
}

// In the cycle case "c", "d", "b" cost 1 + 1 + 5 = 7 bytes, against 5 + 5 = 10 for "a", "b" and
// 100 for "e", so three packages beat one; "back" leads from 1.1 to 1.0 and must not keep the
// search going round. In the equal case 100 + 100 ties with 200 and the single package wins. In
// the last case the direct package of UINT64_MAX - 1 bytes must still win: a sum of the chain that
// wrapped round could look smaller.
INSTANTIATE_TEST_SUITE_P(
    Graphs, CheapestPathOf,
    ::testing::Values(
        PathCase{"direct is cheaper",
                 {Package("1.0", "1.1", 100, "a"), Package("1.1", "1.2", 100, "b"), Package("1.0", "1.2", 150, "c")},
                 "1.2",
                 "1.0",
                 {"c"}},
        PathCase{"the chain is cheaper",
                 {Package("1.0", "1.1", 100, "a"), Package("1.1", "1.2", 100, "b"), Package("1.0", "1.2", 250, "c")},
                 "1.2",
                 "1.0",
                 {"a", "b"}},
        PathCase{"equal bytes: fewer packages",
                 {Package("1.0", "1.1", 100, "a"), Package("1.1", "1.2", 100, "b"), Package("1.0", "1.2", 200, "c")},
                 "1.2",
                 "1.0",
                 {"c"}},
        PathCase{
            "from the middle", {Package("1.0", "1.1", 1, "a"), Package("1.1", "1.2", 9, "b")}, "1.2", "1.1", {"b"}},
        PathCase{"at the newest", {Package("1.0", "1.1", 1, "a")}, "1.1", "1.1", {}},
        PathCase{"an unknown version", {Package("1.0", "1.1", 1, "a")}, "1.1", "0.9", {}},
        PathCase{"no way forward", {Package("1.0", "1.1", 1, "a"), Package("1.2", "1.3", 1, "b")}, "1.3", "1.0", {}},
        PathCase{"a detour through a cycle",
                 {Package("1.0", "1.1", 5, "a"), Package("1.1", "1.0", 1, "back"), Package("1.1", "2.0", 5, "b"),
                  Package("1.0", "1.5", 1, "c"), Package("1.5", "1.1", 1, "d"), Package("1.0", "2.0", 100, "e")},
                 "2.0",
                 "1.0",
                 {"c", "d", "b"}},
        PathCase{"sizes that would overflow",
                 {Package("1.0", "1.1", qmx::kx_feed::MaxPackageSize, "a"),
                  Package("1.1", "1.2", qmx::kx_feed::MaxPackageSize, "b"),
                  Package("1.2", "2.0", qmx::kx_feed::MaxPackageSize, "c"), Package("1.0", "2.0", UINT64_MAX - 1, "d")},
                 "2.0",
                 "1.0",
                 {"d"}}));

TEST(UpdateState, RoundTripAndDamage) {
  qmxtest::TempDir dir;
  const std::string file = qmx::UpdateStateFile(dir / "state", dir / "QMX");
  EXPECT_EQ(qmx::ReadUpdateState(file).AcceptedSerial, 0u);  // missing: fresh
  qmx::TUpdateState state;
  state.AcceptedSerial = 41;
  state.LastCheck = 1765929600;
  state.SkippedVersion = "2.0";
  state.RemindAfter = 1766016000;
  state.FoundVersion = "2.1";
  state.FoundBytes = 3355443;
  qmx::WriteUpdateState(file, state);  // makes the folder
  const qmx::TUpdateState back = qmx::ReadUpdateState(file);
  EXPECT_EQ(back.AcceptedSerial, 41u);
  EXPECT_EQ(back.LastCheck, state.LastCheck);
  EXPECT_EQ(back.SkippedVersion, "2.0");
  EXPECT_EQ(back.RemindAfter, state.RemindAfter);
  EXPECT_EQ(back.FoundVersion, "2.1");
  EXPECT_EQ(back.FoundBytes, state.FoundBytes);

  // A damaged rest reads as fresh, but keeps the serial: the rollback bar is never lowered.
  std::string text = qmxtest::ReadString(file);
  // Half of the text is enough for the serial, so it has to stand early in the file; moved behind
  // the cut, it would be lost here. The other fields all fall back together.
  qmxtest::WriteString(file, text.substr(0, text.size() / 2));
  qmx::TUpdateState damaged = qmx::ReadUpdateState(file);
  EXPECT_EQ(damaged.AcceptedSerial, 41u);
  EXPECT_EQ(damaged.SkippedVersion, "");
  EXPECT_EQ(damaged.LastCheck, 0);
  // With no serial to be found the result is 0, the same as for a missing file.
  qmxtest::WriteString(file, "garbage\n");
  EXPECT_EQ(qmx::ReadUpdateState(file).AcceptedSerial, 0u);

  // Two installations keep states of their own; one named another way is the same one.
  EXPECT_NE(qmx::UpdateStateFile(dir / "state", dir / "QMX"), qmx::UpdateStateFile(dir / "state", dir / "QMX2"));
  // The folder x is never created, so the path has to be brought to one form without relying on
  // the disk; the slash at the end must not matter either.
  EXPECT_EQ(qmx::UpdateStateFile(dir / "state", dir / "QMX"), qmx::UpdateStateFile(dir / "state", dir / "x/../QMX/"));
  // A version that could not be read back is refused, not written.
  state.SkippedVersion = "2 0";
  // The other fields still hold the values that were written above without trouble, so the blank
  // in the version is what causes the refusal.
  EXPECT_THROW(qmx::WriteUpdateState(file, state), qmx::EInOutError);
}

}  // namespace
