// Reading and writing form definitions with a small set of test components: controls that nest,
// an owned font, a string list, a component reference, an event, and the launcher.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FormStream.h"
#include "KX_AppExec.h"

using namespace qmx;

namespace {

// Both Loaded overrides below append here, and FormStream::SetUp empties it, so a test sees just
// the calls made since it began.
std::vector<std::string> loadedLog;  // "Name:state" for every Loaded call, in order
// Raised by TTestControl's constructor and lowered by its destructor. A failed read must bring it
// back to 0, which shows that controls created before the error were destroyed. Forms and
// launchers are not counted.
int controlsAlive = 0;

// The position of an enumerator is its bit number in TTestFont's Style, so the order must match
// the name list given to props::Set below.
enum TTestStyle { fsBold, fsItalic, fsUnderline };
// The order must match the name list of the Color property below, which ties names to values by
// position.
enum TTestColor { clBlack, clRed, clBtnFace };

// An object held by value inside a control. It has no owner or name in the form text; its
// properties are reached through the control with dotted names such as Font.Size.
class TTestFont : public TPersistent {
  QMX_DECLARE_CLASS()
 public:
  std::string Name() const { return FName; }
  void SetName(const std::string& v) { FName = v; }
  int Size() const { return FSize; }
  void SetSize(int v) { FSize = v; }
  int64_t Style() const { return FStyle; }
  void SetStyle(int64_t v) { FStyle = v; }

 private:
  std::string FName = "MS Sans Serif";
  int FSize = 8;
  int64_t FStyle = 0;
};

// The table is built on the first call and the same object is returned afterwards. Being a
// function-local static, it is ready even when the initializer of registered asks for a class
// table before main starts.
const TClassInfo& TTestFont::StaticClassInfo() {
  static const TClassInfo info = [] {
    TClassInfo i{"TTestFont", &TPersistent::StaticClassInfo()};
    // The font's name declares no default, like every string: it is written when not empty.
    i.Props.push_back(props::String<TTestFont>("Name", &TTestFont::Name, &TTestFont::SetName));
    // The last argument is the default and has to equal the initial FSize. The writer leaves out a
    // value equal to the default, so if the two differed, a size could be lost on the way through
    // the text.
    i.Props.push_back(props::Integer<TTestFont>("Size", &TTestFont::Size, &TTestFont::SetSize, 8));
    // Names are listed in bit order: [fsBold, fsUnderline] becomes 1 + 4 = 5. The default 0 is the
    // empty set.
    i.Props.push_back(props::Set<TTestFont>("Style", {"fsBold", "fsItalic", "fsUnderline"}, &TTestFont::Style,
                                            &TTestFont::SetStyle, 0));
    return i;
  }();
  return info;
}

class TTestControl : public TComponent {
  QMX_DECLARE_CLASS()
 public:
  explicit TTestControl(TComponent* owner) : TComponent(owner) { ++controlsAlive; }
  // Leaves the parent's list, then clears the children's pointers to this control. The children
  // are not deleted, as they belong to their owner. Without the loop, a child destroyed later
  // would reach through a dangling FParent in SetParentComponent.
  ~TTestControl() override {
    --controlsAlive;
    SetParentComponent(nullptr);
    for (TTestControl* c : FChildren) c->FParent = nullptr;
  }

