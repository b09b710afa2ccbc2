// What the message dialog does when things go wrong around it: a handler that raises inside its
// modal loop, the sound of each kind, and the font, brush and pen objects that its layout and
// painting (and the label's) make and drop.
#include <gtest/gtest.h>

#include <cstring>

#include "DialogTestSupport.h"

using namespace qmx;
using namespace qmxtest;

namespace {

const char* const kTitle = "Dialog Failure Test";

class EProbe : public Exception {
 public:
  using Exception::Exception;
};

// A handler of the dialog's own button raises while the dialog's modal loop runs: the exception
// reaches the caller of MessageDialog as it was raised, the dialog is freed and the windows it
// disabled take input again.
TEST(MessageDialogFailure, HandlerExceptionReachesTheCallerAndFreesTheDialog) {
  Application->SetTitle(kTitle);
  TForm other(nullptr);
  other.SetBounds(10, 10, 200, 100);
  other.Show();
  Pump();
  const int components = Application->ComponentCount();
  bool otherDisabled = false;
  try {
    DialogDriver::Drive(
        [&](TMessageForm& form, int tick) {
          if (tick != 3) return;
          otherDisabled = IsWindowEnabled(other.Handle()) == 0;
          TKX_Button* ok = ButtonCaptioned(form, "&OK");
          ok->OnClick = TNotifyEvent([](TObject*) { throw EProbe("raised by OnClick"); });
          ClickWindow(ok->Handle());
        },
        [&] { return MessageDialog("A handler fails", dkError, DialogButtons(dbOK), nullptr); });
    ADD_FAILURE() << "no exception";
  } catch (const EProbe& e) {
    EXPECT_EQ(e.Message(), "raised by OnClick");
  }
  EXPECT_TRUE(otherDisabled);
  EXPECT_TRUE(IsWindowEnabled(other.Handle()));
  EXPECT_EQ(OpenDialog(), nullptr);
  EXPECT_EQ(Application->ComponentCount(), components);  // freed, not only hidden
}

// The sound of each kind, as MessageDialog asks for it, before the dialog exists.
std::vector<UINT> gSounds;
bool gDialogExistedAtSound = false;
int gComponentsBefore = 0;

BOOL WINAPI RecordBeep(UINT type) {
  gSounds.push_back(type);
  if (Application->ComponentCount() != gComponentsBefore) gDialogExistedAtSound = true;
  return TRUE;
}

TEST(MessageDialogFailure, EachKindSoundsItsOwnBeepBeforeTheDialogIsBuilt) {
  Application->SetTitle(kTitle);
  const struct {
    TDialogKind kind;
    UINT sound;
  } cases[] = {
      {dkError, MB_ICONHAND},
      {dkInformation, MB_ICONEXCLAMATION},
      {dkQuestion, MB_ICONQUESTION},
  };
  DialogBeep = &RecordBeep;
  struct Restore {
    ~Restore() { DialogBeep = &MessageBeep; }
  } restore;
  for (const auto& c : cases) {
    gSounds.clear();
    gDialogExistedAtSound = false;
    gComponentsBefore = Application->ComponentCount();
    TModalResult r = DialogDriver::Drive(
        [](TMessageForm&, int tick) {
          if (tick == 2) {
            SendKey(VK_ESCAPE, false);
            SendKey(VK_ESCAPE, true);
          }
        },
        [&] { return MessageDialog("Listen", c.kind, DialogButtons(dbOK), nullptr); });
    EXPECT_EQ(r, mrCancel);
    EXPECT_EQ(gSounds, std::vector<UINT>{c.sound}) << "kind " << c.kind;
    EXPECT_FALSE(gDialogExistedAtSound) << "kind " << c.kind;
  }
}

// Watches the program's own DeleteObject calls through its import table. Windows refuses to
// delete an object that a device context still has selected and keeps it (one lost object per
// call); Wine deletes it later, once it is deselected. Either way the object is still there when
// DeleteObject returns, and that is what this counts.
using TDeleteObject = BOOL(WINAPI*)(HGDIOBJ);
TDeleteObject gRealDeleteObject = nullptr;
int gDeleted = 0;
int gStillThere = 0;

// The system's shared objects (a hollow brush is one) are never deleted, and need not be.
bool IsStockObject(HGDIOBJ object) {
  for (int i = WHITE_BRUSH; i <= DC_PEN; ++i)
    if (GetStockObject(i) == object) return true;
  return false;
}

BOOL WINAPI WatchedDeleteObject(HGDIOBJ object) {
  BOOL ok = gRealDeleteObject(object);
  ++gDeleted;
  if (GetObjectType(object) != 0 && !IsStockObject(object)) ++gStillThere;
  return ok;
}

// Replaces the program's import of gdi32's function name by replacement; returns the one it had.
void* PatchGdiImport(const char* name, void* replacement) {
  auto* base = reinterpret_cast<BYTE*>(GetModuleHandleA(nullptr));
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (auto* imp = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); imp->Name != 0; ++imp) {
    if (lstrcmpiA(reinterpret_cast<char*>(base + imp->Name), "gdi32.dll") != 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (strcmp(reinterpret_cast<char*>(byName->Name), name) != 0) continue;
      void* previous = reinterpret_cast<void*>(slots->u1.Function);
      DWORD protect = 0;
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &protect);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protect, &protect);
      return previous;
    }
  }
  return nullptr;
}

