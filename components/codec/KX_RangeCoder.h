// KX_RangeCoder: an adaptive binary range coder with order-1 contexts, the entropy coder that the
// delta uses for its streams where it beats zlib (mostly zeros with scattered changes, varint
// records). Each byte is coded as eight binary decisions down a bit tree chosen by the byte
// before it and whether the one before that was zero (512 trees of 255 nodes, 512 KiB). Each node
// keeps two 15-bit probabilities that adapt by 1/16 and 1/128 of the error; their mean codes the
// bit. The coded form carries no length: the caller stores the plain size next to it. Every
// coder here writes the short form (at least one byte: the final value with its zero bytes at
// the end dropped, up to three, and no leading carry slot), and its decoder accepts only that
// form of what it decodes.
//
// The delta's differences have a coder of their own (CompressDiff, TDiffDecoder): each byte is
// coded with the old bytes at and after it and the new bytes before it as context, its
// predictions mixed in the logistic domain (integers only, so that every build decodes alike).
// So have its control records (CompressSteps: number by number) and new bytes that are text
// (CompressText: orders 1 to 3 and the word, mixed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qmx::kx_rc {

// The coded form of data[0, size).
std::vector<uint8_t> Compress(const uint8_t* data, size_t size);

// Decodes exactly plainSize bytes into out from packed[0, packedSize). True only where the coded
// form is used up exactly, as Compress writes it; false for anything else (the caller names the
// fault). Reads nothing outside packed and writes nothing outside out[0, plainSize).
bool Decompress(const uint8_t* packed, size_t packedSize, uint8_t* out, size_t plainSize);

// The differences of approximate copies in one block of the new file. block[0, length) holds the
// base: the old bytes where the block copies (copies: ascending, disjoint ranges), the new bytes
// elsewhere. The differences (new minus old, one per copied byte, in order) are coded with the
// base bytes at and after each one and the new bytes before it as context; CompressDiff turns
// block into the new bytes as it goes. The model takes at most DiffModelMemory bytes, only while it
// codes (no coder keeps a model for the next one).
struct TRange {
  size_t Start;
  size_t Count;
};
std::vector<uint8_t> CompressDiff(uint8_t* block, size_t length, const std::vector<TRange>& copies,
                                  const uint8_t* diff);

inline constexpr size_t DiffModelMemory = 0x4C0000;

// Memory for one decoder's model at a time (a block's text coder's, then its differences'), which
// an applier keeps from block to block: a model made in it finds its pages mapped already, where
// a fresh one of some MiB costs the system as much in page faults as decoding a block of few
// differences. Take(size) gives at least size bytes, aligned for any model, and ends the use of
// what it gave before; a larger size frees the memory held before it takes more.
class TModelSpace {
 public:
  TModelSpace();
  ~TModelSpace();
  TModelSpace(const TModelSpace&) = delete;
  TModelSpace& operator=(const TModelSpace&) = delete;
  void* Take(size_t size);

 private:
  std::unique_ptr<std::max_align_t[]> FData;
  size_t FSize = 0;
};

// Decodes what CompressDiff wrote, range by range as the applier walks the copies again over the
// same base: Add adds the differences of block[start, start + count) in place. Its model lies in
// space where one is given (which must outlive the decoder), else in memory of its own. Valid says
// whether the coded form can be one (else nothing else may be called); Exact, after the last
// range, whether it was used up exactly and took no path that CompressDiff never takes. Reads
// nothing outside packed; past its end the decoder sees zeros, so the work stays bounded by the
// ranges' bytes.
class TDiffDecoder {
 public:
  TDiffDecoder(const uint8_t* packed, size_t packedSize, TModelSpace* space = nullptr);
  ~TDiffDecoder();
  bool Valid() const { return FState != nullptr; }
  void Add(uint8_t* block, size_t length, size_t start, size_t count);
  bool Exact() const;

 private:
  struct TState;
  TModelSpace FOwnSpace;
  std::unique_ptr<TState> FState;
};

// The delta's control records: LEB128 numbers, three per step (copy, new bytes, zigzag seek).
// CompressSteps codes each number as its bit length, in the context of its field and of the bit
// length of the number before it, and then its bits below the top one (the first two in the
// context of field and length). data must be whole shortest-form numbers (the writer's records);
// anything else is refused with an empty result. DecompressSteps writes exactly plainSize bytes
// of such numbers, true only where the coded form is used up exactly and the numbers fill
// plainSize exactly.
std::vector<uint8_t> CompressSteps(const uint8_t* data, size_t size);
bool DecompressSteps(const uint8_t* packed, size_t packedSize, uint8_t* out, size_t plainSize);

// The delta's new bytes where they are text or a table of text records: each byte down a bit
// tree, its decisions mixed from four contexts (the byte before; the two and the three before;
// the word being written with the field of its line, fields split by ; , | or tab), the mix
// refined by a secondary estimate in the context of the tree's node. The new bytes of a block
// come in runs between its copies, and before each run the model reads the block's bytes since
// the run before (the old bytes of the copies, the new bytes of earlier runs; at most
// TextPrimeWindow of them, and TextPrimeBudget in all for the block), so that even a few new
// bytes are coded in the words and fields of the file around them. Its model takes at most
// TextModelMemory bytes, only while it codes.
//
// CompressText codes block[r.Start, r.Start + r.Count) for each of runs (ascending, disjoint).
// TTextDecoder decodes them run by run into the same block: Decode(block, start, count), in the
// runs' order, reads the block before start as the coder did and writes block[start, start +
// count); a run may be decoded in pieces, in order, as it codes alike. Valid says whether the
// coded form can be one (else nothing else may be called); Exact, after the last run, whether it
// was used up exactly. Past its end the decoder sees zeros, so the work stays bounded by the
// bytes read and written.
std::vector<uint8_t> CompressText(const uint8_t* block, const std::vector<TRange>& runs);

class TTextDecoder {
 public:
  TTextDecoder(const uint8_t* packed, size_t packedSize, TModelSpace* space = nullptr);
  ~TTextDecoder();
  bool Valid() const { return FState != nullptr; }
  void Decode(uint8_t* block, size_t start, size_t count);
  bool Exact() const;

 private:
  struct TState;
  TModelSpace FOwnSpace;
  std::unique_ptr<TState> FState;
};

// One run of plainSize bytes with nothing before it: DecompressText writes exactly plainSize
// bytes, true only where the coded form is used up exactly.
std::vector<uint8_t> CompressText(const uint8_t* data, size_t size);
bool DecompressText(const uint8_t* packed, size_t packedSize, uint8_t* out, size_t plainSize);

inline constexpr size_t TextPrimeWindow = 4096, TextPrimeBudget = 0x20000;
inline constexpr size_t TextModelMemory = 0x380000;

}  // namespace qmx::kx_rc
