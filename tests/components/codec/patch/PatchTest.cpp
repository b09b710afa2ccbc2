// The rebuild over memory streams: the format's examples, progress, broken and truncated patches,
// and round trips over larger data made by the test patch writer.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "KX_Patch.h"
#include "PatchWriter.h"
#include "ResStrings.h"

using namespace qmx;
using namespace patchwriter;

namespace {

// Leaves the stream rewound to its start, since writing moves the position to the end and the
// rebuild reads from where the stream stands. The size comes from the string, so zero bytes in a
// patch are kept.
void Fill(TMemoryStream& s, const std::string& bytes) {
  s.Clear();
  s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  s.SetPosition(0);
}

// Copies the whole stream whatever its position. An empty stream is answered first, so that no
// string is built from a pointer that may refer to no bytes.
std::string Contents(TMemoryStream& s) {
  return s.Size() == 0 ? std::string()
                       : std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
}

// What one rebuild left behind, kept for failed runs too, so that a test can check the partial new
// data and the old stream's position next to the error.
struct Outcome {
  std::string New;
  // Pairs of progress and max in the order the events came. Progress counts rebuilt bytes while
  // max is the size of the patch, so the two need not meet at the end.
  std::vector<std::pair<int32_t, int32_t>> Progress;
  int64_t OldPosition = 0;
  std::string Error;      // empty on success
  std::string ErrorType;  // "crc", "patch" or "other"
};

// Runs one rebuild over fresh memory streams and turns an exception of the library into text and a
// kind, so that tests compare values. Exceptions outside the Exception hierarchy still reach the
// test.
Outcome Apply(const std::string& patch, const std::string& old, bool sequential = false, bool withEvent = true) {
  TMemoryStream p, o, n;
  Fill(p, patch);
  Fill(o, old);
  TKX_PatchUpgrade upgrade(nullptr);
  upgrade.SetSequentialChecks(sequential);
  Outcome run;
  if (withEvent) {
    upgrade.OnProgress = [&](TObject* sender, int32_t progress, int32_t max) {
      EXPECT_EQ(sender, &upgrade);
      run.Progress.emplace_back(progress, max);
    };
  }
  try {
    upgrade.UpgradeStreams(p, o, n);
  } catch (const EPatchError& e) {
    run.Error = e.Message();
    run.ErrorType = "patch";
  } catch (const Exception& e) {
    run.Error = e.Message();
    // The checksum error is an Exception itself and not a class derived from it. Comparing the
    // exact type therefore tells it from other library errors, such as a stream error, which count
    // as "other".
    run.ErrorType = typeid(e) == typeid(Exception) ? "crc" : "other";
  }
  // Read after the handlers, so a failed run also shows the blocks that were written before it
  // stopped.
  run.New = Contents(n);
  run.OldPosition = o.Position();
  return run;
}

const std::string kOld = "ABCDEFGH";
// Each record is a length, a source in the old chunk and a target in the new one, both counted
// from 1. With the literals "xyz", {3, 1, 1} copies ABC to 1..3. {2, 6, 6} finds the next free
// place at 4, fills 4 and 5 with xy and copies FG to 6 and 7. {0, 1, 9} copies nothing, but its
// target 9 pulls z into place 8, which gives ABCxyFGz.
const std::vector<Record> kExampleRecords = {{3, 1, 1}, {2, 6, 6}, {0, 1, 9}};

std::string Text(TResString id) { return LoadResString(id); }

}  // namespace

// Literals are written only to fill the gap before a record's target, so those after the last copy
// need a closing record of length 0. The second patch carries a checksum over the seven bytes that
// really result, and so succeeds without z.
TEST(PatchUpgrade, ExampleDiffBlockAndDroppedTrailingLiterals) {
  const std::string patch = DiffBlock(kOld, "xyz", kExampleRecords, "ABCxyFGz") + EndBlock();
  for (const bool sequential : {false, true}) {
    const Outcome run = Apply(patch, kOld, sequential);
    EXPECT_EQ(run.Error, "");
    EXPECT_EQ(run.New, "ABCxyFGz");
  }
  // Without the closing record the chunk ends after G and z is not written.
  const Outcome dropped = Apply(DiffBlock(kOld, "xyz", {{3, 1, 1}, {2, 6, 6}}, "ABCxyFG") + EndBlock(), kOld);
  EXPECT_EQ(dropped.Error, "");
  EXPECT_EQ(dropped.New, "ABCxyFG");
}