// 200 message dialogs and 200 labels made, painted and freed: every font, brush and pen
// they drop is deselected first, so each DeleteObject really frees its object.
TEST(MessageDialogFailure, DialogsAndLabelsDeleteNoSelectedObject) {
  Application->SetTitle(kTitle);
  gRealDeleteObject =
      reinterpret_cast<TDeleteObject>(PatchGdiImport("DeleteObject", reinterpret_cast<void*>(&WatchedDeleteObject)));
  ASSERT_NE(gRealDeleteObject, nullptr);
  struct Unpatch {
    ~Unpatch() { PatchGdiImport("DeleteObject", reinterpret_cast<void*>(gRealDeleteObject)); }
  } unpatch;
  // Where the system reports it (Wine does not), the process's object count too.
  const DWORD objectsBefore = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);

  for (int i = 0; i < 200; ++i) {
    std::unique_ptr<TMessageForm> dialog(
        CreateMessageDialog(nullptr, "Dialog number " + std::to_string(i) + ".", dkInformation, DialogButtons(dbOK)));
    dialog->ScaleBy(120, 96);  // a new font for the form and every control
    // A few are shown and painted on screen; the rest paint into their window's device context
    // unshown, the same painting without the display's wait for each window to map and unmap.
    if (i < 3) {
      dialog->Show();
      UpdateWindow(dialog->Handle());
    } else {
      HWND wnd = dialog->Handle();
      HDC dc = GetDC(wnd);
      dialog->Perform(WM_PAINT, reinterpret_cast<WPARAM>(dc), 0);
      ReleaseDC(wnd, dc);
    }
  }
  TForm form(nullptr);
  form.SetBounds(20, 20, 300, 200);
  form.Show();
  for (int i = 0; i < 200; ++i) {
    auto* label = new TKX_Label(&form);
    label->SetParent(&form);
    label->SetCaption("Label " + std::to_string(i));
    label->SetEnabled(i % 2 == 0);  // a disabled label draws in two colours
    label->Font()->SetHeight(-12 - i % 5);
    label->Repaint();
    UpdateWindow(form.Handle());
    delete label;
  }
  EXPECT_GT(gDeleted, 400);  // the watch saw the objects go
  EXPECT_EQ(gStillThere, 0);
  if (objectsBefore != 0) {
    EXPECT_EQ(GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS), objectsBefore);
  }
}

}  // namespace
