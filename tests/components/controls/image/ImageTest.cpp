/*
 * Checks an image control at each stage from holding a picture to showing it: where the picture
 * lands, when the control counts as opaque, what a form definition stores and what reaches the
 * screen. A change in the graphic travels through the picture to the control, which may then
 * resize itself, decide its opacity again, repaint or ask the form for its palette. Two small
 * subclasses expose this path, one counting progress reports in the control and one counting
 * palette messages in the form. The tests that read pixels or palette requests need a shown
 * window, and they pump messages at chosen points, because a posted request and a sent one differ
 * just in when they arrive.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "FormStream.h"
#include "ImageSupport.h"
#include "KX_Image.h"
#include "UiTestSupport.h"

using namespace qmx;
using namespace qmxtest;

namespace {

// Reads the style the control last stored, not a fresh decision. A test can therefore see that a
// change has not yet led to a new one.
bool Opaque(const TControl& c) { return c.HasStyle(csOpaque); }

// Exposes what the tests look at and counts the progress a derived class receives.
class TProbeImage : public TKX_Image {
 public:
  using TKX_CustomImage::RequestPaletteRealization;
  using TKX_Image::TKX_Image;
  int ProgressCalls = 0;

 protected:
  // Counts first and then forwards, so the inherited handling still runs for the same report. The
  // loading test compares this count with the number of reports its OnProgress handler hears.
  void PictureProgress(TObject* sender, TProgressStage stage, uint8_t percent, bool redraw, const TRect& r,
                       const std::string& msg) override {
    ++ProgressCalls;
    TKX_Image::PictureProgress(sender, stage, percent, redraw, r, msg);
  }
};

// Counts the palette realisation requests that reach the form.
class TPaletteForm : public TForm {
 public:
  using TForm::TForm;
  int Requests = 0;
  // Counts the message when it is dispatched. A posted request therefore shows up after the next
  // Pump, while a sent one has already raised the count when the call that caused it returns. The
  // palette tests rest on that difference.
  void Dispatch(TMessage& m) override {
    if (m.Msg == WM_QUERYNEWPALETTE) ++Requests;
    TForm::Dispatch(m);
  }
};

// Icon and OpaqueIcon differ just in the icon's own Transparent flag. Empty leaves the picture
// without a graphic, whereas ZeroWide gives it a bitmap that has a height but no width.
enum class Kind { Bitmap, Icon, OpaqueIcon, Metafile, Empty, ZeroWide };

struct SizeCase {
  const char* name;
  Kind kind;
  // An icon takes its size from pictureW alone, and an Empty picture uses neither number.
  int pictureW, pictureH;
  int controlW, controlH;
  bool stretch, center, autoSize, transparent;
  // In the control's own coordinates: the control stands at (4, 6), yet an uncentred picture
  // starts at (0, 0).
  TRect dest;
  int finalW, finalH;
  bool opaque;
};

void FillPicture(TPicture& p, Kind kind, int w, int h) {
  switch (kind) {
    case Kind::Bitmap:
      FillBitmap(*p.Bitmap(), w, h, RGB(0, 0, 255));
      break;
    case Kind::ZeroWide:
      // The picture now has a graphic, but one without area. With AutoSize on, the control must
      // keep its size here as it does for no graphic at all, instead of shrinking to a width of 0.
      p.Bitmap()->SetSize(0, h);
      break;
    case Kind::Icon:
    case Kind::OpaqueIcon: {
      HICON icon = MakeIcon(w, RGB(0, 0, 255));
      p.Icon()->SetHandle(icon);
      // The picture keeps its own copy of the icon, so the handle made here still belongs to this
      // function.
      DestroyIcon(icon);
      if (kind == Kind::OpaqueIcon) p.Icon()->SetTransparent(false);
      break;
    }
    case Kind::Metafile:
      p.Metafile()->SetHandle(MakeMetafile(w, h));
      break;
    // Even asking for p.Bitmap() would create a graphic, so this case must not touch the picture.
    case Kind::Empty:
      break;
  }
}

class ImageSizes : public testing::TestWithParam<SizeCase> {};

// The control gets its settings first and its picture last, so the results show what the arrival
// of a picture sets off under settings that are already in place.
TEST_P(ImageSizes, DestinationSizeAndOpacity) {
  const SizeCase& c = GetParam();
  TForm form(nullptr);
  // The form is the owner, so the test does not delete the image. Images built with nullptr are
  // either locals or deleted by hand.
  auto* image = new TKX_Image(&form);
  image->SetParent(&form);
  image->SetBounds(4, 6, c.controlW, c.controlH);
  image->SetStretch(c.stretch);
  image->SetCenter(c.center);
  image->SetTransparent(c.transparent);
  // The picture is still empty here, so this cannot resize the control. In AutoSizeBitmap the
  // change from 105 x 105 to 40 x 30 comes with SetPicture below.
  image->SetAutoSize(c.autoSize);
  TPicture source;
  FillPicture(source, c.kind, c.pictureW, c.pictureH);
  image->SetPicture(&source);
  // Centring halves the spare space and drops the fraction towards zero. For CentredSmaller (105 -
  // 50) / 2 gives 27 and (105 - 51) / 2 gives 27, hence 27, 27, 77, 78. For CentredLarger (10 -
  // 15) / 2 gives -2 and (10 - 17) / 2 gives -3, so the picture sticks out on all sides. Stretch
  // takes precedence over Center.
  EXPECT_EQ(image->DestRect(), c.dest);
  // AutoSize may change the width and height, but the corner stays at (4, 6).
  EXPECT_EQ(image->BoundsRect(), Bounds(4, 6, c.finalW, c.finalH));
  // Opaque needs a graphic that is not transparent and a destination that covers the whole
  // control. NarrowerBitmap fails because 50 is less than 105 although its height of 200 is
  // enough, while CentredLarger passes since -2..13 by -3..14 covers 10 x 10. For an icon its own
  // flag decides, not the control's setting.
  EXPECT_EQ(Opaque(*image), c.opaque);
}

// clang-format off
const SizeCase kSizeCases[] = {
  //  name                kind               pic      control   str    cen    auto   trans  dest                   final     opaque
  {"SmallerBitmap",       Kind::Bitmap,      50, 50,  105, 105, false, false, false, false, Rect(0, 0, 50, 50),    105, 105, false},
  {"NarrowerBitmap",      Kind::Bitmap,      50, 200, 105, 105, false, false, false, false, Rect(0, 0, 50, 200),   105, 105, false},
  {"SmallerStretched",    Kind::Bitmap,      50, 50,  105, 105, true,  false, false, false, Rect(0, 0, 105, 105),  105, 105, true},
  {"EqualBitmap",         Kind::Bitmap,      105, 105, 105, 105, false, false, false, false, Rect(0, 0, 105, 105), 105, 105, true},
  {"LargerBitmap",        Kind::Bitmap,      200, 120, 105, 105, false, false, false, false, Rect(0, 0, 200, 120), 105, 105, true},
  {"LargerTransparent",   Kind::Bitmap,      200, 120, 105, 105, true,  false, false, true,  Rect(0, 0, 105, 105), 105, 105, false},
  {"CentredSmaller",      Kind::Bitmap,      50, 51,  105, 105, false, true,  false, false, Rect(27, 27, 77, 78),  105, 105, false},
  {"CentredLarger",       Kind::Bitmap,      15, 17,  10, 10,   false, true,  false, false, Rect(-2, -3, 13, 14),  10, 10,   true},
  {"StretchWinsOverCentre", Kind::Bitmap,    15, 17,  10, 10,   true,  true,  false, false, Rect(0, 0, 10, 10),    10, 10,   true},
  {"AutoSizeBitmap",      Kind::Bitmap,      40, 30,  105, 105, false, false, true,  false, Rect(0, 0, 40, 30),    40, 30,   true},
  {"AutoSizeEmpty",       Kind::Empty,       0, 0,    105, 105, false, false, true,  false, Rect(0, 0, 0, 0),      105, 105, false},
  {"AutoSizeZeroWide",    Kind::ZeroWide,    0, 30,   105, 105, false, false, true,  false, Rect(0, 0, 0, 0),      105, 105, false},
  {"IconIsTransparent",   Kind::Icon,        32, 32,  32, 32,   false, false, false, false, Rect(0, 0, 32, 32),    32, 32,   false},
  {"IconOwnSettingCounts", Kind::OpaqueIcon, 32, 32,  32, 32,   false, false, false, true,  Rect(0, 0, 32, 32),    32, 32,   true},
  {"MetafileIsTransparent", Kind::Metafile,  120, 120, 105, 105, false, false, false, false, Rect(0, 0, 120, 120), 105, 105, false},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Pictures, ImageSizes, testing::ValuesIn(kSizeCases),
                         [](const testing::TestParamInfo<SizeCase>& i) { return std::string(i.param.name); });

TEST(Image, NewImageIsAnEmptyNonOpaque105Square) {
  TKX_Image image(nullptr);
  EXPECT_EQ(image.Width(), 105);
  EXPECT_EQ(image.Height(), 105);
  EXPECT_EQ(image.Picture()->Graphic(), nullptr);
  EXPECT_FALSE(Opaque(image));
  EXPECT_TRUE(image.HasStyle(csReplicatable));
  // With no graphic there is no palette to hand on, and the control answers null instead of
  // failing.
  EXPECT_EQ(image.GetPalette(), nullptr);
  EXPECT_FALSE(image.AutoSize() || image.Center() || image.Stretch() || image.Transparent() ||
               image.IncrementalDisplay());
}

TEST(Image, PublishedPropertiesInOrderWithTheirDefaults) {
  std::vector<std::string> names;
  for (const TPropInfo* p : TKX_Image::StaticClassInfo().AllProps()) names.push_back(p->Name);
  // A missing name gets the position names.size(), behind all real ones. The comparison in which
  // it stands first then fails. OnProgress is never first in a pair, so the check of names.back()
  // covers it.
  auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  const std::vector<std::string> order{"Left",           "Top",       "Width",
                                       "Height",         "Cursor",    "Hint",
                                       "AutoSize",       "Center",    "IncrementalDisplay",
                                       "ParentShowHint", "Picture",   "Stretch",
                                       "Transparent",    "OnProgress"};
  // Compares neighbours in the list, so other properties may lie between them without breaking the
  // test.
  for (size_t i = 1; i < order.size(); ++i) EXPECT_LT(at(order[i - 1]), at(order[i])) << order[i];
  EXPECT_EQ(names.back(), "OnProgress");
  const TClassInfo& info = TKX_Image::StaticClassInfo();
  // Defaults are stored as numbers: 0 is False and 1 is True.
  for (const char* b : {"AutoSize", "Center", "IncrementalDisplay", "Stretch", "Transparent"})
    EXPECT_EQ(info.FindProp(b)->Default, 0) << b;
  EXPECT_EQ(info.FindProp("ParentShowHint")->Default, 1);
  EXPECT_FALSE(info.FindProp("Picture")->HasDefault());
  // These must not be published for this class, and FindProp answers null for a name it does not
  // know.
  for (const char* hidden : {"Align", "Visible", "Enabled", "ShowHint", "OnClick"})
    EXPECT_EQ(info.FindProp(hidden), nullptr) << hidden;
  // Registration under this name lets the reader of a form definition create the class from its
  // text.
  ASSERT_NE(FindClassInfo("TKX_Image"), nullptr);
}

TEST(Image, FormDefinitionRoundTrip) {
  TForm form(nullptr);
  form.SetName("Dialog");
  auto* image = new TKX_Image(&form);
  image->SetParent(&form);
  image->SetName("Icon");
  image->SetBounds(8, 9, 32, 32);
  image->SetCenter(true);
  image->SetIncrementalDisplay(true);
  const std::string text = WriteComponentText(&form);
  for (const char* line : {"object Icon: TKX_Image", "Center = True", "IncrementalDisplay = True", "Width = 32"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  // Values equal to their default are left out of the text. The search covers the whole form, so
  // the form's own block must not contain these words either.
  for (const char* absent : {"AutoSize", "Stretch", "Transparent", "ParentShowHint"})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << "\n" << text;
  TForm copy(nullptr);
  ReadComponentText(text, &copy);
  // The cast gives null both when no component has this name and when it is of another class, so
  // the assertion below covers both before the pointer is used.
  auto* read = dynamic_cast<TKX_Image*>(copy.FindComponent("Icon"));
  ASSERT_NE(read, nullptr);
  EXPECT_TRUE(read->Center());
  EXPECT_TRUE(read->IncrementalDisplay());
  EXPECT_FALSE(read->Stretch());
  EXPECT_EQ(read->BoundsRect(), Bounds(8, 9, 32, 32));
}

// Writing AutoSize, even with its current value, re-runs the opacity decision and invalidates the
// control; it never changes the control's size when it is False.
TEST(Image, AutoSizeWriteRedecidesOpacityAndInvalidates) {
  TForm form(nullptr);
  auto* image = new TKX_Image(&form);
  image->SetParent(&form);
  image->SetBounds(10, 10, 105, 105);
  // Filling the bitmap in place notifies the control, which decides that 50 x 50 does not cover
  // 105 x 105.
  FillBitmap(*image->Picture()->Bitmap(), 50, 50, RGB(0, 0, 255));
  EXPECT_FALSE(Opaque(*image));
  form.Show();
  Pump();
  image->SetBounds(10, 10, 40, 40);  // the picture now covers the control; nothing re-decided yet
  EXPECT_FALSE(Opaque(*image));
  // Empties the update region of the whole client area. Whatever GetUpdateRect finds below must
  // then come from the SetAutoSize call and not from the move before it.
  ValidateRect(form.Handle(), nullptr);
  // AutoSize is already False, so this shows that the setter does not return early on an equal
  // value.
  image->SetAutoSize(false);
  EXPECT_TRUE(Opaque(*image));
  EXPECT_EQ(image->BoundsRect(), Bounds(10, 10, 40, 40));
  RECT update{};
  ASSERT_TRUE(GetUpdateRect(form.Handle(), &update, FALSE));
  // The update rectangle is in the form's client coordinates, so it equals the image's bounds
  // exactly: nothing beyond the image was invalidated.
  EXPECT_EQ(TRect::FromRECT(update), Bounds(10, 10, 40, 40));

  image->SetAutoSize(true);
  EXPECT_EQ(image->BoundsRect(), Bounds(10, 10, 50, 50));
  image->Picture()->Assign(nullptr);  // an empty picture leaves the size alone
  EXPECT_EQ(image->BoundsRect(), Bounds(10, 10, 50, 50));
  EXPECT_FALSE(Opaque(*image));
}

// The image hands its Transparent setting to bitmaps, not to icons or metafiles.
TEST(Image, TransparentReachesBitmapsOnly) {
  TKX_Image image(nullptr);
  FillBitmap(*image.Picture()->Bitmap(), 10, 10, RGB(1, 2, 3));
  image.SetTransparent(true);
  EXPECT_TRUE(image.Picture()->Graphic()->Transparent());
  image.SetTransparent(false);
  EXPECT_FALSE(image.Picture()->Graphic()->Transparent());
  // Asking for a metafile replaces the bitmap. The control's setting is False at this point, so
  // the transparency found below is the metafile's own.
  image.Picture()->Metafile()->SetHandle(MakeMetafile(10, 10));
  EXPECT_TRUE(image.Picture()->Graphic()->Transparent());
  image.Picture()->Metafile()->SetTransparent(false);
  // A real change from False to True, so the metafile staying non-transparent cannot be explained
  // by a setter that had nothing to do.
  image.SetTransparent(true);
  EXPECT_FALSE(image.Picture()->Graphic()->Transparent());
}

TEST(Image, IconIsDrawnAtTheOriginAtItsOwnSize) {
  TForm form(nullptr);
  form.SetColor(clWhite);
  form.SetClientWidth(100);
  form.SetClientHeight(100);
  auto* image = new TKX_Image(&form);
  image->SetParent(&form);
  HICON icon = MakeIcon(32, RGB(0, 0, 255));
  image->Picture()->Icon()->SetHandle(icon);
  DestroyIcon(icon);
  image->SetBounds(20, 30, 32, 32);
  form.Show();
  Pump();
  UpdateWindow(form.Handle());
  HWND w = form.Handle();
  // Sample points are the image's corner plus an offset within the icon, here its middle.
  EXPECT_EQ(ClientPixel(w, 20 + 16, 30 + 16), RGB(0, 0, 255));
  EXPECT_EQ(ClientPixel(w, 20 + 8, 30 + 0), RGB(0, 0, 255));
  EXPECT_EQ(ClientPixel(w, 20 + 31, 30 + 31), RGB(0, 0, 255));
  EXPECT_EQ(ClientPixel(w, 20 + 2, 30 + 2), RGB(255, 255, 255));  // the icon's transparent corner
  // The icon covers x from 20 to 51 and y from 30 to 61. The columns 52 and 19 and the row 62 are
  // the first outside it, so an icon drawn too large or shifted by one pixel would show.
  EXPECT_EQ(ClientPixel(w, 20 + 32, 30 + 16), RGB(255, 255, 255));
  EXPECT_EQ(ClientPixel(w, 20 + 16, 30 + 32), RGB(255, 255, 255));
  EXPECT_EQ(ClientPixel(w, 19, 30 + 16), RGB(255, 255, 255));
}

TEST(Image, StretchedAndCentredBitmapsOnScreen) {
  TForm form(nullptr);
  form.SetColor(clWhite);
  form.SetClientWidth(200);
  form.SetClientHeight(100);
  auto* stretched = new TKX_Image(&form);
  stretched->SetParent(&form);
  stretched->SetBounds(0, 0, 60, 60);
  stretched->SetStretch(true);
  FillBitmap(*stretched->Picture()->Bitmap(), 10, 10, RGB(255, 0, 0));
  auto* centred = new TKX_Image(&form);
  centred->SetParent(&form);
  centred->SetBounds(100, 0, 60, 60);
  centred->SetCenter(true);
  FillBitmap(*centred->Picture()->Bitmap(), 10, 10, RGB(0, 128, 0));
  form.Show();
  Pump();
  UpdateWindow(form.Handle());
  HWND w = form.Handle();
  EXPECT_EQ(ClientPixel(w, 1, 1), RGB(255, 0, 0));
  // The 10 x 10 bitmap must fill the 60 x 60 control, so a pixel close to the far corner has its
  // colour as well.
  EXPECT_EQ(ClientPixel(w, 58, 58), RGB(255, 0, 0));
  EXPECT_EQ(ClientPixel(w, 61, 30), RGB(255, 255, 255));
  // (60 - 10) / 2 = 25, so the bitmap covers x from 125 to 134 and y from 25 to 34. The four
  // points test its first and last pixels and the ones just beyond them.
  EXPECT_EQ(ClientPixel(w, 125, 25), RGB(0, 128, 0));
  EXPECT_EQ(ClientPixel(w, 134, 34), RGB(0, 128, 0));
  EXPECT_EQ(ClientPixel(w, 124, 25), RGB(255, 255, 255));
  EXPECT_EQ(ClientPixel(w, 135, 35), RGB(255, 255, 255));
}

TEST(Image, DesignTimeOutlineOfAnEmptyImage) {
  TForm form(nullptr);
  form.SetColor(clWhite);
  form.SetClientWidth(100);
  form.SetClientHeight(100);
  auto* image = new TKX_Image(&form);
  image->SetParent(&form);
  image->SetBounds(10, 10, 60, 60);
  auto* running = new TKX_Image(&form);
  running->SetParent(&form);
  running->SetBounds(75, 10, 20, 20);
  // Set on this image alone. The second one stays in its run-time state and shows that an empty
  // image draws no outline there.
  image->SetComponentState(csDesigning, true);
  form.Show();
  Pump();
  UpdateWindow(form.Handle());
  HWND w = form.Handle();
  EXPECT_EQ(ClientPixel(w, 11, 10), RGB(0, 0, 0));  // the dash starts at the corner
  EXPECT_EQ(ClientPixel(w, 10, 11), RGB(0, 0, 0));
  EXPECT_EQ(ClientPixel(w, 40, 40), RGB(255, 255, 255));  // the brush is clear
  int dark = 0, light = 0;
  // Walks the top edge of the 60 pixel wide image. Both colours must occur, but the length of the
  // dashes is left open.
  for (int x = 10; x < 70; ++x) (ClientPixel(w, x, 10) == RGB(0, 0, 0) ? dark : light)++;
  EXPECT_GT(dark, 0);
  EXPECT_GT(light, 0);                                                                 // dashed, not solid
  for (int x = 75; x < 95; ++x) EXPECT_EQ(ClientPixel(w, x, 10), RGB(255, 255, 255));  // nothing at run time
}

// While a bitmap file loads, an image with IncrementalDisplay paints each part as it arrives;
// without it only the OnProgress handler hears of it. The handler gets the reporting graphic as
// Sender, and a derived class's PictureProgress receives every report.
TEST(Image, IncrementalDisplayPaintsWhileLoading) {
  TempDir dir;
  const std::string file = dir.File("red.bmp");
  WriteBitmapFile(file, 40, 40, RGB(255, 0, 0));
  for (bool incremental : {false, true}) {
    SCOPED_TRACE(incremental);
    TForm form(nullptr);
    form.SetColor(clWhite);
    form.SetClientWidth(100);
    form.SetClientHeight(100);
    auto* image = new TProbeImage(&form);
    image->SetParent(&form);
    image->SetBounds(10, 10, 40, 40);
    image->SetIncrementalDisplay(incremental);
    // Asking for the bitmap creates it before the load, so that the pointer can be compared with
    // the senders reported later.
    TBitmap* bitmap = image->Picture()->Bitmap();
    form.Show();
    Pump();
    UpdateWindow(form.Handle());
    std::vector<TProgressStage> stages;
    std::vector<COLORREF> bottomSeen, topSeen;
    std::vector<TObject*> senders;
    image->OnProgress = TProgressEvent(
        [&](TObject* sender, TProgressStage stage, uint8_t, bool redraw, const TRect&, const std::string&) {
          stages.push_back(stage);
          senders.push_back(sender);
          // The starting and ending reports are left out, so the two colour lists hold one entry
          // for each part painted.
          if (redraw && stage == psRunning) {
            // Read inside the handler, so the colour shows what has been painted by the time the
            // handler runs. The image covers y from 10 to 49, which puts 48 near its bottom and 11
            // near its top.
            bottomSeen.push_back(ClientPixel(form.Handle(), 20, 10 + 38));
            topSeen.push_back(ClientPixel(form.Handle(), 20, 10 + 1));
          }
        });
    bitmap->LoadFromFile(file);
    // One starting report, four running ones and one ending report.
    ASSERT_EQ(stages.size(), 6u);
    EXPECT_EQ(stages.front(), psStarting);
    EXPECT_EQ(stages.back(), psEnding);
    EXPECT_EQ(image->ProgressCalls, 6);
    for (TObject* s : senders) EXPECT_EQ(s, bitmap);
    ASSERT_EQ(bottomSeen.size(), 4u);
    // The rows arrive bottom first: after the first part only the bottom of the image is red, the
    // rest is still black.
    EXPECT_EQ(bottomSeen[0], incremental ? RGB(255, 0, 0) : RGB(255, 255, 255));
    EXPECT_EQ(topSeen[0], incremental ? RGB(0, 0, 0) : RGB(255, 255, 255));
    // The fourth part brings the top rows. Without IncrementalDisplay the window is still white
    // even then, because the load has not let any painting happen.
    EXPECT_EQ(topSeen[3], incremental ? RGB(255, 0, 0) : RGB(255, 255, 255));
  }
}

TEST(Image, PaletteRequestIsPostedToTheActiveForm) {
  TPaletteForm form(nullptr);
  auto* image = new TProbeImage(&form);
  image->SetParent(&form);
  // The request goes out while the form is active, so activation has to come before the palette
  // changes.
  ShowAndActivate(form);
  ASSERT_TRUE(form.Active());
  TBitmap* bitmap = image->Picture()->Bitmap();
  FillBitmap(*bitmap, 8, 8, RGB(0, 0, 0));
  Pump();
  // Showing and filling may have caused requests of their own, so the test compares with a count
  // taken here.
  int before = form.Requests;
  bitmap->SetPalette(MakePalette());
  EXPECT_EQ(image->GetPalette(), bitmap->Palette());
  EXPECT_EQ(form.Requests, before);  // posted, not sent
  // The flag is cleared as soon as the request is posted, before the form has received it. This
  // keeps one change from asking twice.
  EXPECT_FALSE(bitmap->PaletteModified());
  Pump();
  EXPECT_EQ(form.Requests, before + 1);

  // A modified flag without a palette is cleared and asks for nothing.
  TBitmap* plain = new TBitmap;
  // Assign copies the graphic, so the test still owns this bitmap and has to free it.
  std::unique_ptr<TBitmap> keep(plain);
  FillBitmap(*plain, 8, 8, RGB(0, 0, 0));
  image->Picture()->Assign(plain);
  Pump();
  before = form.Requests;
  image->Picture()->Graphic()->SetPaletteModified(true);
  EXPECT_FALSE(image->RequestPaletteRealization());
  EXPECT_FALSE(image->Picture()->Graphic()->PaletteModified());
  Pump();
  EXPECT_EQ(form.Requests, before);
}

TEST(Image, PaletteRequestWaitsForAFormThatCanTakeIt) {
  TPaletteForm form(nullptr);
  auto* image = new TProbeImage(&form);
  image->SetParent(&form);
  TBitmap* bitmap = image->Picture()->Bitmap();
  FillBitmap(*bitmap, 8, 8, RGB(0, 0, 0));
  bitmap->SetPalette(MakePalette());
  EXPECT_TRUE(bitmap->PaletteModified());  // the form is not active: the request waits

  // A request that cannot be made returns false and leaves the flag set, so it is postponed and
  // not lost.
  TProbeImage orphan(nullptr);  // no form at all
  orphan.Picture()->Bitmap()->SetPalette(MakePalette());
  EXPECT_FALSE(orphan.RequestPaletteRealization());
  EXPECT_TRUE(orphan.Picture()->Graphic()->PaletteModified());

  // Hidden before the form is activated, so that the pending request cannot go out with the
  // activation.
  image->SetVisible(false);
  ShowAndActivate(form);
  int before = form.Requests;
  EXPECT_FALSE(image->RequestPaletteRealization());  // hidden
  image->SetVisible(true);
  image->SetCenter(true);  // the next change tries again
  EXPECT_FALSE(bitmap->PaletteModified());
  Pump();
  // The earlier failed attempts left nothing in the queue: a single request arrives.
  EXPECT_EQ(form.Requests, before + 1);
}

// A bitmap that changes its palette the first time it is drawn once armed.
class TPaletteSwitchingBitmap : public TBitmap {
 public:
  TPaletteForm* Form = nullptr;
  // Stays false until the form is up, so that the paints while it is being shown do not use up the
  // one switch.
  bool Armed = false;
  // -1 means that no armed drawing has taken place. The same value serves as the guard that lets
  // Draw switch the palette just once.
  int RequestsBefore = -1, RequestsAfter = -1;

 protected:
  void Draw(TCanvas* canvas, const TRect& rect) override {
    if (Armed && RequestsBefore < 0) {
      RequestsBefore = Form->Requests;
      SetPalette(MakePalette());
      // Nothing is pumped between the two readings, so a higher count here means the message was
      // sent and not posted.
      RequestsAfter = Form->Requests;
    }
    TBitmap::Draw(canvas, rect);
  }
  // The picture keeps a copy of what it is assigned, and the copy has to be of this class for its
  // Draw to run. Form is carried over by hand; Armed and the counts start afresh in the copy.
  std::unique_ptr<TGraphic> Clone() const override {
    auto copy = std::make_unique<TPaletteSwitchingBitmap>();
    copy->Form = Form;
    copy->TBitmap::Assign(this);
    return copy;
  }
};

// A change that arrives while the image draws sends the request at once and does not
// invalidate the image again.
TEST(Image, PaletteRequestDuringDrawingIsSentAtOnce) {
  TPaletteForm form(nullptr);
  auto* image = new TProbeImage(&form);
  image->SetParent(&form);
  TPaletteSwitchingBitmap source;
  source.Form = &form;
  FillBitmap(source, 8, 8, RGB(0, 0, 0));
  image->Picture()->Assign(&source);
  // The picture holds a clone of source, so the object to arm and to read is this one.
  auto* bitmap = dynamic_cast<TPaletteSwitchingBitmap*>(image->Picture()->Graphic());
  ASSERT_NE(bitmap, nullptr);
  ShowAndActivate(form);
  ASSERT_TRUE(form.Active());
  bitmap->Armed = true;
  image->Invalidate();
  // Sends the paint message directly, so the drawing is over when this returns and no posted
  // message has been handled meanwhile.
  UpdateWindow(form.Handle());
  // Proves that the armed drawing happened; otherwise the comparison below would rest on the
  // starting values.
  ASSERT_GE(bitmap->RequestsBefore, 0);
  EXPECT_EQ(bitmap->RequestsAfter, bitmap->RequestsBefore + 1);
  EXPECT_FALSE(bitmap->PaletteModified());
  RECT update{};
  // An update region left here would mean that the palette change had invalidated the image while
  // it was being drawn, which could make it repaint over and over.
  EXPECT_FALSE(GetUpdateRect(form.Handle(), &update, FALSE));
}

TEST(Image, FreeingTheImageFreesItsPictureAndGraphic) {
  auto* image = new TKX_Image(nullptr);
  FillBitmap(*image->Picture()->Bitmap(), 8, 8, RGB(0, 0, 0));
  // Taken before the delete, because afterwards the handle is the only thing left to ask about.
  // GetObjectType answers 0 for a handle that no longer names an object.
  HBITMAP handle = image->Picture()->Bitmap()->Handle();
  ASSERT_EQ(GetObjectType(handle), static_cast<DWORD>(OBJ_BITMAP));
  delete image;
  EXPECT_EQ(GetObjectType(handle), 0u);
}

}  // namespace