  bool HasParent() const override { return true; }
  TComponent* GetParentComponent() const override { return FParent; }
  // Removing the control from the old list first keeps it from being listed under two parents. The
  // parent may also be the form, which is not a TTestControl: then the casts yield null, only
  // FParent is set, and the form finds the control through its own GetChildren. Null detaches.
  void SetParentComponent(TComponent* parent) override {
    if (auto* old = dynamic_cast<TTestControl*>(FParent)) std::erase(old->FChildren, this);
    FParent = parent;
    if (auto* p = dynamic_cast<TTestControl*>(parent)) p->FChildren.push_back(this);
  }
  // Passes direct children in the order they were attached; deeper levels are reached by asking
  // those children in turn.
  void GetChildren(const std::function<void(TComponent*)>& proc, TComponent*) override {
    for (TTestControl* c : FChildren) proc(c);
  }
  // The entry is written before the base call, so it records the state on entry. A control with a
  // resolved reference gives, for example, "Label1:loading:focus=Edit1".
  void Loaded() override {
    loadedLog.push_back(Name() + (HasState(csReading) ? ":reading" : "") + (HasState(csLoading) ? ":loading" : "") +
                        (FocusControl != nullptr ? ":focus=" + FocusControl->Name() : ""));
    TComponent::Loaded();
  }
  // FocusControl does not own its target. When the target is removed the pointer is dropped here,
  // or it would dangle; SetFocusControl asks for this notice.
  void Notification(TComponent* c, TOperation op) override {
    TComponent::Notification(c, op);
    if (op == TOperation::opRemove && c == FocusControl) FocusControl = nullptr;
  }

  int Left() const { return FLeft; }
  void SetLeft(int v) { FLeft = v; }
  int64_t Width() const { return FWidth; }
  void SetWidth(int64_t v) { FWidth = v; }
  TTestColor Color() const { return FColor; }
  void SetColor(TTestColor v) { FColor = v; }
  std::string Caption() const { return FCaption; }
  void SetCaption(const std::string& v) { FCaption = v; }
  bool ParentFont() const { return FParentFont; }
  void SetParentFont(bool v) { FParentFont = v; }
  TTestFont* Font() { return &FFont; }
  // Assigning a whole font does nothing. The reader changes the font in place, through the
  // properties of the object that Font() returns.
  void SetFont(TPersistent*) {}
  TStringList* Lines() { return &FLines; }
  void SetLines(const TPersistent* v) { FLines.Assign(v); }
  TTestControl* GetFocusControl() const { return FocusControl; }
  void SetFocusControl(TTestControl* c) {
    FocusControl = c;
    // The target may be destroyed before this control, so it is asked to report its removal to
    // Notification.
    if (c != nullptr) c->FreeNotification(this);
  }

  TTestControl* FocusControl = nullptr;
  TNotifyEvent OnClick;
  // Not owning: SetParentComponent and the destructor keep this list in step with each child's
  // FParent.
  std::vector<TTestControl*> FChildren;

 private:
  // Typed as TComponent because the parent can be the form as well as another control.
  TComponent* FParent = nullptr;
  int FLeft = 0;
  int64_t FWidth = 0;
  TTestColor FColor = clBtnFace;
  std::string FCaption;
  // While this is true the font is not written, see the Stored condition in StaticClassInfo.
  bool FParentFont = true;
  TTestFont FFont;
  TStringList FLines;
};

const TClassInfo& TTestControl::StaticClassInfo() {
  static const TClassInfo info = [] {
    TClassInfo i{"TTestControl", &TComponent::StaticClassInfo()};
    // Lets the reader create a control from the class name in the text, with the owner it
    // supplies.
    i.Create = [](TComponent* owner) -> TComponent* { return new TTestControl(owner); };
    i.Props.push_back(props::Integer<TTestControl>("Left", &TTestControl::Left, &TTestControl::SetLeft, 0));
    // With nullopt there is no default to compare with, so Width is written even when it is 0.
    i.Props.push_back(
        props::Integer<TTestControl>("Width", &TTestControl::Width, &TTestControl::SetWidth, std::nullopt));
    i.Props.push_back(props::Enum<TTestControl>("Color", {"clBlack", "clRed", "clBtnFace"}, &TTestControl::Color,
                                                &TTestControl::SetColor, clBtnFace));
    i.Props.push_back(props::String<TTestControl>("Caption", &TTestControl::Caption, &TTestControl::SetCaption));
    TPropInfo font = props::Object<TTestControl>("Font", &TTestControl::Font, &TTestControl::SetFont);
    // Font settings are written only when the control does not take its font from the parent. The
    // cast relies on this entry being used with TTestControl objects.
    font.Stored = [](TPersistent& o) { return !static_cast<TTestControl&>(o).ParentFont(); };
    i.Props.push_back(font);
    i.Props.push_back(
        props::Boolean<TTestControl>("ParentFont", &TTestControl::ParentFont, &TTestControl::SetParentFont, true));
    i.Props.push_back(props::Object<TTestControl>("Lines", &TTestControl::Lines, &TTestControl::SetLines));
    // The type arguments limit what may be referenced: naming a launcher here is refused as an
    // invalid property value, although the component exists.
    i.Props.push_back(props::Reference<TTestControl, TTestControl>("FocusControl", &TTestControl::GetFocusControl,
                                                                   &TTestControl::SetFocusControl));
    i.Props.push_back(props::Event<TTestControl>("OnClick", &TTestControl::OnClick));
    return i;
  }();
  return info;
}

// A non-visual component: it has no parent and is stored directly in the root.
class TTestForm : public TComponent {
  QMX_DECLARE_CLASS()
 public:
  using TComponent::TComponent;

