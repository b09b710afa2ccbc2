// The bitmap file reader on files written byte by byte: every broken file raises
// EInvalidGraphic with the text of its fault (under the sanitizers, no read past any buffer);
// every valid kind gives the layout the loader relies on.
#include <gtest/gtest.h>

#include "BitmapFile.h"
#include "BitmapFiles.h"
#include "Streams.h"

using namespace qmx;
using namespace qmxtest;

namespace {

// The file's bytes after leading other bytes, the stream standing at the file's start.
void Fill(TMemoryStream& m, const std::string& bytes, size_t leading) {
  const std::string junk(leading, 'x');
  m.WriteBuffer(junk.data(), static_cast<int64_t>(junk.size()));
  m.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  m.SetPosition(static_cast<int64_t>(leading));
}

TEST(BitmapFile, BrokenFilesRaiseTheirFault) {
  for (const BrokenBitmap& c : BrokenBitmaps()) {
    // The file is read from where the stream stands, so it is placed after other bytes once too.
    for (size_t leading : {size_t(0), size_t(7)}) {
      TMemoryStream m;
      Fill(m, MakeBitmapFile(c.Layout), leading);
      try {
        ReadBitmapFileHeaders(m);
        ADD_FAILURE() << c.Name << ": no error";
      } catch (const EInvalidGraphic& e) {
        EXPECT_EQ(e.Message(), c.Text) << c.Name;
      } catch (const Exception& e) {
        ADD_FAILURE() << c.Name << ": " << e.Message();
      }
    }
  }
}

TEST(BitmapFile, ValidFilesGiveTheirLayout) {
  for (const ValidBitmap& c : ValidBitmaps()) {
    const std::string bytes = MakeBitmapFile(c.Layout);
    TMemoryStream m;
    Fill(m, bytes, 3);
    const TBitmapFileInfo info = ReadBitmapFileHeaders(m);
    const BitmapLayout& s = c.Layout;
    EXPECT_EQ(info.Width, s.Width) << c.Name;
    EXPECT_EQ(info.Height, s.Height < 0 ? -s.Height : s.Height) << c.Name;
    EXPECT_EQ(info.TopDown, s.Height < 0) << c.Name;
    EXPECT_EQ(info.BitCount, s.Bits) << c.Name;
    EXPECT_EQ(info.HeaderSize, s.HeaderSize) << c.Name;
    ASSERT_EQ(info.Colours.size(), s.Table.size()) << c.Name;
    for (size_t i = 0; i < s.Table.size(); ++i) {
      const Rgb got{info.Colours[i].Red, info.Colours[i].Green, info.Colours[i].Blue};
      EXPECT_EQ(got, s.Table[i]) << c.Name << " colour " << i;
    }
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(info.Masks[i], s.Masks.empty() ? 0u : s.Masks[i]) << c.Name;
    // The rows end exactly at the end of the file.
    EXPECT_EQ(info.PixelOffset + info.Stride * info.Height, static_cast<int64_t>(bytes.size())) << c.Name;
    EXPECT_EQ(info.Stride % 4, 0) << c.Name;
  }
}

// A stream that claims more bytes than it delivers fails as a stream, not as a bitmap.
class ShortStream : public TMemoryStream {
 public:
  int64_t Read(void* buffer, int64_t count) override {
    return TMemoryStream::Read(buffer, count > 4 ? count - 4 : count);
  }
};

TEST(BitmapFile, AStreamThatFailsIsAReadError) {
  ShortStream m;
  const std::string bytes = MakeBitmapFile(ValidBitmaps().front().Layout);
  m.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  m.SetPosition(0);
  EXPECT_THROW(ReadBitmapFileHeaders(m), EReadError);
}

}  // namespace
