// Forms, the application object and the screen object.
#pragma once

#include "Win.h"

#include <string>
#include <type_traits>
#include <vector>

#include "Controls.h"

namespace qmx {

using TModalResult = int32_t;
constexpr TModalResult mrNone = 0;
constexpr TModalResult mrOk = 1;
constexpr TModalResult mrOK = 1;
constexpr TModalResult mrCancel = 2;
constexpr TModalResult mrAbort = 3;
constexpr TModalResult mrRetry = 4;
constexpr TModalResult mrIgnore = 5;
constexpr TModalResult mrYes = 6;
constexpr TModalResult mrNo = 7;

enum TFormBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog, bsToolWindow, bsSizeToolWin };
enum TBorderIcon { biSystemMenu, biMinimize, biMaximize, biHelp };
using TBorderIcons = uint8_t;  // bit n for TBorderIcon n
constexpr TBorderIcons BorderIcon(TBorderIcon i) { return static_cast<TBorderIcons>(1u << i); }
enum TPosition { poDesigned, poDefault, poDefaultPosOnly, poDefaultSizeOnly, poScreenCenter, poDesktopCenter };
enum TFormStyle { fsNormal, fsMDIChild, fsMDIForm, fsStayOnTop };
enum TCloseAction { caNone, caHide, caFree, caMinimize };
using TCloseEvent = TEvent<TObject*, TCloseAction&>;

class TCustomForm : public TWinControl {
  QMX_DECLARE_CLASS()
public:
  // A form without a stored definition (the platform's CreateNew); ReadDefinition reads one.
  explicit TCustomForm(TComponent* owner);
  ~TCustomForm() override;

  // Reads the form definition stored in the executable under the class's name (an RCDATA
  // resource), scales the form to the screen's resolution and shows it when it is Visible.
  void ReadDefinition();
  // The same from a definition text.
  void ReadDefinitionText(const std::string& text);

  TFormBorderStyle BorderStyle() const { return FBorderStyle; }
  void SetBorderStyle(TFormBorderStyle value);
  TBorderIcons BorderIcons() const { return FBorderIcons; }
  void SetBorderIcons(TBorderIcons value);
  TPosition Position() const { return FPosition; }
  void SetPosition(TPosition value) { FPosition = value; }
  TFormStyle FormStyle() const { return FFormStyle; }
  void SetFormStyle(TFormStyle value) { FFormStyle = value; }
  bool KeyPreview() const { return FKeyPreview; }
  void SetKeyPreview(bool value) { FKeyPreview = value; }
  int PixelsPerInch() const { return FPixelsPerInch; }
  void SetPixelsPerInch(int value) { FPixelsPerInch = value; }
  int TextHeight() const { return FTextHeight; }
  void SetTextHeight(int value) { FTextHeight = value; }
  bool Scaled() const { return FScaled; }
  void SetScaled(bool value) { FScaled = value; }

  void SetClientWidth(int value);
  void SetClientHeight(int value);
  int GetClientWidth() const { return ClientWidth(); }
  int GetClientHeight() const { return ClientHeight(); }

  TCanvas* Canvas() { return &FCanvas; }

  TWinControl* ActiveControl() const { return FActiveControl; }
  void SetActiveControl(TWinControl* control);
  // Gives control the focus now (the form is shown and active) or when the form is activated.
  void FocusControl(TWinControl* control);
  // Called when a control of the form receives the focus: ActiveControl, OnExit/OnEnter and the
  // CM_FOCUSCHANGED broadcast with the control as Sender.
  bool SetFocusedControl(TWinControl* control);
  // A control is leaving the form: the form forgets it.
  void DefocusControl(TControl* control);
  bool Active() const { return FActive; }

  TModalResult ModalResult() const { return FModalResult; }
  void SetModalResult(TModalResult value) { FModalResult = value; }
  // Shows the form and runs a message loop of its own, with the application's other windows
  // disabled, until ModalResult is non-zero; returns it.
  virtual TModalResult ShowModal();
  void Close();
  // Frees the form once the messages already waiting have been handled; a form in ShowModal
  // ends its modal loop first.
  void Release();

  void SetVisible(bool value) override;
  bool Showing() const override;
  // Before the window exists: the client size asked for, or the one the frame will leave.
  TRect ClientRect() const override;
  void ScaleBy(int M, int D);