  // These four pointers are filled by the reader from the components of the same name, through the
  // Fields table below. They own nothing, and a failed read leaves them null.
  TTestControl* Panel1 = nullptr;
  TTestControl* Label1 = nullptr;
  TTestControl* Edit1 = nullptr;
  TKX_AppExec* AppExec = nullptr;
  int Clicks = 0;
  TObject* LastSender = nullptr;
  TNotifyEvent OnShow;

  // Stores the sender without using it, so a null sender is accepted.
  void ButtonClick(TObject* sender) {
    ++Clicks;
    LastSender = sender;
  }
  // Registered like ButtonClick but with a parameter that does not fit TNotifyEvent, so that
  // binding it to OnClick finds the name and still fails on the type.
  void WrongSignature(int) {}

  // The form owns nested controls too, so passing on all its components would write Label1 once
  // under Panel1 and again under the form. Of the four components in kForm, this passes Panel1,
  // whose parent is the form, and AppExec, which has no parent.
  void GetChildren(const std::function<void(TComponent*)>& proc, TComponent*) override {
    for (int i = 0; i < ComponentCount(); ++i) {
      TComponent* c = Components(i);
      if (c->GetParentComponent() == nullptr || c->GetParentComponent() == this) proc(c);
    }
  }
  void Loaded() override {
    loadedLog.push_back(Name() + (HasState(csReading) ? ":reading" : "") + (HasState(csLoading) ? ":loading" : ""));
    TComponent::Loaded();
  }
};

const TClassInfo& TTestForm::StaticClassInfo() {
  static const TClassInfo info = [] {
    TClassInfo i{"TTestForm", &TComponent::StaticClassInfo()};
    i.Create = [](TComponent* owner) -> TComponent* { return new TTestForm(owner); };
    i.Props.push_back(props::Event<TTestForm>("OnShow", &TTestForm::OnShow));
    // Events in the text are bound by looking up these names without regard to case: "buttonclick"
    // finds ButtonClick, and the event then carries the registered spelling.
    i.Methods.push_back(props::Method<TTestForm>("ButtonClick", &TTestForm::ButtonClick));
    i.Methods.push_back(props::Method<TTestForm>("WrongSignature", &TTestForm::WrongSignature));
    i.Fields.push_back(props::Field<TTestForm, TTestControl>("Panel1", &TTestForm::Panel1));
    i.Fields.push_back(props::Field<TTestForm, TTestControl>("Label1", &TTestForm::Label1));
    i.Fields.push_back(props::Field<TTestForm, TTestControl>("Edit1", &TTestForm::Edit1));
    i.Fields.push_back(props::Field<TTestForm, TKX_AppExec>("AppExec", &TTestForm::AppExec));
    return i;
  }();
  return info;
}

// The variable exists so that its initializer runs before main, since the reader can create only
// classes it knows by name. TTestFont is left out because no object line ever names it.
const bool registered = [] {
  RegisterClass(TTestControl::StaticClassInfo());
  RegisterClass(TTestForm::StaticClassInfo());
  return true;
}();

// Covers the notations the reader must accept: hexadecimal ($FF is 255), doubled quotes, #13#10
// character codes, strings joined with + across lines, sets, string lists with an empty item, and
// a reference to a component defined further down. In the raw string the backslashes are literal.
const char* const kForm = R"(object Form1: TTestForm
  OnShow = ButtonClick
  object Panel1: TTestControl
    Left = -12
    Width = $FF
    Color = clRed
    ParentFont = False
    Font.Name = 'Arial'
    Font.Style = [fsBold, fsUnderline]
    object Label1: TTestControl
      Caption = 'It''s ' +
        'two'#13#10'lines'
      FocusControl = Edit1
      OnClick = buttonclick
    end
    object Edit1: TTestControl
      Lines.Strings = (
        'first'
        ''
        'x' + 'y')
    end
  end
  object AppExec: TKX_AppExec
    ExeName = 'C:\QMX\QMX.EXE'
    ExePath = 'C:\QMX\'
    ExeParams.Strings = (
      '-a')
    Wait = True
    WindowState = wsMinimized
  end
end
)";

