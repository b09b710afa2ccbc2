#include "KX_Dialog.h"

#include <cstddef>
#include <memory>

#include "KX_Button.h"
#include "KX_Image.h"
#include "KX_Label.h"
#include "KX_Placement.h"

namespace qmx {

TDialogBeep DialogBeep = &MessageBeep;

const char* const DialogButtonCaptions[3] = {"&Yes", "&No", "&OK"};
const TModalResult DialogButtonResults[3] = {mrYes, mrNo, mrOK};

namespace {

struct KindTraits {
  LPCSTR Icon;
  UINT Sound;
};
// By TDialogKind.
const KindTraits kKinds[3] = {
    {MAKEINTRESOURCEA(32515), MB_ICONHAND},         // IDI_EXCLAMATION
    {MAKEINTRESOURCEA(32516), MB_ICONEXCLAMATION},  // IDI_ASTERISK
    {MAKEINTRESOURCEA(32514), MB_ICONQUESTION},     // IDI_QUESTION
};

// The non-client metrics record as every Windows version since 95 knows it, without the padded
// border width of later versions.
constexpr UINT kNonClientMetricsSize = 340;
static_assert(sizeof(NONCLIENTMETRICSA) >= kNonClientMetricsSize);

}  // namespace

// =============================================================================================
// TMessageForm

const TClassInfo& TMessageForm::StaticClassInfo() {
  static const TClassInfo info{"TMessageForm", &TForm::StaticClassInfo()};
  return info;
}

TMessageForm::TMessageForm(TComponent* owner) : TForm(owner) {
  SetKeyPreview(true);
  OnKeyUp = TKeyEvent([this](TObject* sender, WORD& key, TShiftState shift) { HandleKeyUp(sender, key, shift); },
                      "HandleKeyUp");
  NONCLIENTMETRICSA metrics{};
  metrics.cbSize = kNonClientMetricsSize;
  if (SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, 0, &metrics, 0)) {
    HFONT font = CreateFontIndirectA(&metrics.lfMessageFont);
    if (font != nullptr) {
      // The form's font copies the attributes; the handle stays ours.
      Font()->SetHandle(font);
      DeleteObject(font);
    }
  }
}

void TMessageForm::HandleKeyUp(TObject*, WORD& Key, TShiftState) {
  if (Key == VK_ESCAPE) {
    Key = 0;
    SetModalResult(mrCancel);
  }
}

// =============================================================================================

TSize AverageCharSize(TCanvas* Canvas) {
  char buffer[52];
  for (int i = 0; i < 26; ++i) {
    buffer[i] = static_cast<char>('A' + i);
    buffer[26 + i] = static_cast<char>('a' + i);
  }
  SIZE size{};
  GetTextExtentPoint32A(Canvas->Handle(), buffer, 52, &size);
  return TSize{size.cx / 52, size.cy};
}

