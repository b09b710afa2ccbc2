/*
 * Checks a text label: how it measures itself, how it paints, how its accelerator key moves the
 * focus and which of its properties a form definition stores. The expected sizes come from the
 * tests' own measurement with a separately created font of the same face and height, so they hold
 * whatever the font's metrics are. Most tests build on a form with one label, and the accelerator
 * tests add an edit, a button and a target to it. Painting and keyboard tests need the form shown,
 * and they bring pending messages and paints up to date before they look.
 */
#include <gtest/gtest.h>

#include "FormStream.h"
#include "KX_Label.h"
#include "UiTestSupport.h"

using namespace qmx;
using namespace qmxtest;

namespace {

// A form with a label at (10, 10) in a font of its own.
struct LabelForm {
  // Declared before the label, whose initializer takes its address.
  TForm form{nullptr};
  TKX_Label* label = new TKX_Label(&form);
  // An independent font for the expected measurements. It has to match the name and height given
  // to the label in the constructor, or the sizes would differ.
  HFONT font = MakeFont("Arial", -16, false);
  LabelForm() {
    form.SetClientWidth(300);
    form.SetClientHeight(120);
    label->SetParent(&form);
    label->SetBounds(10, 10, 65, 17);
    label->Font()->SetName("Arial");
    label->Font()->SetHeight(-16);
  }
  // Frees the test's own font; the label goes with the form that owns it.
  ~LabelForm() { DeleteObject(font); }
};

TEST(Label, ConstructionLeavesItOpaqueAndUnmeasured) {
  TKX_Label label(nullptr);
  // AutoSize is on, yet the size is still the fixed starting one: construction does not measure.
  EXPECT_EQ(label.Width(), 65);
  EXPECT_EQ(label.Height(), 17);
  EXPECT_TRUE(label.AutoSize());
  EXPECT_FALSE(label.Transparent());
  EXPECT_TRUE(label.HasStyle(csOpaque));
  EXPECT_TRUE(label.HasStyle(csReplicatable));
  EXPECT_EQ(label.Alignment(), taLeftJustify);
  EXPECT_FALSE(label.WordWrap());
  EXPECT_FALSE(label.ShowFocus());
  EXPECT_EQ(label.FocusControl(), nullptr);
}

TEST(Label, AutoSizeTakesWhatDrawTextMeasures) {
  struct Case {
    const char* caption;
    // An empty caption, or a single '&' that marks no letter, is measured as one space so that the
    // label does not collapse to nothing.
    const char* measured;  // what the same measurement of the test's own gives
  } cases[] = {
      {"Hello", "Hello"},       {"", " "},           {"&", " "},
      {"&&", "&&"},             {"&File", "&File"},  {"Tab\there", "Tab\there"},
      {"Two\r\nlines", "Two\r\nlines"},
  };
  LabelForm f;
  for (const Case& c : cases) {
    // Setting a caption equal to the current one might change nothing, so another one is set first
    // to be sure that a measurement follows.
    f.label->SetCaption(std::string("x") + c.caption);  // a change, so that it measures
    f.label->SetCaption(c.caption);
    RECT r = MeasureText(c.measured, f.font, DT_EXPANDTABS);
    EXPECT_EQ(f.label->Width(), r.right) << c.caption;
    EXPECT_EQ(f.label->Height(), r.bottom) << c.caption;
  }
  // An empty caption is one space wide and one line high; "&&" shows a single '&'.
  f.label->SetCaption("");
  EXPECT_GT(f.label->Width(), 0);
  // DT_NOPREFIX measures the character literally, which gives the width that the doubled one must
  // have after its prefix is resolved.
  RECT amp = MeasureText("&", f.font, DT_NOPREFIX);
  f.label->SetCaption("&&");
  EXPECT_EQ(f.label->Width(), amp.right);
  // Two lines are twice as high as one, also without word wrapping.
  RECT one = MeasureText("Two", f.font, 0);
  f.label->SetCaption("Two\r\nlines");
  EXPECT_EQ(f.label->Height(), 2 * one.bottom);
}

TEST(Label, FontChangeAndAutoSizeSwitchMeasureAgain) {
  LabelForm f;
  f.label->SetCaption("Measure me");
  f.label->SetAutoSize(false);
  // With AutoSize off the new font must not resize the label, so the next check still measures
  // with the old 16 pixel font.
  f.label->Font()->SetHeight(-30);
  EXPECT_EQ(f.label->Width(), MeasureText("Measure me", f.font, 0).right);  // kept
  // Switching AutoSize on measures at once, without waiting for another change of caption or font.
  f.label->SetAutoSize(true);
  HFONT big = MakeFont("Arial", -30, false);
  RECT r = MeasureText("Measure me", big, 0);
  DeleteObject(big);
  EXPECT_EQ(f.label->Width(), r.right);
  EXPECT_EQ(f.label->Height(), r.bottom);
}

TEST(Label, RightJustifiedKeepsItsRightEdgeOthersTheirLeft) {
  LabelForm f;
  f.label->SetCaption("Short");
  int left = f.label->Left();
  f.label->SetAlignment(taRightJustify);  // alone it neither moves nor resizes
  EXPECT_EQ(f.label->Left(), left);
  // With right alignment, Left gives way when the width changes. A label at 10 that is 40 wide has
  // its right edge at 50, so a caption 130 wide would move Left to -80.
  int right = f.label->Left() + f.label->Width();
  f.label->SetCaption("A much longer caption");
  EXPECT_EQ(f.label->Left() + f.label->Width(), right);
  f.label->SetCaption("S");
  EXPECT_EQ(f.label->Left() + f.label->Width(), right);
  for (TAlignment a : {taLeftJustify, taCenter}) {
    f.label->SetAlignment(a);
    left = f.label->Left();
    // Centred text does not make the label grow to both sides: it keeps its left edge just as
    // left-justified text does.
    f.label->SetCaption(a == taCenter ? "Centred and long" : "Left");
    EXPECT_EQ(f.label->Left(), left);
  }
}

TEST(Label, WordWrapMeasuresWithinTheCurrentWidth) {
  LabelForm f;
  f.label->SetCaption("Word");
  // The width of this one word becomes the wrapping limit for the longer text, because wrapping
  // works within the width the label has at that moment.
  int width = f.label->Width();
  f.label->SetWordWrap(true);
  const std::string text = "Word word word extraordinarily word";
  f.label->SetCaption(text);
  RECT r = MeasureText(text, f.font, DT_EXPANDTABS | DT_WORDBREAK, width);
  EXPECT_EQ(f.label->Width(), r.right);
  EXPECT_EQ(f.label->Height(), r.bottom);
  // A word longer than the limit cannot be broken, so the label takes that word's width instead of
  // cutting it off.
  EXPECT_GT(f.label->Width(), width);  // widened only for the one long word
  EXPECT_GT(f.label->Height(), 3 * MeasureText("Word", f.font, 0).bottom);
}

TEST(Label, DisabledMeasuresAsEnabledAndPaintsHighlightUnderShadow) {
  LabelForm f;
  f.form.SetColor(clWhite);
  f.label->SetColor(clWhite);
  f.label->SetCaption("IIII");
  int w = f.label->Width(), h = f.label->Height();
  f.label->SetEnabled(false);
  // Two changes of caption force the label to measure while it is disabled. Without them the size
  // would simply be the one left from before.
  f.label->SetCaption("x");
  f.label->SetCaption("IIII");
  EXPECT_EQ(f.label->Width(), w);
  EXPECT_EQ(f.label->Height(), h);
  f.form.Show();
  Pump();
  UpdateWindow(f.form.Handle());
  COLORREF shadow = GetSysColor(COLOR_BTNSHADOW), highlight = GetSysColor(COLOR_BTNHIGHLIGHT);
  int shadows = 0, highlights = 0, others = 0;
  for (int y = 10; y < 10 + h; ++y)
    for (int x = 10; x < 10 + w; ++x) {
      COLORREF c = ClientPixel(f.form.Handle(), x, y);
      if (c == shadow) ++shadows;
      else if (c == highlight) ++highlights;
      else if (c != RGB(255, 255, 255)) ++others;
    }
  EXPECT_GT(shadows, 0);
  // On a system whose highlight colour is white the highlight cannot be told from the white
  // background, so the check is skipped there.
  if (highlight != RGB(255, 255, 255)) {
    EXPECT_GT(highlights, 0);
  }
  // A shadow pixel whose right-below neighbour is outside the text: the highlight copy.
  bool foundPair = false;
  // Stops one row and one column short of the label's edge, so that the neighbour at (x + 1, y +
  // 1) still lies inside the label. The highlight copy is the text moved by one pixel right and
  // down, with the shadow drawn over it.
  for (int y = 10; y < 10 + h - 1 && !foundPair; ++y)
    for (int x = 10; x < 10 + w - 1 && !foundPair; ++x)
      if (ClientPixel(f.form.Handle(), x, y) == shadow && ClientPixel(f.form.Handle(), x + 1, y + 1) != shadow &&
          ClientPixel(f.form.Handle(), x + 1, y + 1) == highlight)
        foundPair = true;
  if (highlight != RGB(255, 255, 255)) {
    EXPECT_TRUE(foundPair);
  }
}

TEST(Label, OpaquePaintsItsColourTransparentShowsTheParentAndFocusRectangle) {
  LabelForm f;
  f.form.SetColor(clYellow);
  f.label->SetAutoSize(false);
  // A single dot keeps the text away from the points sampled below, so they show nothing but
  // background.
  f.label->SetCaption(".");
  f.label->SetBounds(20, 20, 80, 40);
  f.label->SetColor(clRed);
  f.form.Show();
  Pump();
  HWND wnd = f.form.Handle();
  auto at = [&](int x, int y) {
    // Carries out a pending repaint first, so each reading reflects the property set just before
    // it.
    UpdateWindow(wnd);
    return ClientPixel(wnd, x, y);
  };
  EXPECT_EQ(at(90, 50), RGB(255, 0, 0));  // opaque: its own colour
  EXPECT_EQ(at(20, 20), RGB(255, 0, 0));  // no focus rectangle
  f.label->SetTransparent(true);
  EXPECT_FALSE(f.label->HasStyle(csOpaque));
  EXPECT_EQ(at(90, 50), RGB(255, 255, 0));  // the parent shows through
  f.label->SetTransparent(false);
  f.label->SetShowFocus(true);
  EXPECT_EQ(at(90, 50), RGB(255, 0, 0));
  int changed = 0;
  // Counts the pixels along the 80 pixel top edge that are no longer red. The rectangle is dotted,
  // so the test asks for more than 20 and not for all of them.
  for (int x = 20; x < 100; ++x) changed += at(x, 20) != RGB(255, 0, 0);
  EXPECT_GT(changed, 20);  // the dotted focus rectangle along the top edge
  // A point inside the label stays red: the focus rectangle is an outline and does not fill.
  EXPECT_EQ(at(60, 30), RGB(255, 0, 0));
}

// The base part is built first, so form and label exist when these members and the constructor
// body use them.
struct AccelForm : LabelForm {
  TTestEdit* first = new TTestEdit(&form);
  TTestButton* button = new TTestButton(&form);
  TTestEdit* target = new TTestEdit(&form);
  AccelForm() {
    first->SetParent(&form);
    first->SetBounds(100, 10, 80, 22);
    button->SetParent(&form);
    button->SetBounds(100, 40, 80, 22);
    target->SetParent(&form);
    target->SetBounds(100, 70, 80, 22);
    label->SetCaption("&File");
    label->SetFocusControl(target);
    // Comes last, since keyboard focus needs an active window with all its controls in place.
    ShowAndActivate(form);
  }
  // Puts the focus somewhere other than the target, so that a move to it, or the lack of one, can
  // be seen.
  void FocusFirst() {
    first->SetFocus();
    Pump();
  }
};

TEST(Label, AcceleratorFocusesTheFocusControl) {
  AccelForm f;
  f.FocusFirst();
  TypeKey('F', {VK_MENU});  // Alt+F
  EXPECT_TRUE(f.target->Focused());

  // A plain character too, when the focused control does not take characters (a button).
  f.button->SetFocus();
  Pump();
  TypeKey('F');
  EXPECT_TRUE(f.target->Focused());

  // Typed into an edit, a plain 'f' is text, not an accelerator.
  f.FocusFirst();
  TypeKey('F');
  EXPECT_TRUE(f.first->Focused());
}

TEST(Label, AcceleratorIgnoredWhenDisabledOrFocusControlCannotTakeFocus) {
  AccelForm f;
  f.label->SetEnabled(false);
  f.FocusFirst();
  TypeKey('F', {VK_MENU});
  EXPECT_TRUE(f.first->Focused());
  // Perform hands the message straight to the label without the keyboard. It returns 1 when the
  // label has taken the character and 0 when it has not.
  EXPECT_EQ(f.label->Perform(CM_DIALOGCHAR, 'F', 0), 0);

  f.label->SetEnabled(true);
  // The label is enabled again, so this time it is the target alone that prevents the move.
  f.target->SetEnabled(false);
  TypeKey('F', {VK_MENU});
  EXPECT_TRUE(f.first->Focused());
  EXPECT_EQ(f.label->Perform(CM_DIALOGCHAR, 'F', 0), 0);

  f.target->SetEnabled(true);
  // A lower-case 'f' matches the "&File" mark: the comparison ignores case.
  EXPECT_EQ(f.label->Perform(CM_DIALOGCHAR, 'f', 0), 1);
  // The accelerator is the underlined letter: "&&" shows a plain '&' and marks nothing.
  f.label->SetCaption("&&File");
  EXPECT_EQ(f.label->Perform(CM_DIALOGCHAR, 'F', 0), 0);
  EXPECT_EQ(f.label->Perform(CM_DIALOGCHAR, '&', 0), 0);
  // The doubled '&' is read as a pair first, so the mark falls on the Q that follows the third
  // one.
  f.label->SetCaption("Save && &Quit");
  EXPECT_EQ(f.label->Perform(CM_DIALOGCHAR, '&', 0), 0);
  EXPECT_EQ(f.label->Perform(CM_DIALOGCHAR, 'q', 0), 1);
  // The caption still marks Q, but without a control to focus the label leaves the character to
  // others.
  f.label->SetFocusControl(nullptr);
  EXPECT_EQ(f.label->Perform(CM_DIALOGCHAR, 'q', 0), 0);
}

TEST(Label, DestroyingTheFocusControlClearsTheReference) {
  TForm form(nullptr);
  auto* label = new TKX_Label(&form);
  auto* edit = new TTestEdit(&form);
  edit->SetParent(&form);
  label->SetFocusControl(edit);
  label->SetFocusControl(edit);  // one notification entry per pair
  // The label outlives the edit and must drop its pointer when told of the deletion, or it would
  // later focus a control that no longer exists.
  delete edit;
  EXPECT_EQ(label->FocusControl(), nullptr);
}

// A form class that form definitions can create.
class TLabelHost : public TForm {
  QMX_DECLARE_CLASS()
public:
  using TForm::TForm;
};
// The information is built on first use, after the parent's, to which it links. This does not
// depend on the order in which static objects are initialized.
const TClassInfo& TLabelHost::StaticClassInfo() {
  static const TClassInfo info{"TLabelHost", &TForm::StaticClassInfo()};
  return info;
}

TEST(Label, StoredPropertiesFollowTheirDefaultsAndReadBack) {
  TLabelHost form(nullptr);
  form.SetName("Host");
  auto* label = new TKX_Label(&form);
  label->SetName("Caption1");
  label->SetParent(&form);
  // The label's own block of the definition.
  auto labelText = [&] {
    std::string all = WriteComponentText(&form);
    return all.substr(all.find("object Caption1"));
  };
  std::string text = labelText();
  EXPECT_NE(text.find("ShowFocus = False"), std::string::npos) << text;  // always stored
  // These still have their defaults or follow the parent, so none of them may appear in the
  // label's block.
  for (const char* absent : {"Alignment", "AutoSize", "Transparent", "WordWrap", "Color", "Font.", "Enabled", "Visible"})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << "\n" << text;

  auto* edit = new TTestEdit(&form);
  edit->SetName("Edit1");
  edit->SetParent(&form);
  label->SetAlignment(taRightJustify);
  label->SetAutoSize(false);
  label->SetTransparent(true);
  label->SetWordWrap(true);
  label->SetShowFocus(true);
  label->SetColor(clRed);
  label->Font()->SetStyle(FontStyle(fsBold));
  label->SetFocusControl(edit);
  text = labelText();
  for (const char* present : {"Alignment = taRightJustify", "AutoSize = False", "Transparent = True",
                              "WordWrap = True", "ShowFocus = True", "Font.Style = [fsBold]", "FocusControl = Edit1"})
    EXPECT_NE(text.find(present), std::string::npos) << present << "\n" << text;
  // Reading it needs the edit's class registered; store the label alone instead.
  const std::string definition =
      "object Host: TLabelHost\n"
      "  object Caption1: TKX_Label\n"
      "    Left = 5\n    Top = 6\n    Width = 180\n    Height = 29\n"
      "    Alignment = taRightJustify\n    AutoSize = False\n    Caption = 'Read'\n"
      "    Color = 255\n    Font.Height = -20\n    ShowFocus = True\n    Transparent = True\n"
      "    WordWrap = True\n  end\nend\n";
  TLabelHost read(nullptr);
  ReadComponentText(definition, &read);
  ASSERT_EQ(read.ControlCount(), 1);
  auto* back = dynamic_cast<TKX_Label*>(read.Controls(0));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Alignment(), taRightJustify);
  EXPECT_FALSE(back->AutoSize());
  EXPECT_TRUE(back->Transparent());
  EXPECT_TRUE(back->WordWrap());
  EXPECT_TRUE(back->ShowFocus());
  EXPECT_EQ(back->Color(), clRed);
  // A colour read from the definition ends the link to the parent's colour; the font works the
  // same way below. Otherwise the parent's values could replace the ones read.
  EXPECT_FALSE(back->ParentColor());
  EXPECT_EQ(back->Font()->Height(), -20);
  EXPECT_FALSE(back->ParentFont());
  EXPECT_EQ(back->BoundsRect(), Bounds(5, 6, 180, 29));  // not measured: AutoSize is off
}

TEST(Label, ReadFromADefinitionIsMeasuredOnceLoaded) {
  // The size comes first in the text, and the font after the caption, so a measurement taken while
  // reading would use a font that is not complete yet.
  const std::string definition =
      "object Host: TLabelHost\n"
      "  object Caption1: TKX_Label\n"
      "    Left = 16\n    Top = 8\n    Width = 180\n    Height = 29\n"
      "    Caption = 'Loading'\n    Font.Name = 'Arial'\n    Font.Height = -24\n    Font.Style = [fsBold]\n"
      "    ShowFocus = False\n  end\nend\n";
  TLabelHost read(nullptr);
  ReadComponentText(definition, &read);
  auto* label = dynamic_cast<TKX_Label*>(read.Controls(0));
  ASSERT_NE(label, nullptr);
  HFONT font = MakeFont("Arial", -24, true);
  RECT r = MeasureText("Loading", font, DT_EXPANDTABS);
  DeleteObject(font);
  // The position is taken from the definition, but the stored 180 x 29 gives way to the measured
  // size because AutoSize keeps its default of True.
  EXPECT_EQ(label->BoundsRect(), Bounds(16, 8, r.right, r.bottom));
}

}  // namespace