class FormStream : public ::testing::Test {
 protected:
  // The log and the counter are globals shared by the tests, so what one test leaves must not
  // reach the next.
  void SetUp() override {
    loadedLog.clear();
    controlsAlive = 0;
  }
};

}  // namespace

TEST_F(FormStream, ReadsNestedObjectsWithEveryKindOfValue) {
  TTestForm form(nullptr);
  ReadComponentText(kForm, &form);
  EXPECT_EQ(form.Name(), "Form1");
  // Panel1, Label1, Edit1 and AppExec: the root owns nested components as well, while nesting
  // shows only in the parent.
  ASSERT_EQ(form.ComponentCount(), 4);
  ASSERT_NE(form.Panel1, nullptr);
  ASSERT_NE(form.Label1, nullptr);
  ASSERT_NE(form.Edit1, nullptr);
  ASSERT_NE(form.AppExec, nullptr);
  EXPECT_EQ(form.Panel1->Owner(), &form);
  EXPECT_EQ(form.Label1->Owner(), &form);
  // Nesting follows the text.
  EXPECT_EQ(form.Panel1->GetParentComponent(), &form);
  EXPECT_EQ(form.Label1->GetParentComponent(), form.Panel1);
  EXPECT_EQ(form.Edit1->GetParentComponent(), form.Panel1);
  // Unlike Panel1, the launcher gets no parent although it stands directly in the form.
  EXPECT_EQ(form.AppExec->GetParentComponent(), nullptr);

  EXPECT_EQ(form.Panel1->Left(), -12);
  EXPECT_EQ(form.Panel1->Width(), 255);
  EXPECT_EQ(form.Panel1->Color(), clRed);
  EXPECT_FALSE(form.Panel1->ParentFont());
  EXPECT_EQ(form.Panel1->Font()->Name(), "Arial");
  // Bits 0 and 2, which makes 5.
  EXPECT_EQ(form.Panel1->Font()->Style(), (1 << fsBold) | (1 << fsUnderline));
  EXPECT_EQ(form.Label1->Caption(), "It's two\r\nlines");
  EXPECT_EQ(form.Edit1->Lines()->Items(), (std::vector<std::string>{"first", "", "xy"}));
  // The reference names a component that comes later in the text.
  EXPECT_EQ(form.Label1->FocusControl, form.Edit1);

  // Events are bound to the root's methods by name.
  EXPECT_EQ(form.Label1->OnClick.MethodName, "ButtonClick");
  // ButtonClick runs twice, once through the label's event and once through the form's, so the
  // form is the last sender.
  form.Label1->OnClick(form.Label1);
  form.OnShow(&form);
  EXPECT_EQ(form.Clicks, 2);
  EXPECT_EQ(form.LastSender, &form);

  EXPECT_EQ(form.AppExec->ExeName(), "C:\\QMX\\QMX.EXE");
  EXPECT_EQ(form.AppExec->ExePath(), "C:\\QMX");  // through the launcher's own setter
  EXPECT_EQ(form.AppExec->ExeParams()->Items(), std::vector<std::string>{"-a"});
  EXPECT_TRUE(form.AppExec->Wait());
  EXPECT_EQ(form.AppExec->WindowState(), wsMinimized);
  EXPECT_EQ(form.AppExec->ShowCommand(), 2);
}