TMessageForm* CreateMessageDialog(TComponent* Owner, const std::string& Text, TDialogKind Kind,
                                  TDialogButtons Buttons) {
  auto form = std::make_unique<TMessageForm>(Owner != nullptr ? Owner : Application);
  form->SetBorderStyle(bsDialog);

  // The form's canvas measures on the screen's device context: the window need not exist yet.
  TCanvas* canvas = form->Canvas();
  HDC dc = GetDC(nullptr);
  canvas->SetHandle(dc);
  struct ReleaseCanvas {
    TCanvas* Canvas;
    HDC DC;
    ~ReleaseCanvas() {
      Canvas->SetHandle(nullptr);
      ReleaseDC(nullptr, DC);
    }
  } releaseCanvas{canvas, dc};
  canvas->SetFont(form->Font());
  const TSize avg = AverageCharSize(canvas);
  const int horzMargin = MulDiv(8, avg.cx, 4);
  const int vertMargin = MulDiv(8, avg.cy, 8);
  const int horzSpacing = MulDiv(10, avg.cx, 4);
  const int vertSpacing = MulDiv(10, avg.cy, 8);
  const int buttonWidth = MulDiv(50, avg.cx, 4);
  const int buttonHeight = MulDiv(14, avg.cy, 8);
  const int buttonSpacing = MulDiv(4, avg.cx, 4);

  RECT textRect{0, 0, Screen->Width() / 4, 0};
  DrawTextA(canvas->Handle(), Text.c_str(), static_cast<int>(Text.size()), &textRect,
            DT_CALCRECT | DT_EXPANDTABS | DT_WORDBREAK);
  const int textWidth = textRect.right;
  const int textHeight = textRect.bottom;

  const int iconTextWidth = textWidth + horzSpacing + 32;
  const int iconTextHeight = textHeight < 32 ? 32 : textHeight;
  int buttonCount = 0;
  for (TDialogButton b : {dbYes, dbNo, dbOK})
    if (HasButton(Buttons, b)) ++buttonCount;
  const int buttonRowWidth = buttonCount == 0 ? 0 : buttonCount * buttonWidth + (buttonCount - 1) * buttonSpacing;

  form->SetClientWidth((iconTextWidth > buttonRowWidth ? iconTextWidth : buttonRowWidth) + 2 * horzMargin);
  form->SetClientHeight(iconTextHeight + buttonHeight + vertSpacing + 2 * vertMargin);
  form->SetLeft(Screen->Width() / 2 - form->Width() / 2);
  form->SetTop(Screen->Height() / 2 - form->Height() / 2);
  form->SetCaption(Application->Title());

  auto* image = new TKX_Image(form.get());
  image->SetParent(form.get());
  image->Picture()->Icon()->SetHandle(LoadIconA(nullptr, kKinds[Kind].Icon));
  image->SetBounds(horzMargin, vertMargin, 32, 32);

  auto* label = new TKX_Label(form.get());
  label->SetParent(form.get());
  label->SetWordWrap(true);
  label->SetCaption(Text);
  label->SetBoundsRect(TRect::FromRECT(textRect));
  label->SetBounds(iconTextWidth + horzMargin - textWidth, vertMargin, textWidth, textHeight);

  // Every dialog with buttons has a default button: OK, else Yes, else the No button of a
  // dialog that has nothing else. No has no result of its own to give.
  TDialogButton defaultButton = HasButton(Buttons, dbOK) ? dbOK : HasButton(Buttons, dbYes) ? dbYes : dbNo;
  TDialogButton cancelButton = HasButton(Buttons, dbNo) ? dbNo : dbOK;
  int x = (form->ClientWidth() - buttonRowWidth) / 2;
  for (TDialogButton b : {dbYes, dbNo, dbOK}) {
    if (!HasButton(Buttons, b)) continue;
    auto* button = new TKX_Button(form.get());
    button->SetParent(form.get());
    button->SetCaption(DialogButtonCaptions[b]);
    button->SetModalResult(DialogButtonResults[b]);
    if (b == defaultButton) {
      button->SetDefault(true);
      // The default button also starts with the focus. A focused button is the one that Enter
      // presses, so the first button of the row would otherwise answer Enter in its place.
      form->SetActiveControl(button);
    }
    if (b == cancelButton) button->SetModalResult(mrCancel);
    button->SetBounds(x, iconTextHeight + vertMargin + vertSpacing, buttonWidth, buttonHeight);
    x += buttonWidth + buttonSpacing;
  }
  return form.release();
}

std::string CompleteDialogText(const std::string& Text) {
  size_t first = 0, last = Text.size();
  while (first < last && static_cast<unsigned char>(Text[first]) <= 32) ++first;
  while (last > first && static_cast<unsigned char>(Text[last - 1]) <= 32) --last;
  std::string s = Text.substr(first, last - first);
  // Nothing is left to end a sentence: an empty text stays empty rather than becoming a lone
  // full stop.
  if (s.empty()) return s;
  const char end = s.back();
  if (end == ')') {
    const char before = s.size() >= 2 ? s[s.size() - 2] : '\0';
    if (before != '!' && before != '.') s += '.';
  } else if (end != '!' && end != '.' && end != '?') {
    s += '.';
  }
  return s;
}

TModalResult MessageDialog(const std::string& Text, TDialogKind Kind, TDialogButtons Buttons, TComponent* Owner) {
  const std::string text = CompleteDialogText(Text);
  DialogBeep(kKinds[Kind].Sound);
  std::unique_ptr<TMessageForm> form(CreateMessageDialog(Owner, text, Kind, Buttons));
  if (Owner != nullptr) PlaceDialog(form.get());
  // After placement: the dialog grows from its top-left corner and is not centred again.
  form->ScaleBy(Screen->PixelsPerInch(), 96);
  return form->ShowModal();
}

void ShowError(TComponent* Owner, const std::string& Text) { MessageDialog(Text, dkError, DialogButtons(dbOK), Owner); }

}  // namespace qmx