TEST(PatchUpgrade, EndBlockAloneReportsOnce) {
  // An end block is 9 bytes and rebuilds nothing, hence the single report of 0 out of 9. It is
  // required: an empty patch counts as truncated, not as an empty new file.
  const Outcome run = Apply(EndBlock(), "");
  EXPECT_EQ(run.Error, "");
  EXPECT_EQ(run.New, "");
  EXPECT_EQ(run.Progress, (std::vector<std::pair<int32_t, int32_t>>{{0, 9}}));
  EXPECT_EQ(Apply("", "").Error, Text(TResString::SPatchTruncated));
  // Bytes after the end block are not read; the end block's own old length is consumed.
  const Outcome tail = Apply(EndBlock(3) + "garbage", "12345");
  EXPECT_EQ(tail.Error, "");
  EXPECT_EQ(tail.OldPosition, 3);
  EXPECT_EQ(tail.Progress, (std::vector<std::pair<int32_t, int32_t>>{{0, 16}}));
}

TEST(PatchUpgrade, RawBlockSkipsOldBytesUntested) {
  std::string old(100, '?');
  old += kOld;
  // The raw block carries no checksum of old data, so its 100 old bytes are only passed over. The
  // diff block then takes its chunk from the 101st byte on, and the old stream ends at 100 + 8 =
  // 108.
  const std::string patch = RawBlock(100, "hello") + DiffBlock(kOld, "xyz", kExampleRecords, "ABCxyFGz") + EndBlock();
  const Outcome run = Apply(patch, old);
  EXPECT_EQ(run.Error, "");
  EXPECT_EQ(run.New, "helloABCxyFGz");
  EXPECT_EQ(run.OldPosition, 108);
}

TEST(PatchUpgrade, UnknownBlockTypeIsCRCErrorAfterOldBytes) {
  const std::string patch = RawBlock(2, "raw");
  // A block header with an old length of 5 and the type byte 2. The old bytes are consumed before
  // the type is judged, so the old stream stands at 2 + 5 = 7 when the error comes.
  std::string bad;
  PutInt32(bad, 5);
  bad.push_back(2);
  bad += std::string(20, '\0');
  const Outcome run = Apply(patch + bad + EndBlock(), "0123456789");
  EXPECT_EQ(run.ErrorType, "crc");
  EXPECT_EQ(run.Error, "A CRC error was detected");
  EXPECT_EQ(run.OldPosition, 7);
  EXPECT_EQ(run.New, "raw");  // the blocks written before the failure stay
}

TEST(PatchUpgrade, WrongOldFileFailsAtFirstDiffBlock) {
  // The raw block comes first to show where the check happens: it passes with any old file and is
  // written, and the diff block then fails before adding a byte.
  const std::string patch = RawBlock(0, "head") + DiffBlock(kOld, "xyz", kExampleRecords, "ABCxyFGz") + EndBlock();
  for (const bool sequential : {false, true}) {
    const Outcome run = Apply(patch, "ABCDEFGX", sequential);
    EXPECT_EQ(run.ErrorType, "crc");
    EXPECT_EQ(run.New, "head");
  }
}

TEST(PatchUpgrade, ProgressIsThrottled) {
  struct Case {
    size_t BlockSize;
    int Blocks;
    std::vector<int32_t> Totals;  // the final event included
  };
  // An event follows a block once the total is more than 1,024 past the last report, and one more
  // comes at the end block. With blocks of 1,000 the total 1,000 is too little, 2,000, 4,000 and
  // 6,000 are reported, and 7,000 comes only from the end. With blocks of 1,025 each block
  // reports, so the last total appears twice.
  const Case cases[] = {
      {1000, 7, {2000, 4000, 6000, 7000}},
      {1024, 4, {2048, 4096, 4096}},  // exactly 1,024 past the last report does not count
      {1025, 3, {1025, 2050, 3075, 3075}},
  };
  for (const Case& c : cases) {
    std::string patch;
    for (int i = 0; i < c.Blocks; ++i) patch += RawBlock(0, std::string(c.BlockSize, static_cast<char>('a' + i)));
    patch += EndBlock();
    const Outcome run = Apply(patch, "");
    ASSERT_EQ(run.Error, "");
    std::vector<int32_t> totals;
    for (const auto& [progress, max] : run.Progress) {
      totals.push_back(progress);
      EXPECT_EQ(max, static_cast<int32_t>(patch.size()));
    }
    EXPECT_EQ(totals, c.Totals) << "blocks of " << c.BlockSize;
    // Without a handler the rebuild runs the same.
    EXPECT_EQ(Apply(patch, "", false, false).New, run.New);
  }
}

