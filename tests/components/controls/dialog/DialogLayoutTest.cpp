// The dialog's layout on real windows: every quantity follows from the average character size
// of the message font, which the test measures itself, and from what DrawText measures.
#include <gtest/gtest.h>

#include <memory>

#include "DialogTestSupport.h"

using namespace qmx;
using namespace qmxtest;

namespace {

// Application's title, which the shown dialog must carry as its window caption.
const char* const kTitle = "Dialog Layout Test";

// One text and button set to lay out; name becomes the suffix of the generated test's name, so it
// must be unique and hold only characters that googletest accepts there.
struct LayoutCase {
  const char* name;
  std::string text;
  TDialogButtons buttons;
};

class DialogLayout : public testing::TestWithParam<LayoutCase> {
 protected:
  void SetUp() override { Application->SetTitle(kTitle); }
};

// The order matters: the text test further down picks the long wrapping text and the single long
// word by their indices 1 and 2.
const LayoutCase kLayoutCases[] = {
    {"ShortText", "Short text.", DialogButtons(dbOK)},
    {"LongWrappingText",
     "The working copy could not be written because another program holds it open; close that "
     "program and start the loader again, or ask the people who look after this computer.",
     DialogButtons(dbYes, dbNo)},
    {"SingleVeryLongWord", std::string(90, 'W') + ".", DialogButtons(dbOK)},
    {"TextNarrowerThanButtonRow", "Hi.", DialogButtons(dbYes, dbNo, dbOK)},
    {"EmptyButtonSet", "Nothing to press here.", DialogButtons()},
    {"TabsAndLineBreaks", "Name:\tQMX\r\nSize:\t12", DialogButtons(dbNo, dbOK)},
};

TEST_P(DialogLayout, QuantitiesFollowTheMessageFont) {
  const LayoutCase& c = GetParam();
  MessageFont font;
  ASSERT_GT(font.cx, 0);
  // Horizontal quantities scale by a quarter of the average character width, vertical ones by an
  // eighth of its height, and MulDiv rounds to the nearest integer. With a 6 by 13 average, the
  // margins are 12 and 13, the spacings 15 and 16, a button is 75 by 23 and the gap between
  // buttons is 6.
  const int hMargin = MulDiv(8, font.cx, 4), vMargin = MulDiv(8, font.cy, 8);
  const int hSpacing = MulDiv(10, font.cx, 4), vSpacing = MulDiv(10, font.cy, 8);
  const int bWidth = MulDiv(50, font.cx, 4), bHeight = MulDiv(14, font.cy, 8);
  const int bSpacing = MulDiv(4, font.cx, 4);
  const int screenW = GetSystemMetrics(SM_CXSCREEN), screenH = GetSystemMetrics(SM_CYSCREEN);
  const RECT text = MeasureText(c.text, font.Handle, DT_EXPANDTABS | DT_WORDBREAK, screenW / 4);
  // The three lowest bits of the set stand for one button each, so their sum is the number of
  // buttons.
  const int count = (c.buttons & 1) + ((c.buttons >> 1) & 1) + ((c.buttons >> 2) & 1);
  // Gaps lie only between buttons: three of width 75 with gaps of 6 take 237. Without the test for
  // zero, an empty set would give a negative width.
  const int rowWidth = count == 0 ? 0 : count * bWidth + (count - 1) * bSpacing;
  const int iconTextW = text.right + hSpacing + 32;
  const int iconTextH = std::max<int>(text.bottom, 32);

  std::unique_ptr<TMessageForm> form(CreateMessageDialog(nullptr, c.text, dkInformation, c.buttons));
  EXPECT_EQ(form->Owner(), Application);
  // Laid out and centred on the screen, not yet shown.
  EXPECT_FALSE(form->HandleAllocated() && IsWindowVisible(form->Handle()));
  // Each half is truncated on its own: a width of 301 on an 800 pixel screen gives 400 - 150 =
  // 250, where halving the difference would give 249.
  EXPECT_EQ(form->Left(), screenW / 2 - form->Width() / 2);
  EXPECT_EQ(form->Top(), screenH / 2 - form->Height() / 2);
  EXPECT_EQ(form->Position(), poDesigned);
  EXPECT_TRUE(form->KeyPreview());
  EXPECT_EQ(form->Font()->Name(), font.Log.lfFaceName);
  EXPECT_EQ(form->Font()->Height(), font.Log.lfHeight);

  form->Show();
  Pump();
  HWND wnd = form->Handle();
  RECT client{};
  GetClientRect(wnd, &client);
  EXPECT_EQ(client.right, std::max(iconTextW, rowWidth) + 2 * hMargin);
  // The height of the button row and the spacing above it are counted even when the set is empty.
  EXPECT_EQ(client.bottom, iconTextH + bHeight + vSpacing + 2 * vMargin);
  RECT outer{};
  GetWindowRect(wnd, &outer);
  EXPECT_EQ(outer.left, form->Left());
  EXPECT_EQ(outer.top, form->Top());
  EXPECT_TRUE(GetWindowLongPtrA(wnd, GWL_EXSTYLE) & WS_EX_DLGMODALFRAME);
  char caption[64]{};
  GetWindowTextA(wnd, caption, sizeof caption);
  EXPECT_STREQ(caption, kTitle);

  auto images = ControlsOf<TKX_Image>(*form);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0]->BoundsRect(), Bounds(hMargin, vMargin, 32, 32));
  auto labels = ControlsOf<TKX_Label>(*form);
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels[0]->Caption(), c.text);
  EXPECT_TRUE(labels[0]->WordWrap());
  // Beside the icon, top-aligned with it, whatever the width of the button row.
  EXPECT_EQ(labels[0]->BoundsRect(), Bounds(hMargin + 32 + hSpacing, vMargin, text.right, text.bottom));

  auto buttons = ControlsOf<TKX_Button>(*form);
  ASSERT_EQ(static_cast<int>(buttons.size()), count);
  // The row is centred in the client area, which may be wider than the row because of the text.
  // The loop then steps from left to right, so it relies on ControlsOf listing the buttons in that
  // order.
  int x = (client.right - rowWidth) / 2;
  const int y = iconTextH + vMargin + vSpacing;
  for (TKX_Button* b : buttons) {
    RECT r = ChildWindowRect(b->Handle());
    EXPECT_EQ(r.left, x) << b->Caption();
    EXPECT_EQ(r.top, y) << b->Caption();
    EXPECT_EQ(r.right - r.left, bWidth) << b->Caption();
    EXPECT_EQ(r.bottom - r.top, bHeight) << b->Caption();
    x += bWidth + bSpacing;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DialogLayout, testing::ValuesIn(kLayoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The shapes of the text that the cases above rely on.
TEST(DialogLayoutText, WrapsAtAQuarterOfTheScreenUnlessOneWordIsWider) {
  MessageFont font;
  const int quarter = GetSystemMetrics(SM_CXSCREEN) / 4;
  RECT wrapped = MeasureText(kLayoutCases[1].text, font.Handle, DT_EXPANDTABS | DT_WORDBREAK, quarter);
  EXPECT_LE(wrapped.right, quarter);
  EXPECT_GE(wrapped.bottom, 3 * font.cy);
  RECT word = MeasureText(kLayoutCases[2].text, font.Handle, DT_EXPANDTABS | DT_WORDBREAK, quarter);
  // DrawText does not break inside a word, so it widens the rectangle past the limit. The height
  // stays under the icon's 32 pixels, which makes the icon decide the row's height in that case.
  EXPECT_GT(word.right, quarter);
  EXPECT_LT(word.bottom, 32);
}

// Captions, results, the default and the cancel button in the row's order.
TEST(DialogButtonsTable, CaptionsResultsDefaultAndCancel) {
  struct Case {
    TDialogButtons set;
    std::vector<std::string> captions;
    std::vector<TModalResult> results;
    std::string defaultCaption;
  };
  // The row's order is Yes, No, OK however the set is written, as the last case shows. OK gives
  // mrOK only beside No, otherwise mrCancel. The default is OK if present, then Yes, then No.
  const Case cases[] = {
      {DialogButtons(dbYes), {"&Yes"}, {mrYes}, "&Yes"},
      {DialogButtons(dbNo), {"&No"}, {mrCancel}, "&No"},
      {DialogButtons(dbOK), {"&OK"}, {mrCancel}, "&OK"},
      {DialogButtons(dbYes, dbNo), {"&Yes", "&No"}, {mrYes, mrCancel}, "&Yes"},
      {DialogButtons(dbYes, dbOK), {"&Yes", "&OK"}, {mrYes, mrCancel}, "&OK"},
      {DialogButtons(dbNo, dbOK), {"&No", "&OK"}, {mrCancel, mrOK}, "&OK"},
      {DialogButtons(dbOK, dbNo, dbYes), {"&Yes", "&No", "&OK"}, {mrYes, mrCancel, mrOK}, "&OK"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<TMessageForm> form(CreateMessageDialog(nullptr, "Text.", dkQuestion, c.set));
    auto buttons = ControlsOf<TKX_Button>(*form);
    ASSERT_EQ(buttons.size(), c.captions.size());
    int defaults = 0;
    for (size_t i = 0; i < buttons.size(); ++i) {
      EXPECT_EQ(buttons[i]->Caption(), c.captions[i]);
      EXPECT_EQ(buttons[i]->ModalResult(), c.results[i]) << c.captions[i];
      // Even a button that gives mrCancel is not marked as the cancel button.
      EXPECT_FALSE(buttons[i]->Cancel()) << c.captions[i];
      if (buttons[i]->Default()) {
        ++defaults;
        EXPECT_EQ(buttons[i]->Caption(), c.defaultCaption);
        EXPECT_EQ(form->ActiveControl(), buttons[i]);
        // The low four bits of a button's window style hold its type.
        EXPECT_EQ(GetWindowLongPtrA(buttons[i]->Handle(), GWL_STYLE) & 0xF, BS_DEFPUSHBUTTON);
      }
    }
    EXPECT_EQ(defaults, 1) << c.defaultCaption;
  }
}

// The icon of each kind is the system's icon, drawn from the image's picture.
std::vector<uint32_t> IconPixels(HICON icon) {
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
  bi.bmiHeader.biWidth = 32;
  // A negative height stores the rows top-down; at 32 bits per pixel they have no padding, so the
  // pixels form one block of 32 * 32 values.
  bi.bmiHeader.biHeight = -32;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bmp = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(dc, bmp);
  // A known background makes the icon's transparent pixels compare equal between two drawings.
  PatBlt(dc, 0, 0, 32, 32, WHITENESS);
  DrawIconEx(dc, 0, 0, icon, 32, 32, 0, nullptr, DI_NORMAL);
  // GDI may batch drawing calls, so they must be finished before the bitmap's memory is read
  // directly.
  GdiFlush();
  // The pixels are copied out because deleting the bitmap frees the memory behind bits.
  std::vector<uint32_t> pixels(static_cast<uint32_t*>(bits), static_cast<uint32_t*>(bits) + 32 * 32);
  // The bitmap has to be deselected before it can be deleted.
  SelectObject(dc, old);
  DeleteObject(bmp);
  DeleteDC(dc);
  return pixels;
}

TEST(DialogIcon, EachKindShowsItsSystemIcon) {
  const std::pair<TDialogKind, int> kinds[] = {{dkError, 32515}, {dkInformation, 32516}, {dkQuestion, 32514}};
  for (auto [kind, id] : kinds) {
    std::unique_ptr<TMessageForm> form(CreateMessageDialog(nullptr, "Text.", kind, DialogButtons(dbOK)));
    auto images = ControlsOf<TKX_Image>(*form);
    ASSERT_EQ(images.size(), 1u);
    HICON shown = images[0]->Picture()->Icon()->Handle();
    ASSERT_NE(shown, nullptr) << id;
    // The drawn pixels are compared, not the handles, so the picture may hold its own copy of the
    // icon. Icons from LoadIconA are shared and need no destroying.
    EXPECT_EQ(IconPixels(shown), IconPixels(LoadIconA(nullptr, MAKEINTRESOURCEA(id)))) << id;
  }
}

}  // namespace
