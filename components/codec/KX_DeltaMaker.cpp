#include "KX_DeltaMaker.h"

#include <divsufsort.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "KX_X86Filter.h"
#include "ResStrings.h"

namespace qmx::kx_delta {

namespace {

// Copies shorter than MinCopy are carried as new bytes, which bounds the control records per
// block; so are copies shorter than MinFarCopy that jump more than FarSeek in the old file: in
// text and tables such short copies from far away are words and fields found anywhere, whose
// step (a long seek) and segment load cost more than the text coder takes for their bytes.
constexpr uint64_t MinCopy = 8, MinFarCopy = 64;
constexpr int64_t FarSeek = 4096;

size_t MatchLength(const uint8_t* a, size_t an, const uint8_t* b, size_t bn) {
  const size_t n = std::min(an, bn);
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// The longest match of target in old among its sorted suffixes; its old position in pos.
size_t Search(const std::vector<saidx_t>& sa, const uint8_t* old, size_t oldSize, const uint8_t* target,
              size_t targetSize, size_t& pos) {
  pos = 0;
  if (oldSize == 0 || targetSize == 0) return 0;
  size_t lo = 0, hi = oldSize - 1;
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    const size_t s = static_cast<size_t>(sa[mid]);
    // Compared up to the first difference only (a whole-length memcmp is checked whole under
    // the sanitizers, which made long matches quadratic there).
    const size_t n = std::min(oldSize - s, targetSize);
    const size_t same = MatchLength(old + s, n, target, n);
    if (same < n ? old[s + same] < target[same] : n < targetSize)
      lo = mid;
    else
      hi = mid;
  }
  const size_t a = static_cast<size_t>(sa[lo]), b = static_cast<size_t>(sa[hi]);
  const size_t la = MatchLength(old + a, oldSize - a, target, targetSize);
  const size_t lb = MatchLength(old + b, oldSize - b, target, targetSize);
  pos = la >= lb ? a : b;
  return std::max(la, lb);
}

// The steps of bsdiff's greedy scan: an exact match found through the suffix array that does
// better than the current alignment by more than 8 bytes starts a new step; the stretch between
// two matches is split, by counted agreement, into the forward extension of the last copy, new
// bytes, and the backward extension of the next.
std::vector<TStep> Scan(const uint8_t* old, size_t oldSize, const uint8_t* nw, size_t newSize) {
  std::vector<saidx_t> sa(oldSize + 1);
  if (oldSize > 0 && divsufsort(old, sa.data(), static_cast<saidx_t>(oldSize)) != 0)
    throw EOutOfMemory(LoadResString(TResString::SOutOfMemory));
  std::vector<TStep> steps;
  size_t scan = 0, len = 0, pos = 0, lastScan = 0, lastPos = 0;
  int64_t lastOffset = 0;
  auto oldAt = [&](int64_t i) -> int { return i >= 0 && static_cast<size_t>(i) < oldSize ? old[i] : -1; };
  while (scan < newSize) {
    size_t oldScore = 0;
    size_t scsc = scan += len;
    for (; scan < newSize; ++scan) {
      len = Search(sa, old, oldSize, nw + scan, newSize - scan, pos);
      for (; scsc < scan + len; ++scsc)
        if (oldAt(static_cast<int64_t>(scsc) + lastOffset) == nw[scsc]) ++oldScore;
      if ((len == oldScore && len != 0) || len > oldScore + 8) break;
      if (oldAt(static_cast<int64_t>(scan) + lastOffset) == nw[scan]) --oldScore;
    }
    if (len != oldScore || scan == newSize) {
      int64_t s = 0, best = 0;
      size_t lenf = 0;
      for (size_t i = 0; lastScan + i < scan && lastPos + i < oldSize;) {
        if (old[lastPos + i] == nw[lastScan + i]) ++s;
        ++i;
        if (s * 2 - static_cast<int64_t>(i) > best * 2 - static_cast<int64_t>(lenf)) {
          best = s;
          lenf = i;
        }
      }
      size_t lenb = 0;
      if (scan < newSize) {
        s = 0;
        best = 0;
        for (size_t i = 1; scan >= lastScan + i && pos >= i; ++i) {
          if (old[pos - i] == nw[scan - i]) ++s;
          if (s * 2 - static_cast<int64_t>(i) > best * 2 - static_cast<int64_t>(lenb)) {
            best = s;
            lenb = i;
          }
        }
      }
      if (lastScan + lenf > scan - lenb) {
        const size_t overlap = (lastScan + lenf) - (scan - lenb);
        s = 0;
        best = 0;
        size_t lens = 0;
        for (size_t i = 0; i < overlap; ++i) {
          if (nw[lastScan + lenf - overlap + i] == old[lastPos + lenf - overlap + i]) ++s;
          if (nw[scan - lenb + i] == old[pos - lenb + i]) --s;
          if (s > best) {
            best = s;
            lens = i + 1;
          }
        }
        lenf += lens - overlap;
        lenb -= lens;
      }
      TStep step;
      step.Copy = lenf;
      step.Extra = (scan - lenb) - (lastScan + lenf);
      step.Seek = static_cast<int64_t>(pos - lenb) - static_cast<int64_t>(lastPos + lenf);
      // A step of nothing only moves in the old file: the step before takes its move, and the
      // first one stays, since the applier starts at old position 0.
      if (step.Copy + step.Extra > 0 || steps.empty()) {
        steps.push_back(step);
      } else {
        steps.back().Seek += step.Seek;
      }
      lastScan = scan - lenb;
      lastPos = pos - lenb;
      lastOffset = static_cast<int64_t>(pos) - static_cast<int64_t>(scan);
    }
  }
  return steps;
}

// Short copies become new bytes of the step before them.
std::vector<TStep> MergeShortCopies(const std::vector<TStep>& steps) {
  std::vector<TStep> out;
  for (const TStep& s : steps) {
    const bool far = !out.empty() && (out.back().Seek > FarSeek || out.back().Seek < -FarSeek);
    if (!out.empty() && s.Copy < (far ? MinFarCopy : MinCopy)) {
      TStep& p = out.back();
      p.Extra += s.Copy + s.Extra;
      p.Seek += static_cast<int64_t>(s.Copy) + s.Seek;
    } else {
      out.push_back(s);
    }
  }
  return out;
}

void Make(const uint8_t* oldPlain, size_t oldSize, const uint8_t* newPlain, size_t newSize, bool x86, TStream& out) {
  std::vector<uint8_t> oldT(oldPlain, oldPlain + oldSize), newT(newPlain, newPlain + newSize);
  if (x86) {
    kx_x86::Encode(oldT.data(), oldSize, 0);
    kx_x86::Encode(newT.data(), newSize, 0);
  }
  std::vector<TStep> steps = MergeShortCopies(Scan(oldT.data(), oldSize, newT.data(), newSize));
  std::vector<uint8_t> diff, extra;
  diff.reserve(newSize);
  extra.reserve(newSize);
  size_t o = 0, n = 0;
  for (const TStep& s : steps) {
    for (uint64_t i = 0; i < s.Copy; ++i) diff.push_back(static_cast<uint8_t>(newT[n + i] - oldT[o + i]));
    extra.insert(extra.end(), newT.begin() + static_cast<ptrdiff_t>(n + s.Copy),
                 newT.begin() + static_cast<ptrdiff_t>(n + s.Copy + s.Extra));
    n += s.Copy + s.Extra;
    o = static_cast<size_t>(static_cast<int64_t>(o + s.Copy) + s.Seek);
  }
  WriteDelta(out, x86 ? FlagX86 : 0, oldT.data(), oldSize, steps, diff.data(), extra.data(), newPlain, newSize);
}

bool LooksExecutable(const uint8_t* data, size_t size) {
  return (size >= 2 && data[0] == 'M' && data[1] == 'Z') || (size >= 4 && std::memcmp(data,
                                                                                      "\x7f"
                                                                                      "ELF",
                                                                                      4) == 0);
}

std::vector<uint8_t> ReadWhole(TStream& s) {
  const int64_t size = s.Size();
  if (size < 0 || static_cast<uint64_t>(size) > MaxMakeSize)
    throw EDeltaError(LoadResString(TResString::SDeltaTooLarge));
  std::vector<uint8_t> data(static_cast<size_t>(size));
  s.SetPosition(0);
  s.ReadBuffer(data.data(), size);
  return data;
}

}  // namespace

void MakeDelta(const uint8_t* Old, size_t OldSize, const uint8_t* New, size_t NewSize, TStream& Out, TX86Choice X86) {
  if (OldSize > MaxMakeSize || NewSize > MaxMakeSize) throw EDeltaError(LoadResString(TResString::SDeltaTooLarge));
  const bool tryX86 = X86 == TX86Choice::On ||
                      (X86 == TX86Choice::Auto && (LooksExecutable(Old, OldSize) || LooksExecutable(New, NewSize)));
  const bool tryPlain = X86 != TX86Choice::On;
  TMemoryStream best, other;
  if (tryPlain) Make(Old, OldSize, New, NewSize, false, best);
  if (tryX86) {
    Make(Old, OldSize, New, NewSize, true, tryPlain ? other : best);
    if (tryPlain && other.Size() < best.Size()) {
      other.SaveToStream(Out);
      return;
    }
  }
  best.SaveToStream(Out);
}

void MakeDelta(TStream& Old, TStream& New, TStream& Out, TX86Choice X86) {
  const std::vector<uint8_t> oldData = ReadWhole(Old);
  const std::vector<uint8_t> newData = ReadWhole(New);
  MakeDelta(oldData.data(), oldData.size(), newData.data(), newData.size(), Out, X86);
}

}  // namespace qmx::kx_delta