TEST_F(FormStream, LoadedRunsOnEveryComponentReadAfterReadingEnds) {
  TTestForm form(nullptr);
  ReadComponentText(kForm, &form);
  // Root first, then in reading order; csReading is already clear, csLoading still set, and
  // references are resolved by then.
  EXPECT_EQ(loadedLog, (std::vector<std::string>{"Form1:loading", "Panel1:loading", "Label1:loading:focus=Edit1",
                                                 "Edit1:loading"}));
  // The launcher writes nothing to the log, so its state bits are checked here instead.
  for (TComponent* c :
       {static_cast<TComponent*>(&form), static_cast<TComponent*>(form.Panel1), static_cast<TComponent*>(form.AppExec)})
    EXPECT_EQ(c->ComponentState() & (csReading | csLoading), 0u) << c->Name();
}

TEST_F(FormStream, FailuresNameTheLineAndLeaveNothingBehind) {
  struct Case {
    const char* text;
    const char* message;  // expected start of the exception's text
    // Tells which of the two exception types the case must raise; the handlers below check it.
    bool classNotFound;
  };
  const Case cases[] = {
      {"object Form1: TTestForm\n  object Panel1: TTestControl\n  end\n  object X: TNoSuchClass\n  end\nend\n",
       "Line 4: Class TNoSuchClass not found", true},
      {"object Form1: TTestForm\n  object Panel1: TTestControl\n    Left = 1\n  end\n  object Label1: TTestControl\n"
       "    Foo = 3\n  end\nend\n",
       "Line 6: Property Foo does not exist", false},
      {"object Form1: TTestForm\n  object Panel1: TTestControl\n    Font.Colour = 3\n  end\nend\n",
       "Line 3: Property Font.Colour does not exist", false},
      {"object Form1: TTestForm\n  object Panel1: TTestControl\n    Left = 'ten'\n  end\nend\n",
       "Line 3: Invalid property value for Left", false},
      {"object Form1: TTestForm\n  object Panel1: TTestControl\n    Left = 12abc\n  end\nend\n",
       "Line 3: Invalid property value for Left", false},
      {"object Form1: TTestForm\n  object Panel1: TTestControl\n    Color = clPurple\n  end\nend\n",
       "Line 3: Invalid property value for Color", false},
      {"object Form1: TTestForm\n  object Panel1: TTestControl\n    Font.Style = [fsBold, fsWide]\n  end\nend\n",
       "Line 3: Invalid property value for Font.Style", false},
      {"object Form1: TTestForm\n  object Panel1: TTestControl\n    Caption = 'open\n  end\nend\n",
       "Line 3: Invalid property value for Caption", false},
      {"object Form1: TTestForm\n  object Panel1: TTestControl\n    OnClick = NoSuchMethod\n  end\nend\n",
       "Line 3: Method NoSuchMethod not found for property OnClick", false},
      {"object Form1: TTestForm\n  object Panel1: TTestControl\n    OnClick = WrongSignature\n  end\nend\n",
       "Line 3: Invalid property value for OnClick", false},
      {"object Form1: TTestForm\n  object Panel1: TTestControl\n    FocusControl = Nobody\n  end\nend\n",
       "Line 3: Component Nobody not found for property FocusControl", false},
      {"object Form1: TTestForm\n  object Panel1: TTestControl\n    FocusControl = AppExec\n  end\n"
       "  object AppExec: TKX_AppExec\n  end\nend\n",
       "Line 3: Invalid property value for FocusControl", false},
      {"object Form1: TTestForm\n  object Panel1: TTestControl\n  end\n  object Panel1: TTestControl\n  end\nend\n",
       "Line 4: A component named Panel1 already exists", false},
      {"object Form1: TTestForm\n  object AppExec: TKX_AppExec\n    WindowState = 2\n  end\nend\n",
       "Line 3: Invalid property value for WindowState", false},
      {"object Form1: TTestControl\nend\n", "Line 1: Class TTestControl does not match the root class TTestForm",
       false},
      {"object Form1: TTestForm\n  object Panel1: TTestControl\n    Left = 1\n", "Line 4: 'end' expected", false},
  };
  for (const Case& c : cases) {
    controlsAlive = 0;
    // Declared outside the try block so that its state can be examined after the exception.
    TTestForm form(nullptr);
    try {
      ReadComponentText(c.text, &form);
      ADD_FAILURE() << "no exception for: " << c.message;
    } catch (const EClassNotFound& e) {
      EXPECT_TRUE(c.classNotFound) << e.Message();
      // rfind with position 0 can match only at the start, so this tests for a prefix.
      EXPECT_EQ(e.Message().rfind(c.message, 0), 0u) << e.Message();
    } catch (const EReadError& e) {
      EXPECT_FALSE(c.classNotFound) << e.Message();
      EXPECT_EQ(e.Message().rfind(c.message, 0), 0u) << e.Message();
    }
    EXPECT_EQ(form.ComponentCount(), 0) << c.message;
    EXPECT_EQ(controlsAlive, 0) << c.message;
    // The fields must be null again, since the components they pointed to are gone.
    EXPECT_EQ(form.Panel1, nullptr) << c.message;
    EXPECT_EQ(form.Label1, nullptr) << c.message;
    EXPECT_EQ(form.AppExec, nullptr) << c.message;
    EXPECT_EQ(form.ComponentState() & (csReading | csLoading), 0u) << c.message;
    // The log is not cleared between cases, so one Loaded call in a failed read would show here.
    EXPECT_TRUE(loadedLog.empty()) << c.message;
  }
}