  bool DoKeyDown(TMessage& m) override;
  bool DoKeyUp(TMessage& m) override;

  void Dispatch(TMessage& message) override;
  void DefaultHandler(TMessage& message) override;
  void GetChildren(const std::function<void(TComponent*)>& proc, TComponent* root) override;
  void Loaded() override;
  bool HasParent() const override { return false; }

  TNotifyEvent OnPaint;
  TNotifyEvent OnCreate;
  TNotifyEvent OnShow;
  TNotifyEvent OnHide;
  TCloseEvent OnClose;

protected:
  void CreateParams(TCreateParams& params) override;
  void CreateWnd() override;
  void PaintWindow(HDC dc) override;
  bool IsCustomPaint() const override { return true; }
  void Notification(TComponent* component, TOperation operation) override;
  virtual void Paint();
  virtual void DoClose(TCloseAction& action);
  void ApplyClientSize();
  void ApplyPosition();
  // Width and height of the frame around the client area.
  SIZE FrameSize() const;

  void WMActivate(TMessage& m);
  void WMFormSetFocus(TMessage& m);
  void WMClose(TMessage& m);
  void CMFormDialogKey(TMessage& m);
  void CMRelease(TMessage& m);

private:
  TCanvas FCanvas;
  TFormBorderStyle FBorderStyle = bsSizeable;
  TBorderIcons FBorderIcons = BorderIcon(biSystemMenu) | BorderIcon(biMinimize) | BorderIcon(biMaximize);
  TPosition FPosition = poDesigned;
  TFormStyle FFormStyle = fsNormal;
  bool FKeyPreview = false;
  int FPixelsPerInch;
  int FTextHeight = 0;
  bool FScaled = true;
  int FClientWidth = -1;  // asked for, applied once the frame is known
  int FClientHeight = -1;
  TWinControl* FActiveControl = nullptr;
  TWinControl* FFocusedControl = nullptr;
  bool FActive = false;
  bool FModal = false;
  bool FReleaseAfterModal = false;
  TModalResult FModalResult = mrNone;
};

class TForm : public TCustomForm {
  QMX_DECLARE_CLASS()
public:
  using TCustomForm::TCustomForm;
};

// ---------------------------------------------------------------------------------------------

class TApplication : public TComponent {
  QMX_DECLARE_CLASS()
public:
  explicit TApplication(TComponent* owner);
  ~TApplication() override;

  void Initialize();
  const std::string& Title() const { return FTitle; }
  void SetTitle(const std::string& title) { FTitle = title; }
  TCustomForm* MainForm() const { return FMainForm; }

  // Creates a form of class T owned by the application, sets reference to it, reads its stored
  // definition and shows it when it is Visible. The first form created becomes the main form.
  template <class T>
  void CreateForm(T*& reference) {
    static_assert(std::is_base_of_v<TCustomForm, T>);
    T* form = new T(this);
    reference = form;
    if (FMainForm == nullptr) FMainForm = form;
    try {
      form->ReadDefinition();
    } catch (...) {
      if (FMainForm == form) FMainForm = nullptr;
      reference = nullptr;
      delete form;
      throw;
    }
  }

  // Runs the message loop until the main form is closed or Terminate is called.
  void Run();
  // Handles every message that waits in the queue, then returns.
  void ProcessMessages();
  // Handles one message, waiting for one when the queue is empty.
  void HandleMessage();
  void Terminate();
  bool Terminated() const { return FTerminated; }

protected:
  void Notification(TComponent* component, TOperation operation) override;

private:
  bool ProcessMessage(MSG& msg);
  bool IsKeyMsg(MSG& msg);

  std::string FTitle;
  TCustomForm* FMainForm = nullptr;
  bool FTerminated = false;
};

class TScreen : public TComponent {
  QMX_DECLARE_CLASS()
public:
  explicit TScreen(TComponent* owner);
  int Width() const { return GetSystemMetrics(SM_CXSCREEN); }
  int Height() const { return GetSystemMetrics(SM_CYSCREEN); }
  int PixelsPerInch() const;
};

extern TApplication* Application;
extern TScreen* Screen;

}  // namespace qmx
