/*
 * Checks the picture holder and the graphics it can contain, without a control around them. A
 * picture copies what it is given, creates or replaces its graphic according to the kind asked
 * for, and passes the graphic's changes and progress reports on to its own handlers. The bitmap
 * tests write files to a temporary folder, load them and compare pixels, error texts and the order
 * of the reports. The last one interferes from inside a progress handler, where the graphic being
 * filled may vanish in the middle of the load.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "BitmapFiles.h"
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
  // Copying a graphic takes several steps inside, but the handler must hear of one change.
  EXPECT_EQ(changes, 1);
  ASSERT_NE(b.Graphic(), nullptr);
  EXPECT_NE(b.Graphic(), a.Graphic());
  // Different handles as well as different objects: the copy does not share the source's bitmap.
  EXPECT_NE(b.Bitmap()->Handle(), a.Bitmap()->Handle());
  EXPECT_EQ(b.Width(), 12);
  EXPECT_EQ(b.Height(), 7);
  b.Bitmap()->SetTransparent(true);  // a change of the graphic is a change of the picture
  EXPECT_EQ(changes, 2);
  b.Assign(nullptr);
  EXPECT_EQ(b.Graphic(), nullptr);
  EXPECT_EQ(b.Width(), 0);
  TFont font;
  // A font is neither a picture nor a graphic, so the assignment is refused with an exception and
  // not ignored.
  EXPECT_THROW(b.Assign(&font), EConvertError);
}

TEST(Pictures, IconKeepsACopyOfTheHandleWithItsSize) {
  // A system icon that the program does not own, so the picture must not destroy it.
  HICON shared = LoadIconA(nullptr, reinterpret_cast<LPCSTR>(IDI_HAND));
  {
    TPicture p;
    p.Icon()->SetHandle(shared);
    EXPECT_EQ(p.Width(), GetSystemMetrics(SM_CXICON));
    EXPECT_EQ(p.Height(), GetSystemMetrics(SM_CYICON));
    EXPECT_TRUE(p.Graphic()->Transparent());
    // Both pictures end with this block. The check after it then sees whether freeing them has
    // touched the original handle.
    TPicture copy;
    copy.Assign(&p);
    EXPECT_EQ(copy.Width(), p.Width());
  }
  ICONINFO ii{};
  ASSERT_TRUE(GetIconInfo(shared, &ii));  // still the caller's
  // GetIconInfo creates these two bitmaps for the caller, who has to delete them.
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
  // Asking again for the kind already held returns the same object; a new one would have lost the
  // metafile just set.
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
  // Bottom is exclusive, so 9 is the lower edge of the 9 rows, and a Top of 0 in the last part
  // shows that the load reached the first row.
  EXPECT_EQ(parts.front().Bottom, 9);  // bottom rows first
  EXPECT_EQ(parts.back().Top, 0);
  EXPECT_EQ(GetPixel(bitmap.Canvas()->Handle(), 2, 4), RGB(10, 20, 30));

  const std::string truncated = dir.File("short.bmp");
  WriteBitmapFile(truncated, 64, 64, RGB(0, 0, 0));
  // OPEN_EXISTING keeps the contents, so moving the end to byte 200 leaves an intact beginning
  // with its pixel data cut off.
  HANDLE h = CreateFileA(truncated.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  SetFilePointer(h, 200, nullptr, FILE_BEGIN);
  SetEndOfFile(h);
  CloseHandle(h);
  EXPECT_THROW(bitmap.LoadFromFile(truncated), EInvalidGraphic);
  EXPECT_THROW(bitmap.LoadFromFile(dir.Path + "\\missing.bmp"), EFOpenError);
}

// Binary mode keeps a byte of value 10 from being written as two. The temporary stream is closed
// at the end of the statement, so the file is complete when the function returns.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(Pictures, EachKindOfBitmapFileShowsItsPixels) {
  TempDir dir;
  for (const ValidBitmap& c : ValidBitmaps()) {
    const std::string file = dir.File("valid.bmp");
    WriteBytes(file, MakeBitmapFile(c.Layout));
    TBitmap bitmap;
    bitmap.LoadFromFile(file);
    const int width = c.Layout.Width;
    // A negative height marks a file whose rows are stored from the top down. The loaded bitmap
    // has the positive height either way.
    const int height = c.Layout.Height < 0 ? -c.Layout.Height : c.Layout.Height;
    ASSERT_EQ(bitmap.Width(), width) << c.Name;
    ASSERT_EQ(bitmap.Height(), height) << c.Name;
    // Files of up to 8 bits a pixel bring a colour table and must yield a palette; deeper ones
    // must not.
    EXPECT_EQ(bitmap.Palette() != nullptr, c.Layout.Bits <= 8) << c.Name;
    HDC dc = bitmap.Canvas()->Handle();
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // The expected picture is listed row by row from the top, whatever the order in the file.
        // With a width of 4, pixel (1, 2) is entry 2 * 4 + 1 = 9.
        const Rgb& want = c.Layout.Picture[static_cast<size_t>(y * width + x)];
        EXPECT_EQ(GetPixel(dc, x, y), RGB(want.R, want.G, want.B)) << c.Name << " at " << x << "," << y;
      }
    }
  }
}

// Every malformed file raises EInvalidGraphic with its own text, also where the file ends early
// (not the stream's read error), and leaves the bitmap empty.
TEST(Pictures, MalformedBitmapFilesRaiseTheirFault) {
  TempDir dir;
  for (const BrokenBitmap& c : BrokenBitmaps()) {
    const std::string file = dir.File("broken.bmp");
    WriteBytes(file, MakeBitmapFile(c.Layout));
    TBitmap bitmap;
    FillBitmap(bitmap, 2, 2, RGB(1, 2, 3));
    try {
      bitmap.LoadFromFile(file);
      ADD_FAILURE() << c.Name << ": loaded";
    } catch (const EInvalidGraphic& e) {
      EXPECT_EQ(e.Message(), c.Text) << c.Name;
    } catch (const Exception& e) {
      // Any other library exception, such as a read error from the stream, counts as a failure,
      // but the loop goes on to the next file.
      ADD_FAILURE() << c.Name << ": " << e.Message();
    }
    EXPECT_EQ(bitmap.Width(), 2) << c.Name << ": a refused file leaves the bitmap as it was";
  }
}

// A progress handler that frees the image being filled, or the bitmap itself, stops the load
// with an error; whatever the handler put in its place stays.
TEST(Pictures, ProgressHandlerThatReplacesTheBitmapStopsTheLoad) {
  TempDir dir;
  const std::string file = dir.File("big.bmp");
  WriteBitmapFile(file, 300, 400, RGB(10, 20, 30));
  HICON icon = MakeIcon(32, RGB(0, 0, 255));
  TBitmap other;
  FillBitmap(other, 7, 5, RGB(4, 5, 6));
  const struct {
    const char* Name;
    std::function<void(TPicture&)> Act;
    // Differs from the file's 300 in each case, so a load that overwrote the handler's work would
    // show.
    int Width;  // the picture's width afterwards
  } cases[] = {
      {"resized", [](TPicture& p) { p.Bitmap()->SetSize(3, 3); }, 3},
      {"assigned", [&](TPicture& p) { p.Bitmap()->Assign(&other); }, 7},
      {"emptied", [](TPicture& p) { p.Bitmap()->SetHandle(nullptr); }, 0},
      {"freed for an icon", [&](TPicture& p) { p.Icon()->SetHandle(icon); }, 32},
      {"freed for nothing", [](TPicture& p) { p.Assign(nullptr); }, 0},
  };
  for (const auto& c : cases) {
    // Each action is tried at the start, in the middle and at the end of a load, with a new
    // picture each time.
    for (const TProgressStage when : {psStarting, psRunning, psEnding}) {
      TPicture picture;
      bool acted = false;
      picture.OnProgress =
          TProgressEvent([&](TObject*, TProgressStage stage, uint8_t percent, bool, const TRect&, const std::string&) {
            // Acts once per load, so that reports caused by the action itself do not trigger it
            // again. In the running stage it waits for 50 percent, when part of the bitmap has
            // already been filled.
            if (stage == when && !acted && (stage != psRunning || percent >= 50)) {
              acted = true;
              c.Act(picture);
            }
          });
      try {
        picture.Bitmap()->LoadFromFile(file);
        ADD_FAILURE() << c.Name << " at stage " << when << ": loaded";
      } catch (const EInvalidGraphic& e) {
        EXPECT_EQ(e.Message(), "The bitmap was replaced, resized or freed while it was loading") << c.Name;
      }
      EXPECT_TRUE(acted) << c.Name;
      EXPECT_EQ(picture.Width(), c.Width) << c.Name << " at stage " << when;
    }
  }
  // The icon serves several passes through copies, so it is freed after the last one.
  DestroyIcon(icon);
}

}  // namespace
