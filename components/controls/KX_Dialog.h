// KX_Dialog: the system's own modal message window. A system icon, a word-wrapped text and a
// centred row of up to three push buttons (Yes, No, OK), laid out at run time from the average
// character size of the system's message font.
#pragma once

#include <cstdint>
#include <string>

#include "Forms.h"

namespace qmx {

// The kind of a dialog chooses its icon and its sound.
enum TDialogKind { dkError, dkInformation, dkQuestion };

// The buttons, in the order in which they stand in the row.
enum TDialogButton { dbYes, dbNo, dbOK };
using TDialogButtons = uint8_t;  // bit n for TDialogButton n

template <class... B>
constexpr TDialogButtons DialogButtons(B... buttons) {
  return static_cast<TDialogButtons>((0u | ... | (1u << static_cast<unsigned>(buttons))));
}
constexpr bool HasButton(TDialogButtons set, TDialogButton b) { return (set >> b) & 1u; }

// Captions and modal results of the buttons. The cancel button of a dialog returns mrCancel
// instead of its result here.
extern const char* const DialogButtonCaptions[3];
extern const TModalResult DialogButtonResults[3];

class TMessageForm : public TForm {
  QMX_DECLARE_CLASS()
 public:
  // A form without a stored definition that previews the keyboard, closes on the release of
  // Escape and writes in the system's message font.
  explicit TMessageForm(TComponent* owner);

  // The form's OnKeyUp: releasing Escape ends the dialog with mrCancel.
  void HandleKeyUp(TObject* Sender, WORD& Key, TShiftState Shift);
};

// The average width of the letters A to Z and a to z, and their height, in the canvas's
// current font. The canvas needs a device context.
TSize AverageCharSize(TCanvas* Canvas);

// A dialog laid out and filled, owned by Owner (by the application when Owner is null),
// standing in the middle of the screen; neither placed over its owner, scaled nor shown. The
// caller frees it. Text is used as it is.
TMessageForm* CreateMessageDialog(TComponent* Owner, const std::string& Text, TDialogKind Kind, TDialogButtons Buttons);

// Text trimmed of blanks and control characters at both ends and, unless it ends a sentence
// already, given a final full stop.
std::string CompleteDialogText(const std::string& Text);

// How MessageDialog sounds a dialog kind's beep: MessageBeep unless replaced (a program that
// wants to hear which sound is asked for, or none at all, sets its own function here).
using TDialogBeep = BOOL(WINAPI*)(UINT type);
extern TDialogBeep DialogBeep;

// Sounds the kind's beep, shows the completed Text modally (centred over Owner when there is
// one) and returns the modal result: mrYes, mrOK or mrCancel. The dialog is freed in every case.
TModalResult MessageDialog(const std::string& Text, TDialogKind Kind, TDialogButtons Buttons, TComponent* Owner);

// An error message with an OK button alone.
void ShowError(TComponent* Owner, const std::string& Text);

}  // namespace qmx