TEST(PatchUpgrade, RunningTotalCarriesAcrossDirectCalls) {
  // One object serves both runs, because the total lives in it and UpgradeStreams does not reset
  // it. The first run's 600 bytes stay under the throttle, so only its end block reports.
  TKX_PatchUpgrade upgrade(nullptr);
  std::vector<int32_t> seen;
  upgrade.OnProgress = [&](TObject*, int32_t progress, int32_t) { seen.push_back(progress); };
  for (int i = 0; i < 2; ++i) {
    TMemoryStream p, o, n;
    Fill(p, RawBlock(0, std::string(600, 'z')) + EndBlock());
    Fill(o, "");
    upgrade.UpgradeStreams(p, o, n);
  }
  // The second run starts its throttle from 0 again but its total from 600: 1,200 is reported.
  EXPECT_EQ(seen, (std::vector<int32_t>{600, 1200, 1200}));
  EXPECT_EQ(upgrade.RunningTotal(), 1200);
  EXPECT_EQ(upgrade.LastReportedTotal(), 1200);
}

TEST(PatchUpgrade, RemainderOfTableLengthIsIgnored) {
  // The table is 3 records of 12 bytes and 5 more, 41 in all, which holds 3 whole records. The 5
  // spare bytes must still be consumed: otherwise the raw block after them would be read from the
  // wrong place and "+" would not appear.
  const std::string table = Table(kExampleRecords) + "rest!";
  const std::string patch =
      DiffBlockRaw(8, Crc("ABCxyFGz"), Crc(kOld), 3, static_cast<int64_t>(table.size()), "xyz", table) +
      RawBlock(0, "+") + EndBlock();
  const Outcome run = Apply(patch, kOld);
  EXPECT_EQ(run.Error, "");
  EXPECT_EQ(run.New, "ABCxyFGz+");
}

