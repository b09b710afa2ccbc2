/*
 * Pins down that a picture holds its own graphic: assigning copies it, asking for another kind
 * replaces it, and width and height follow whatever is held. The last test goes to a bitmap
 * directly, loading real files from a temporary folder. The tests share no state.
 */
#include <gtest/gtest.h>

#include "ImageSupport.h"
#include "UiTestSupport.h"

using namespace qmx;
using namespace qmxtest;

namespace {

TEST(Pictures, AssignCopiesTheGraphicAndReportsTheChange) {
  TPicture a, b;
  int changes = 0;
  b.OnChange = TNotifyEvent([&](TObject* sender) {
    EXPECT_EQ(sender, &b);
    ++changes;
  });
  FillBitmap(*a.Bitmap(), 12, 7, RGB(9, 9, 9));
  b.Assign(&a);
  EXPECT_EQ(changes, 1);
  ASSERT_NE(b.Graphic(), nullptr);
  // Both the object and the GDI handle must differ, or drawing on one picture would alter the
  // other.
  EXPECT_NE(b.Graphic(), a.Graphic());
  EXPECT_NE(b.Bitmap()->Handle(), a.Bitmap()->Handle());
  EXPECT_EQ(b.Width(), 12);
  EXPECT_EQ(b.Height(), 7);
  b.Bitmap()->SetTransparent(true);  // a change of the graphic is a change of the picture
  EXPECT_EQ(changes, 2);
  b.Assign(nullptr);
  EXPECT_EQ(b.Graphic(), nullptr);
  EXPECT_EQ(b.Width(), 0);
  TFont font;
  EXPECT_THROW(b.Assign(&font), EConvertError);
}

TEST(Pictures, IconKeepsACopyOfTheHandleWithItsSize) {
  HICON shared = LoadIconA(nullptr, reinterpret_cast<LPCSTR>(IDI_HAND));
  {
    // The inner block destroys both pictures before the handle is tested again below.
    TPicture p;
    p.Icon()->SetHandle(shared);
    EXPECT_EQ(p.Width(), GetSystemMetrics(SM_CXICON));
    EXPECT_EQ(p.Height(), GetSystemMetrics(SM_CYICON));
    EXPECT_TRUE(p.Graphic()->Transparent());
    TPicture copy;
    copy.Assign(&p);
    EXPECT_EQ(copy.Width(), p.Width());
  }
  ICONINFO ii{};
  ASSERT_TRUE(GetIconInfo(shared, &ii));  // still the caller's
  // GetIconInfo creates these two bitmaps for the caller to delete; the shared icon itself is not
  // destroyed.
  DeleteObject(ii.hbmColor);
  DeleteObject(ii.hbmMask);
}

TEST(Pictures, AskingForAnotherKindReplacesTheGraphic) {
  TPicture p;
  FillBitmap(*p.Bitmap(), 4, 4, RGB(0, 0, 0));
  TMetafile* m = p.Metafile();
  EXPECT_EQ(p.Graphic(), m);
  EXPECT_TRUE(m->Empty());
  m->SetHandle(MakeMetafile(30, 20));
  EXPECT_EQ(p.Width(), 30);
  EXPECT_EQ(p.Height(), 20);
  // Asking again for the kind already held returns the same object, so its 30 by 20 contents
  // survive.
  EXPECT_EQ(p.Metafile(), m);
}

TEST(Pictures, BitmapFileLoadsWithProgressAndBadFilesAreRefused) {
  TempDir dir;
  const std::string good = dir.File("good.bmp");
  WriteBitmapFile(good, 5, 9, RGB(10, 20, 30));
  TBitmap bitmap;
  std::vector<int> percents;
  std::vector<TRect> parts;
  bitmap.OnProgress = TProgressEvent(
      [&](TObject*, TProgressStage stage, uint8_t percent, bool redraw, const TRect& r, const std::string&) {
        percents.push_back(percent);
        if (stage == psRunning) {
          EXPECT_TRUE(redraw);
          parts.push_back(r);
        }
      });
  bitmap.LoadFromFile(good);
  EXPECT_EQ(bitmap.Width(), 5);
  EXPECT_EQ(bitmap.Height(), 9);
  EXPECT_EQ(percents.front(), 0);
  EXPECT_EQ(percents.back(), 100);
  ASSERT_FALSE(parts.empty());
  // Bottom is exclusive, so 9 is the full height; the last part reaches row 0.
  EXPECT_EQ(parts.front().Bottom, 9);  // bottom rows first
  EXPECT_EQ(parts.back().Top, 0);
  EXPECT_EQ(GetPixel(bitmap.Canvas()->Handle(), 2, 4), RGB(10, 20, 30));

  const std::string truncated = dir.File("short.bmp");
  WriteBitmapFile(truncated, 64, 64, RGB(0, 0, 0));
  HANDLE h = CreateFileA(truncated.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // Cuts the pixels short: 64 uncompressed rows need at least 64 * 8 = 512 bytes even at one bit
  // per pixel.
  SetFilePointer(h, 200, nullptr, FILE_BEGIN);
  SetEndOfFile(h);
  CloseHandle(h);
  EXPECT_THROW(bitmap.LoadFromFile(truncated), EInvalidGraphic);
  EXPECT_THROW(bitmap.LoadFromFile(dir.Path + "\\missing.bmp"), EFOpenError);
}

}  // namespace