TEST_F(FormStream, WrittenFormReadsBackToTheSameProperties) {
  TTestForm form(nullptr);
  ReadComponentText(kForm, &form);
  const std::string text = WriteComponentText(&form);

  TTestForm copy(nullptr);
  ReadComponentText(text, &copy);
  // Compared with the first written text and not with kForm, because writing normalizes: ExePath,
  // for one, has lost its trailing backslash by then.
  EXPECT_EQ(WriteComponentText(&copy), text);
  ASSERT_NE(copy.Label1, nullptr);
  EXPECT_EQ(copy.Label1->Caption(), "It's two\r\nlines");
  EXPECT_EQ(copy.Label1->FocusControl, copy.Edit1);
  EXPECT_EQ(copy.Label1->GetParentComponent(), copy.Panel1);
  EXPECT_EQ(copy.Panel1->Font()->Style(), (1 << fsBold) | (1 << fsUnderline));
  EXPECT_EQ(copy.Panel1->Left(), -12);
  EXPECT_EQ(copy.Edit1->Lines()->Items(), (std::vector<std::string>{"first", "", "xy"}));
  EXPECT_EQ(copy.AppExec->ExePath(), "C:\\QMX");
  EXPECT_EQ(copy.AppExec->WindowState(), wsMinimized);
  // The event must be bound to the copy's own method, so the click is counted in copy and not in
  // form.
  copy.Label1->OnClick(nullptr);
  EXPECT_EQ(copy.Clicks, 1);
}