// Every broken limit and every truncation stops the rebuild with its own error; the new data
// keeps the blocks written before it, and nothing reads or writes outside a buffer (the sanitizer
// build watches that).
TEST(PatchUpgrade, BrokenAndTruncatedPatches) {
  const std::string head = RawBlock(0, "ok");  // written before each failure
  const std::string good = DiffBlock(kOld, "xyz", kExampleRecords, "ABCxyFGz");
  // Builds blocks whose old checksum is right, so that the rebuild gets as far as the records. The
  // new checksum belongs to "whatever", which is why even the intact example records fail in the
  // end.
  auto diff = [](std::vector<Record> recs, std::string literals = "xyz", std::string old = kOld) {
    return DiffBlock(old, literals, recs, "whatever");
  };
  // Only the header is real here; no literals or table follow. The old checksum matches the first
  // bytes of kOld, since a mismatch would be reported before the lengths are looked at.
  auto withLengths = [](int64_t oldLength, int64_t literalLength, int64_t tableLength) {
    return DiffBlockRaw(oldLength, 0,
                        Crc(kOld.substr(0, static_cast<size_t>(std::max<int64_t>(0, std::min<int64_t>(oldLength, 8))))),
                        literalLength, tableLength, "", "");
  };
  // A raw block header with old length 0, the given length and a checksum of 0, which does not
  // match "abc".
  auto rawLength = [](int64_t n) {
    std::string s;
    PutInt32(s, 0);
    s.push_back(0);
    PutInt32(s, n);
    PutInt32(s, 0);
    return s;
  };
  // Just the four length bytes without a type byte: the length must be refused before the type is
  // read, or the error would be a truncation.
  std::string negativeOld;
  PutInt32(negativeOld, -1);
  std::string hugeOld;
  PutInt32(hugeOld, 0x200001);
  // 33 copies of 65,535 bytes rebuild more than 2 MiB.
  const std::string bigOld(65535, 'q');
  // The targets follow each other without a gap, so no literals are needed. 32 copies make
  // 2,097,120 bytes, 32 short of 2 MiB, and the 33rd goes over.
  std::vector<Record> tooLong;
  for (int i = 0; i < 33; ++i) tooLong.push_back({65535, 1, 1 + i * 65535});

  struct Case {
    const char* Name;
    std::string Patch;  // after head
    std::string Old;
    TResString Error;
  };
  const TResString crc = TResString::SCRCError;
  // Diff headers take 21 bytes, 13 of them up to the end of the checksums, so the cuts at 13, 15
  // and 22 fall before the lengths, inside the first length and after one literal. In "gap past
  // the literals" the next free place is 4 and the target 8, which asks for 4 literals where 3
  // exist. "Copy past old chunk" wants places 7 to 9 of 8. The last source would overflow int32 if
  // the length were added to it.
  const Case cases[] = {
      {"no end block", "", kOld, TResString::SPatchTruncated},
      {"cut in old length", "\x08\x00", kOld, TResString::SPatchTruncated},
      {"no type byte", std::string("\x00\x00\x00\x00", 4), kOld, TResString::SPatchTruncated},
      {"negative old length", negativeOld, kOld, TResString::SPatchBadLength},
      {"old length over 2 MiB", hugeOld, kOld, TResString::SPatchBadLength},
      {"old data too short", good + EndBlock(), "ABCDEFG", TResString::SPatchOldTruncated},
      {"negative raw length", rawLength(-5), kOld, TResString::SPatchBadLength},
      {"raw length over 2 MiB", rawLength(0x200001), kOld, TResString::SPatchBadLength},
      {"raw bytes cut", rawLength(10) + "abc", kOld, TResString::SPatchTruncated},
      {"raw checksum wrong", rawLength(3) + "abc" + EndBlock(), kOld, crc},
      {"diff cut after checksums", good.substr(0, 13), kOld, TResString::SPatchTruncated},
      {"literals cut", good.substr(0, 22), kOld, TResString::SPatchTruncated},
      {"records cut", good.substr(0, good.size() - 1), kOld, TResString::SPatchTruncated},
      {"negative literal length", withLengths(8, -1, 0), kOld, TResString::SPatchBadLength},
      {"literal length over 2 MiB", withLengths(8, 0x200001, 0), kOld, TResString::SPatchBadLength},
      {"negative table length", withLengths(8, 0, -12), kOld, TResString::SPatchBadLength},
      {"table length over 2 MiB", withLengths(8, 0, 0x200004), kOld, TResString::SPatchBadLength},
      {"target before position", diff({{3, 1, 1}, {2, 1, 3}}), kOld, TResString::SPatchBadTarget},
      {"negative target", diff({{3, 1, -4}}), kOld, TResString::SPatchBadTarget},
      {"source 0", diff({{3, 0, 1}}), kOld, TResString::SPatchBadSource},
      {"negative source", diff({{1, -2147483647 - 1, 1}}), kOld, TResString::SPatchBadSource},
      {"copy past old chunk", diff({{3, 7, 1}}), kOld, TResString::SPatchBadSource},
      {"source at int32 limit", diff({{2, 2147483647, 1}}), kOld, TResString::SPatchBadSource},
      {"gap past the literals", diff({{3, 1, 1}, {2, 6, 8}}), kOld, TResString::SPatchNoLiterals},
      {"huge gap", diff({{0, 1, 2147483647}}), kOld, TResString::SPatchNoLiterals},
      {"chunk over 2 MiB", diff(tooLong, "", bigOld), bigOld, TResString::SPatchChunkTooLong},
      {"rebuilt checksum wrong", diff(kExampleRecords), kOld, crc},
      // The old chunk is checked first: a mismatch is a checksum error however broken the rest is.
      {"wrong old, broken table", diff({{3, 1, 1}, {2, 1, 3}}), "ABCDEFGX", crc},
      {"wrong old, cut patch", good.substr(0, 15), "ABCDEFGX", crc},
      {"wrong old, bad length", withLengths(8, -1, 0), "ABCDEFGX", crc},
  };
  for (const Case& c : cases) {
    for (const bool sequential : {false, true}) {
      const Outcome run = Apply(head + c.Patch, c.Old, sequential);
      EXPECT_EQ(run.Error, Text(c.Error)) << c.Name << (sequential ? " (sequential)" : "");
      EXPECT_EQ(run.ErrorType, c.Error == crc ? "crc" : "patch") << c.Name;
      // Nothing of the failing block may be in the output, even when only its final checksum is
      // wrong: a chunk is written after it has been verified.
      EXPECT_EQ(run.New, "ok") << c.Name;
    }
  }
}

TEST(PatchUpgrade, RoundTripsOfEditedData) {
  // The fixed seed makes each run use the same data and edits.
  std::mt19937 rng(7);
  auto random = [&](size_t n) {
    std::string s(n, '\0');
    // Mostly the letters a to d with a random byte now and then, so short matches turn up by
    // chance all over the data.
    for (auto& ch : s) ch = static_cast<char>(rng() % 7 == 0 ? rng() : 'a' + rng() % 4);
    return s;
  };
  struct Case {
    size_t OldSize;
    size_t BlockSize;
  };
  // Covers an empty old file, small blocks, several large blocks and a block size of exactly 2
  // MiB, the largest chunk allowed.
  for (const Case c : {Case{0, 4096}, Case{5000, 1000}, Case{3 << 20, 1 << 20}, Case{1 << 20, 0x200000}}) {
    const std::string old = random(c.OldSize);
    std::string neu = old;
    // Edits: replaced stretches, insertions, deletions and an appended tail.
    for (int e = 0; e < 30 && !neu.empty(); ++e) {
      const size_t at = rng() % neu.size();
      switch (e % 3) {
        case 0:
          neu.replace(at, std::min<size_t>(40, neu.size() - at), random(40));
          break;
        case 1:
          neu.insert(at, random(rng() % 300));
          break;
        case 2:
          neu.erase(at, std::min<size_t>(rng() % 300, neu.size() - at));
          break;
      }
    }
    neu += random(3000);
    const std::string patch = MakePatch(old, neu, c.BlockSize);
    const Outcome run = Apply(patch, old);
    ASSERT_EQ(run.Error, "") << c.OldSize;
    EXPECT_TRUE(run.New == neu) << c.OldSize;
    // Must stop the test when it fails, because back() on an empty vector is undefined.
    ASSERT_FALSE(run.Progress.empty());
    EXPECT_EQ(run.Progress.back(),
              std::make_pair(static_cast<int32_t>(neu.size()), static_cast<int32_t>(patch.size())));
    EXPECT_TRUE(Apply(patch, old, true).New == neu);
  }
}

TEST(PatchUpgrade, IsAPublishedComponent) {
  const TClassInfo* info = FindClassInfo("TKX_PatchUpgrade");
  ASSERT_NE(info, nullptr);
  const TPropInfo* prop = info->FindProp("OnProgress");
  ASSERT_NE(prop, nullptr);
  EXPECT_EQ(prop->Kind, TTypeKind::tkMethod);
  TComponent owner(nullptr);
  // Creates the component through its class information alone, as a form loader would, and hands
  // it to the owner, so the test does not delete it.
  TComponent* c = info->Create(&owner);
  auto* upgrade = dynamic_cast<TKX_PatchUpgrade*>(c);
  ASSERT_NE(upgrade, nullptr);
  EXPECT_EQ(upgrade->Owner(), &owner);
  EXPECT_FALSE(upgrade->OnProgress);
  EXPECT_EQ(upgrade->PatchSize(), 0);
  EXPECT_EQ(upgrade->RunningTotal(), 0);
  int calls = 0;
  // Sets the event through the property, with the name that GetMethodName gives back. The run
  // below shows that the handler really is attached: an end block alone raises one event.
  prop->SetMethod(*upgrade,
                  std::function<void(TObject*, int32_t, int32_t)>([&](TObject*, int32_t, int32_t) { ++calls; }),
                  "PatchProgress");
  EXPECT_EQ(prop->GetMethodName(*upgrade), "PatchProgress");
  TMemoryStream p, o, n;
  Fill(p, EndBlock());
  upgrade->UpgradeStreams(p, o, n);
  EXPECT_EQ(calls, 1);
}