TEST_F(FormStream, WriterStoresWhatDiffersFromDefaultsAndWhatDeclaresNone) {
  TTestForm form(nullptr);
  form.SetName("Form1");
  // Owned by the form, which deletes it. No parent is set, so the form's GetChildren passes it on
  // directly.
  auto* label = new TTestControl(&form);
  label->SetName("Label1");
  label->Font()->SetName("Courier");  // not stored: the font comes from the parent
  auto* exec = new TKX_AppExec(&form);
  exec->SetName("AppExec");
  // Width, Wait and WindowState appear with their initial values because they declare no default.
  // Left, Color and ParentFont equal theirs, and the empty caption, empty lines and null reference
  // are left out as well.
  EXPECT_EQ(WriteComponentText(&form),
            "object Form1: TTestForm\n"
            "  object Label1: TTestControl\n"
            "    Width = 0\n"
            "  end\n"
            "  object AppExec: TKX_AppExec\n"
            "    Wait = False\n"
            "    WindowState = wsNormal\n"
            "  end\n"
            "end\n");

  // From here the font counts as the label's own: its name is written, while its size, still the
  // default 8, is not.
  label->SetParentFont(false);
  label->SetLeft(0);  // the default
  // ChangeDir was absent from the text above and must appear once it is turned off.
  exec->SetChangeDir(false);
  exec->SetWait(true);
  exec->ExeParams()->Add("it's");
  const std::string text = WriteComponentText(&form);
  EXPECT_NE(text.find("    Font.Name = 'Courier'\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    ParentFont = False\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Left"), std::string::npos) << text;
  EXPECT_EQ(text.find("Font.Size"), std::string::npos) << text;
  EXPECT_NE(text.find("    ChangeDir = False\n    ExeParams.Strings = (\n      'it''s')\n    Wait = True\n"),
            std::string::npos)
      << text;
}

TEST_F(FormStream, LauncherRoundTripThroughItsClassName) {
  // With no root given, the reader creates the object from the class name. The owner is null, so
  // the unique_ptr is what frees it.
  std::unique_ptr<TComponent> root(ReadComponentFromText(
      "object AppExec: TKX_AppExec\n  ChangeDir = False\n  ExeName = 'C:\\Program Files\\QMX\\QMX.EXE'\n"
      "  ExeParams.Strings = (\n    'a'\n    ''\n    'x y')\n  ExePath = 'D:\\'\n  Wait = True\n"
      "  WindowState = wsMaximized\nend\n",
      nullptr));
  auto* exec = dynamic_cast<TKX_AppExec*>(root.get());
  ASSERT_NE(exec, nullptr);
  EXPECT_FALSE(exec->ChangeDir());
  // The backslash of a drive root stays, whereas "C:\QMX\" in kForm loses its last one.
  EXPECT_EQ(exec->ExePath(), "D:\\");
  EXPECT_EQ(exec->ShowCommand(), 3);
  // The program path is quoted, the parameters are joined by single blanks as they are: the empty
  // one leaves two blanks in a row, and 'x y' gets no quotes.
  EXPECT_EQ(exec->CommandLine(), "\"C:\\Program Files\\QMX\\QMX.EXE\" a  x y");
  EXPECT_EQ(exec->ErrorCode, -1);

  const std::string text = WriteComponentText(exec);
  std::unique_ptr<TComponent> again(ReadComponentFromText(text, nullptr));
  EXPECT_EQ(WriteComponentText(again.get()), text);
  EXPECT_EQ(dynamic_cast<TKX_AppExec*>(again.get())->CommandLine(), exec->CommandLine());

  // An unknown root class creates nothing.
  EXPECT_THROW(ReadComponentFromText("object X: TNoSuchClass\nend\n", nullptr), EClassNotFound);
  TComponent owner(nullptr);
  // The value fails after the launcher has been created for this owner, so the reader has to
  // remove it again: the owner ends with no components.
  EXPECT_THROW(ReadComponentFromText("object AppExec: TKX_AppExec\n  Wait = Maybe\nend\n", &owner), EReadError);
  EXPECT_EQ(owner.ComponentCount(), 0);
}
